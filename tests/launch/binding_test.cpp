// The binding configuration against a real server on loopback ports, with
// controller records made by hand: PUSH rules (window closing, page launch, cache
// file, download request, "share", history row), the cache-file path rules, and
// the hand-off that brings downloaded documents to the loop thread.
#include "controllers/binding.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "launch_fixture.h"
#include "store/usage.h"

namespace {

using bmtest::TestServer;
using launchtest::HandClient;

// Reports are built (and recorded as DOWNLOADURLMAPPING "0") only with a usage host;
// no launcher runs here, so nothing is fetched.
const bool usage_env = [] {
    ::setenv("BM_USAGE_HOST", "usage.invalid", 1);
    ::setenv("BM_USAGE_TOKEN", "0123456789abcdef0123456789abcdef", 1);
    // Runs once during static initialization, before any test body, so every TestServer in this
    // file starts with both usage variables set and therefore builds StartGame reports.
    return true;
}();

// The hand-made controller's key: download notes carry it as their third argument, and posted
// binding results are routed to the registered controller with exactly this key.
constexpr const char* KEY = "127.0.0.1:40001";

// Runs push_event on the server's loop through ts.call; rc is set inside the lambda and read only
// after ts.call has come back. Acknowledged pushes give 1, even the stale or held-back ones that
// do nothing.
int push(TestServer& ts, HandClient& client, std::int32_t seq, const char* id, const char* mode,
         const char* url, const char* browser = nullptr, std::int32_t last_seq = 0) {
    int rc = 0;
    ts.call([&] {
        rc =
            push_event(client.get(), &ts.get()->controllers, seq, last_seq, id, mode, url, browser);
    });
    return rc;
}

// As if the controller's last browser start were BM_BROWSER_START_PERIOD_S ago.
void let_browser_period_pass(TestServer& ts, HandClient& client) {
    // Moving the start time back by the whole period lets the next URL PUSH act without the test
    // sleeping. It goes through ts.call because the field belongs to a controller the loop works
    // on.
    ts.call([&] { client->browser_started_at -= BM_BROWSER_START_PERIOD_S; });
}

// Keeps the order of ts.notes(), which the tests index as first, second and third launch.
std::vector<bmtest::SeenNote> notes_named(const TestServer& ts, std::string_view name) {
    std::vector<bmtest::SeenNote> out;
    for (auto& note : ts.notes()) {
        if (note.name == name) out.push_back(note);
    }
    return out;
}

// history rows as "mapping|command|commandtype|options" (options "NULL" when absent).
std::vector<std::string> history_rows(const TestServer& ts) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    // A fresh read-only connection on each call, so rows the server has committed are visible to
    // the test.
    if (sqlite3_open_v2((ts.data_dir() + "/info").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // ifnull makes a missing options value show as the text NULL, so it stays distinct from an
        // empty browser name; ORDER BY rowid gives insertion order.
        sqlite3_prepare_v2(db,
                           "SELECT mapping, command, commandtype, ifnull(options, 'NULL') "
                           "FROM history ORDER BY rowid",
                           -1, &stmt, nullptr);
        // A failed prepare, for example when no history table exists yet, leaves stmt null, and
        // the result is an empty list, as tests of ignored pushes expect.
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < 4; ++i) {
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row +=
                    (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
    }
    // Closes whether or not the open succeeded: SQLite may return a handle even when the open
    // fails, and closing a null handle does nothing.
    sqlite3_close(db);
    return rows;
}

std::size_t pending_results(const TestServer& ts) {
    // binding_results is filled by binding_result_post from other threads and drained by the
    // loop's hand-off, so even reading its size takes the same mutex.
    std::lock_guard<std::mutex> guard(ts->controllers.binding_lock);
    return ts->controllers.binding_results.size();
}

// ---------------------------------------------------------------------------
// Cache file path
// ---------------------------------------------------------------------------

struct path_case {
    const char* id;
    bool usable;
};

TEST(BindingCachePath, OnlyPlainNamesInsideTheDataFolder) {
    TestServer ts;
    // Any path separator, a leading dot, or an empty id must give no path; only plain names are
    // kept.
    const path_case cases[] = {
        {"abc", true},          {"game-1.v2", true}, {"a/b", false},     {"../x", false},
        {"/etc/passwd", false}, {"a\\b", false},     {"\\cache", false}, {".hidden", false},
        {".", false},           {"..", false},       {"", false},
    };
    for (const auto& c : cases) {
        std::string path = binding_cache_path(&ts.get()->controllers, c.id);
        if (c.usable) {
            // A usable id maps into the data folder, e.g. "abc" to "<data dir>/cache.abc".
            EXPECT_EQ(path, ts.data_dir() + "/cache." + c.id) << c.id;
        } else {
            EXPECT_EQ(path, "") << c.id;
        }
    }
    // An overlong id is refused outright, not shortened to fit.
    EXPECT_EQ(binding_cache_path(&ts.get()->controllers, std::string(1100, 'x').c_str()), "");
    EXPECT_EQ(binding_cache_path(&ts.get()->controllers, nullptr), "");
}

// ---------------------------------------------------------------------------
// PUSH
// ---------------------------------------------------------------------------

TEST(PushEvent, SecondPushClosesTheWindowUnlessNative) {
    TestServer ts;
    HandClient client(ts, KEY, "brindlemarch", "bindings.test");
    const std::string ctrl_w = "key tap 25 ctrl";  // W in the "us" keymap
    // Counts every Ctrl+W tap in the injector log, searching again from one past each match.
    auto taps = [&] {
        std::string log = ts.injector_log();
        std::size_t n = 0;
        for (auto at = log.find(ctrl_w); at != std::string::npos; at = log.find(ctrl_w, at + 1))
            ++n;
        return n;
    };

    EXPECT_EQ(push(ts, client, 1, "g1", "URL", "http://g.test/1"), 1);
    EXPECT_EQ(taps(), 0u) << "the first PUSH never closes a window";
    EXPECT_TRUE(client->flags & BM_FLAG_PUSHED);

    push(ts, client, 2, "g2", "native", "http://g.test/2");
    EXPECT_EQ(taps(), 0u) << "a native game closes no window";

    // Without this, the third PUSH would fall inside the browser-start period and be held back, so
    // no tap could happen.
    let_browser_period_pass(ts, client);
    push(ts, client, 3, "g3", "URL", "http://g.test/3");
    EXPECT_EQ(taps(), 1u) << "a second non-native PUSH taps Ctrl+W";
    // Both URL requests asked for their page.
    EXPECT_EQ(ts.count_notes(NOTE_LAUNCH_GAME_AT_URL), 2u);
}

TEST(PushEvent, StaleSequenceIsAcknowledgedAndIgnored) {
    TestServer ts;
    HandClient client(ts, KEY, "brindlemarch", "bindings.test");
    // A seq that is not above last_seq counts as stale: 5 against 5 is already ignored, as the
    // unset flag, the missing notes and the empty history show.
    EXPECT_EQ(push(ts, client, 5, "g1", "URL", "http://g.test/", "firefox", 5), 1);
    EXPECT_EQ(push(ts, client, 4, "g1", "URL", "http://g.test/", "firefox", 5), 1);
    EXPECT_EQ(client->flags & BM_FLAG_PUSHED, 0u);
    EXPECT_TRUE(ts.notes().empty());
    EXPECT_TRUE(history_rows(ts).empty());
}

TEST(PushEvent, UrlModeLaunchesWithTheNamedBrowserOrNone) {
    TestServer ts;
    HandClient client(ts, KEY, "brindlemarch", "bindings.test");
    push(ts, client, 1, "g1", "URL", "http://g.test/a?x=1", "firefox");
    // Lets the second URL PUSH past the per-controller browser-start period.
    let_browser_period_pass(ts, client);
    push(ts, client, 2, "g2", "URL", "http://g.test/b");
    // A native PUSH launches no page, yet its history row still records the browser name in
    // options.
    push(ts, client, 3, "g3", "native", "http://g.test/c", "chrome");

    auto launches = notes_named(ts, NOTE_LAUNCH_GAME_AT_URL);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].args, (std::vector<std::string>{"http://g.test/a?x=1", "firefox"}));
    EXPECT_EQ(launches[1].args, (std::vector<std::string>{"http://g.test/b", ""}));

