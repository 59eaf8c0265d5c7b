// Shared pieces of the controller-protocol tests: a desktop on loopback ports with
// a short client time scale, and phones paired against it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controllers/binding.h"
#include "controllers/client.h"
#include "phone/phone.h"
#include "support/support.h"

namespace protocols_test {

// Per-controller periods run at this fraction of their shipped length: connect
// 1.5 s -> 0.15 s, resend 2 s -> 0.2 s, ping 5 s -> 0.5 s (silence removal 2 s).
constexpr double TIME_SCALE = 0.1;

// Binds up, a and b; asks for a 2-button pad with state events.
constexpr const char* PAD_DOC =
    R"({"skyletcontroller":"2button","defaultcontroller":"2button",)"
    R"("sendcontrollerchangesonly":true,)"
    R"("keybindings":{"up":{"key":"UP"},"a":{"key":"A"},"b":{"key":"B"}}})";

inline bmtest::TestServer* make_server(double scale = TIME_SCALE) {
    return new bmtest::TestServer([scale](bm_server_options& o) { o.client_time_scale = scale; });
}

inline bmphone::PhoneOptions phone_options(const bmtest::TestServer& server, int proto,
                                           const std::string& device_id) {
    bmphone::PhoneOptions o;
    o.port = proto == 3 ? server.udp_port() : server.tcp_port();
    o.proto = proto;
    o.device_id = device_id;
    return o;
}

// A new device paired with the code the desktop shows.
inline std::unique_ptr<bmphone::Phone> pair_new(const bmtest::TestServer& server, int proto,
                                                const std::string& device_id,
                                                bmphone::PhoneOptions options = {}) {
    bmphone::PhoneOptions o = phone_options(server, proto, device_id);
    o.appname = options.appname;
    o.bind_host = options.bind_host;
    auto phone = std::make_unique<bmphone::Phone>(o);
    std::size_t shown = server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    if (!phone->open() || !phone->hello() || !phone->read_auth()) {
        ADD_FAILURE() << "handshake: " << phone->last_error();
        return nullptr;
    }
    if (!bmtest::wait_until(
            [&] { return server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) > shown; })) {
        ADD_FAILURE() << "no pairing code shown";
        return nullptr;
    }
    auto note = server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    if (!phone->send_connect(note->args.at(0)) || !phone->read_confirm()) {
        ADD_FAILURE() << "pairing: " << phone->last_error();
        return nullptr;
    }
    return phone;
}

// The registered controller whose device id is device_id (loop thread only).
inline bm_client* find_client(bm_server* server, const std::string& device_id) {
    for (const auto& entry : server->controllers.client_registry) {
        if (device_id == entry.second->device_id) return entry.second;
    }
    return nullptr;
}

// Runs fn with the controller of device_id on the loop thread; false when absent.
template <typename Fn>
bool with_client(const bmtest::TestServer& server, const std::string& device_id, Fn fn) {
    bool found = false;
    server.call([&] {
        if (bm_client* client = find_client(server.get(), device_id)) {
            found = true;
            fn(client);
        }
    });
    return found;
}

// Hands doc to the controller as a downloaded binding document; the config tick
// applies it (and sends the pad type).
inline void give_document(const bmtest::TestServer& server, const bmphone::Phone& phone,
                          const char* doc = PAD_DOC) {
    const std::string& host = phone.options().bind_host;
    std::string key =
        (host.empty() ? "127.0.0.1" : host) + ":" + std::to_string(phone.local_port());
    binding_result_post(&server.get()->controllers, "config", key.c_str(), doc);
}

// The number of fence packets. A number that is not positive never raises the
// controller's own (in_seq), so a fence leaves the sequencing state as it found it.
constexpr std::int64_t FENCE_SEQ = 0;

// Sends a fence and returns what the desktop sent before the fence's OK. The desktop
// handles one peer's packets in order and answers them in order, so once that OK
// is read every answer to the packets sent before the fence has arrived; a packet
// that got no OK by then never gets one. The fence is always acknowledged and does
// nothing else: a signed NOTIFY without "event" (JSON), a signed "KEY" line without
// a name (text).
inline std::vector<bmphone::Message> until_fence(bmphone::Phone& phone,
                                                 std::int64_t fence_seq = FENCE_SEQ) {
    if (phone.options().proto == 3) {
        phone.send_text("KEY", fence_seq);
    } else {
        phone.send_signed(phone.packet("NOTIFY", {}, 0, fence_seq));
    }
    std::vector<bmphone::Message> before;
    for (;;) {
        auto msg = phone.read(bmtest::PATIENCE_S);
        if (!msg) {
            ADD_FAILURE() << "no OK for the fence";
            return before;
        }
        if (msg->op == "OK" && msg->src == fence_seq) return before;
        before.push_back(std::move(*msg));
    }
}

// The acknowledged numbers among messages.
inline std::vector<std::int64_t> oks_in(const std::vector<bmphone::Message>& messages) {
    std::vector<std::int64_t> out;
    for (const auto& msg : messages) {
        if (msg.op == "OK") out.push_back(msg.src);
    }
    return out;
}

}  // namespace protocols_test
