// The sd-bus adapter of the remote-desktop backends: one connection to the D-Bus
// session bus driven by the server's libev loop (an ev_io on the bus descriptor,
// an ev_timer for sd-bus's own timeouts, an ev_prepare that refreshes both before
// the loop blocks, and an ev_async by which other threads wake the loop so that
// the prepare step sees output still waiting), with the calls that the sessions
// make on it.
//
// Not serialised by itself: its owner makes every call under one lock of its own,
// and the loop's watchers reach the owner (BusClient), which takes that lock.
#pragma once

#include <ev.h>
#include <systemd/sd-bus.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

class BusClient {
  public:
    virtual ~BusClient() = default;
    // The bus has something to read or a timeout of its passed (loop thread): take
    // the lock and process().
    virtual void bus_ready() = 0;
    // The loop is about to block (loop thread): take the lock and refresh().
    virtual void bus_prepare() = 0;
};

class SdBusLoop {
  public:
    // Takes bus (nullptr: none yet; see reopen).
    SdBusLoop(sd_bus* bus, BusClient& client);
    ~SdBusLoop();
    SdBusLoop(const SdBusLoop&) = delete;
    SdBusLoop& operator=(const SdBusLoop&) = delete;

    sd_bus* bus() const { return m_bus; }
    struct ev_loop* loop() const {
        return m_loop;
    }

    // Starts and stops the watchers on loop (its thread, or before it runs).
    void attach(struct ev_loop* loop);
    void detach();
    // Wakes the loop (any thread) after output was queued.
    void kick();
    // Dispatches what the bus has; false when the bus failed (the owner closes it).
    bool process();
    // Sets the watchers to what sd-bus waits for.
    void refresh();

    // Opens the session bus again; false when there is none yet.
    bool reopen();
    // Closes the bus and forgets the name watches.
    void close();
    // handler(data) hears NameOwnerChanged of name until close.
    void watch_name(const char* name, sd_bus_message_handler_t handler, void* data);

    // A method call that expects no reply (types and the arguments as for
    // sd_bus_message_append). false when it could not be queued.
    bool send_call(const char* dest, const char* path, const char* iface, const char* member,
                   const char* types, ...);
    bool send_callv(const char* dest, const char* path, const char* iface, const char* member,
                    const char* types, va_list ap);

  private:
    static void on_io(struct ev_loop*, ev_io* w, int);
    static void on_timer(struct ev_loop*, ev_timer* w, int);
    static void on_prepare(struct ev_loop*, ev_prepare* w, int);

    sd_bus* m_bus;
    BusClient& m_client;
    struct ev_loop* m_loop = nullptr;
    ev_io m_io{};
    ev_timer m_timer{};  // sd-bus's own timeouts
    ev_prepare m_prepare{};
    ev_async m_kick{};
    std::vector<sd_bus_slot*> m_name_slots;
};

// The session bus, with the creation-time call timeout; nullptr (why in *error).
sd_bus* bus_open_session(std::string* error);
// Is name owned on the bus (or activatable, when activatable is set)? Synchronous.
bool bus_name_present(sd_bus* bus, const char* name, bool activatable);
// What a failed call says: the error's message or name, else errno r's text.
std::string bus_error_text(const sd_bus_error* error, int r);
