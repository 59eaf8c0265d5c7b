// What the tests of the remote-desktop backends (gnome, portal) share: a libev loop
// on a thread of its own that drives the backend, as the server's loop does, with
// a store in memory for what the backend keeps.
#pragma once

#include <ev.h>

#include <condition_variable>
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
        ev_async_init(&m_hold_async, [](struct ev_loop*, ev_async* w, int) {
            auto* self = static_cast<LoopThread*>(w->data);
            std::unique_lock<std::mutex> lock(self->m_hold_lock);
            self->m_held = true;
            self->m_hold_change.notify_all();
            self->m_hold_change.wait(lock, [self] { return !self->m_hold; });
            self->m_held = false;
            self->m_hold_change.notify_all();
        });
        m_hold_async.data = this;
        ev_async_start(m_loop, &m_hold_async);
        m_backend.attach(m_loop, std::move(store));
        m_thread = std::thread([this] { ev_run(m_loop, 0); });
    }
    ~LoopThread() {
        release();
        ev_async_send(m_loop, &m_stop);
        m_thread.join();
        ev_loop_destroy(m_loop);
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Holds the loop's thread still inside a callback until release(): the backend's
    // work on the loop (its session's start steps, signals and timers) waits, while
    // calls from other threads go on. Returns once the thread is held.
    void hold() {
        std::unique_lock<std::mutex> lock(m_hold_lock);
        m_hold = true;
        ev_async_send(m_loop, &m_hold_async);
        m_hold_change.wait(lock, [this] { return m_held; });
    }
    // Lets the loop's thread go on and waits until it has left the hold.
    void release() {
        std::unique_lock<std::mutex> lock(m_hold_lock);
        m_hold = false;
        m_hold_change.notify_all();
        m_hold_change.wait(lock, [this] { return !m_held; });
    }

  private:
    Injector& m_backend;
    struct ev_loop* m_loop;
    ev_async m_stop{};
    ev_async m_hold_async{};
    std::mutex m_hold_lock;
    std::condition_variable m_hold_change;
    bool m_hold = false;  // guarded by m_hold_lock
    bool m_held = false;  // the loop's thread waits in the hold callback
    std::thread m_thread;
};

}  // namespace rdtest
