// The watcher thread of the backends that hold a connection to a display server
// (x11, wayland): it follows the connection (the backend's watch: layout and
// output events) until the connection fails or the backend goes away, then drops
// it, says so in one line, tries every RECONNECT_INTERVAL_MS to connect again and
// says so in one line when the server is back. Meanwhile the backend injects
// nothing.
//
// A wake-up pipe reaches the thread: stop() ends it, wake_lost() (any thread, also
// inside a library's error handler: it only writes a byte) tells it that a request
// found the connection broken.
//
// Lines on standard error (WHAT as given: "X display :0", "Wayland compositor
// wayland-1"):
//   "injector: WHAT is gone; no input is injected until it is back"
//   "injector: WHAT is back; injecting again"
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

class ConnectionWatch {
  public:
    enum class End { Stop, Lost };
    struct Backend {
        // Follows the connection; returns Stop when wake() says so, Lost when it
        // failed. Polls wake_fd() beside the connection.
        std::function<End()> watch;
        // Closes the lost connection.
        std::function<void()> drop;
        // Tries once to connect again; true when the backend uses the new one.
        std::function<bool()> connect;
    };

    // The watch of what; nullptr when its pipe cannot be made.
    static std::unique_ptr<ConnectionWatch> make(std::string what);
    ~ConnectionWatch();  // stops the thread, closes the pipe
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // Starts the thread (once, last in the backend's constructor).
    void start(Backend backend);
    // Ends the thread and waits for it (first in the backend's destructor).
    void stop();
    void wake_lost();

    int wake_fd() const { return m_wake_read; }
    // Reads what woke the thread: false when it is to stop (or the pipe failed);
    // *lost when wake_lost was called.
    bool drain(bool* lost);

  private:
    ConnectionWatch(std::string what, int wake_read, int wake_write);
    void run();
    bool reconnect();

    const std::string m_what;
    Backend m_backend;
    int m_wake_read;
    int m_wake_write;  // non-blocking
    std::thread m_thread;
};
