// A private X server (Xvfb) for injection tests: a display number the server picks
// itself (-displayfd), no TCP listener, no reset when the last client leaves. The
// server is stopped (SIGTERM, then SIGKILL) and reaped when the object goes, also
// when the test failed.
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

private:
    void stop();

    pid_t m_pid = -1;
    std::string m_display;
    std::string m_error;
};

}  // namespace bmtest
