// The phone side of the controller protocols: framing, signing, decoding and a
// synchronous controller for tests and the command-line tool. See phone.h.
#include "phone/phone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "util/strutil.h"

namespace bmphone {

namespace {

// One recv reads at most this many bytes; in protocol 3 a longer datagram is cut to this size.
constexpr std::size_t READ_CHUNK = 65536;

// Steady-clock seconds for deadlines, so changes to the wall clock neither stretch nor cut a wait.
double monotonic_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Byte stuffing: a FRAME_END or FRAME_ESC byte becomes FRAME_ESC followed by a second byte that
// differs for each case. This way FRAME_END appears unescaped only as a frame delimiter.
void put_stuffed(std::string& out, unsigned char byte) {
    if (byte == FRAME_END) {
        out.push_back(static_cast<char>(FRAME_ESC));
        out.push_back(static_cast<char>(0xDC));
    } else if (byte == FRAME_ESC) {
        out.push_back(static_cast<char>(FRAME_ESC));
        out.push_back(static_cast<char>(0xDD));
    } else {
        out.push_back(static_cast<char>(byte));
    }
}

// Splits on space, tab, CR and LF only; runs of them give no empty words.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// True only for exactly 40 characters from 0-9 and a-f, the form of sha1()'s hex output.
// Upper-case hex fails. decode_text_line uses this to recognise a signed line.
bool is_lower_hex40(std::string_view word) {
    if (word.size() != 40) return false;
    for (char c : word) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Reads a leading integer and ignores what follows ("12abc" gives 12). No digits, or a value out
// of range for long long, gives the fallback.
std::int64_t to_int(const std::string& word, std::int64_t fallback) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(word.c_str(), &end, 10);
    if (end == word.c_str() || errno != 0) return fallback;
    return value;
}

}  // namespace

// ---- Frames -----------------------------------------------------------------

std::string build_frame(std::string_view payload, std::optional<unsigned> length_override) {
    // The layout is FRAME_END, two length bytes high byte first, the payload, then FRAME_END;
    // every byte between the delimiters is stuffed. The length is the payload's unstuffed size
    // unless length_override is given, which is written instead. Only its low 16 bits are kept:
    // 300 is written as 0x01 0x2C.
    unsigned length = length_override ? *length_override : static_cast<unsigned>(payload.size());
    std::string out;
    out.reserve(payload.size() + 8);
    out.push_back(static_cast<char>(FRAME_END));
    put_stuffed(out, static_cast<unsigned char>((length >> 8) & 0xFF));
    put_stuffed(out, static_cast<unsigned char>(length & 0xFF));
    for (char c : payload) put_stuffed(out, static_cast<unsigned char>(c));
    out.push_back(static_cast<char>(FRAME_END));
    return out;
}

void FrameReader::feed(std::string_view bytes) { m_buffer.append(bytes); }

// Bytes before the first FRAME_END are dropped, and the whole buffer is dropped when there is
// none. A frame needs the opening byte, two length bytes, length payload bytes and a FRAME_END at
// index 3+length, so length 5 needs 9 bytes. A wrong byte there marks the reader broken, and it
// returns nothing from then on.
std::optional<std::string> FrameReader::next() {
    if (m_broken) return std::nullopt;
    std::size_t start = m_buffer.find(static_cast<char>(FRAME_END));
    if (start == std::string::npos) {
        m_buffer.clear();
        return std::nullopt;
    }
    if (start > 0) m_buffer.erase(0, start);
    if (m_buffer.size() < 3) return std::nullopt;
    std::size_t length = (static_cast<unsigned char>(m_buffer[1]) << 8) |
                         static_cast<unsigned char>(m_buffer[2]);
    // The frame is not complete yet: the buffer is kept until feed adds more bytes.
    if (m_buffer.size() < 3 + length + 1) return std::nullopt;
    if (static_cast<unsigned char>(m_buffer[3 + length]) != FRAME_END) {
        m_broken = true;
        return std::nullopt;
    }
    std::string payload = m_buffer.substr(3, length);
    // Removes the frame including its closing byte, so the next call starts at the following
    // frame.
    m_buffer.erase(0, 3 + length + 1);
    return payload;
}

// ---- Digests and signing ----------------------------------------------------

std::string ws_client_frame(int opcode, std::string_view payload, bool fin, bool masked) {
    // The first byte holds the FIN bit and the opcode. The length goes in 7 bits below 126;
    // otherwise it is 126 plus 16 bits, or 127 plus 64 bits, high byte first. A 200-byte payload
    // gets 126, 0x00, 0xC8. When masked, the mask bit is set, the fixed 4-byte key follows, and
    // payload byte i is XORed with key[i % 4].
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
    }
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return out;
}

