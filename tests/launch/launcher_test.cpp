// The game launcher with stand-in browsers on PATH and a local binding host:
// which program opens a URL and with what single argument, the launcher query,
// reaping of the browser processes, and fetches (documents handed back, usage
// answers dropped, failures without effect).
#include "shell/launcher.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "launch_fixture.h"

namespace {

using bmtest::TestServer;
using launchtest::BindingHost;
using launchtest::StandInBrowsers;

constexpr const char* SITE = "play.brindlemarch.test";

// firefox, chromium (no google-chrome) and the default opener; no opera. PATH and
// the site host are set before main, while the process has one thread, and the
// launchers created later find these browsers.
StandInBrowsers& browsers() {
    static StandInBrowsers instance({"firefox", "chromium", "xdg-open"});
    return instance;
}

const bool environment_ready = [] {
    std::string path = browsers().dir() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("BM_WEBSITE_HOST", SITE, 1);
    ::setenv("BM_USAGE_HOST", "", 1);  // applied documents report to no one
    for (const char* proxy :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(proxy);
    }
    return true;
}();

using Start = StandInBrowsers::Start;

// Children of this process that have ended and were not reaped.
int zombie_children() {
    int zombies = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (dirent* entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == ::getpid() && state == 'Z') {
            ++zombies;
        }
    }
    ::closedir(proc);
    return zombies;
}

// Children of this process, running or ended and not reaped.
int child_count() {
    int children = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (dirent* entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        auto close = text.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos &&
            std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == ::getpid()) {
            ++children;
        }
    }
    ::closedir(proc);
    return children;
}

std::size_t pending_results(const TestServer& ts) {
    std::lock_guard<std::mutex> guard(ts->controllers.binding_lock);
    return ts->controllers.binding_results.size();
}

// ---------------------------------------------------------------------------
// Browsers
// ---------------------------------------------------------------------------

TEST(UrlAppendQuery, QuestionMarkOrAmpersandBeforeAnyFragment) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://g.test/play", "http://g.test/play?launcher=s"},
        {"http://g.test/play?lvl=2", "http://g.test/play?lvl=2&launcher=s"},
        {"http://g.test/?", "http://g.test/?&launcher=s"},
        {"http://g.test/play#top", "http://g.test/play?launcher=s#top"},
        {"http://g.test/play?lvl=2#a?b", "http://g.test/play?lvl=2&launcher=s#a?b"},
        {"http://g.test/play#", "http://g.test/play?launcher=s#"},
        {"http://g.test/p#x?y", "http://g.test/p?launcher=s#x?y"},  // "?" in the fragment only
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(url_append_query(url, "launcher=s"), expected);
    EXPECT_EQ(url_append_query("http://g.test/play#t", ""), "http://g.test/play#t");
}

struct browser_case {
    const char* browser;
    const char* url;
    const char* exe;       // the program that must receive the URL
    const char* expected;  // its one argument; "@" stands for the launcher query
};

std::string with_query(std::string text) {
    return text.replace(text.find('@'), 1, std::string("launcher=") + SITE);
}

TEST(GameLauncher, OpensTheNamedBrowserOrTheDefaultWithTheUrlAsOneArgument) {
    TestServer ts;
    GameLauncher launcher(ts.get());
    const browser_case cases[] = {
        {"firefox", "http://g.test/play", "firefox", "http://g.test/play?@"},
        {"firefox", "http://g.test/play?lvl=2", "firefox", "http://g.test/play?lvl=2&@"},
        {"firefox", "https://g.test/f#level-3", "firefox", "https://g.test/f?@#level-3"},
        {"chrome", "http://g.test/c", "chromium", "http://g.test/c?@"},  // no google-chrome here
        {"Firefox", "HTTP://g.test/cap", "xdg-open", "HTTP://g.test/cap?@"},
        {"safari", "http://g.test/s", "xdg-open", "http://g.test/s?@"},
        {"opera", "http://g.test/o", "xdg-open", "http://g.test/o?@"},  // not installed
        {"", "http://g.test/d", "xdg-open", "http://g.test/d?@"},
        // Shell syntax stays inside the one argument.
        {"firefox", "http://g.test/x y;touch $HOME/z`id`", "firefox",
         "http://g.test/x y;touch $HOME/z`id`?@"},
    };
    // A socket that would leak into children unless the launcher closes descriptors.
    int inheritable = ::socket(AF_INET, SOCK_DGRAM, 0);
    browsers().fresh();
    for (const auto& c : cases) {
        ts->controllers.events.launch_game(c.url, c.browser);
        auto start = browsers().next_start();
        ASSERT_TRUE(start) << c.browser << " " << c.url;
        EXPECT_EQ(start->exe, c.exe) << c.browser;
        EXPECT_EQ(start->args, (std::vector<std::string>{with_query(c.expected)})) << c.browser;
        // The browser holds none of the server's sockets.
        for (const auto& target : start->fds)
            EXPECT_EQ(target.rfind("socket:", 0), std::string::npos);
    }
    ::close(inheritable);
    EXPECT_TRUE(bmtest::wait_until([] { return zombie_children() == 0; }))
        << "browser processes are reaped";
}

