// The game launcher: opens game pages (and the web site) in a browser for the
// launch_game hook, and fetches URLs for the download_binding and
// send_usage_report hooks on worker threads.
//
// Only http and https URLs are opened. Browsers are started with fork and execve, the
// URL as one argument and never through a shell; each child is watched through a
// pidfd on the server's event loop and reaped there when it ends. Fetches use
// libcurl and follow redirects only on the host they asked; a fetch thread touches
// no server or controller state and reaches the server only through
// server_post_binding. URLs are requested as they stand (usage URLs carry
// percent-escapes).
#include "shell/launcher.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <ev.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/core.h"

extern char** environ;

namespace {

constexpr long CONNECT_TIMEOUT_S = 5;  // a binding host that does not answer
constexpr long TOTAL_TIMEOUT_S = 15;   // the whole request, body included
constexpr std::size_t BODY_MAX_BYTES = 1u
                                       << 20;  // documents are a few KiB; larger bodies are dropped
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

// True for a URL whose scheme is http or https (in any case) followed by "//".
// Everything else (file:, javascript:, data:, custom handlers, bare words) could make
// the opener read a local file or run a registered program.
bool web_url(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        std::size_t n = std::strlen(scheme);
        if (url.size() <= n) continue;
        bool same = true;
        for (std::size_t i = 0; i < n && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(url[i])) == scheme[i];
        }
        if (same) return true;
    }
    return false;
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Starts program (a path, or a name looked up on PATH) with the one argument url;
// returns the child's pid or -1 when it could not be started. The child gets no
// descriptor beyond 0-2 (the server's sockets stay ours), standard input from
// /dev/null, a clean signal mask, default dispositions for the signals the server
// handles or ignores, and the soft descriptor limit this process started with
// (the server raised its own). The caller reaps it.
pid_t spawn_opener(const std::string& program, const std::string& url) {
    const std::string path =
        program.find('/') == std::string::npos ? find_on_path(program) : program;
    if (path.empty()) return -1;
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()),
                               nullptr};
    rlimit descriptors{};
    bool restore_limit = false;
    if (const long inherited = server_inherited_descriptor_limit();
        inherited >= 0 && ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        const rlim_t soft = inherited == LONG_MAX ? RLIM_INFINITY : static_cast<rlim_t>(inherited);
        restore_limit = soft < descriptors.rlim_cur;
        descriptors.rlim_cur = soft;
    }
    sigset_t none;
    sigemptyset(&none);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);

    // exec's failure comes back through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: another thread of this
        // process may have held a lock (of malloc, say) at the fork.
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &fallback, nullptr);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd > 0) {
            ::dup2(null_fd, 0);
            ::close(null_fd);
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (restore_limit) ::setrlimit(RLIMIT_NOFILE, &descriptors);
        ::execve(path.c_str(), argv.data(), environ);
        const int err = errno;
        [[maybe_unused]] const ssize_t sent = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return -1;
    }
    int err = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
        // exec failed: the child has exited; reaped here, as nothing watches it.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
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

// libcurl is loaded on the first fetch rather than at start: with the two dozen
// libraries it pulls in (TLS, Kerberos, LDAP, SSH, ...) it is most of an idle
// daemon's resident memory, and many runs never download anything.
struct CurlApi {
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_free) free = nullptr;
    bool loaded = false;
};

// The library, loaded and initialised once (thread-safe); loaded is false when it
// is missing, and every fetch then fails as an unreachable host does.
const CurlApi& curl_api() {
    static const CurlApi api = [] {
        CurlApi a;
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "download: libcurl cannot be loaded: %s\n", ::dlerror());
            return a;
        }
        decltype(&::curl_global_init) global_init = nullptr;
        a.loaded = bind_symbol(library, "curl_global_init", &global_init) &&
                   bind_symbol(library, "curl_easy_init", &a.easy_init) &&
                   bind_symbol(library, "curl_easy_setopt", &a.easy_setopt) &&
                   bind_symbol(library, "curl_easy_perform", &a.easy_perform) &&
                   bind_symbol(library, "curl_easy_getinfo", &a.easy_getinfo) &&
                   bind_symbol(library, "curl_easy_cleanup", &a.easy_cleanup) &&
                   bind_symbol(library, "curl_url", &a.url) &&
                   bind_symbol(library, "curl_url_set", &a.url_set) &&
                   bind_symbol(library, "curl_url_get", &a.url_get) &&
                   bind_symbol(library, "curl_url_cleanup", &a.url_cleanup) &&
                   bind_symbol(library, "curl_free", &a.free) &&
                   global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        if (!a.loaded) std::fprintf(stderr, "download: libcurl is unusable\n");
        return a;  // the library stays loaded for the process's life
    }();
    return api;
}

