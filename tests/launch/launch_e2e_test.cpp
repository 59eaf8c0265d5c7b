// Game launches end to end over real sockets on 127.0.0.1: a protocol 5 phone
// pushes a game, the launcher opens the page in a stand-in browser and fetches the
// binding document from a local binding host (which also plays the usage service),
// the document reaches the controller as SPD and turns pad events into keys.
// Failures: a document that does not parse, a download that arrives after its
// controller left, an unreachable binding host.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "launch_fixture.h"
#include "phone/phone.h"
#include "shell/launcher.h"
#include "store/usage.h"

namespace {

using bmphone::Message;
using bmphone::Phone;
using bmtest::TestServer;
using launchtest::BindingHost;
using launchtest::StandInBrowsers;

constexpr const char* SITE = "play.brindlemarch.test";
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

StandInBrowsers& browsers() {
    static StandInBrowsers instance({"firefox", "xdg-open"});
    return instance;
}

// Set while the process has one thread; BM_USAGE_HOST is set again per test (to
// the binding host) before any server thread runs.
const bool environment_ready = [] {
    std::string path = browsers().dir() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("BM_WEBSITE_HOST", SITE, 1);
    ::setenv("BM_USAGE_TOKEN", TOKEN, 1);
    ::setenv("BM_USAGE_HOST", "", 1);
    for (const char* proxy :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(proxy);
    }
    return true;
}();

// One game launch rig: the binding host (also the usage service), a server, the
// launcher, and phones paired against it.
class Launch : public ::testing::Test {
  protected:
    Launch() {
        ::setenv("BM_USAGE_HOST", host.host().c_str(), 1);
        server = std::make_unique<TestServer>();
        launcher = std::make_unique<GameLauncher>(server->get());
    }
    ~Launch() override {
        phones.clear();
        launcher.reset();
        server.reset();
    }

    // A protocol 5 phone, paired; srv is its binding host.
    Phone* pair(const std::string& did, const std::string& srv, const std::string& appname = {}) {
        bmphone::PhoneOptions options;
        options.port = server->tcp_port();
        options.proto = 5;
        options.device_id = did;
        options.srv = srv;
        options.appname = appname;
        auto phone = std::make_unique<Phone>(options);
        std::size_t before = server->count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
        if (!phone->open() || !phone->hello() || !phone->read_auth()) return nullptr;
        if (!phone->auto_admitted()) {
            if (!bmtest::wait_until(
                    [&] { return server->count_notes(NOTE_DISPLAY_PAIRING_SCREEN) > before; })) {
                return nullptr;
            }
            auto code = server->wait_note(NOTE_DISPLAY_PAIRING_SCREEN, 0);
            if (!code || !phone->send_connect(code->args.at(0))) return nullptr;
        }
        if (!phone->read_confirm()) return nullptr;
        phones.push_back(std::move(phone));
        return phones.back().get();
    }

    // Sends PUSH and returns what arrives until its OK and shortly after.
    std::vector<Message> push(Phone& phone, const std::string& members) {
        std::int64_t seq = phone.peek_seq();
        phone.send_op("PUSH", members);
        std::vector<Message> seen;
        for (;;) {
            auto msg = phone.read(3.0);
            if (!msg) break;
            bool ok = msg->op == "OK" && msg->src == seq;
            seen.push_back(std::move(*msg));
            if (ok) break;
        }
        for (auto& msg : phone.drain(0.3)) seen.push_back(std::move(msg));
        return seen;
    }

    std::size_t pending_results() const {
        std::lock_guard<std::mutex> guard((*server)->controllers.binding_lock);
        return (*server)->controllers.binding_results.size();
    }

    // Waits until every download has ended and its result was taken by the timer.
    bool settle() {
        launcher->wait_fetches();
        return bmtest::wait_until([&] { return pending_results() == 0; });
    }

    std::string usage_path(const std::string& event, const std::string& did) const {
        std::string uid;
        server->call([&] { uid = (*server)->store.announced_uid; });
        return "/desktop/a/?token=" + std::string(TOKEN) + "&event=" + event +
               "&deviceuid=" + url_escape(uid) + "&mobile=" + url_escape(did);
    }

