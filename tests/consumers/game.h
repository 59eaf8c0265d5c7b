// A game on the consumer link for tests: a real TCP connection to the test server's
// consumer port that reads zero-delimited messages, and hand-made controller
// records placed in the registry on the loop thread.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consumers/consumers.h"
#include "controllers/client.h"
#include "controllers/json_protocol.h"
#include "controllers/pad_pacing.h"
#include "controllers/text_protocol.h"
#include "support/support.h"

namespace bmtest {

using namespace std::string_literals;

class Game {
  public:
    explicit Game(const TestServer& server) : m_peer(server.consumer_port()) {}

    TcpPeer& peer() { return m_peer; }
    void send(std::string_view bytes) const { m_peer.send(bytes); }

    // The next message without its zero byte, or nullopt on time-out or close.
    std::optional<std::string> next(double timeout_s = PATIENCE_S) {
        for (;;) {
            auto zero = m_pending.find('\0');
            if (zero != std::string::npos) {
                std::string message = m_pending.substr(0, zero);
                m_pending.erase(0, zero + 1);
                return message;
            }
            std::string more = m_peer.recv_some(timeout_s);
            if (more.empty()) return std::nullopt;
            m_pending += more;
        }
    }

    // The next message that contains every one of texts, skipping the others; ""
    // when none comes.
    std::string next_with(const std::vector<std::string>& texts) {
        for (;;) {
            auto message = next();
            if (!message) return {};
            bool all = true;
            for (const std::string& text : texts)
                all = all && message->find(text) != std::string::npos;
            if (all) return *message;
        }
    }

    // Everything the server sends until it closes the connection.
    std::string rest_until_closed(double timeout_s = PATIENCE_S) {
        std::string all = std::move(m_pending);
        m_pending.clear();
        for (;;) {
            std::string more = m_peer.recv_some(timeout_s);
            if (more.empty()) return all;
            all += more;
        }
    }

  private:
    TcpPeer m_peer;
    std::string m_pending;  // bytes after the last message taken
};

// Waits until the server has accepted n game connections.
inline bool wait_game_connections(const TestServer& server, std::size_t n) {
    return wait_until([&] {
        std::size_t count = 0;
        server.call([&] { count = server->games.consumer_connections.size(); });
        return count == n;
    });
}

// The consumer record of the game whose local port is port, copied on the loop
// thread (nullopt while the game has not sent anything).
struct consumer_view {
    unsigned rx_fill = 0;
    std::string game_name;
    std::string game_url;
};
inline std::optional<consumer_view> consumer_of(const TestServer& server, int port) {
    std::optional<consumer_view> view;
    std::string key = "127.0.0.1:" + std::to_string(port);
    server.call([&] {
        if (bm_consumer* c = server->games.consumer_table.find(key))
            view = consumer_view{c->rx_fill, c->game_name, c->game_url};
    });
    return view;
}

// Controller records made by hand and put straight into the registry, as admission
// would; taken out and freed again before the server goes.
class FakeControllers {
  public:
    explicit FakeControllers(const TestServer& server) : m_server(server) {}
    ~FakeControllers() {
        m_server.call([&] {
            for (bm_client* client : m_clients) {
                pad_pacing_reset(client);
                m_server->controllers.client_registry.erase_value(client);
                delete client;  // its pad state frees the entries
            }
        });
    }

    // proto 3, 4 or 5 (-1: not known, so controller commands do nothing).
    bm_client* add(int cid, int proto, const char* name = nullptr,
                   std::vector<std::string> pressed_keys = {}) {
        auto* client = new bm_client;
        std::string key = "127.0.0.2:" + std::to_string(40000 + m_clients.size());
        std::strcpy(client->addr_key, key.c_str());
        client->cid = cid;
        client->proto_version = proto;
        client->protocol = proto == 3 ? text_protocol() : json_protocol(proto);
        client->conn_state = ClientState::Connected;
        client->owner = &m_server.get()->controllers;
        client->in_registry = true;
        if (name != nullptr) client->display_name = name;
        for (const std::string& k : pressed_keys) {
            auto* entry = new pad_state_entry;
            std::strncpy(entry->key_name, k.c_str(), sizeof entry->key_name - 1);
            std::strcpy(entry->state, "released");
            client->pad.key_states.insert(k, entry);
        }
        m_server.call(
            [&] { m_server->controllers.client_registry.insert(client->addr_key, client); });
        m_clients.push_back(client);
        return client;
    }

  private:
    const TestServer& m_server;
    std::vector<bm_client*> m_clients;
};

}  // namespace bmtest