// The host of url, lower-cased ("" when url does not parse).
std::string url_host(const std::string& url) {
    std::string host;
    const CurlApi& curl = curl_api();
    if (!curl.loaded) return host;
    CURLU* parsed = curl.url();
    if (parsed == nullptr) return host;
    char* part = nullptr;
    if (curl.url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl.url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    curl.free(part);
    curl.url_cleanup(parsed);
    return host;
}

// The body of a GET of url, or false on any failure (the HTTP status is not
// examined: an error page is a body like any other). Redirects are followed by hand,
// and only to the host first asked: a binding host must not be able to point the
// desktop at another machine (one on the local network, say).
bool http_get(const std::string& url, const std::atomic<bool>& stop, std::string* out) {
    const std::string host = url_host(url);
    if (host.empty()) return false;
    const CurlApi& api = curl_api();  // loaded: url_host succeeded
    CURL* curl = api.easy_init();
    if (curl == nullptr) return false;
    Body body;
    api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    api.easy_setopt(curl, CURLOPT_TIMEOUT, TOTAL_TIMEOUT_S);
    api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(BODY_MAX_BYTES));
    api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    api.easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
    std::string next = url;
    bool ok = false;
    for (long hop = 0; hop <= MAX_REDIRECTS; ++hop) {
        body = Body{};
        api.easy_setopt(curl, CURLOPT_URL, next.c_str());
        if (api.easy_perform(curl) != CURLE_OK || body.too_large) break;
        char* location = nullptr;
        api.easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        if (location == nullptr) {
            ok = true;
            break;
        }
        next = location;  // absolute, resolved against the URL just requested
        if (url_host(next) != host) {
            std::fprintf(stderr, "download: redirect to another host refused\n");
            break;
        }
    }
    api.easy_cleanup(curl);
    if (!ok) return false;
    *out = std::move(body.bytes);
    return true;
}

}  // namespace

// What the hooks and the fetch threads share. It lives as long as the last of
// them: a hook call already under way when the launcher is destroyed still finds
// it, sees `closing` and starts nothing.
struct LauncherState {
    bm_server* server = nullptr;
    std::string firefox;  // absolute paths found at creation; "" when not installed
    std::string chrome;
    std::string opera;
    std::atomic<bool> stop{false};  // set at destruction: transfers abort

    std::mutex lock;       // guards closing and fetches
    bool closing = false;  // no new fetch starts
    struct Fetch {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<std::unique_ptr<Fetch>> fetches;  // in flight or finished, not yet joined

    // A browser process that has not ended yet: its pidfd becomes readable when it
    // exits, and the loop reaps it. Touched only on the loop thread.
    struct Child {
        ev_io watcher{};  // data = this
        pid_t pid = -1;
        LauncherState* owner = nullptr;
    };
    std::list<std::unique_ptr<Child>> children;