// Parses one frame from the front of buffer. Until the whole header and payload are present it
// returns nullopt and leaves buffer untouched. When the mask bit is set, the 4 key bytes are
// skipped.
std::optional<WsFrame> ws_take_frame(std::string& buffer) {
    const std::string& b = buffer;
    if (b.size() < 2) return std::nullopt;
    WsFrame frame;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0F;
    frame.masked = (byte(1) & 0x80) != 0;
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t at = 2;
    if (length == 126) {
        if (b.size() < 4) return std::nullopt;
        length = static_cast<std::uint64_t>(byte(2)) << 8 | byte(3);
        at = 4;
    } else if (length == 127) {
        if (b.size() < 10) return std::nullopt;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = length << 8 | byte(i);
        at = 10;
    }
    if (frame.masked) at += 4;
    if (b.size() < at + length) return std::nullopt;
    frame.payload = b.substr(at, length);
    buffer.erase(0, at + length);
    return frame;
}

// sha1_hex fills a zeroed 41-byte buffer, and the string is taken up to its first NUL.
std::string sha1(std::string_view a, std::string_view b) {
    std::array<char, 41> out{};
    sha1_hex(a, b, out);
    return std::string(out.data());
}

// Joins nonce, code and timestamp in that order with no separator, then digests the result alone.
// Nonce "ab", code "12" and timestamp "99" are digested as "ab1299".
std::string auth_digest(std::string_view nonce, std::string_view code,
                        std::string_view timestamp) {
    std::string joined;
    joined.append(nonce).append(code).append(timestamp);
    return sha1(joined, {});
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", u);
            out.append(hex);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The signature covers the exact packet text, which is embedded as an escaped JSON string. The
// receiver can therefore check it against the same bytes after unescaping.
std::string sign_envelope(std::string_view packet, std::string_view cookie) {
    return "{\"sig\":\"" + sha1(packet, cookie) + "\",\"packet\":\"" + json_escape(packet) + "\"}";
}

std::string sign_text_line(std::string_view body, std::string_view cookie) {
    return sha1(body, cookie) + " " + std::string(body);
}

// Wall-clock whole seconds since the epoch, used for tstamp fields and for the first field of text
// lines.
std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// ---- Decoding ---------------------------------------------------------------

std::string Message::str(const char* key) const {
    // Empty when there is no parsed object or the lookup yields no C string.
    if (!object) return {};
    const char* text = cson_value_get_cstr(cson_object_get(cson_value_get_object(object.get()), key));
    return text ? std::string(text) : std::string();
}

// The fallback is used only when there is no object or the key is absent.
std::int64_t Message::num(const char* key, std::int64_t fallback) const {
    if (!object) return fallback;
    cson_value* v = cson_object_get(cson_value_get_object(object.get()), key);
    return v ? cson_value_get_integer(v) : fallback;
}

bool Message::has(const char* key) const {
    return object && cson_object_get(cson_value_get_object(object.get()), key) != nullptr;
}

// Text that is not a JSON object is refused. An object with string sig and packet is an envelope:
// the message is the inner packet, which must itself parse as an object. sig_ok needs a non-empty
// cookie and a matching digest. Messages that are unsigned or badly signed are still returned. op,
// seq and src come from the chosen object, with -1 when a number is absent.
std::optional<Message> decode_json_payload(std::string_view payload, std::string_view cookie) {
    cson_value* root = nullptr;
    if (cson_parse_string(&root, payload.data(), static_cast<unsigned>(payload.size()), nullptr,
                          nullptr) != 0) {
        return std::nullopt;
    }
    // outer frees the parsed text on every return unless it is moved into msg. packet points into
    // outer, so it is copied into msg.text first.
    JsonPtr outer(root);
    if (!cson_value_is_object(root)) return std::nullopt;
    Message msg;
    cson_object* obj = cson_value_get_object(root);
    const char* sig = cson_value_get_cstr(cson_object_get(obj, "sig"));
    const char* packet = cson_value_get_cstr(cson_object_get(obj, "packet"));
    if (sig && packet) {
        msg.is_signed = true;
        msg.text = packet;
        msg.sig_ok = !cookie.empty() && sha1(msg.text, cookie) == sig;
        cson_value* inner = nullptr;
        if (cson_parse_string(&inner, msg.text.data(), static_cast<unsigned>(msg.text.size()),
                              nullptr, nullptr) != 0) {
            return std::nullopt;
        }
        msg.object.reset(inner);
        if (!cson_value_is_object(inner)) return std::nullopt;
    } else {
        msg.text = std::string(payload);
        msg.object = std::move(outer);
    }
    msg.op = msg.str("op");
    msg.seq = msg.num("seq", -1);
    msg.src = msg.num("src", -1);
    return msg;
}

// There are three shapes. "time seq OK src" is four words with OK third. The signed form "sig time
// seq OP ..." starts with a 40-character lowercase hex word. The unsigned form is "OP time seq
// ...": "AUTH 100 7 n t" gives op AUTH and seq 7. The OK test comes first. raw keeps the line
// ending; text and words do not.
Message decode_text_line(std::string_view line, std::string_view cookie) {
    Message msg;
    msg.raw = std::string(line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    msg.text = std::string(line);
    msg.words = split_words(line);
    const auto& w = msg.words;
    if (w.size() == 4 && w[2] == "OK") {
        msg.op = "OK";
        msg.seq = to_int(w[1], -1);
        msg.src = to_int(w[3], -1);
    } else if (w.size() >= 4 && is_lower_hex40(w[0])) {
        msg.is_signed = true;
        std::size_t space = line.find(' ');
        // The body is everything after the first space, which is exactly what sign_text_line
        // signed.
        std::string_view body = line.substr(space + 1);
        msg.sig_ok = !cookie.empty() && sha1(body, cookie) == w[0];
        msg.op = w[3];
        msg.seq = to_int(w[2], -1);
    } else if (!w.empty()) {
        msg.op = w[0];
        if (w.size() >= 3) msg.seq = to_int(w[2], -1);
    }
    return msg;
}

// ---- Phone ------------------------------------------------------------------

Phone::Phone(PhoneOptions options) : m_options(std::move(options)) {}

Phone::~Phone() { close(); }

// Any earlier socket is closed first. The host must be an IPv4 literal, since there is no name
// lookup. Connecting the UDP socket too fixes the peer for send and recv. bind_host, when set,
// picks the local address with port 0. In page mode the WebSocket upgrade follows. On each failure
// m_error is set and the socket is closed.
bool Phone::open() {
    close();
    m_closed = false;
    std::memset(&m_peer, 0, sizeof m_peer);
    m_peer.sin_family = AF_INET;
    m_peer.sin_port = htons(static_cast<std::uint16_t>(m_options.port));
    if (inet_pton(AF_INET, m_options.host.c_str(), &m_peer.sin_addr) != 1) {
        m_error = "not an IPv4 address: " + m_options.host;
        return false;
    }
    bool udp = m_options.proto == 3;
    m_fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        m_error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (!m_options.bind_host.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, m_options.bind_host.c_str(), &local.sin_addr) != 1 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            m_error = "bind: " + m_options.bind_host;
            close();
            return false;
        }
    }
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&m_peer), sizeof m_peer) != 0) {
        m_error = std::string("connect: ") + std::strerror(errno);
        close();
        return false;
    }
    if (m_options.page && !upgrade()) {
        close();
        return false;
    }
    return true;
}

