// Starting and stopping a private headless sway as an unprivileged user.
#include "support/sway.h"
#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace bmtest {

namespace {

// The whole budget for one start(): it covers waiting for sway to exit early and for its socket
// and outputs to answer, polled every 20 ms, so at most about 1000 rounds.
constexpr int START_TIMEOUT_MS = 20000;
// The account sway runs as; both the constructor and start() look it up with getpwnam.
constexpr const char* USER = "nobody";

// The sizes of the outputs a compositor announces, in announcement order.
struct OutputProbe {
    // One slot per bound wl_output in bind order, left at (0, 0) until a mode event flagged
    // current arrives for it.
    std::vector<std::pair<int, int>> sizes;
};

// Empty handlers fill the listener slots for events the probe ignores; only the mode event carries
// a size.
void probe_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                    const char*, int32_t) {}
void probe_done(void*, wl_output*) {}
void probe_scale(void*, wl_output*, int32_t) {}

// Refers to its slot by index, not by pointer, because sizes grows by emplace_back and pointers
// into it would move when it reallocates.
struct ProbeOutput {
    OutputProbe* probe;
    std::size_t index;
};

// Only the mode flagged current is stored. For example, an output whose current mode is 1024x768
// sets its slot to {1024, 768}, and any other advertised modes are dropped.
void probe_mode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
    auto* out = static_cast<ProbeOutput*>(data);
    if (flags & WL_OUTPUT_MODE_CURRENT) out->probe->sizes[out->index] = {w, h};
}
const wl_output_listener PROBE_OUTPUT = {probe_geometry, probe_mode, probe_done, probe_scale};

// data holds unique_ptrs so that each ProbeOutput keeps a fixed address, which the listener holds
// as raw user data while the vectors grow.
struct ProbeState {
    OutputProbe probe;
    std::vector<wl_output*> outputs;
    std::vector<std::unique_ptr<ProbeOutput>> data;
};

// Each wl_output gets its slot before it is pushed, so its index is outputs.size() at that moment;
// the third output, for example, gets index 2 and slot sizes[2].
void probe_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                  uint32_t) {
    auto* state = static_cast<ProbeState*>(data);
    if (std::strcmp(interface, wl_output_interface.name) != 0) return;
    auto* output =
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 2));
    state->probe.sizes.emplace_back(0, 0);
    state->data.push_back(
        std::make_unique<ProbeOutput>(ProbeOutput{&state->probe, state->outputs.size()}));
    wl_output_add_listener(output, &PROBE_OUTPUT, state->data.back().get());
    state->outputs.push_back(output);
}
void probe_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener PROBE_REGISTRY = {probe_global, probe_global_remove};

// The sizes of the compositor's outputs, or nothing when it does not answer.
std::vector<std::pair<int, int>> probe(const std::string& socket) {
    // A missing or refusing socket gives an empty result, and start() then keeps polling.
    wl_display* display = wl_display_connect(socket.c_str());
    if (!display) return {};
    ProbeState state;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &PROBE_REGISTRY, &state);
    // The first roundtrip delivers the globals and sends the binds; the second delivers the bound
    // outputs' mode events, without which every size would stay (0, 0).
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);
    for (auto* output : state.outputs) wl_output_destroy(output);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return state.probe.sizes;
}

// The first "wayland-N" socket in dir (not its lock file).
std::string find_socket(const std::string& dir) {
    // With ec, a missing or unreadable folder ends the loop instead of throwing, and "" comes
    // back.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename();
        // rfind at position 0 is a prefix test; the dot check skips "wayland-N.lock", and
        // is_socket skips any other file. The first match in directory order wins.
        if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos &&
            entry.is_socket(ec))
            return entry.path();
    }
    return "";
}

}  // namespace

Sway::Sway(std::vector<SwayOutput> outputs) : m_outputs(std::move(outputs)) {
    const passwd* user = getpwnam(USER);
    if (!user) {
        m_error = std::string("no user ") + USER;
        return;
    }
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char dir[] = "/tmp/bm-sway-XXXXXX";
    // The folder is handed to the unprivileged user so that sway can create its socket and log in
    // it; mode 0700 shuts out every other user.
    if (!mkdtemp(dir) || chown(dir, user->pw_uid, user->pw_gid) != 0 || chmod(dir, 0700) != 0) {
        m_error = std::string("cannot make a runtime folder: ") + std::strerror(errno);
        return;
    }
    m_dir = dir;
    // Output n is placed right of output n-1; no border, no bar, no X server, and
    // focus stays on the test's window whatever the pointer does.
    std::ofstream config(m_dir + "/config");
    config << "xwayland disable\n"
              "default_border none\n"
              "focus_follows_mouse no\n"
              "mouse_warping none\n";
    // x runs over the widths, so outputs of 1024 and 800 give HEADLESS-1 at 0 0 and HEADLESS-2 at
    // 1024 0; sway's headless names count from 1, hence i + 1.
    int x = 0;
    for (std::size_t i = 0; i < m_outputs.size(); ++i) {
        config << "output HEADLESS-" << i + 1 << " mode " << m_outputs[i].width << "x"
               << m_outputs[i].height << " position " << x << " 0\n";
        x += m_outputs[i].width;
    }
    // Closing flushes the file before the chown and before sway reads it.
    config.close();
    if (chown((m_dir + "/config").c_str(), user->pw_uid, user->pw_gid) != 0) {
        m_error = "cannot hand the configuration to " + std::string(USER);
        return;
    }
    start();
}

