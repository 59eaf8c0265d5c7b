// A private X server (Xvfb) for injection tests: a display number the server picks
// itself (-displayfd), no TCP listener, no reset when the last client leaves. The
// server is stopped (SIGTERM, then SIGKILL) and reaped when the object goes, also
// when the test failed. A test of display loss kills it and starts it again on the
// same number.
#pragma once

#include <sys/types.h>

#include <string>

namespace bmtest {

class Xvfb {
  public:
    // Starts the server with one screen of width x height, 24-bit, and waits until
    // its socket accepts clients. ok() is false when it could not be started.
    explicit Xvfb(int width = 1024, int height = 768);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !m_display.empty(); }
    const std::string& display() const { return m_display; }  // ":N"
    const std::string& error() const { return m_error; }

    // Ends the server at once (SIGKILL), as a crash or a logout does: its clients
    // see their connections fail. display() keeps the number for restart().
    void kill();
    // Starts a fresh server on the same display number and screen size; false (why
    // in error()) when it could not be started.
    bool restart();
    // The server's process, for a test that holds it still (SIGSTOP); -1 none.
    pid_t pid() const { return m_pid; }

  private:
    // Starts Xvfb on display requested_number (-1: a free one it picks) and waits
    // for its socket; sets m_display or m_error.
    void start(int requested_number);
    void stop();

    int m_width;
    int m_height;
    pid_t m_pid = -1;
    std::string m_display;
    std::string m_error;
};

}  // namespace bmtest
