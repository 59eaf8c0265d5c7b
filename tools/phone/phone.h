// The phone side of the controller protocols, for tests and bm-controller: stream
// frames as phones send them (SLIP-stuffed) and as the desktop sends them (not
// stuffed), the signed envelope and its check, the pairing digest, signed text
// lines, and a small synchronous controller that runs the handshake against a
// desktop over TCP (protocols 5 and 4), UDP (protocol 3) or, as the controller page
// does, a WebSocket (protocol 5).
//
// Nothing here is used by the desktop itself; the desktop's own senders and
// parsers live in src/controllers/.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/cson.h"

namespace bmphone {

// Stream frame as a phone sends it (TCP):
//   OFFSET  SIZE    FIELD
//   0       1       END 0xC0
//   1       2       payload length, big-endian (counted before stuffing)
//   3       length  payload
//   3+len   1       END 0xC0
//   length and payload SLIP-stuffed: 0xC0 -> DB DC, 0xDB -> DB DD
constexpr unsigned char FRAME_END = 0xC0;
constexpr unsigned char FRAME_ESC = 0xDB;

// A stuffed frame around payload. The length field holds payload.size() cut to 16
// bits, so tests can announce any length by passing length_override.
std::string build_frame(std::string_view payload,
                        std::optional<unsigned> length_override = std::nullopt);

// Cuts the desktop's frames (END, two length bytes, payload, END; never stuffed)
// out of a byte stream. Bytes before an END are skipped; a frame whose closing
// byte is not END marks the stream broken.
class FrameReader {
public:
    void feed(std::string_view bytes);
    // The next complete payload, if one is buffered.
    std::optional<std::string> next();
    bool broken() const { return m_broken; }

private:
    std::string m_buffer;
    bool m_broken = false;
};

// WebSocket frame (RFC 6455) as a client sends it, masked unless told otherwise:
//   OFFSET  SIZE    FIELD
//   0       1       FIN (0x80) | opcode (1 text, 8 close, 9 ping, 10 pong, 0 continuation)
//   1       1       MASK (0x80) | length 0..125, or 126 / 127: the length follows
//   2       0, 2, 8 length, big-endian (16 bits after 126, 64 after 127)
//   ...     0 or 4  masking key, when MASK is set
//   ...     length  payload, each byte XORed with key[i % 4] when masked
std::string ws_client_frame(int opcode, std::string_view payload, bool fin = true,
                            bool masked = true);

// A frame as the server sent it; a masked one's key is skipped, its payload left
// as it came (a server never masks).
struct WsFrame {
    int opcode = -1;
    bool fin = false;
    bool masked = false;
    std::string payload;
};
// The first complete frame of buffer, taken out of it; nullopt while incomplete.
std::optional<WsFrame> ws_take_frame(std::string& buffer);

// sha1_hex of a + b: 40 lowercase hexadecimal digits.
std::string sha1(std::string_view a, std::string_view b);

// The pairing digest a phone sends in CONNECT: sha1 of nonce, code, timestamp.
std::string auth_digest(std::string_view nonce, std::string_view code,
                        std::string_view timestamp);

// {"sig":"<sha1(packet, cookie)>", "packet":"<packet as a JSON string>"}.
std::string sign_envelope(std::string_view packet, std::string_view cookie);

// A decoded message from the desktop.
struct Message {
    std::string text;     // JSON: the inner packet text (or the bare object); text: the line
    std::string op;       // JSON "op"; text: the command word ("OK" for acknowledgements)
    bool is_signed = false;   // arrived in an envelope / as a signed line
    bool sig_ok = false;      // the signature matched the cookie
    std::int64_t seq = -1;    // the desktop's sequence number, -1 when absent
    std::int64_t src = -1;    // OK: the acknowledged number
    std::vector<std::string> words;  // text: the line split at whitespace
    std::string raw;          // text: the datagram exactly as received
    JsonPtr object;           // JSON: the parsed (inner) object

    // JSON: the member's string value ("" when absent or not a string), or its
    // integer value (fallback when absent).
    std::string str(const char* key) const;
    std::int64_t num(const char* key, std::int64_t fallback = -1) const;
    bool has(const char* key) const;
};

// Decodes one frame payload of the desktop; an envelope is unwrapped and checked
// against cookie. nullopt when the payload is not a JSON object.
std::optional<Message> decode_json_payload(std::string_view payload, std::string_view cookie);
// Decodes one datagram of the desktop (signed line, plain line or acknowledgement).
Message decode_text_line(std::string_view line, std::string_view cookie);

// "sig time seq command", sig = sha1("time seq command", cookie), no newline.
std::string sign_text_line(std::string_view body, std::string_view cookie);

// Seconds since 1970, now.
std::int64_t now_seconds();

// Escapes text as the contents of a JSON string (without the quotes).
std::string json_escape(std::string_view text);

struct PhoneOptions {
    std::string host = "127.0.0.1";  // the desktop
    std::string bind_host;           // local address to send from ("": any); tests on
                                     // one machine act as other hosts with 127.0.0.x
    int port = 30001;                // TCP (5, 4) or UDP (3); the page port when page is set
    int proto = 5;                   // 5 or 4 (TCP), 3 (UDP)
    // Protocol 5 as the controller page speaks it: a WebSocket to /controller on the
    // page port, one text message per packet, instead of stream frames.
    bool page = false;
    std::string device_id = "bm-phone-0001";
    std::string device_name = "Test Phone";
    std::string player_name = "Player";  // JSON HELLO "name"
    std::string srv = "bindings.example";
    std::string appname;             // empty: no "appname" member
    bool auto_ack = true;            // protocol 3: acknowledge the desktop's queued lines
};

// One synchronous controller. Reading returns decoded messages one at a time;
// after pairing the cookie is known and outgoing packets are signed.
class Phone {
public:
    explicit Phone(PhoneOptions options);
    ~Phone();
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    // Opens the socket (TCP connect or UDP). false with last_error() on failure.
    bool open();
    void close();
    bool is_open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    int local_port() const;
    const std::string& last_error() const { return m_error; }