    EXPECT_EQ(history_rows(ts), (std::vector<std::string>{"g1|http://g.test/a?x=1|URL|firefox",
                                                          "g2|http://g.test/b|URL|NULL",
                                                          "g3|http://g.test/c|native|chrome"}));
}

TEST(PushEvent, OneBrowserStartPerControllerInTwoSeconds) {
    TestServer ts;
    HandClient client(ts, KEY, "brindlemarch", "bindings.test");
    // A second controller with its own key, so its browser-start period is separate from the first
    // one's.
    HandClient other(ts, "127.0.0.1:40002", "brindlemarch", "bindings.test", "phone-2");
    const std::string ctrl_w = "key tap 25 ctrl";
    EXPECT_EQ(push(ts, client, 1, "g1", "URL", "http://g.test/1"), 1);
    // Repeated at once: acknowledged, and nothing happens at all: no page, no closed
    // window, no download, no history row.
    for (std::int32_t seq = 2; seq <= 4; ++seq) {
        EXPECT_EQ(push(ts, client, seq, "g2", "URL", "http://g.test/2"), 1);
    }
    EXPECT_EQ(ts.injector_log().find(ctrl_w), std::string::npos);
    // A native game opens no browser and is not held back.
    push(ts, client, 5, "g3", "native", "http://g.test/3");
    // The period is per controller.
    push(ts, other, 1, "g4", "URL", "http://g.test/4");
    EXPECT_EQ(notes_named(ts, NOTE_LAUNCH_GAME_AT_URL).size(), 2u);
    // One download note for each PUSH that acted (g1, g3 and g4); the held-back pushes add none.
    EXPECT_EQ(notes_named(ts, NOTE_DOWNLOAD_URL_MAPPING).size(), 3u);
    EXPECT_EQ(history_rows(ts), (std::vector<std::string>{"g1|http://g.test/1|URL|NULL",
                                                          "g3|http://g.test/3|native|NULL",
                                                          "g4|http://g.test/4|URL|NULL"}));

    let_browser_period_pass(ts, client);
    // Once the period has passed, the same controller opens a page again.
    push(ts, client, 6, "g5", "URL", "http://g.test/5");
    auto launches = notes_named(ts, NOTE_LAUNCH_GAME_AT_URL);
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_EQ(launches[2].args[0], "http://g.test/5");
}