// The page's WebSocket opening: its own origin, a fixed key (the desktop's answer
// is not checked beyond its status).
bool Phone::upgrade() {
    // Sends the request, then reads until the blank line that ends the headers, with 5 s in all.
    // Only the "HTTP/1.1 101" prefix is checked.
    const std::string host = m_options.host + ":" + std::to_string(m_options.port);
    if (!send_raw("GET /controller HTTP/1.1\r\nHost: " + host +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\nOrigin: http://" +
                  host + "\r\n\r\n"))
        return false;
    const double deadline = monotonic_s() + 5.0;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd pfd{m_fd, POLLIN, 0};
        char chunk[1024];
        ssize_t n = 0;
        const double left = deadline - monotonic_s();
        // One millisecond is added so a remainder below 1 ms still polls instead of returning at
        // once.
        if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left * 1000.0) + 1) <= 0 ||
            (n = ::recv(m_fd, chunk, sizeof chunk, 0)) <= 0) {
            m_error = "upgrade: no answer";
            return false;
        }
        head.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t end = head.find("\r\n\r\n") + 4;
    if (!head.starts_with("HTTP/1.1 101")) {
        m_error = "upgrade: " + head.substr(0, head.find("\r\n"));
        return false;
    }
    // Bytes after the headers are frames the desktop already sent, so they are kept and parsed.
    m_ws_pending = head.substr(end);
    take_ws_frames();
    return true;
}