    // Handshake steps. hello() sends HELLO; read_auth() waits for AUTH and keeps its
    // nonce, timestamp and "auto"; send_connect() sends CONNECT with the digest of
    // code (or with digest_override); read_confirm() waits for CONFIRM and keeps the
    // cookie and cid. Messages read meanwhile that are not the awaited one are kept
    // in backlog().
    bool hello();
    bool read_auth(double timeout_s = 5.0);
    bool send_connect(std::string_view code, std::optional<std::string> digest_override = {});
    bool read_confirm(double timeout_s = 5.0);
    // The whole handshake: HELLO, AUTH, then CONNECT with code when the desktop does
    // not admit the device by itself (auto 0), then CONFIRM. A known device waits
    // for its automatic CONFIRM instead.
    bool pair(std::optional<std::string> code, double timeout_s = 5.0);

    // The next message from the desktop (backlog first), or nullopt after timeout_s
    // or when the connection closed. Protocol 3 queued lines are acknowledged here
    // when auto_ack is set.
    std::optional<Message> read(double timeout_s = 2.0);
    // Reads until a message with op arrives (others go to the backlog).
    std::optional<Message> wait_op(std::string_view op, double timeout_s = 5.0);
    // Everything that arrives within timeout_s.
    std::vector<Message> drain(double timeout_s = 0.3);
    std::vector<Message>& backlog() { return m_backlog; }
    // TCP: true once the desktop closed the connection.
    bool wait_closed(double timeout_s = 5.0);

    // ---- JSON (protocols 4, 5) ----
    // {"op":op, "type":type, "seq":seq, "tstamp":now<, extra>}; seq from next_seq()
    // unless given. extra is raw JSON member text ("\"value\":\"+up\"").
    std::string packet(std::string_view op, std::string_view extra = {}, int type = 0,
                       std::optional<std::int64_t> seq = std::nullopt);
    // Sends text as one frame, bare, or wrapped in a signed envelope.
    bool send_bare(std::string_view json_text);
    bool send_signed(std::string_view packet_text);
    // send_signed(packet(op, extra)) when connected, send_bare otherwise.
    bool send_op(std::string_view op, std::string_view extra = {}, int type = 0);
    bool send_raw(std::string_view bytes);  // TCP bytes or one datagram, as they are

    // ---- text (protocol 3) ----
    // "time seq command" signed with the cookie ("sig time seq command").
    std::string text_line(std::string_view command,
                          std::optional<std::int64_t> seq = std::nullopt);
    bool send_text(std::string_view command, std::optional<std::int64_t> seq = std::nullopt);
    bool send_text_ok(std::int64_t src);

    std::int64_t next_seq() { return m_seq++; }
    std::int64_t peek_seq() const { return m_seq; }

    const PhoneOptions& options() const { return m_options; }
    void set_auto_ack(bool on) { m_options.auto_ack = on; }
    bool connected() const { return !m_cookie.empty(); }
    const std::string& cookie() const { return m_cookie; }
    void set_cookie(std::string cookie) { m_cookie = std::move(cookie); }
    int cid() const { return m_cid; }
    const std::string& nonce() const { return m_nonce; }
    const std::string& timestamp() const { return m_timestamp; }
    bool auto_admitted() const { return m_auto; }

private:
    std::optional<Message> read_one(double timeout_s);
    bool fill(double timeout_s);

    PhoneOptions m_options;
    int m_fd = -1;
    sockaddr_in m_peer{};
    std::string m_error;
    FrameReader m_reader;
    std::vector<Message> m_backlog;
    std::vector<std::string> m_datagrams;
    std::int64_t m_seq = 1;
    std::string m_cookie;
    std::string m_nonce;
    std::string m_timestamp;
    bool m_auto = false;
    int m_cid = 0;
    bool m_closed = false;
    std::string m_ws_pending;          // page: bytes of frames not yet complete
    std::vector<std::string> m_texts;  // page: text messages not yet decoded

    bool upgrade();
    void take_ws_frames();
    bool send_payload(std::string_view payload);
};

// Sends "DISCOVER <device_id>[ <exclude>]" from a fresh UDP socket to host:port
// and collects the replies that arrive within timeout_s. broadcast enables
// SO_BROADCAST (the caller decides the address).
std::vector<std::string> discover(const std::string& host, int port, std::string_view device_id,
                                  std::string_view exclude = {}, bool broadcast = false,
                                  double timeout_s = 1.0);

}  // namespace bmphone