// The daemon raises its own soft limit of descriptors to the hard limit; a browser
// it starts gets the limit the daemon started with, as any program expects.
TEST(GameLauncher, BrowsersGetTheSoftDescriptorLimitTheServerStartedWith) {
    rlimit started{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &started), 0);
    // A soft limit below the hard one, as sessions start with, for the raise to move.
    rlimit lowered = started;
    lowered.rlim_cur = std::min<rlim_t>(started.rlim_max, 512) - 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const long raised = server_raise_descriptor_limit();
    EXPECT_GT(raised, static_cast<long>(lowered.rlim_cur));

    {
        TestServer ts;
        GameLauncher launcher(ts.get());
        browsers().fresh();
        ts->controllers.events.launch_game("http://g.test/limit", "firefox");
        const auto start = browsers().next_start();
        ASSERT_TRUE(start);
        EXPECT_EQ(start->nofile, std::to_string(lowered.rlim_cur));
        EXPECT_TRUE(bmtest::wait_until([] { return zombie_children() == 0; }));
    }
    ::setrlimit(RLIMIT_NOFILE, &started);
}

TEST(GameLauncher, OpensOnlyHttpAndHttpsUrls) {
    TestServer ts;
    GameLauncher launcher(ts.get());
    browsers().fresh();
    const char* refused[] = {
        "file:///etc/passwd#", "FILE:///etc/passwd",
        "javascript:alert(1)", "data:text/html,<b>x</b>",
        "steam://run/1",       "mailto:a@b.test",
        "--new-instance",      "",
        "http:/g.test",        "httpx://g.test/",
        " http://g.test/",     "/tmp/page.html",
    };
    for (const char* url : refused) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(launcher.launch_browser(url, "firefox")) << url;
        ts->controllers.events.launch_game(url, "");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << url << ": " << err;
    }
    // Nothing was started for them: the next start is the one allowed URL.
    EXPECT_TRUE(launcher.launch_browser("HTTPS://g.test/ok", "firefox"));
    auto start = browsers().next_start();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->args, (std::vector<std::string>{with_query("HTTPS://g.test/ok?@")}));
    EXPECT_TRUE(bmtest::wait_until([] { return zombie_children() == 0; }));
}

// Threads of this process.
std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

TEST(GameLauncher, BrowsersAreReapedByTheLoopWithoutAThreadEach) {
    TestServer ts;
    GameLauncher launcher(ts.get());
    browsers().fresh();
    browsers().hold();  // the stand-ins keep running until released
    std::size_t threads = thread_count();
    constexpr int kBrowsers = 4;
    for (int i = 0; i < kBrowsers; ++i) {
        // Both from the loop thread (a controller's request) and from another.
        if (i % 2 == 0) {
            server_run_on_loop(server_loop(ts.get()), [&ts, i] {
                ts->controllers.events.launch_game("http://g.test/" + std::to_string(i), "");
            });
        } else {
            EXPECT_TRUE(launcher.launch_browser("http://g.test/" + std::to_string(i), ""));
        }
    }
    std::size_t started = 0;
    ASSERT_TRUE(bmtest::wait_until([&] {
        started += browsers().fresh().size();
        return started == kBrowsers;
    }));
    EXPECT_EQ(thread_count(), threads) << "no thread waits for a running browser";
    EXPECT_EQ(zombie_children(), 0);
    browsers().release();
    EXPECT_TRUE(bmtest::wait_until([] { return zombie_children() == 0 && child_count() == 0; }))
        << "each browser is reaped as it ends";
}

// ---------------------------------------------------------------------------
// Fetches
// ---------------------------------------------------------------------------

TEST(GameLauncher, BindingBodiesAreHandedBackAsTheyCame) {
    BindingHost host;
    TestServer ts;
    GameLauncher launcher(ts.get());
    const std::string doc = "{\"defaultcontroller\":\"2button\",\"name\":\"Caf\xc3\xa9\"}\n";
    host.put("abc", doc);

    ts->controllers.events.download_binding(host.url("/api/binding/abc"), "127.0.0.1:5555");
    // An error page is a body like any other; the server's parse rejects it later.
    ts->controllers.events.download_binding(host.url("/api/binding/nothere"), "127.0.0.1:6666");
    launcher.wait_fetches();

    std::lock_guard<std::mutex> guard(ts->controllers.binding_lock);
    ASSERT_EQ(ts->controllers.binding_results.size(), 2u);
    for (const auto& result : ts->controllers.binding_results) {
        EXPECT_EQ(result.type, "config");
        if (result.key == "127.0.0.1:5555") {
            EXPECT_EQ(result.body, doc);
        } else {
            EXPECT_EQ(result.key, "127.0.0.1:6666");
            EXPECT_NE(result.body.find("Not Found"), std::string::npos);
        }
    }
}

