// The controller stream's frame scanner over arbitrary bytes. Besides not
// crashing, the scanner must give the same frames whether the bytes arrive at
// once or one read at a time (the connection rescans from its consume mark).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "controllers/transport.h"

namespace {

struct Outcome {
    std::vector<std::string> frames;
    bool error = false;
};

Outcome scan_whole(std::span<const std::uint8_t> bytes) {
    Outcome out;
    FrameCursor cursor;
    std::string payload;
    for (;;) {
        const FrameStatus status = frame_scan(bytes, cursor, payload);
        if (status == FrameStatus::NeedMore) break;
        if (status == FrameStatus::Error) {
            out.error = true;
            break;
        }
        if (payload.empty() || payload.size() > BM_MAX_FRAME_PAYLOAD) std::abort();
        out.frames.push_back(payload);
    }
    return out;
}

// Feeds the bytes in reads of `step` bytes, keeping what the scanner did not consume.
Outcome scan_in_reads(std::span<const std::uint8_t> bytes, std::size_t step) {
    Outcome out;
    std::vector<std::uint8_t> held;
    std::string payload;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::size_t n = std::min(step, bytes.size() - at);
        held.insert(held.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        FrameCursor cursor;
        for (;;) {
            const FrameStatus status = frame_scan(held, cursor, payload);
            if (status == FrameStatus::NeedMore) break;
            if (status == FrameStatus::Error) {
                out.error = true;
                return out;
            }
            out.frames.push_back(payload);
        }
        if (cursor.consumed > held.size()) std::abort();
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(cursor.consumed));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const Outcome whole = scan_whole(bytes);
    for (std::size_t step : {std::size_t{1}, std::size_t{7}}) {
        const Outcome pieces = scan_in_reads(bytes, step);
        if (pieces.frames != whole.frames || pieces.error != whole.error) std::abort();
    }
    return 0;
}
