// A session of a desktop's remote-desktop service, as the remote-desktop backend
// (remote_desktop_injector.cpp) drives it: made by a chain of asynchronous calls
// on the sd-bus adapter, then fed the backend's events in the wire form of its
// interface. Two implementations: Mutter's own (mutter_session.h) and the desktop
// portal's (portal_session.h).
//
// Everything here runs under the backend's lock: the start steps and signals on
// the loop thread (inside SdBusLoop::process), the events on whichever thread
// injects.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "input/backends/sd_bus_loop.h"
#include "input/injector.h"
#include "input/simulator.h"

// What the backend hears from its session.
class SessionOwner {
  public:
    virtual ~SessionOwner() = default;
    // The session started: its first events may go.
    virtual void session_started() = 0;
    // The session could not be made or ended; why ("" when it closed by itself).
    virtual void session_lost(const std::string& why) = 0;
    // The user refused the session: nothing more is tried.
    virtual void session_refused() = 0;
    // The last start step may wait for the user (a dialog).
    virtual void session_awaits_user() = 0;
    // The top-left corner of the main display as last probed ((0, 0) unknown).
    virtual bm_point main_display_origin() const = 0;
    // How many events the session has sent whose answers it awaits (inject_queue.h).
    virtual void events_in_flight(std::size_t count) { (void)count; }
};

class RemoteSession {
  public:
    RemoteSession(SdBusLoop& bus, SessionOwner& owner) : m_bus(bus), m_owner(owner) {}
    virtual ~RemoteSession();
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    virtual const char* kind() const = 0;  // "gnome", "portal"
    // How the backend's lines name the session.
    virtual const char* name() const = 0;
    // The bus names whose owner leaving ends the session.
    virtual std::vector<const char*> services() const = 0;

    // Starts making a session (the bus is there); the owner hears how it went.
    // store keeps what the service hands out for the next start.
    virtual void start(const InjectorStore& store) = 0;
    // Ends the session at the service (no answer awaited).
    virtual void stop() = 0;
    // Forgets the session: its calls, signals and waiting events.
    virtual void reset();
    bool open() const { return !m_session.empty(); }

    // Events; nothing without a session. key is an evdev key code, button an evdev
    // button code; axis 0 is vertical, 1 horizontal, steps in wheel clicks growing
    // downwards and rightwards.
    virtual void key(std::uint32_t evdev, bool down) = 0;
    virtual void button(std::uint32_t evdev, bool down) = 0;
    virtual void motion(double dx, double dy) = 0;
    virtual void axis(std::uint32_t which, std::int32_t steps) = 0;
    // Moves are absolute (a screen cast stream of the main display).
    virtual bool absolute() const { return false; }
    // An absolute move (only when absolute()).
    virtual void motion_to(bm_point) {}

  protected:
    using Handler = std::function<void(sd_bus_message*)>;
    // A start step: an asynchronous call whose answer goes to handler, its
    // failure to call_failed.
    void call(const char* dest, const char* path, const char* iface, const char* member,
              Handler handler, const char* types, ...);
    virtual void call_failed(const std::string& why) { m_owner.session_lost(why); }
    // The session's Closed signal on interface ends it.
    void match_closed(const char* interface);

    SdBusLoop& m_bus;
    SessionOwner& m_owner;
    std::string m_session;  // the session object; "" none

  private:
    static int on_reply(sd_bus_message* m, void* data, sd_bus_error*);
    static int on_closed(sd_bus_message*, void* data, sd_bus_error*);

    sd_bus_slot* m_call_slot = nullptr;    // the start step's pending call
    sd_bus_slot* m_closed_slot = nullptr;  // the session's Closed
    Handler m_handler;
};
