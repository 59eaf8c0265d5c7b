// Starting and stopping a private Xvfb.
#include "support/xvfb.h"
#include "support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace bmtest {

namespace {

constexpr int START_TIMEOUT_MS = 10000;

bool socket_accepts(int number) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%d", number);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// ":N". Appended rather than ":" + std::to_string(n), which g++ 12 at -O3 takes
// for an overlapping copy (-Wrestrict).
std::string display_name(int number) {
    std::string name = ":";
    name += std::to_string(number);
    return name;
}

}  // namespace

Xvfb::Xvfb(int width, int height) : m_width(width), m_height(height) {
    start(-1);
}

void Xvfb::start(int requested_number) {
    m_display.clear();
    m_error.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return;
    }
    std::string screen = std::to_string(m_width) + "x" + std::to_string(m_height) + "x24";
    // With a number given, -displayfd still reports it once the server is ready.
    std::string requested = requested_number >= 0 ? display_name(requested_number) : std::string();
    m_pid = fork();
    if (m_pid == 0) {
        // The display number comes back through the pipe's write end.
        int keep = dup(fds[1]);
        std::string fd_text = std::to_string(keep);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        setpgid(0, 0);
        // A test that aborts (a failed sanitizer check) runs no destructor: the
        // server then goes with its parent.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1) _exit(127);
        if (requested.empty())
            execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        else
            execlp("Xvfb", "Xvfb", requested.c_str(), "-displayfd", fd_text.c_str(), "-screen", "0",
                   screen.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (m_pid < 0) {
        close(fds[0]);
        m_error = "fork failed";
        return;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd pfd{fds[0], POLLIN, 0};
        if (poll(&pfd, 1, int(left)) <= 0) break;
        char buf[16];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, std::size_t(n));
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    if (number.empty() || number.find('\n') == std::string::npos) {
        m_error = "Xvfb did not start";
        stop();
        return;
    }
    int display = std::atoi(number.c_str());
    while (!socket_accepts(display)) {
        if (std::chrono::steady_clock::now() > deadline) {
            m_error = "Xvfb socket did not come up";
            stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_display = display_name(display);
}

Xvfb::~Xvfb() {
    stop();
}

void Xvfb::kill() {
    kill_child(&m_pid);
}

bool Xvfb::restart() {
    if (m_display.empty()) return false;
    int number = std::atoi(m_display.c_str() + 1);
    stop();
    start(number);
    return ok();
}

void Xvfb::stop() {
    stop_child(&m_pid);
}

}  // namespace bmtest

// libxkbcommon-x11 copies atom names with strndup over reply buffers that are not
// NUL-terminated; strndup never reads past its bound, but the sanitizer's strict
// string checks (which the test environment turns on) flag it. The suppression
// covers that library only, in the programs that talk to a test X server.
extern "C" const char* __asan_default_options() {
    return "suppressions=" BM_SOURCE_DIR "/tests/support/xkbcommon_x11.supp";
}