// Server frames from m_ws_pending: text messages to m_texts, a close ends the
// stream. Messages in several frames are not expected from the desktop.
void Phone::take_ws_frames() {
    // Only text (0x1) and close (0x8) frames are acted on; other frames are dropped. A close sets
    // m_closed, so fill reads no more.
    while (auto frame = ws_take_frame(m_ws_pending)) {
        if (frame->opcode == 0x1) m_texts.push_back(std::move(frame->payload));
        if (frame->opcode == 0x8) m_closed = true;
    }
}

// One payload as the transport frames it: a stream frame, or a text frame.
bool Phone::send_payload(std::string_view payload) {
    return send_raw(m_options.page ? ws_client_frame(0x1, payload) : build_frame(payload));
}

// Resets the socket and the WebSocket buffers; open() clears m_closed itself.
void Phone::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_ws_pending.clear();
    m_texts.clear();
}

// -1 when there is no socket or getsockname fails; after connect this is the port the system
// chose.
int Phone::local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

// For a stream, partial sends are repeated until every byte has gone, and EINTR is retried.
// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a signal. In
// protocol 3 one send carries the whole datagram.
bool Phone::send_raw(std::string_view bytes) {
    if (m_fd < 0) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_error = std::string("send: ") + std::strerror(errno);
            return false;
        }
        if (m_options.proto == 3) return true;  // one datagram
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Makes one poll and at most one recv. The timeout is rounded to the nearest millisecond, so
// 0.0004 s means no wait. On a stream, a recv of 0 or an error marks the link closed. In protocol
// 3 errors leave it open. Data goes to the datagram queue, the WebSocket parser or the frame
// reader, by transport.
bool Phone::fill(double timeout_s) {
    if (m_fd < 0 || m_closed) return false;
    pollfd pfd{m_fd, POLLIN, 0};
    int ms = timeout_s <= 0 ? 0 : static_cast<int>(timeout_s * 1000.0 + 0.5);
    int ready = ::poll(&pfd, 1, ms);
    if (ready <= 0) return false;
    std::string chunk(READ_CHUNK, '\0');
    ssize_t n = ::recv(m_fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && m_options.proto == 3) return false;  // ICMP port unreachable and the like
    if (n <= 0) {
        if (m_options.proto != 3) m_closed = true;
        return false;
    }
    chunk.resize(static_cast<std::size_t>(n));
    if (m_options.proto == 3) {
        m_datagrams.push_back(std::move(chunk));
    } else if (m_options.page) {
        m_ws_pending += chunk;
        take_ws_frames();
    } else {
        m_reader.feed(chunk);
    }
    return true;
}

