// Small helpers for the controller session tests: raw frames on a real TCP
// connection with byte-exact reads, an independent SHA-1, and waiting for the
// notifications the core posts.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/cson.h"
#include "phone/phone.h"
#include "support.h"

namespace session_test {

inline std::string sha1_hex(std::string_view text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

inline long long now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A frame as phones send it (stuffed).
inline std::string frame(std::string_view payload) {
    return bmphone::build_frame(payload);
}

// The next frame from the desktop, read byte for byte: 0xC0, two length bytes,
// the payload, 0xC0. nullopt on time-out, close or a malformed frame.
inline std::optional<std::string> read_frame(const bmtest::TcpPeer& peer,
                                             double timeout_s = bmtest::PATIENCE_S) {
    auto head = peer.recv_exact(3, timeout_s);
    if (!head || static_cast<unsigned char>((*head)[0]) != 0xC0) return std::nullopt;
    const std::size_t length =
        static_cast<unsigned char>((*head)[1]) * 256u + static_cast<unsigned char>((*head)[2]);
    auto rest = peer.recv_exact(length + 1, timeout_s);
    if (!rest || static_cast<unsigned char>(rest->back()) != 0xC0) return std::nullopt;
    rest->pop_back();
    return rest;
}

// A member of a JSON object text ("" / -1 when absent).
inline std::string member_str(const std::string& text, const char* key) {
    cson_value* root = nullptr;
    if (cson_parse_string(&root, text.data(), static_cast<unsigned>(text.size()), nullptr,
                          nullptr) != 0) {
        return "";
    }
    JsonPtr value(root);
    const char* s = cson_value_get_cstr(cson_object_get(cson_value_get_object(root), key));
    return s != nullptr ? s : "";
}
inline long long member_int(const std::string& text, const char* key) {
    cson_value* root = nullptr;
    if (cson_parse_string(&root, text.data(), static_cast<unsigned>(text.size()), nullptr,
                          nullptr) != 0) {
        return -1;
    }
    JsonPtr value(root);
    const cson_value* v = cson_object_get(cson_value_get_object(root), key);
    return v != nullptr ? cson_value_get_integer(v) : -1;
}

// The pairing code of the next DISPLAYPAIRINGSCREEN after `before` of them.
inline std::optional<std::string> next_code(const bmtest::TestServer& srv, std::size_t before,
                                            double timeout_s = bmtest::PATIENCE_S) {
    const bool seen = bmtest::wait_until(
        [&] { return srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) > before; }, timeout_s);
    if (!seen) return std::nullopt;
    auto note = srv.wait_note(NOTE_DISPLAY_PAIRING_SCREEN, 0.1);
    if (!note || note->args.empty()) return std::nullopt;
    return note->args[0];
}

// A JSON HELLO object text for protocol proto.
inline std::string hello_text(int proto, std::string_view did, long long seq = 1,
                              std::string_view name = "Player") {
    return "{\"op\":\"HELLO\", \"type\":0, \"seq\":" + std::to_string(seq) +
           ", \"tstamp\":" + std::to_string(now_s()) + ", \"proto\":\"" + std::to_string(proto) +
           "\", \"name\":\"" + std::string(name) + "\", \"device\":\"Phone\", \"sw\":\"1.0\", " +
           "\"did\":\"" + std::string(did) + "\", \"srv\":\"bind.example\", " +
           "\"platform\":\"android\"}";
}

// bind_host: the local address the phone sends from; other 127.0.0.x addresses
// act as other hosts.
inline bmphone::PhoneOptions phone_options(int port, int proto, std::string did,
                                           std::string bind_host = {}) {
    bmphone::PhoneOptions options;
    options.port = port;
    options.proto = proto;
    options.device_id = std::move(did);
    options.bind_host = std::move(bind_host);
    return options;
}

// "127.0.0.<n>": loopback addresses that stand for distinct hosts.
inline std::string host(int n) {
    return "127.0.0." + std::to_string(n);
}

// A protocol 5 connection from address, opened and silent; nullptr when it failed.
inline std::unique_ptr<bmphone::Phone> connect_from(const bmtest::TestServer& srv,
                                                    const std::string& address,
                                                    const std::string& did = "dev-idle") {
    auto phone = std::make_unique<bmphone::Phone>(phone_options(srv.tcp_port(), 5, did, address));
    if (!phone->open()) return nullptr;
    return phone;
}

// Runs the whole handshake of phone against srv, typing the code the panel shows
// (a known device is admitted on its own).
inline bool pair(const bmtest::TestServer& srv, bmphone::Phone& phone) {
    const std::size_t before = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    if (!phone.is_open() && !phone.open()) return false;
    if (!phone.hello() || !phone.read_auth()) return false;
    if (!phone.auto_admitted()) {
        auto code = next_code(srv, before);
        if (!code || !phone.send_connect(*code)) return false;
    }
    return phone.read_confirm();
}

// The record of phone (found by its local address) is a connected controller.
inline bool connected_record(const bmtest::TestServer& srv, const bmphone::Phone& phone) {
    const std::string key = phone.options().bind_host + ":" + std::to_string(phone.local_port());
    bool connected = false;
    srv.call([&] {
        const bm_client* client = srv->controllers.client_registry.find(key);
        connected = client != nullptr && client->conn_state == ClientState::Connected;
    });
    return connected;
}

inline std::size_t client_count(const bmtest::TestServer& srv) {
    std::size_t n = 0;
    srv.call([&] { n = server_client_count(srv.get()); });
    return n;
}

}  // namespace session_test
