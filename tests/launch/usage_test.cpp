// Usage reports: the DeviceConnect and StartGame URLs (escaping, empty values, the
// 1023-byte cut), the environment override of the build settings, and that an
// empty service host hands nothing to the launcher.
#include "store/usage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "launch_fixture.h"

namespace {

using bmtest::TestServer;
using launchtest::HandClient;

// The token goes both into the environment and into the expected URL prefix, so a URL that carries
// it unchanged matches `head`.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

// This namespace-scope lambda runs when the program starts, before the tests. So the BM_*
// variables already hold these values when usage_host, usage_token and website_host are first
// read. The third argument of setenv, 1, overwrites any values the shell already set.
const bool environment_ready = [] {
    ::setenv("BM_USAGE_HOST", "usage.test", 1);
    ::setenv("BM_USAGE_TOKEN", TOKEN, 1);
    ::setenv("BM_WEBSITE_HOST", "site.test", 1);
    return true;
}();

class Usage : public ::testing::Test {
  protected:
    Usage() : client(server, "127.0.0.1:40001", "brindlemarch", "S", "AB 12") {
        // The uid is set on the server's loop thread through server.call. "uid 1/2" holds a space
        // and a slash, and the URLs show the space escaped as %20 while the slash stays literal.
        server.call([&] { copy_truncated(server->store.announced_uid, "uid 1/2"); });
    }
    TestServer server;
    HandClient client;
    // Every report URL begins with this prefix: the BM_USAGE_HOST host, the fixed path, then the
    // BM_USAGE_TOKEN token.
    const std::string head = std::string("http://usage.test/desktop/a/?token=") + TOKEN;
};

TEST_F(Usage, SettingsComeFromTheEnvironment) {
    EXPECT_EQ(usage_host(), "usage.test");
    EXPECT_EQ(usage_token(), TOKEN);
    EXPECT_EQ(website_host(), "site.test");
}

TEST_F(Usage, DeviceConnectEscapesItsValues) {
    // The mobile value "AB 12" given to the client comes out as AB%2012, escaped the same way as
    // the uid.
    EXPECT_EQ(report_device_connect_url(client.get()->owner->store, client.get()->device_id),
              head + "&event=DeviceConnect&deviceuid=uid%201/2&mobile=AB%2012");
}

struct start_case {
    const char* name;
    const char* guid;
    const char* url;
    const char* tail;  // after "&event=StartGame&deviceuid=...&mobile=..."
};

TEST_F(Usage, StartGameEscapesAndFillsAbsentValuesWithNothing) {
    // Row one shows ':', '?' and '=' escaped in lowercase hex while '/' and '-' stay literal. Row
    // two shows each UTF-8 byte of the accented letter (c3 a9) and '&' escaped, and a null guid or
    // url written as an empty value. Row three makes every value empty.
    const start_case cases[] = {
        {"Space Race", "g-77", "http://games.test/a/b?x=1",
         "&name=Space%20Race&guid=g-77&url=http%3a//games.test/a/b%3fx%3d1"},
        {"Caf\xc3\xa9 & co", nullptr, nullptr, "&name=Caf%c3%a9%20%26%20co&guid=&url="},
        {nullptr, nullptr, nullptr, "&name=&guid=&url="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(report_start_game_url(client.get()->owner->store, client.get()->device_id, c.name,
                                        c.guid, c.url),
                  head + "&event=StartGame&deviceuid=uid%201/2&mobile=AB%2012" + c.tail);
    }
    // A 2000-byte url pushes the URL past its limit. The result is cut to exactly 1023 bytes, and
    // it still ends in 'u', so the cut falls inside the url value itself.
    std::string url = report_start_game_url(client.get()->owner->store, client.get()->device_id,
                                            "n", "g", std::string(2000, 'u').c_str());
    EXPECT_EQ(url.size(), 1023u);
    EXPECT_EQ(url.back(), 'u');
}

TEST_F(Usage, ReportsGoToTheLauncherUnlessTheHostIsEmpty) {
    // Both reports run on the loop thread, and each one posts a note for the launcher.
    server.call([&] {
        report_device_connect(client.get()->owner->store, client.get()->device_id);
        report_start_game(client.get()->owner->store, client.get()->device_id, "n", nullptr,
                          nullptr);
    });
    auto notes = server.notes();
    ASSERT_EQ(notes.size(), 2u);
    // The device-connect note carries three arguments: "0", the same URL that
    // report_device_connect_url builds, and an empty string.
    EXPECT_EQ(
        notes[0].args,
        (std::vector<std::string>{
            "0", report_device_connect_url(client.get()->owner->store, client.get()->device_id),
            ""}));
    EXPECT_EQ(notes[1].args[1],
              report_start_game_url(client.get()->owner->store, client.get()->device_id, "n",
                                    nullptr, nullptr));

    // Changed while the loop is idle; nothing else reads the environment now.
    ::setenv("BM_USAGE_HOST", "", 1);
    server.call(
        [&] { report_device_connect(client.get()->owner->store, client.get()->device_id); });
    ::setenv("BM_USAGE_HOST", "usage.test", 1);
    // The count is still the two notes from before, so the report made with an empty host added
    // none.
    EXPECT_EQ(server.notes().size(), 2u);
}

}  // namespace