// Hands out a buffered message first, and otherwise calls fill until the deadline; a timeout of 0
// still returns what is buffered. In protocol 3 each datagram is one message. With auto_ack, any
// message with a seq that is not OK or BYE is answered with an OK naming that seq. JSON payloads
// that fail to decode are skipped. A broken frame reader ends reading for good.
std::optional<Message> Phone::read_one(double timeout_s) {
    double deadline = monotonic_s() + timeout_s;
    for (;;) {
        if (m_options.proto == 3) {
            if (!m_datagrams.empty()) {
                std::string line = std::move(m_datagrams.front());
                m_datagrams.erase(m_datagrams.begin());
                Message msg = decode_text_line(line, m_cookie);
                if (m_options.auto_ack && msg.op != "OK" && msg.op != "BYE" && msg.seq >= 0) {
                    send_text_ok(msg.seq);
                }
                return msg;
            }
        } else if (m_options.page) {
            while (!m_texts.empty()) {
                std::string text = std::move(m_texts.front());
                m_texts.erase(m_texts.begin());
                if (auto msg = decode_json_payload(text, m_cookie)) return msg;
            }
        } else {
            while (auto payload = m_reader.next()) {
                if (auto msg = decode_json_payload(*payload, m_cookie)) return msg;
            }
            if (m_reader.broken()) return std::nullopt;
        }
        double left = deadline - monotonic_s();
        if (left <= 0 || m_closed) return std::nullopt;
        fill(left);
    }
}

// Messages set aside by wait_op are returned first, in order, without waiting.
std::optional<Message> Phone::read(double timeout_s) {
    if (!m_backlog.empty()) {
        Message msg = std::move(m_backlog.front());
        m_backlog.erase(m_backlog.begin());
        return msg;
    }
    return read_one(timeout_s);
}

// The backlog is searched first for the earliest match. Then messages are read until one matches.
// Those that do not match are appended to the backlog in arrival order, so read and pump still see
// them. The total wait is bounded by timeout_s.
std::optional<Message> Phone::wait_op(std::string_view op, double timeout_s) {
    for (auto it = m_backlog.begin(); it != m_backlog.end(); ++it) {
        if (it->op == op) {
            Message msg = std::move(*it);
            m_backlog.erase(it);
            return msg;
        }
    }
    double deadline = monotonic_s() + timeout_s;
    for (;;) {
        double left = deadline - monotonic_s();
        if (left <= 0) return std::nullopt;
        auto msg = read_one(left);
        if (!msg) return std::nullopt;
        if (msg->op == op) return msg;
        m_backlog.push_back(std::move(*msg));
    }
}

// Stops at the first read that waits timeout_s with nothing; the total time has no bound while
// messages keep coming.
std::vector<Message> Phone::drain(double timeout_s) {
    std::vector<Message> out;
    while (auto msg = read(timeout_s)) out.push_back(std::move(*msg));
    return out;
}

