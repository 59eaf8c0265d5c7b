// The game launcher: opens game pages (and the web site) in a browser for
// LAUNCHGAMEATURL, and fetches URLs for DOWNLOADURLMAPPING on worker threads.
//
// Browsers are started with posix_spawnp, the URL as one argument and never
// through a shell; each child is reaped by a small detached thread that holds
// nothing but its pid. Fetches use libcurl; a fetch thread touches no server or
// controller state and reaches the server only through binding_result_post.
//
// DOWNLOADURLMAPPING arguments:
//   0  kind: "1" binding document (handed back), "0" usage report (answer dropped)
//   1  the URL, requested as it stands (usage URLs carry percent-escapes)
//   2  for kind "1" the controller's addr_key, else ""
#include "shell/launcher.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "input/binding.h"
#include "server/notification_center.h"
#include "server/server.h"
#include "store/usage.h"

extern char** environ;

namespace {

constexpr long CONNECT_TIMEOUT_S = 5;        // a binding host that does not answer
constexpr long TOTAL_TIMEOUT_S = 15;         // the whole request, body included
constexpr std::size_t BODY_MAX_BYTES = 1u << 20;  // documents are a few KiB; larger bodies are dropped
constexpr long MAX_REDIRECTS = 5;
constexpr std::size_t MAX_FETCHES_IN_FLIGHT = 16;  // further requests are dropped meanwhile
constexpr const char* DEFAULT_OPENER = "xdg-open";

// ---------------------------------------------------------------------------
// Browsers
// ---------------------------------------------------------------------------

// The absolute path of an executable called name on PATH, or "".
std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::string dirs(path);
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

// Starts program with the one argument url; returns the child's pid or -1. The
// child gets no descriptor beyond 0-2 (the server's sockets stay ours) and a clean
// signal mask, and is reaped by a detached thread.
pid_t spawn_opener(const std::string& program, const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                               const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;

    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the browser runs all the same and stays a zombie
        // after it exits, until this process ends.
    }
    return pid;
}

// ---------------------------------------------------------------------------
// Fetches
// ---------------------------------------------------------------------------

bool valid_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        std::uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

struct Body {
    std::string bytes;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    std::size_t n = size * count;
    if (body->bytes.size() + n > BODY_MAX_BYTES) {
        body->too_large = true;
        return 0;  // aborts the transfer
    }
    body->bytes.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;  // non-zero aborts
}

// The body of a GET of url, or false on any failure (the HTTP status is not
// examined: an error page is a body like any other).
bool http_get(const std::string& url, const std::atomic<bool>& stop, std::string* out) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    Body body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, TOTAL_TIMEOUT_S);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(BODY_MAX_BYTES));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || body.too_large) return false;
    *out = std::move(body.bytes);
    return true;
}

}  // namespace

// What the observers and the fetch threads share. It lives as long as the last of
// them: an observer call already under way when the launcher is destroyed still
// finds it, sees `closing` and starts nothing.
struct LauncherState {
    bm_server* server = nullptr;
    std::string firefox;  // absolute paths found at creation; "" when not installed
    std::string chrome;
    std::string opera;
    std::atomic<bool> stop{false};  // set at destruction: transfers abort

    std::mutex lock;               // guards closing and fetches
    bool closing = false;          // no new fetch starts
    struct Fetch {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<std::unique_ptr<Fetch>> fetches;  // in flight or finished, not yet joined

