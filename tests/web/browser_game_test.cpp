// The example browser game in a real browser: headless chromium loads
// examples/web-game from a local HTTP server on 127.0.0.x, the page connects to
// the game port over WebSocket, a protocol-5 controller on loopback pairs and
// presses a button, and the page reports what it shows back to that HTTP server
// (its ?report= hook); the test clicks the page's Beep through the report's answer
// and the controller hears it. The page comes back by itself after the desktop
// restarts. A page from an origin that is not allowed is refused, and the same
// page is let in once its origin is listed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "chromium.h"
#include "phone/phone.h"
#include "support/support.h"

namespace bmtest {
namespace {

// The page in headless chromium. Nothing leaves the machine: no name resolves but
// the two loopback addresses.
class Chromium : public ChromiumProcess {
  public:
    explicit Chromium(const std::string& url)
        : ChromiumProcess(
              {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE 127.0.0.2"},
              url) {}
};

// The example's folder served over HTTP on address, with its reports collected.
class PageHost {
  public:
    explicit PageHost(const std::string& address)
        : m_process({"python3", std::string(BM_SOURCE_DIR) + "/tests/web/page_host.py", address,
                     std::string(BM_SOURCE_DIR) + "/examples/web-game", m_dir.file("reports"),
                     m_dir.file("actions")}),
          m_address(address) {
        if (m_process.wait_out("port ", PATIENCE_S)) {
            std::istringstream in(m_process.out());
            std::string word;
            in >> word >> m_port;
        }
    }
    int port() const { return m_port; }
    std::string origin() const { return "http://" + m_address + ":" + std::to_string(m_port); }
    std::string page_url(int game_port) const {
        return origin() + "/index.html?desktop=ws://127.0.0.1:" + std::to_string(game_port) +
               "/&report=/report";
    }
    // The newest report of the page ("" before the first).
    std::string latest_report() const {
        std::string all = read_file(m_dir.file("reports"));
        if (all.empty()) return {};
        all.pop_back();  // the last newline
        return all.substr(all.rfind('\n') + 1);
    }
    // Waits for a report that contains every one of the texts.
    bool wait_report(const std::vector<std::string>& texts) const {
        return wait_until([&] {
            std::string report = latest_report();
            for (const std::string& text : texts)
                if (report.find(text) == std::string::npos) return false;
            return true;
        });
    }
    // The answer to the page's next report (elements it will click).
    void answer_next_report(const std::string& json) const {
        write_file(m_dir.file("actions"), json);
    }

  private:
    TempDir m_dir;
    Subprocess m_process;
    std::string m_address;
    int m_port = -1;
};

std::unique_ptr<bmphone::Phone> pair_phone(const TestServer& server) {
    bmphone::PhoneOptions options;
    options.port = server.tcp_port();
    options.proto = 5;
    options.device_id = "browser-test-phone";
    options.player_name = "Robin";
    auto phone = std::make_unique<bmphone::Phone>(options);
    if (!phone->open() || !phone->hello() || !phone->read_auth()) return nullptr;
    auto note = server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    if (!note || !phone->send_connect(note->args.at(0)) || !phone->read_confirm()) return nullptr;
    return phone;
}

std::size_t game_connections(const TestServer& server) {
    std::size_t n = 0;
    server.call([&] { n = server->games.consumer_connections.size(); });
    return n;
}

TEST(BrowserGame, ExamplePageShowsTheControllersButtonsAndMakesItBeep) {
    TestServer server;
    PageHost host("127.0.0.1");
    ASSERT_GT(host.port(), 0);
    Chromium browser(host.page_url(server.consumer_port()));
    ASSERT_TRUE(browser.started());
    ASSERT_TRUE(host.wait_report({R"("connected":true)"})) << host.latest_report() << browser.log();

    auto phone = pair_phone(server);
    ASSERT_TRUE(phone);
    const std::string cid = std::to_string(phone->cid());
    ASSERT_TRUE(host.wait_report({"status " + cid + " connect", R"("name":"Robin")"}))
        << host.latest_report();

    // The report after the press answers with a click on this controller's Beep.
    host.answer_next_report(R"({"click":["[data-cid=\")" + cid + R"(\"] [data-action=beep]"]})");
    phone->send_op("PAD", R"("value":"+a")");
    phone->send_op("PAD", R"("value":"-a")");
    EXPECT_TRUE(host.wait_report({"pad " + cid + " a pressed", "pad " + cid + " a released"}))
        << host.latest_report();
    auto beep = phone->wait_op("BEEP", PATIENCE_S);
    ASSERT_TRUE(beep) << host.latest_report();
    EXPECT_TRUE(beep->is_signed && beep->sig_ok);

    phone->send_op("BYE");
    EXPECT_TRUE(host.wait_report({"status " + cid + " disconnect", R"("controllers":[])"}))
        << host.latest_report();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(BrowserGame, PageReconnectsAfterTheDesktopRestarts) {
    const int port = free_port();
    auto on_port = [port](bm_server_options& o) { o.consumer_port = port; };
    PageHost host("127.0.0.1");
    ASSERT_GT(host.port(), 0);
    auto server = std::make_unique<TestServer>(on_port);
    Chromium browser(host.page_url(port));
    ASSERT_TRUE(browser.started());
    ASSERT_TRUE(host.wait_report({R"("connected":true)"})) << host.latest_report() << browser.log();
    server->stop();
    ASSERT_TRUE(host.wait_report({"desktop closed", R"("connected":false)"}))
        << host.latest_report();
    server = std::make_unique<TestServer>(on_port);
    EXPECT_TRUE(wait_until([&] {
        std::string report = host.latest_report();
        return occurrences(report, "desktop connected") == 2 &&
               report.find(R"("connected":true)") != std::string::npos;
    })) << host.latest_report();
}

TEST(BrowserGame, PageFromAnOriginThatIsNotAllowedIsRefused) {
    TestServer server;
    PageHost host("127.0.0.2");  // http://127.0.0.2:port is no default origin
    ASSERT_GT(host.port(), 0);
    Chromium browser(host.page_url(server.consumer_port()));
    ASSERT_TRUE(browser.started());
    // Two attempts refused, and never a game connection.
    ASSERT_TRUE(host.wait_report({R"("attempts":2)"})) << host.latest_report() << browser.log();
    EXPECT_NE(host.latest_report().find(R"("opened":false)"), std::string::npos)
        << host.latest_report();
    EXPECT_EQ(game_connections(server), 0u);
}

TEST(BrowserGame, SamePageIsLetInOnceItsOriginIsListed) {
    PageHost host("127.0.0.2");
    ASSERT_GT(host.port(), 0);
    TestServer server([&](bm_server_options& o) { o.allowed_origins = {host.origin()}; });
    Chromium browser(host.page_url(server.consumer_port()));
    ASSERT_TRUE(browser.started());
    ASSERT_TRUE(host.wait_report({R"("connected":true)"})) << host.latest_report() << browser.log();
    EXPECT_EQ(game_connections(server), 1u);
}

}  // namespace
}  // namespace bmtest
