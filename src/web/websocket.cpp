// WebSocketSession: a server-side wslay event context fed from the owner's reads.
// wslay pulls input through recv_callback, which hands out the bytes of the
// current receive() call and then reports WOULDBLOCK; it pushes output through
// send_callback into the owner's write function, which takes every byte (or fails).
//
// Frame (RFC 6455), as wslay parses and builds it:
//   BITS    FIELD
//   1       FIN (last fragment of a message)
//   3       RSV1-3, 0 (no extension is negotiated)
//   4       opcode: 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
//   1       MASK, 1 from clients (an unmasked client frame fails the session)
//   7       length 0..125, or 126 + 16-bit, or 127 + 64-bit length
//   32      masking key, from clients only
//   n       payload
//
// Fragmented messages are reassembled by wslay; their total counts against
// max_message_bytes, and a message may come in at most MAX_FRAGMENTS frames.
//
// A frame that breaks the rules is answered with close 1002 (protocol error),
// wherever wslay notices it: wslay queues 1002 itself for most, but a control
// frame that its frame parser refuses (over 125 bytes, fragmented) and a close
// whose payload is one byte would get a close without a code; those are caught
// here and answered with 1002 instead.
#include "web/web.h"

#include <wslay/wslay.h>

#include <cstring>

namespace {

// wslay holds each fragment of a message in an allocation of its own (a list node
// and a chunk header besides the payload), so a message of one-byte fragments
// would take about a hundred times its length while it is assembled. With this
// many frames at most, a message in assembly takes at most max_message_bytes plus
// a few tens of KiB of that overhead. Browsers and programs send a message in one
// frame or a few.
constexpr std::size_t MAX_FRAGMENTS = 256;

// Close 1002 without a reason, as a server sends it (unmasked).
constexpr char CLOSE_PROTOCOL_ERROR[] = {'\x88', '\x02', '\x03', '\xea'};

}  // namespace

struct WebSocketSession::Impl {
    wslay_event_context_ptr ctx = nullptr;
    Io io;
    const char* input = nullptr;  // bytes of the current receive() not yet taken
    std::size_t input_left = 0;
    bool failed = false;        // a write failed or wslay reported an error
    bool closing = false;       // we queued a close: later messages are ignored
    bool bad_close = false;     // the peer's close had a one-byte payload
    std::size_t fragments = 0;  // frames of the data message being received

    // Ends the session with close 1002 written directly: wslay's own close (without
    // a code) stays unsent, as does anything else it queued in this receive().
    void fail_protocol() {
        if (!failed && !closing) io.write(CLOSE_PROTOCOL_ERROR, sizeof CLOSE_PROTOCOL_ERROR);
        failed = true;
    }

    bool flush() {
        if (!failed && wslay_event_send(ctx) != 0) failed = true;
        return !finished();
    }
    bool finished() const {
        if (failed) return true;
        if (wslay_event_want_write(ctx)) return false;
        return wslay_event_get_close_sent(ctx) || !wslay_event_want_read(ctx);
    }
};