    bool launch(const std::string& url, const std::string& browser) const;
    void start_fetch(const std::shared_ptr<LauncherState>& self, const std::vector<std::string>& args);
};

bool LauncherState::launch(const std::string& url, const std::string& browser) const {
    // A URL that the argument parser of the browser would take for an option is not
    // a URL we open.
    if (url.empty() || url.front() == '-') return false;
    std::string full = url_append_query(url, "launcher=" + website_host());
    std::string program;
    if (browser == "opera") {
        program = opera;
    } else if (browser == "chrome") {
        program = chrome;
    } else if (browser == "firefox") {
        program = firefox;
    }
    // "safari" and any other name (case matters) use the default browser.
    if (program.empty()) program = DEFAULT_OPENER;
    return spawn_opener(program, full) > 0;
}

void LauncherState::start_fetch(const std::shared_ptr<LauncherState>& self,
                                const std::vector<std::string>& args) {
    if (args.size() < 2) return;
    std::string kind = args[0];
    std::string url = args[1];
    std::string key = args.size() > 2 ? args[2] : std::string();

    std::list<std::unique_ptr<Fetch>> finished;
    std::lock_guard<std::mutex> guard(lock);
    if (closing) return;
    for (auto it = fetches.begin(); it != fetches.end();) {
        if ((*it)->done.load()) {
            finished.push_back(std::move(*it));
            it = fetches.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& fetch : finished) fetch->thread.join();  // ended: returns at once
    // Each PUSH of a controller starts a fetch from a host the controller names; a
    // flood of them towards a host that never answers must not exhaust the threads.
    if (fetches.size() >= MAX_FETCHES_IN_FLIGHT) return;

    auto fetch = std::make_unique<Fetch>();
    Fetch* raw = fetch.get();
    try {
        fetch->thread = std::thread([self, raw, kind = std::move(kind), url = std::move(url),
                                     key = std::move(key)] {
            std::string body;
            if (http_get(url, self->stop, &body) && kind == "1" && valid_utf8(body) &&
                !self->stop.load()) {
                binding_result_post(self->server, "config", key.c_str(), body);
            }
            raw->done.store(true);
        });
    } catch (const std::system_error&) {
        return;  // the request is lost, as a failed fetch is
    }
    fetches.push_back(std::move(fetch));
}

struct GameLauncher::Impl {
    std::shared_ptr<LauncherState> state;
    int launch_token = 0;
    int download_token = 0;
};

GameLauncher::GameLauncher(bm_server* server) : m_impl(new Impl) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    auto state = std::make_shared<LauncherState>();
    state->server = server;
    // Browsers are looked up once, as the launcher is created.
    state->firefox = find_on_path("firefox");
    state->chrome = find_on_path("google-chrome");
    if (state->chrome.empty()) state->chrome = find_on_path("chromium");
    state->opera = find_on_path("opera");
    m_impl->state = state;

    std::weak_ptr<LauncherState> weak = state;
    m_impl->launch_token = server->notifications.add_observer(
        NOTE_LAUNCH_GAME_AT_URL, [weak](const Notification& note) {
            auto self = weak.lock();
            if (!self || note.args.empty()) return;
            {
                std::lock_guard<std::mutex> guard(self->lock);
                if (self->closing) return;
            }
            self->launch(note.args[0], note.args.size() > 1 ? note.args[1] : std::string());
        });
    m_impl->download_token = server->notifications.add_observer(
        NOTE_DOWNLOAD_URL_MAPPING, [weak](const Notification& note) {
            if (auto self = weak.lock()) self->start_fetch(self, note.args);
        });
}

GameLauncher::~GameLauncher() {
    std::shared_ptr<LauncherState> state = m_impl->state;
    std::list<std::unique_ptr<LauncherState::Fetch>> fetches;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->closing = true;
        fetches.swap(state->fetches);
    }
    state->server->notifications.remove_observer(m_impl->launch_token);
    state->server->notifications.remove_observer(m_impl->download_token);
    // Transfers in flight abort at their next progress callback; nothing reaches
    // the server after this.
    state->stop.store(true);
    for (auto& fetch : fetches) fetch->thread.join();
    delete m_impl;
}

void GameLauncher::wait_fetches() {
    LauncherState& state = *m_impl->state;
    for (;;) {
        std::list<std::unique_ptr<LauncherState::Fetch>> fetches;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            fetches.swap(state.fetches);
        }
        if (fetches.empty()) return;
        for (auto& fetch : fetches) fetch->thread.join();
    }
}

bool GameLauncher::launch_browser(const std::string& url, const std::string& browser) {
    return m_impl->state->launch(url, browser);
}

std::string url_append_query(const std::string& url, const std::string& query) {
    if (query.empty()) return url;
    return url + (url.find('?') != std::string::npos ? "&" : "?") + query;
}
