// A WebSocket client for tests, over a real TCP connection to the game port: it
// sends handshakes and frames byte for byte as the test writes them (masked or
// not, fragmented, split over writes) and cuts the server's frames out of what
// arrives. Frames are built and parsed by hand (the phone library's, which the
// controller page's phone uses too) on purpose: the tests need to send what no
// library would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/phone.h"
#include "support/support.h"

namespace bmtest {

// The example key and its answer from RFC 6455, section 1.3.
inline constexpr char WS_KEY[] = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr char WS_ACCEPT[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

enum WsOpcode : int {
    WS_CONT = 0,
    WS_TEXT = 1,
    WS_BINARY = 2,
    WS_CLOSE = 8,
    WS_PING = 9,
    WS_PONG = 10
};

// A handshake request; origin "" sends no Origin header.
inline std::string ws_request(std::string_view origin = {}, std::string_view key = WS_KEY,
                              std::string_view version = "13") {
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\n";
    if (!key.empty()) request += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    if (!version.empty()) request += "Sec-WebSocket-Version: " + std::string(version) + "\r\n";
    if (!origin.empty()) request += "Origin: " + std::string(origin) + "\r\n";
    return request + "\r\n";
}

// One frame as a client sends it (masked unless told otherwise).
inline std::string ws_frame(int opcode, std::string_view payload, bool fin = true,
                            bool masked = true) {
    return bmphone::ws_client_frame(opcode, payload, fin, masked);
}

// A text message in count frames: its first byte in a text frame, then one byte
// per continuation frame, the last continuation with the rest and FIN (count >= 2).
inline std::string ws_fragments(std::string_view message, std::size_t count) {
    std::string frames = ws_frame(WS_TEXT, message.substr(0, 1), false);
    for (std::size_t i = 1; i + 1 < count; ++i)
        frames += ws_frame(WS_CONT, message.substr(i, 1), false);
    return frames + ws_frame(WS_CONT, message.substr(count - 1), true);
}

// A close frame's payload: the status code, big-endian, then the reason.
inline std::string ws_close_payload(unsigned code, std::string_view reason = {}) {
    std::string out;
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xFF);
    return out + std::string(reason);
}

// The HELLO of a controller page (protocol 5) with device_id.
inline std::string page_hello(const std::string& device_id) {
    return R"({"op":"HELLO","type":0,"seq":1,"tstamp":1,"proto":"5","name":"Pat","device":"web",)"
           R"("sw":"1","did":")" +
           device_id + R"(","srv":"","platform":"web"})";
}

// The value of a string member in a JSON text ("" when absent).
inline std::string string_member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = json.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return json.substr(start, json.find('"', start) - start);
}

struct WsFrame : bmphone::WsFrame {
    // The status code of a close frame (0 when it has none).
    unsigned close_code() const {
        if (payload.size() < 2) return 0;
        return static_cast<unsigned>(static_cast<unsigned char>(payload[0])) << 8 |
               static_cast<unsigned char>(payload[1]);
    }
};

class WsPeer {
  public:
    explicit WsPeer(int port, const std::string& source = {}) : m_peer(port, source) {}

    TcpPeer& peer() { return m_peer; }
    void send(std::string_view bytes) const { m_peer.send(bytes); }

    // The response head (up to the blank line); "" on time-out or close.
    std::string read_head(double timeout_s = PATIENCE_S) {
        for (;;) {
            auto end = m_pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = m_pending.substr(0, end + 4);
                m_pending.erase(0, end + 4);
                return head;
            }
            std::string more = m_peer.recv_some(timeout_s);
            if (more.empty()) return {};
            m_pending += more;
        }
    }

    // Sends a handshake and reads the answer's head.
    std::string open(std::string_view origin = {}) {
        send(ws_request(origin));
        return read_head();
    }

    // The next frame from the server; nullopt on time-out or close.
    std::optional<WsFrame> next(double timeout_s = PATIENCE_S) {
        for (;;) {
            if (auto frame = take_frame()) return frame;
            std::string more = m_peer.recv_some(timeout_s);
            if (more.empty()) return std::nullopt;
            m_pending += more;
        }
    }

    // The payload of the next text frame, skipping nothing: another frame fails.
    std::optional<std::string> next_text(double timeout_s = PATIENCE_S) {
        auto frame = next(timeout_s);
        if (!frame || frame->opcode != WS_TEXT || !frame->fin) return std::nullopt;
        return frame->payload;
    }

    // Bytes buffered but not yet taken (after the last frame or head).
    const std::string& pending() const { return m_pending; }

  private:
    std::optional<WsFrame> take_frame() {
        auto frame = bmphone::ws_take_frame(m_pending);
        if (!frame) return std::nullopt;
        WsFrame out;
        static_cast<bmphone::WsFrame&>(out) = std::move(*frame);
        return out;
    }

    TcpPeer m_peer;
    std::string m_pending;
};

}  // namespace bmtest