TEST(GameLauncher, FailedOrRefusedFetchesHandNothingBack) {
    BindingHost host;
    TestServer ts;
    GameLauncher launcher(ts.get());
    host.put("latin1", "{\"name\":\"Caf\xe9\"}");
    host.put("huge", std::string((1u << 20) + 10, ' ') + "{}");
    host.put("usage", "{\"a\":1}");
    int closed_port = bmtest::free_port();
    const std::vector<std::string> urls = {
        host.url("/api/binding/latin1"),                                       // not UTF-8
        host.url("/api/binding/huge"),                                         // above 1 MiB
        "http://127.0.0.1:" + std::to_string(closed_port) + "/api/binding/x",  // unreachable
        "file:///etc/hostname",  // neither http nor https
    };
    for (const auto& url : urls) {
        ts->controllers.events.download_binding(url, "127.0.0.1:1");
    }
    // A usage report: requested unchanged, percent-escapes included; answer dropped.
    const std::string report = "/api/binding/usage?token=t&event=DeviceConnect&mobile=AB%2012";
    ts->store.send_report(host.url(report));
    launcher.wait_fetches();

    EXPECT_EQ(pending_results(ts), 0u);
    auto requests = host.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), report), requests.end());

    // A later successful download still arrives.
    ts->controllers.events.download_binding(host.url("/api/binding/usage"), "127.0.0.1:1");
    launcher.wait_fetches();
    EXPECT_EQ(pending_results(ts), 1u);
}

TEST(GameLauncher, RedirectsAreFollowedOnlyOnTheHostAsked) {
    BindingHost host;
    TestServer ts;
    GameLauncher launcher(ts.get());
    host.put("doc", "{\"here\":1}");
    host.redirect("relative", "/api/binding/doc");
    host.redirect("absolute", host.url("/api/binding/relative"));  // two hops
    // The same server under another name is another host.
    host.redirect("away",
                  "http://localhost:" + std::to_string(host.port()) + "/api/binding/stolen");
    host.redirect("loop", "/api/binding/loop");
    const std::pair<const char*, bool> cases[] = {
        {"relative", true}, {"absolute", true}, {"away", false}, {"loop", false}};
    for (const auto& [id, arrives] : cases) {
        testing::internal::CaptureStderr();
        ts->controllers.events.download_binding(host.url(std::string("/api/binding/") + id),
                                                "127.0.0.1:1");
        launcher.wait_fetches();
        std::string err = testing::internal::GetCapturedStderr();
        std::lock_guard<std::mutex> guard(ts->controllers.binding_lock);
        ASSERT_EQ(ts->controllers.binding_results.size(), arrives ? 1u : 0u) << id;
        if (arrives) {
            EXPECT_EQ(ts->controllers.binding_results.front().body, "{\"here\":1}");
        }
        ts->controllers.binding_results.clear();
        if (std::string(id) == "away") {
            EXPECT_NE(err.find("redirect"), std::string::npos) << err;
        }
    }
    auto requests = host.requests();
    EXPECT_EQ(std::find(requests.begin(), requests.end(), "/api/binding/stolen"), requests.end());
}

// The fetch hands its document to the loop as it ends: once it has, the next task
// on the loop finds the document applied, without waiting for any later tick.
TEST(GameLauncher, DownloadedDocumentIsAppliedOnTheLoopAsTheFetchEnds) {
    BindingHost host;
    TestServer ts;
    GameLauncher launcher(ts.get());
    launchtest::HandClient client(ts, "127.0.0.1:5555", "brindlemarch", "S");
    client.register_on();
    host.put("pad", "{\"defaultcontroller\":\"2button\"}");
    for (int round = 0; round < 3; ++round) {
        ts.call([&] {
            cson_value_free(client->pad.config_doc);
            client->pad.config_doc = nullptr;
        });
        ts->controllers.events.download_binding(host.url("/api/binding/pad"), "127.0.0.1:5555");
        launcher.wait_fetches();
        // Read on the loop thread, in a task queued after the fetch's hand-off.
        EXPECT_EQ(client.document(), "{\"defaultcontroller\":\"2button\"}") << round;
    }
    EXPECT_EQ(pending_results(ts), 0u);
}

TEST(GameLauncher, DestructionEndsFetchesInFlightWithoutResults) {
    BindingHost host;
    TestServer ts;
    host.put("slow", "{}");
    host.delay("slow", 30);
    {
        GameLauncher launcher(ts.get());
        ts->controllers.events.download_binding(host.url("/api/binding/slow"), "127.0.0.1:1");
        ASSERT_TRUE(host.wait_request("/api/binding/slow"));
    }
    EXPECT_EQ(pending_results(ts), 0u);
    // Nothing of the launcher is hooked into the server any more.
    ts->controllers.events.download_binding(host.url("/api/binding/other"), "127.0.0.1:1");
    EXPECT_FALSE(host.wait_request("/api/binding/other", 0.5));
}

}  // namespace
