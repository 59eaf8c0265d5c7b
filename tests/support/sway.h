// A private headless sway for Wayland injection tests. Sway refuses to run as root,
// so it runs as the unprivileged user "nobody" with a runtime folder of its own
// (mode 0700, owned by that user, under /tmp), no input devices, the pixman
// renderer and `outputs` headless outputs of the given sizes placed side by side,
// left to right. Clients (root, here) reach it by the socket's absolute path. The
// compositor is stopped (SIGTERM, then SIGKILL) and reaped when the object goes,
// also when the test failed; a test of compositor loss kills it and starts it
// again in the same folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bmtest {

struct SwayOutput {
    int width = 1024;
    int height = 768;
};

class Sway {
  public:
    // Starts sway and waits until its socket answers with every output at its size.
    // ok() is false when it could not be started (why in error()).
    explicit Sway(std::vector<SwayOutput> outputs = {SwayOutput{}});
    ~Sway();
    Sway(const Sway&) = delete;
    Sway& operator=(const Sway&) = delete;

    bool ok() const { return !m_socket.empty(); }
    const std::string& error() const { return m_error; }
    // sway itself could not run here (missing, or it exited before its socket
    // answered): the one case in which a test skips instead of failing.
    bool cannot_start() const { return m_cannot_start; }
    // The Wayland socket's absolute path (a WAYLAND_DISPLAY value).
    const std::string& socket() const { return m_socket; }

    // Ends sway at once (SIGKILL), as a crash or a logout does.
    void kill();
    // Starts a fresh sway in the same folder; false (why in error()) when it could
    // not, or when its socket has another name.
    bool restart();
    // sway's process, for a test that holds it still (SIGSTOP); -1 none.
    pid_t pid() const { return m_pid; }

  private:
    void start();
    void stop();

    std::vector<SwayOutput> m_outputs;
    std::string m_dir;  // the runtime folder, "" when it could not be made
    pid_t m_pid = -1;
    std::string m_socket;
    std::string m_error;
    bool m_cannot_start = false;
};

}  // namespace bmtest
