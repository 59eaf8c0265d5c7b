// What the tests of the remote-desktop backends (gnome, portal) share: a libev loop
// on a thread of its own that drives the backend, as the server's loop does, with
// a store in memory for what the backend keeps.
#pragma once

#include <ev.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "input/simulator.h"

namespace rdtest {

// Settings that a backend keeps (the server keeps them in its info table).
class MemoryStore {
  public:
    InjectorStore store() {
        return {[this](const char* name) {
                    std::lock_guard<std::mutex> hold(m_lock);
                    auto it = m_values.find(name);
                    return it == m_values.end() ? std::string() : it->second;
                },
                [this](const char* name, const std::string& value) {
                    std::lock_guard<std::mutex> hold(m_lock);
                    m_values[name] = value;
                }};
    }
    std::string get(const std::string& name) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_values[name];
    }

  private:
    std::mutex m_lock;
    std::map<std::string, std::string> m_values;
};

// Attaches backend to a new loop and runs the loop until destroyed; the backend is
// detached on the loop's thread first.
class LoopThread {
  public:
    LoopThread(Injector& backend, InjectorStore store)
        : m_backend(backend), m_loop(ev_loop_new(EVFLAG_AUTO)) {
        ev_async_init(&m_stop, [](struct ev_loop* loop, ev_async* w, int) {
            static_cast<LoopThread*>(w->data)->m_backend.detach();
            ev_async_stop(loop, w);
            ev_break(loop, EVBREAK_ALL);
        });
        m_stop.data = this;
        ev_async_start(m_loop, &m_stop);
        m_backend.attach(m_loop, std::move(store));
        m_thread = std::thread([this] { ev_run(m_loop, 0); });
    }
    ~LoopThread() {
        ev_async_send(m_loop, &m_stop);
        m_thread.join();
        ev_loop_destroy(m_loop);
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

  private:
    Injector& m_backend;
    struct ev_loop* m_loop;
    ev_async m_stop{};
    std::thread m_thread;
};

}  // namespace rdtest