    BindingHost host;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<GameLauncher> launcher;
    std::vector<std::unique_ptr<Phone>> phones;
};

const Message* find_op(const std::vector<Message>& seen, const std::string& op) {
    for (const auto& msg : seen) {
        if (msg.op == op) return &msg;
    }
    return nullptr;
}

// Reads a game's zero-delimited messages until one contains needle.
bool game_sees(const bmtest::TcpPeer& game, const std::string& needle, double timeout_s = 3.0) {
    std::string all;
    return bmtest::wait_until(
        [&] {
            all += game.recv_some(0.1);
            return all.find(needle) != std::string::npos;
        },
        timeout_s);
}

TEST_F(Launch, PushedGameOpensLoadsItsBindingsAndReports) {
    host.put("abc", R"({"defaultcontroller":"2button","sendcontrollerchangesonly":true,)"
                    R"("keybindings":{"up":{"key":"UP"}},"name":"Space Race","guid":"g-77",)"
                    R"("url":"http://games.test/space/race"})");
    Phone* phone = pair("AB 12", host.host());
    ASSERT_TRUE(phone);
    ASSERT_TRUE(host.wait_request(usage_path("DeviceConnect", "AB 12")));
    EXPECT_NE(usage_path("DeviceConnect", "AB 12").find("&mobile=AB%2012"), std::string::npos);

    auto seen = push(*phone, R"("id":"abc","mode":"URL","url":"http://games.test/space/race")");
    // The page, with the launcher query, in the default browser.
    ASSERT_TRUE(bmtest::wait_until(
        [&] { return browsers().record().find("exe=xdg-open") != std::string::npos; }));
    EXPECT_NE(browsers().record().find(std::string("arg=http://games.test/space/race?launcher=") +
                                       SITE + "\n"),
              std::string::npos)
        << browsers().record();

    // The document, downloaded from the controller's binding host.
    ASSERT_TRUE(host.wait_request("/api/binding/abc"));
    const Message* spd = find_op(seen, "SPD");
    if (spd == nullptr) {
        auto later = phone->wait_op("SPD", 5.0);
        ASSERT_TRUE(later) << "no SPD after the download";
        seen.push_back(std::move(*later));
        spd = &seen.back();
    }
    EXPECT_EQ(spd->str("use"), "NES");
    EXPECT_EQ(spd->str("format"), "stateevents");

    ASSERT_TRUE(
        host.wait_request(usage_path("StartGame", "AB 12") +
                          "&name=Space%20Race&guid=g-77&url=http%3a//games.test/space/race"));

    phone->send_op("PAD", R"("value":"+up")");
    EXPECT_TRUE(bmtest::wait_until([&] {
        return server->injector_log().find("key down 111") != std::string::npos;  // UP
    })) << server->injector_log();

    // The history row: no browser named, so options is NULL.
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2((server->data_dir() + "/info").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT device, mapping, command, commandtype, options IS NULL FROM history",
                       -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "AB 12");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), "abc");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)),
                 "http://games.test/space/race");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)), "URL");
    EXPECT_EQ(sqlite3_column_int(stmt, 4), 1);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

struct skylet_case {
    const char* name;
    const char* document;  // the cache file's first line
    const char* use;       // expected SPD "use"; nullptr: no SPD
    const char* format;    // expected "format"; "" when absent
    bool tilt;             // a TILT "on" follows
};