namespace {

using Impl = WebSocketSession::Impl;

ssize_t recv_callback(wslay_event_context_ptr ctx, uint8_t* buf, std::size_t len, int /*flags*/,
                      void* user_data) {
    auto* impl = static_cast<Impl*>(user_data);
    if (impl->input_left == 0) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    std::size_t n = len < impl->input_left ? len : impl->input_left;
    std::memcpy(buf, impl->input, n);
    impl->input += n;
    impl->input_left -= n;
    return static_cast<ssize_t>(n);
}

ssize_t send_callback(wslay_event_context_ptr ctx, const uint8_t* data, std::size_t len,
                      int /*flags*/, void* user_data) {
    auto* impl = static_cast<Impl*>(user_data);
    if (!impl->io.write(reinterpret_cast<const char*>(data), len)) {
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    return static_cast<ssize_t>(len);
}

void close_with(Impl* impl, uint16_t code, const char* reason) {
    impl->closing = true;
    wslay_event_shutdown_read(impl->ctx);
    wslay_event_queue_close(impl->ctx, code, reinterpret_cast<const uint8_t*>(reason),
                            std::strlen(reason));
}

// Counts the frames of each data message; control frames between them do not count.
void on_frame_start(wslay_event_context_ptr /*ctx*/, const wslay_event_on_frame_recv_start_arg* arg,
                    void* user_data) {
    auto* impl = static_cast<Impl*>(user_data);
    if (impl->closing) return;
    if (arg->opcode == WSLAY_TEXT_FRAME || arg->opcode == WSLAY_BINARY_FRAME) {
        impl->fragments = 1;
    } else if (arg->opcode == WSLAY_CONTINUATION_FRAME && ++impl->fragments > MAX_FRAGMENTS) {
        // wslay stops reading after this frame, whose payload is still taken.
        close_with(impl, WSLAY_CODE_MESSAGE_TOO_BIG, "too many fragments");
    }
}

void on_message(wslay_event_context_ptr /*ctx*/, const wslay_event_on_msg_recv_arg* arg,
                void* user_data) {
    auto* impl = static_cast<Impl*>(user_data);
    if (impl->closing) return;
    switch (arg->opcode) {
        case WSLAY_CONNECTION_CLOSE:
            // A status code takes two bytes; wslay answers one byte as if there were none.
            if (arg->msg_length == 1) impl->bad_close = true;
            return;
        case WSLAY_TEXT_FRAME:
            impl->io.on_text(
                std::string_view(reinterpret_cast<const char*>(arg->msg), arg->msg_length));
            return;
        case WSLAY_BINARY_FRAME:
            close_with(impl, WSLAY_CODE_UNSUPPORTED_DATA, "text messages only");
            return;
        default:
            // Ping (wslay queues the pong), pong, close (wslay queues the answer).
            return;
    }
}

}  // namespace

WebSocketSession::WebSocketSession(std::size_t max_message_bytes, Io io)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->io = std::move(io);
    wslay_event_callbacks callbacks{};
    callbacks.recv_callback = recv_callback;
    callbacks.send_callback = send_callback;
    callbacks.on_msg_recv_callback = on_message;
    callbacks.on_frame_recv_start_callback = on_frame_start;
    if (wslay_event_context_server_init(&m_impl->ctx, &callbacks, m_impl.get()) != 0) {
        m_impl->ctx = nullptr;
        m_impl->failed = true;
        return;
    }
    wslay_event_config_set_max_recv_msg_length(m_impl->ctx, max_message_bytes);
}

WebSocketSession::~WebSocketSession() {
    if (m_impl->ctx != nullptr) wslay_event_context_free(m_impl->ctx);
}

bool WebSocketSession::receive(const char* bytes, std::size_t length) {
    if (finished()) return false;
    m_impl->input = bytes;
    m_impl->input_left = length;
    // A broken frame (unmasked, reserved bits, an unknown opcode) makes wslay queue
    // a close with 1002 itself. It returns an error only when its frame parser
    // refused a frame (recv_callback never fails), and then has queued a close
    // without a code.
    if (wslay_event_recv(m_impl->ctx) != 0 || m_impl->bad_close) m_impl->fail_protocol();
    m_impl->input = nullptr;
    m_impl->input_left = 0;
    return m_impl->flush();
}

bool WebSocketSession::send_text(std::string_view text) {
    if (finished() || m_impl->closing) return false;
    wslay_event_msg message{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(text.data()),
                            text.size()};
    if (wslay_event_queue_msg(m_impl->ctx, &message) != 0) {
        m_impl->failed = true;
        return false;
    }
    // Sent now, also from inside receive(): wslay sends control frames before
    // queued messages, so an answer left queued would miss a close that follows.
    return m_impl->flush();
}

bool WebSocketSession::finished() const {
    return m_impl->ctx == nullptr || m_impl->finished();
}
