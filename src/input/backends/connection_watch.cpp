#include "input/backends/connection_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace {

// How often a lost server is tried again. Connecting to a socket that nobody
// listens on fails at once, so trying costs nothing.
constexpr int RECONNECT_INTERVAL_MS = 2000;

// Bytes on the wake-up pipe.
constexpr char WAKE_STOP = 'S';  // the backend is going away
constexpr char WAKE_LOST = 'L';  // a request found the connection broken

}  // namespace

std::unique_ptr<ConnectionWatch> ConnectionWatch::make(std::string what) {
    int wake[2] = {-1, -1};
    if (pipe2(wake, O_CLOEXEC) != 0 || fcntl(wake[1], F_SETFL, O_NONBLOCK) != 0) {
        if (wake[0] >= 0) close(wake[0]);
        if (wake[1] >= 0) close(wake[1]);
        return nullptr;
    }
    return std::unique_ptr<ConnectionWatch>(new ConnectionWatch(std::move(what), wake[0], wake[1]));
}

ConnectionWatch::ConnectionWatch(std::string what, int wake_read, int wake_write)
    : m_what(std::move(what)), m_wake_read(wake_read), m_wake_write(wake_write) {}

ConnectionWatch::~ConnectionWatch() {
    stop();
    close(m_wake_write);
    close(m_wake_read);
}

void ConnectionWatch::start(Backend backend) {
    m_backend = std::move(backend);
    m_thread = std::thread([this] { run(); });
}

void ConnectionWatch::stop() {
    if (!m_thread.joinable()) return;
    char byte = WAKE_STOP;
    if (write(m_wake_write, &byte, 1) < 0) { /* the thread also ends on EOF */
    }
    m_thread.join();
}

void ConnectionWatch::wake_lost() {
    char byte = WAKE_LOST;
    if (write(m_wake_write, &byte, 1) < 0) { /* full: a wake-up is pending anyway */
    }
}

bool ConnectionWatch::drain(bool* lost) {
    char bytes[16];
    ssize_t n = read(m_wake_read, bytes, sizeof bytes);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == WAKE_STOP) return false;
        if (bytes[i] == WAKE_LOST) *lost = true;
    }
    return true;
}

bool ConnectionWatch::reconnect() {
    for (;;) {
        pollfd wake{m_wake_read, POLLIN, 0};
        int ready = poll(&wake, 1, RECONNECT_INTERVAL_MS);
        if (ready > 0) {
            bool lost = false;
            if (!drain(&lost)) return false;
            continue;  // a late byte of the dropped connection
        }
        if (!m_backend.connect()) continue;
        std::fprintf(stderr, "injector: %s is back; injecting again\n", m_what.c_str());
        return true;
    }
}

void ConnectionWatch::run() {
    for (;;) {
        if (m_backend.watch() == End::Stop) return;
        m_backend.drop();
        std::fprintf(stderr, "injector: %s is gone; no input is injected until it is back\n",
                     m_what.c_str());
        if (!reconnect()) return;
    }
}