void Sway::start() {
    // Cleared first, so ok() stays false until the probe below succeeds.
    m_socket.clear();
    if (access("/usr/bin/sway", X_OK) != 0) {
        m_error = "/usr/bin/sway is not installed";
        // Marks this as a skip rather than a failure.
        m_cannot_start = true;
        return;
    }
    const passwd* user = getpwnam(USER);
    if (!user || m_dir.empty()) {
        // Keeps the constructor's more specific error when there is one.
        if (m_error.empty()) m_error = "no runtime folder";
        return;
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    std::string log = m_dir + "/sway.log";
    std::string config = m_dir + "/config";
    // The count of headless outputs matches the HEADLESS-1..N lines in the config.
    std::string outputs = std::to_string(m_outputs.size());
    // execle replaces the whole environment; HOME and XDG_RUNTIME_DIR point at the folder, which
    // is where find_socket looks.
    std::vector<std::string> env_strings = {"HOME=" + m_dir,
                                            "XDG_RUNTIME_DIR=" + m_dir,
                                            "WLR_BACKENDS=headless",
                                            "WLR_LIBINPUT_NO_DEVICES=1",
                                            "WLR_RENDERER=pixman",
                                            "WLR_HEADLESS_OUTPUTS=" + outputs,
                                            "PATH=/usr/local/bin:/usr/bin:/bin"};
    // envp points into env_strings, which outlive the exec, and ends in the nullptr that execle
    // requires.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        // Opened before the change of user, with O_APPEND, so each restart appends to the same
        // log.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        setpgid(0, 0);
        // Groups are dropped before the uid, because once setuid succeeds the process can no
        // longer change them. Exit code 126 sets a failed drop apart from a failed exec (127).
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        // Set after the change of user, which clears it: sway goes with its parent
        // when a test aborts without running destructors.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl would send no signal; a parent pid of 1 means the child
        // was already reparented.
        if (getppid() == 1) _exit(127);
        execle("/usr/bin/sway", "sway", "-c", config.c_str(), static_cast<char*>(nullptr),
               envp.data());
        _exit(127);
    }
    if (m_pid < 0) {
        m_error = "fork failed";
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // An early exit is reaped here, and m_pid = -1 leaves stop() nothing to signal. status is
        // the raw wait status: exit code 126, for example, shows as 32256.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            // Keeps only the log's last 2000 characters.
            if (text.size() > 2000) text = text.substr(text.size() - 2000);
            m_error = "sway exited (status " + std::to_string(status) + "): " + text;
            m_cannot_start = true;
            return;
        }
        std::string socket = find_socket(m_dir);
        if (!socket.empty()) {
            auto sizes = probe(socket);
            // Ready needs the same count and each size equal in order. An output still at (0, 0)
            // keeps the loop going.
            bool ready = sizes.size() == m_outputs.size();
            for (std::size_t i = 0; ready && i < sizes.size(); ++i)
                ready = sizes[i] == std::make_pair(m_outputs[i].width, m_outputs[i].height);
            if (ready) {
                m_socket = socket;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A timeout does not set m_cannot_start, so the test fails rather than skips; stop() ends the
    // process that is still running.
    m_error = "sway did not come up with its outputs";
    stop();
}

Sway::~Sway() {
    // Stopping first means sway no longer writes into the folder while it is removed; errors from
    // remove_all are ignored.
    stop();
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

void Sway::kill() {
    // m_socket is left as it is, and restart() reads it afterwards as the name to expect.
    kill_child(&m_pid);
}

bool Sway::restart() {
    // When the first start failed, before is empty and any socket name is accepted.
    std::string before = m_socket;
    stop();
    start();
    if (ok() && !before.empty() && m_socket != before) {
        m_error = "sway came back on " + m_socket + " instead of " + before;
        // Clearing the socket makes ok() false, so restart() returns false.
        m_socket.clear();
    }
    return ok();
}

void Sway::stop() {
    stop_child(&m_pid);
}

}  // namespace bmtest
