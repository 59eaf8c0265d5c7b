// What the scenarios run inside the guest kernel share: their verdict lines on
// standard output, child processes read through a pipe or a terminal, the daemon
// started and a phone paired with the code it prints, and the event devices by
// name. One line per check:
//
//   GUEST-CHECK ok NAME | GUEST-CHECK FAIL NAME: DETAIL
//   GUEST-FIGURE NAME: TEXT
//   GUEST-DONE FAILURES
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "phone/phone.h"

namespace bmguest {

using Clock = std::chrono::steady_clock;

inline int g_failures = 0;

inline void check(bool ok, const std::string& name, const std::string& detail = {}) {
    if (ok) {
        std::printf("GUEST-CHECK ok %s\n", name.c_str());
    } else {
        ++g_failures;
        std::printf("GUEST-CHECK FAIL %s: %s\n", name.c_str(), detail.c_str());
    }
    std::fflush(stdout);
}

inline void figure(const std::string& name, const std::string& text) {
    std::printf("GUEST-FIGURE %s: %s\n", name.c_str(), text.c_str());
    std::fflush(stdout);
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// A child process with its standard error (or output) read through a pipe
// ---------------------------------------------------------------------------

class Child {
  public:
    // uid: run as that user (-1: as this one).
    Child(const std::vector<std::string>& argv, bool capture_stdout, int uid = -1)
        : Child(argv, capture_stdout ? Capture::Stdout : Capture::Stderr, uid) {}

    // Stdout or stderr through a pipe, or stdout through a terminal (programs that
    // buffer their output in blocks when it goes to a pipe).
    enum class Capture { Stdout, Stderr, Terminal };
    Child(const std::vector<std::string>& argv, Capture capture, int uid = -1) {
        int fds[2];
        if (capture == Capture::Terminal) {
            if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) return;
            fcntl(fds[0], F_SETFD, FD_CLOEXEC);
            fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        } else if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], capture == Capture::Stderr ? STDERR_FILENO : STDOUT_FILENO);
            if (uid >= 0 &&
                (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0))
                _exit(126);
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
    }
    ~Child() {
        stop(SIGKILL);
        if (m_fd >= 0) close(m_fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads until text appears in the output (from offset from); false after timeout_s.
    bool wait_for(const std::string& text, double timeout_s, std::size_t from = 0) {
        auto start = Clock::now();
        while (m_text.find(text, from) == std::string::npos) {
            double left = timeout_s - seconds_since(start);
            if (left <= 0 || !fill(left)) return m_text.find(text, from) != std::string::npos;
        }
        return true;
    }
    bool fill(double timeout_s) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return false;
        char buffer[4096];
        ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        m_text.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    void signal(int signal_number) {
        if (m_pid > 0) kill(m_pid, signal_number);
    }
    // The exit status after signal (or -1).
    int stop(int signal_number) {
        if (m_pid <= 0) return m_status;
        kill(m_pid, signal_number);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }
    const std::string& text() const { return m_text; }
    bool running() const { return m_pid > 0; }

  private:
    pid_t m_pid = -1;
    int m_fd = -1;
    int m_status = -1;
    std::string m_text;
};

inline std::unique_ptr<Child> start_daemon(const std::string& daemon, const std::string& data_dir,
                                           const std::vector<std::string>& extra = {},
                                           int uid = -1) {
    std::vector<std::string> argv = {daemon, "--data-dir", data_dir, "--no-advertise"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_unique<Child>(argv, false, uid);
    if (!child->wait_for("ready;", 30)) {
        check(false, "daemon starts", child->text());
        return nullptr;
    }
    return child;
}

// Pairs a new device with the code the daemon prints.
// page: over the controller page's WebSocket (port 30004) rather than the app's TCP.
inline std::unique_ptr<bmphone::Phone> pair(Child& daemon, const std::string& device_id,
                                            const std::string& player,
                                            const std::string& app = {}, bool page = false) {
    bmphone::PhoneOptions options;
    if (page) {
        options.page = true;
        options.port = 30004;
    }
    options.device_id = device_id;
    options.device_name = device_id;
    options.player_name = player;
    options.appname = app;
    auto phone = std::make_unique<bmphone::Phone>(options);
    std::size_t from = daemon.text().size();
    if (!phone->open() || !phone->hello() || !phone->read_auth(10)) {
        check(false, "pair " + device_id, phone->last_error());
        return nullptr;
    }
    const std::string marker = "pairing code for " + device_id + " at 127.0.0.1: ";
    if (!daemon.wait_for(marker, 10, from)) {
        check(false, "pair " + device_id, "no code shown: " + daemon.text());
        return nullptr;
    }
    daemon.wait_for("\n", 5, daemon.text().find(marker, from));
    std::size_t at = daemon.text().find(marker, from) + marker.size();
    std::string code = daemon.text().substr(at, 4);
    if (!phone->send_connect(code) || !phone->read_confirm(10)) {
        check(false, "pair " + device_id, phone->last_error());
        return nullptr;
    }
    return phone;
}

// Sends op and waits for the OK of that very packet (earlier OKs are skipped).
inline bool send_and_wait_ok(bmphone::Phone& phone, const std::string& op,
                             const std::string& extra) {
    const std::int64_t seq = phone.peek_seq();
    if (!phone.send_op(op, extra)) return false;
    for (;;) {
        auto ok = phone.wait_op("OK", 5);
        if (!ok) return false;
        if (ok->src == seq) return true;
    }
}

inline bool send_pad(bmphone::Phone& phone, const std::string& value) {
    return phone.send_op("PAD", "\"value\":\"" + value + "\"");
}

// ---------------------------------------------------------------------------
// Event devices
// ---------------------------------------------------------------------------

inline std::string device_name(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char name[256] = {};
    ioctl(fd, EVIOCGNAME(sizeof name - 1), name);
    close(fd);
    return name;
}

inline std::vector<std::string> event_nodes() {
    std::vector<std::string> out;
    DIR* dir = opendir("/dev/input");
    if (dir == nullptr) return out;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "event", 5) == 0)
            out.push_back(std::string("/dev/input/") + entry->d_name);
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// The node of the device named name, waiting up to timeout_s for it to appear.
inline std::string find_device(const std::string& name, double timeout_s = 10) {
    auto start = Clock::now();
    do {
        for (const auto& node : event_nodes())
            if (device_name(node) == name) return node;
        usleep(10000);
    } while (seconds_since(start) < timeout_s);
    return {};
}

}  // namespace bmguest