TEST(PushEvent, NonSkyletControllerAsksForADownload) {
    TestServer ts;
    HandClient client(ts, KEY, "brindlemarch", "S");
    // A cache file is only for skylet controllers.
    bmtest::write_file(ts.data_dir() + "/cache.abc", R"({"defaultcontroller":"2button"})"
                                                     "\n");
    push(ts, client, 1, "abc", "native", "http://g.test/");

    auto downloads = notes_named(ts, NOTE_DOWNLOAD_URL_MAPPING);
    ASSERT_EQ(downloads.size(), 1u);
    // "1" marks a download request, unlike the "0" of a report; the key tells where the result
    // belongs.
    EXPECT_EQ(downloads[0].args, (std::vector<std::string>{"1", "http://S/api/binding/abc", KEY}));
    // No document exists until a download result is handed to the loop.
    EXPECT_EQ(client.document(), "");
    EXPECT_EQ(history_rows(ts), (std::vector<std::string>{"abc|http://g.test/|native|NULL"}));
}

TEST(PushEvent, DownloadKeepsTheCurrentDocumentAndCutsTheUrl) {
    TestServer ts;
    HandClient client(ts, KEY, "brindlemarch", "bindings.test");
    // Seeds an existing document on the loop thread, so the test can check that a PUSH leaves it
    // in place.
    ts.call(
        [&] { cson_parse_string(&client->pad.config_doc, "{\"old\":1}", 9, nullptr, nullptr); });
    std::string long_id(1100, 'i');
    push(ts, client, 1, long_id.c_str(), "native", "http://g.test/");

    auto download = ts.wait_note(NOTE_DOWNLOAD_URL_MAPPING, 0);
    ASSERT_TRUE(download);
    // The download URL is cut to 1023 characters: the API prefix followed by as many of the 1100
    // id characters as fit.
    EXPECT_EQ(download->args[1].size(), 1023u);
    EXPECT_EQ(download->args[1].rfind("http://bindings.test/api/binding/iii", 0), 0u);
    // Asking for a download leaves the current document until a result replaces it.
    EXPECT_EQ(client.document(), "{\"old\":1}");
}

TEST(PushEvent, SkyletLoadsItsCacheFile) {
    TestServer ts;
    HandClient client(ts, KEY, "skylet", "bindings.test", "AB 12");
    // Only the first line is the document.
    bmtest::write_file(ts.data_dir() + "/cache.game1",
                       "{\"skyletcontroller\":\"2button\",\"name\":\"Space Race\","
                       "\"url\":\"http://games.test/space/race\"}\nnot json\n");
    push(ts, client, 1, "game1", "native", "http://g.test/");

    // The cache document is stored parsed and comes back in the writer's compact form, with ", "
    // between members.
    EXPECT_EQ(client.document(),
              "{\"skyletcontroller\":\"2button\", \"name\":\"Space Race\", "
              "\"url\":\"http://games.test/space/race\"}");
    // A loaded cache file asks for no download; its only note is the StartGame report.
    EXPECT_EQ(ts.count_notes(NOTE_DOWNLOAD_URL_MAPPING), 1u);  // the StartGame report only
    auto report = ts.wait_note(NOTE_DOWNLOAD_URL_MAPPING, 0);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args[0], "0");
    // The report URL is built from the document's "name" and "url" values; compare the hand-off
    // test, where "guid" fills the fourth argument.
    EXPECT_EQ(report->args[1],
              report_start_game_url(client.get()->owner->store, client.get()->device_id,
                                    "Space Race", nullptr, "http://games.test/space/race"));
    EXPECT_EQ(history_rows(ts).size(), 1u);
}

