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
// max_message_bytes.
#include "web/web.h"

#include <wslay/wslay.h>

#include <cstring>

struct WebSocketSession::Impl {
    wslay_event_context_ptr ctx = nullptr;
    Io io;
    const char* input = nullptr;  // bytes of the current receive() not yet taken
    std::size_t input_left = 0;
    bool failed = false;   // a write failed or wslay reported an error
    bool closing = false;  // we queued a close: later messages are ignored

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

void on_message(wslay_event_context_ptr /*ctx*/, const wslay_event_on_msg_recv_arg* arg,
                void* user_data) {
    auto* impl = static_cast<Impl*>(user_data);
    if (impl->closing) return;
    switch (arg->opcode) {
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
    // A broken frame (unmasked, reserved bits, a bad control frame) makes wslay
    // queue a close with 1002 itself; only a failed callback ends here.
    if (wslay_event_recv(m_impl->ctx) != 0) m_impl->failed = true;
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