// True once m_closed is set by a stream recv of 0 or an error, or by a WebSocket close. fill never
// sets it in protocol 3, so there this returns false after the timeout. Messages received
// meanwhile stay buffered.
bool Phone::wait_closed(double timeout_s) {
    double deadline = monotonic_s() + timeout_s;
    while (!m_closed) {
        double left = deadline - monotonic_s();
        if (left <= 0) return false;
        fill(left);
    }
    return true;
}

// Builds {"op":…,"type":…,"seq":…,"tstamp":…} and puts extra in verbatim after a comma, so extra
// must be JSON members without a leading comma. "\"value\":\"A\"" ends the packet with
// ,"value":"A"}. seq comes from next_seq() unless given.
std::string Phone::packet(std::string_view op, std::string_view extra, int type,
                          std::optional<std::int64_t> seq) {
    std::int64_t number = seq ? *seq : next_seq();
    std::string text = "{\"op\":\"" + json_escape(op) + "\",\"type\":" + std::to_string(type) +
                       ",\"seq\":" + std::to_string(number) +
                       ",\"tstamp\":" + std::to_string(now_seconds());
    if (!extra.empty()) text += "," + std::string(extra);
    text += "}";
    return text;
}

bool Phone::send_bare(std::string_view json_text) {
    return send_payload(json_text);
}

bool Phone::send_signed(std::string_view packet_text) {
    return send_payload(sign_envelope(packet_text, m_cookie));
}

// Signed in an envelope when connected() reports true, otherwise sent bare.
bool Phone::send_op(std::string_view op, std::string_view extra, int type) {
    std::string text = packet(op, extra, type);
    return connected() ? send_signed(text) : send_bare(text);
}

// The result is "sig time seq command", the signed shape decode_text_line reads, with the
// command's first word as op.
std::string Phone::text_line(std::string_view command, std::optional<std::int64_t> seq) {
    std::int64_t number = seq ? *seq : next_seq();
    std::string body = std::to_string(now_seconds()) + " " + std::to_string(number) + " " +
                       std::string(command);
    return sign_text_line(body, m_cookie);
}

bool Phone::send_text(std::string_view command, std::optional<std::int64_t> seq) {
    return send_raw(text_line(command, seq));
}

// An unsigned "time seq OK src", the four-word shape decode_text_line reads as OK.
bool Phone::send_text_ok(std::int64_t src) {
    return send_raw(std::to_string(now_seconds()) + " " + std::to_string(next_seq()) + " OK " +
                    std::to_string(src));
}

// Protocol 3 percent-encodes the device name except for letters, digits and - . _ ~, so "my phone"
// gives "my%20phone", and an empty name gives "phone". The JSON HELLO sends proto as a string and
// adds appname only when set. Both forms go unsigned, since there is no cookie yet.
bool Phone::hello() {
    if (m_options.proto == 3) {
        std::string name;
        for (unsigned char c : m_options.device_name) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                name.push_back(static_cast<char>(c));
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02x", c);
                name.append(hex);
            }
        }
        std::string line = "HELLO " + std::to_string(now_seconds()) + " " +
                           std::to_string(next_seq()) + " " + m_options.device_id + " V3 x " +
                           m_options.srv + " " + (name.empty() ? "phone" : name);
        return send_raw(line);
    }
    std::string extra = "\"proto\":\"" + std::to_string(m_options.proto) + "\",\"name\":\"" +
                        json_escape(m_options.player_name) + "\",\"device\":\"" +
                        json_escape(m_options.device_name) + "\",\"sw\":\"1.0\",\"did\":\"" +
                        json_escape(m_options.device_id) + "\",\"srv\":\"" +
                        json_escape(m_options.srv) + "\",\"platform\":\"android\"";
    if (!m_options.appname.empty()) {
        extra += ",\"appname\":\"" + json_escape(m_options.appname) + "\"";
    }
    return send_bare(packet("HELLO", extra));
}