    bool launch(const std::shared_ptr<LauncherState>& self, const std::string& url,
                const std::string& browser);
    // A binding document is handed back for the controller of key; the answer to a
    // usage report is dropped.
    enum class FetchKind { binding, report };
    void start_fetch(const std::shared_ptr<LauncherState>& self, FetchKind kind,
                     const std::string& url, const std::string& key);
    void watch_child(pid_t pid, int pidfd);  // loop thread
    void forget_children();                  // loop thread, or with the loop stopped
};

namespace {

void on_child_exit(struct ev_loop* loop, ev_io* watcher, int) {
    auto* child = static_cast<LauncherState::Child*>(watcher->data);
    ev_io_stop(loop, watcher);
    ::close(watcher->fd);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto& list = child->owner->children;
    list.remove_if(
        [child](const std::unique_ptr<LauncherState::Child>& c) { return c.get() == child; });
}

}  // namespace

void LauncherState::watch_child(pid_t pid, int pidfd) {
    auto child = std::make_unique<Child>();
    child->pid = pid;
    child->owner = this;
    ev_io_init(&child->watcher, on_child_exit, pidfd, EV_READ);
    child->watcher.data = child.get();
    ev_io_start(server_event_loop(server), &child->watcher);
    children.push_back(std::move(child));
}

void LauncherState::forget_children() {
    // A browser still running when the launcher goes is reaped now if it has just
    // ended; otherwise it is left to run (the user's browser outlives us).
    for (auto& child : children) {
        ev_io_stop(server_event_loop(server), &child->watcher);
        ::close(child->watcher.fd);
        int status = 0;
        ::waitpid(child->pid, &status, WNOHANG);
    }
    children.clear();
}

bool LauncherState::launch(const std::shared_ptr<LauncherState>& self, const std::string& url,
                           const std::string& browser) {
    if (!web_url(url)) {
        std::fprintf(stderr, "launcher: only http and https URLs are opened; request refused\n");
        return false;
    }
    std::string full = url_append_query(url, "launcher=" + server_website_host());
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
    pid_t pid = spawn_opener(program, full);
    if (pid <= 0) return false;

    // Our unreaped child keeps its pid, so the pidfd cannot name another process.
    int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // No pidfd (an old kernel, or out of descriptors): the browser runs all the
        // same and stays a zombie after it exits, until this process ends.
        return true;
    }
    if (server_on_loop_thread(server) || !server_loop_running(server)) {
        watch_child(pid, pidfd);
    } else {
        std::weak_ptr<LauncherState> weak = self;
        server_run_on_loop(server, [weak, pid, pidfd] {
            auto state = weak.lock();
            bool closing = false;
            if (state) {
                std::lock_guard<std::mutex> guard(state->lock);
                closing = state->closing;
            }
            if (state && !closing) {
                state->watch_child(pid, pidfd);
                return;
            }
            ::close(pidfd);
            int status = 0;
            ::waitpid(pid, &status, WNOHANG);
        });
    }
    return true;
}

void LauncherState::start_fetch(const std::shared_ptr<LauncherState>& self, FetchKind kind,
                                const std::string& url, const std::string& key) {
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
        fetch->thread = std::thread([self, raw, kind, url, key] {
            std::string body;
            if (http_get(url, self->stop, &body) && kind == FetchKind::binding &&
                valid_utf8(body) && !self->stop.load()) {
                server_post_binding(self->server, "config", key.c_str(), body);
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
    int hooks_token = 0;
};

GameLauncher::GameLauncher(bm_server* server) : m_impl(new Impl) {
    auto state = std::make_shared<LauncherState>();
    state->server = server;
    // Browsers are looked up once, as the launcher is created.
    state->firefox = find_on_path("firefox");
    state->chrome = find_on_path("google-chrome");
    if (state->chrome.empty()) state->chrome = find_on_path("chromium");
    state->opera = find_on_path("opera");
    m_impl->state = state;

    std::weak_ptr<LauncherState> weak = state;
    using FetchKind = LauncherState::FetchKind;
    bm_shell_hooks hooks;
    hooks.launch_game = [weak](const std::string& url, const std::string& browser) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            if (self->closing) return;
        }
        self->launch(self, url, browser);
    };
    hooks.download_binding = [weak](const std::string& url, const std::string& key) {
        if (auto self = weak.lock()) self->start_fetch(self, FetchKind::binding, url, key);
    };
    hooks.send_usage_report = [weak](const std::string& url) {
        if (auto self = weak.lock()) self->start_fetch(self, FetchKind::report, url, {});
    };
    m_impl->hooks_token = server_add_hooks(server, std::move(hooks));
}

GameLauncher::~GameLauncher() {
    std::shared_ptr<LauncherState> state = m_impl->state;
    std::list<std::unique_ptr<LauncherState::Fetch>> fetches;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->closing = true;
        fetches.swap(state->fetches);
    }
    server_remove_hooks(state->server, m_impl->hooks_token);
    // Transfers in flight abort at their next progress callback; nothing reaches
    // the server after this.
    state->stop.store(true);
    for (auto& fetch : fetches) fetch->thread.join();
    // The browser watchers live on the loop; they are taken off it there.
    if (server_on_loop_thread(state->server) ||
        !server_call_on_loop(state->server, [&] { state->forget_children(); })) {
        state->forget_children();
    }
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
    return m_impl->state->launch(m_impl->state, url, browser);
}

std::string url_append_query(const std::string& url, const std::string& query) {
    if (query.empty()) return url;
    // The query belongs before the fragment: after "#" the browser would never send it.
    std::size_t fragment = url.find('#');
    std::string base = url.substr(0, fragment);
    base += base.find('?') != std::string::npos ? "&" : "?";
    base += query;
    if (fragment != std::string::npos) base.append(url, fragment, std::string::npos);
    return base;
}