TEST(PushEvent, SkyletWithoutUsableCacheFileFallsThroughToTheDownload) {
    TestServer ts;
    HandClient client(ts, KEY, "skylet", "S");
    bmtest::write_file(ts.data_dir() + "/cache.x", R"({"skyletcontroller":"mouse"})");
    // "../cache.x" would name a file next to the data folder; "missing" names none.
    for (const char* id : {"missing", "../cache.x", "sub/x"}) {
        // Each push uses the sequence number after in_seq, and in_seq is advanced here so the next
        // push is newer again.
        push(ts, client, static_cast<std::int32_t>(client->in_seq + 1), id, "native", "u");
        client->in_seq += 1;
        auto note = ts.wait_note(NOTE_DOWNLOAD_URL_MAPPING, 0);
        ASSERT_TRUE(note);
        // Whatever the id, the download URL carries it unchanged.
        EXPECT_EQ(note->args[1], std::string("http://S/api/binding/") + id);
    }
    EXPECT_EQ(client.document(), "");
}

TEST(PushEvent, CacheFileThatDoesNotParseLeavesNoDocument) {
    TestServer ts;
    HandClient client(ts, KEY, "skylet", "S");
    ts.call(
        [&] { cson_parse_string(&client->pad.config_doc, "{\"old\":1}", 9, nullptr, nullptr); });
    // First a file whose first line is not JSON (the valid second line is never read), then an
    // empty file.
    for (const char* text : {"not json\n{\"skyletcontroller\":\"2button\"}\n", ""}) {
        bmtest::write_file(ts.data_dir() + "/cache.bad", text);
        testing::internal::CaptureStderr();
        push(ts, client, static_cast<std::int32_t>(client->in_seq + 1), "bad", "native", "u");
        client->in_seq += 1;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("parse_error: "), std::string::npos) << err;
        // A cache file that fails to parse releases the old document instead of keeping it, unlike
        // the download case.
        EXPECT_EQ(client.document(), "");
    }
    // A parse failure does not fall through to a download, and no report is made.
    EXPECT_EQ(ts.count_notes(NOTE_DOWNLOAD_URL_MAPPING), 0u) << "no download, no report";
    // Each push still writes its history row.
    EXPECT_EQ(history_rows(ts).size(), 2u);
}

TEST(PushEvent, ShareDownloadsNothing) {
    TestServer ts;
    HandClient client(ts, KEY, "brindlemarch", "S");
    // The "share" id asks for no download and loads no cache file, but is still recorded in
    // history.
    push(ts, client, 1, "share", "native", "u");
    EXPECT_EQ(ts.count_notes(NOTE_DOWNLOAD_URL_MAPPING), 0u);
    EXPECT_EQ(client.document(), "");
    EXPECT_EQ(history_rows(ts), (std::vector<std::string>{"share|u|native|NULL"}));
}

// ---------------------------------------------------------------------------
// Hand-off
// ---------------------------------------------------------------------------

TEST(BindingResult, AppliedOnTheLoopToTheControllerOfItsKey) {
    TestServer ts;
    HandClient client(ts, KEY, "brindlemarch", "S");
    // Only a registered controller can be found by key when the loop hands results on.
    client.register_on();
    binding_result_post(&ts.get()->controllers, "config", KEY,
                        R"({"defaultcontroller":"4button","guid":"g-1"})");
    // The result is applied on the loop thread, so the test polls until the document appears.
    ASSERT_TRUE(bmtest::wait_until([&] { return !client.document().empty(); }));
    EXPECT_EQ(client.document(), "{\"defaultcontroller\":\"4button\", \"guid\":\"g-1\"}");
    auto report = ts.wait_note(NOTE_DOWNLOAD_URL_MAPPING);
    ASSERT_TRUE(report);
    // A result carrying "guid" also produces a StartGame report built from that value.
    EXPECT_EQ(report->args[1],
              report_start_game_url(client.get()->owner->store, client.get()->device_id, nullptr,
                                    "g-1", nullptr));
}