TEST_F(Launch, SkyletCacheDocumentsSetThePadTypeAndTilt) {
    const skylet_case cases[] = {
        {"changes-only", R"({"skyletcontroller":"2button","sendcontrollerchangesonly":true})",
         "NES", "stateevents", false},
        {"integer-one", R"({"skyletcontroller":"2button","sendcontrollerchangesonly":1})", "NES",
         "", false},
        {"tilt-false", R"({"skyletcontroller":"4button","enabletilt":false})", "SNES", "", true},
        {"tilt-no-kind", R"({"enabletilt":true,"defaultcontroller":"mouse"})", nullptr, "", false},
    };
    Phone* phone = pair("sky-1", "127.0.0.1:9", "skylet");
    ASSERT_TRUE(phone);
    for (const auto& c : cases) {
        bmtest::write_file(server->data_dir() + "/cache." + c.name, std::string(c.document) + "\n");
        auto seen = push(*phone, std::string(R"("id":")") + c.name +
                                     R"(","mode":"native","url":"http://g.test/")");
        const Message* spd = find_op(seen, "SPD");
        if (c.use == nullptr) {
            EXPECT_EQ(spd, nullptr) << c.name;
        } else {
            ASSERT_NE(spd, nullptr) << c.name;
            EXPECT_EQ(spd->str("use"), c.use) << c.name;
            EXPECT_EQ(spd->str("format"), c.format) << c.name;
        }
        const Message* tilt = find_op(seen, "TILT");
        EXPECT_EQ(tilt != nullptr, c.tilt) << c.name;
        if (tilt != nullptr) {
            EXPECT_EQ(tilt->str("state"), "on");
        }
    }
    // "share" shows the mouse pad and downloads nothing.
    auto seen = push(*phone, R"("id":"share","mode":"native","url":"http://g.test/")");
    const Message* spd = find_op(seen, "SPD");
    ASSERT_NE(spd, nullptr);
    EXPECT_EQ(spd->str("use"), "mouse");
    EXPECT_EQ(spd->str("format"), "stateevents");
    for (const auto& note : server->notes()) {
        if (note.name == NOTE_DOWNLOAD_URL_MAPPING) {
            EXPECT_EQ(note.args.at(0), "0") << note.args.at(1);
        }
    }
}

TEST_F(Launch, DocumentThatDoesNotParseLeavesPadEventsToTheGames) {
    host.put("broken", "<html><body>Internal Server Error</body></html>");
    bmtest::TcpPeer game(server->consumer_port());
    Phone* phone = pair("bad-doc", host.host());
    ASSERT_TRUE(phone);
    testing::internal::CaptureStderr();
    push(*phone, R"("id":"broken","mode":"native","url":"http://g.test/")");
    bool settled = settle();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settled);
    EXPECT_NE(err.find("parse_error: "), std::string::npos) << err;

    phone->send_op("PAD", R"("value":"+up")");
    EXPECT_TRUE(game_sees(game, "\"op\":\"PADSTATUS\""));
    EXPECT_EQ(server->injector_log().find("key down"), std::string::npos);
}

TEST_F(Launch, DownloadArrivingAfterItsControllerLeftChangesNothing) {
    host.put("slow", R"({"defaultcontroller":"4button","name":"Late"})");
    host.hold("slow");  // answered only once the controller has gone
    Phone* stays = pair("stays", host.host());
    Phone* leaves = pair("leaves", host.host());
    ASSERT_TRUE(stays && leaves);
    push(*leaves, R"("id":"slow","mode":"native","url":"http://g.test/")");
    ASSERT_TRUE(host.wait_request("/api/binding/slow"));
    leaves->close();
    ASSERT_TRUE(bmtest::wait_until([&] {
        std::size_t n = 0;
        server->call([&] { n = server_client_count(server->get()); });
        return n == 1;
    }));

    host.release("slow");
    ASSERT_TRUE(settle());
    EXPECT_EQ(find_op(stays->drain(0.5), "SPD"), nullptr);
    for (const auto& path : host.requests()) {
        EXPECT_EQ(path.find("event=StartGame"), std::string::npos) << path;
    }

    // The same download for a controller that stayed is applied.
    auto seen = push(*stays, R"("id":"slow","mode":"native","url":"http://g.test/")");
    // The SPD may come with the acknowledgement's drain or after it.
    const Message* spd = find_op(seen, "SPD");
    if (spd == nullptr) {
        auto later = stays->wait_op("SPD", 5.0);
        ASSERT_TRUE(later) << "no SPD after the download";
        seen.push_back(std::move(*later));
        spd = &seen.back();
    }
    EXPECT_EQ(spd->str("use"), "SNES");
}

TEST_F(Launch, UnreachableBindingHostChangesNothing) {
    int closed_port = bmtest::free_port();
    bmtest::TcpPeer game(server->consumer_port());
    Phone* phone = pair("no-host", "127.0.0.1:" + std::to_string(closed_port));
    ASSERT_TRUE(phone);
    auto seen = push(*phone, R"("id":"abc","mode":"native","url":"http://g.test/")");
    ASSERT_TRUE(settle());
    EXPECT_EQ(find_op(seen, "SPD"), nullptr);
    EXPECT_EQ(find_op(phone->drain(0.3), "SPD"), nullptr);

    // Still no document: pad events go to the games.
    phone->send_op("PAD", R"("value":"+up")");
    EXPECT_TRUE(game_sees(game, "\"op\":\"PADSTATUS\""));
}

}  // namespace