// The nonce and timestamp are stored for send_connect's digest. The text AUTH has them as its
// fourth and fifth words; the JSON AUTH has them as fields, together with the auto flag.
bool Phone::read_auth(double timeout_s) {
    auto msg = wait_op("AUTH", timeout_s);
    if (!msg) {
        m_error = "no AUTH from the desktop";
        return false;
    }
    if (m_options.proto == 3) {
        // AUTH time seq nonce timestamp
        if (msg->words.size() < 5) {
            m_error = "malformed AUTH: " + msg->text;
            return false;
        }
        m_nonce = msg->words[3];
        m_timestamp = msg->words[4];
        m_auto = false;  // the text AUTH does not say; a known device is confirmed anyway
    } else {
        m_nonce = msg->str("nonce");
        m_timestamp = msg->str("timestamp");
        m_auto = msg->num("auto", 0) != 0;
    }
    return true;
}

// The digest uses the nonce and timestamp stored by read_auth unless an override is given. The
// JSON CONNECT goes bare because the cookie comes only with CONFIRM.
bool Phone::send_connect(std::string_view code, std::optional<std::string> digest_override) {
    std::string digest = digest_override ? *digest_override : auth_digest(m_nonce, code, m_timestamp);
    if (m_options.proto == 3) {
        return send_raw("CONNECT " + std::to_string(now_seconds()) + " " +
                        std::to_string(next_seq()) + " " + digest + " x");
    }
    return send_bare(packet("CONNECT", "\"auth\":\"" + json_escape(digest) + "\""));
}

// Stores the cookie, which signs later traffic, and the cid. A missing or non-numeric cid gives 0.
// Success needs a non-empty cookie.
bool Phone::read_confirm(double timeout_s) {
    auto msg = wait_op("CONFIRM", timeout_s);
    if (!msg) {
        m_error = "no CONFIRM from the desktop";
        return false;
    }
    if (m_options.proto == 3) {
        // CONFIRM time seq cookie cid
        if (msg->words.size() < 5) {
            m_error = "malformed CONFIRM: " + msg->text;
            return false;
        }
        m_cookie = msg->words[3];
        m_cid = static_cast<int>(to_int(msg->words[4], 0));
    } else {
        m_cookie = msg->str("cookie");
        m_cid = static_cast<int>(msg->num("cid", 0));
    }
    return !m_cookie.empty();
}

// Does not connect; open() must come first. CONNECT is sent only when the device was not
// auto-admitted and a code is given. Otherwise this only waits, so it succeeds only if the desktop
// confirms unasked.
bool Phone::pair(std::optional<std::string> code, double timeout_s) {
    if (!hello() || !read_auth(timeout_s)) return false;
    if (!m_auto && code) {
        if (!send_connect(*code)) return false;
    }
    return read_confirm(timeout_s);
}

// ---- Discovery --------------------------------------------------------------

std::vector<std::string> discover(const std::string& host, int port, std::string_view device_id,
                                  std::string_view exclude, bool broadcast, double timeout_s) {
    // Sends one "DISCOVER id[ exclude]" datagram from an unconnected UDP socket and collects
    // replies from any sender until the deadline, each cut to 2048 bytes. A bad host, socket
    // failure or send failure returns an empty list, the same as no replies. Without SO_BROADCAST
    // the system refuses sending to a broadcast address.
    std::vector<std::string> replies;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return replies;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return replies;
    if (broadcast) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    std::string request = "DISCOVER " + std::string(device_id);
    if (!exclude.empty()) request += " " + std::string(exclude);
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) < 0) {
        ::close(fd);
        return replies;
    }
    double deadline = monotonic_s() + timeout_s;
    for (;;) {
        double left = deadline - monotonic_s();
        if (left <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        // Each round polls with the time left; a failed recv is skipped, and the loop goes on
        // until the deadline.
        if (::poll(&pfd, 1, static_cast<int>(left * 1000.0) + 1) <= 0) break;
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) replies.emplace_back(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return replies;
}

}  // namespace bmphone