TEST(BindingResult, ResultsWaitWhileNoControllerIsRegistered) {
    TestServer ts;
    HandClient client(ts, KEY, "brindlemarch", "S");
    binding_result_post(&ts.get()->controllers, "config", KEY, R"({"a":1})");
    binding_result_post(&ts.get()->controllers, "config", KEY, R"({"b":2})");
    // Passes of the loop's hand-off take nothing while no controller is registered.
    for (int tick = 0; tick < 4; ++tick)
        ts.call([&] { binding_results_apply(&ts.get()->controllers); });
    EXPECT_EQ(pending_results(ts), 2u);

    client.register_on();
    // Oldest first: the later document wins.
    ASSERT_TRUE(bmtest::wait_until([&] { return pending_results(ts) == 0; }));
    EXPECT_EQ(client.document(), "{\"b\":2}");
}

TEST(BindingResult, ResultForAControllerThatLeftIsDropped) {
    TestServer ts;
    HandClient stays(ts, "127.0.0.1:40002", "brindlemarch", "S");
    HandClient left(ts, KEY, "brindlemarch", "S");
    stays.register_on();
    binding_result_post(&ts.get()->controllers, "config", KEY, R"({"defaultcontroller":"mouse"})");
    // The queue empties even though no registered controller has the key: the result is dropped,
    // not kept waiting.
    ASSERT_TRUE(bmtest::wait_until([&] { return pending_results(ts) == 0; }));
    EXPECT_EQ(left.document(), "");
    EXPECT_EQ(stays.document(), "");
    EXPECT_EQ(ts.count_notes(NOTE_DOWNLOAD_URL_MAPPING), 0u);
}

TEST(BindingResult, BodyThatDoesNotParseReleasesTheDocument) {
    TestServer ts;
    HandClient client(ts, KEY, "brindlemarch", "S");
    ts.call(
        [&] { cson_parse_string(&client->pad.config_doc, "{\"old\":1}", 9, nullptr, nullptr); });
    client.register_on();
    // The loop applies the result on its own; the call after it waits for that.
    testing::internal::CaptureStderr();
    binding_result_post(&ts.get()->controllers, "config", KEY, "<html>Not Found</html>");
    // Because ts.call runs after the posted result, the loop has applied the result before stderr
    // is read.
    ts.call([&] { binding_results_apply(&ts.get()->controllers); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("parse_error: "), std::string::npos) << err;
    // A body that does not parse releases the old document rather than keeping it.
    EXPECT_EQ(client.document(), "");
    EXPECT_EQ(ts.count_notes(NOTE_DOWNLOAD_URL_MAPPING), 0u);
}

TEST(BindingResult, TypeAndKeyAreCutAndOtherTypesIgnored) {
    TestServer ts;
    HandClient client(ts, KEY, "brindlemarch", "S");
    std::string long_key = std::string(KEY) + "0123456789";
    // A 40-character type is cut to 32 and matches no known type, so it is ignored.
    binding_result_post(&ts.get()->controllers, std::string(40, 't').c_str(), KEY, "{}");
    binding_result_post(&ts.get()->controllers, "config", long_key.c_str(), R"({"cut":1})");
    {
        std::lock_guard<std::mutex> guard(ts->controllers.binding_lock);
        ASSERT_EQ(ts->controllers.binding_results.size(), 2u);
        EXPECT_EQ(ts->controllers.binding_results[0].type, std::string(32, 't'));
        EXPECT_EQ(ts->controllers.binding_results[1].key, std::string(long_key, 0, 21));
    }
    client.register_on();
    ASSERT_TRUE(bmtest::wait_until([&] { return pending_results(ts) == 0; }));
    EXPECT_EQ(client.document(), "") << "a 21-character key that is not the controller's";
}

TEST(BindingResult, AtMostSixteenWaitAndAFurtherOneIsDropped) {
    TestServer ts;
    testing::internal::CaptureStderr();
    // One more than the cap: bodies n=0 up to n=BM_BINDING_RESULTS_MAX are posted while nothing
    // drains the queue.
    for (std::size_t i = 0; i <= BM_BINDING_RESULTS_MAX; ++i) {
        binding_result_post(&ts.get()->controllers, "config", KEY,
                            "{\"n\":" + std::to_string(i) + "}");
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("dropped"), std::string::npos) << err;
    // The refusal is reported by exactly one stderr line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    std::lock_guard<std::mutex> guard(ts->controllers.binding_lock);
    ASSERT_EQ(ts->controllers.binding_results.size(), BM_BINDING_RESULTS_MAX);
    // With the cap of sixteen the test's name states, n=0 to 15 are kept and the newest, n=16, is
    // refused.
    EXPECT_EQ(ts->controllers.binding_results.back().body, "{\"n\":15}")
        << "the newest is the one dropped";
}

}  // namespace
