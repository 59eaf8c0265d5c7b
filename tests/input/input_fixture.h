// A controller record on a test server whose injector writes the log backend's
// lines; each check reads the lines injected since the previous one.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "controllers/client.h"
#include "json/cson.h"
#include "support/support.h"

namespace inputtest {

class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server.call([this] {
            client = new bm_client;
            client->owner = server.get();
            client->conn_state = CS_CONNECTED;
        });
    }
    void TearDown() override { remove(); }

    // Removes the controller the way a disconnect does (releases the record).
    void remove() {
        if (!client) return;
        server.call([this] { client_remove(client); });
        client = nullptr;
    }

    void bind(const std::string& json) {
        cson_value* doc = nullptr;
        ASSERT_EQ(cson_parse_string(&doc, json.data(), unsigned(json.size()), nullptr, nullptr), 0)
            << json;
        server.call([&] {
            cson_value_free(client->config_doc);
            client->config_doc = doc;
        });
    }

    // Lines of the injector log written since the last call.
    std::vector<std::string> injected() {
        std::string text = server.injector_log();
        std::vector<std::string> lines;
        std::istringstream in(text.substr(std::min(m_seen, text.size())));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        m_seen = text.size();
        return lines;
    }

    bmtest::TestServer server;
    bm_client* client = nullptr;

private:
    std::size_t m_seen = 0;
};

}  // namespace inputtest
