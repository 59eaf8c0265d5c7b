// The web module's parsers of outside input: WebSocket frames from a page (wslay
// behind WebSocketSession, with the game link's message limit) and the Origin
// header (web_origin_parse, OriginPolicy).
//
// Input: byte 0 picks how the rest is cut into reads (1..16 bytes each, or all in
// one read when it is 0); the rest is the client's byte stream after a handshake.
// The same bytes are also judged as an Origin.
//
// Oracles:
//   - no text message is longer than the limit, and none arrives after the session
//     has finished;
//   - every frame the session writes is an unmasked server frame with FIN set and
//     one of the opcodes text, close or pong;
//   - an origin that parses has scheme http or https, a non-empty lower-case host,
//     and is allowed by a policy that lists its own text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/web.h"

namespace {

constexpr std::size_t LIMIT = 32768;

void check_frames(std::string_view out) {
    while (!out.empty()) {
        if (out.size() < 2) std::abort();
        auto b0 = static_cast<unsigned char>(out[0]);
        auto b1 = static_cast<unsigned char>(out[1]);
        int opcode = b0 & 0x0F;
        if ((b0 & 0x80) == 0 || (b1 & 0x80) != 0) std::abort();
        if (opcode != 1 && opcode != 8 && opcode != 10) std::abort();
        std::size_t length = b1 & 0x7F;
        std::size_t at = 2;
        if (length == 126) {
            if (out.size() < 4) std::abort();
            length = static_cast<std::size_t>(static_cast<unsigned char>(out[2])) << 8 |
                     static_cast<unsigned char>(out[3]);
            at = 4;
        } else if (length == 127) {
            std::abort();  // nothing this large is ever sent
        }
        if (out.size() < at + length) std::abort();
        out.remove_prefix(at + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = data[0] % 17;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string written;
    bool finished = false;
    WebSocketSession::Io io;
    io.write = [&](const char* bytes, std::size_t length) {
        written.append(bytes, length);
        return true;
    };
    io.on_text = [&](std::string_view text) {
        if (text.size() > LIMIT || finished) std::abort();
    };
    {
        WebSocketSession session(LIMIT, std::move(io));
        std::string_view rest = stream;
        while (!rest.empty() && !finished) {
            std::size_t n = chunk == 0 ? rest.size() : std::min(chunk, rest.size());
            finished = !session.receive(rest.data(), n);
            rest.remove_prefix(n);
        }
    }
    check_frames(written);

    if (auto origin = web_origin_parse(stream)) {
        if (origin->scheme != "http" && origin->scheme != "https") std::abort();
        if (origin->host.empty()) std::abort();
        for (char c : origin->host)
            if (c >= 'A' && c <= 'Z') std::abort();
        if (!OriginPolicy("", {std::string(stream)}).allows(stream)) std::abort();
    }
    return 0;
}
