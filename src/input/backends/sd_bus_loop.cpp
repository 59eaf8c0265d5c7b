/*
 * Drives one sd-bus connection from a libev loop. attach installs an io watcher, a timer, a
 * prepare watcher and an async wakeup. Before each block, prepare reaches the client, which calls
 * refresh to match the io watcher and timer to what sd-bus waits for. The io and timer watchers
 * reach the client, which calls process to dispatch everything pending. Helpers send calls that
 * expect no reply, watch name owners, and probe synchronously at creation.
 */
#include "input/backends/sd_bus_loop.h"

#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Synchronous calls at creation (is the service there?) give up after this.
constexpr std::uint64_t PROBE_TIMEOUT_US = 5'000'000;

std::uint64_t now_monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Microseconds on CLOCK_MONOTONIC, the clock of sd_bus_get_timeout's absolute deadline; 3 s
    // plus 250000000 ns gives 3250000.
    return std::uint64_t(ts.tv_sec) * 1'000'000u + std::uint64_t(ts.tv_nsec) / 1000u;
}

}  // namespace

SdBusLoop::SdBusLoop(sd_bus* bus, BusClient& client) : m_bus(bus), m_client(client) {}

SdBusLoop::~SdBusLoop() {
    close();
}

void SdBusLoop::attach(struct ev_loop* loop) {
    m_loop = loop;
    // Descriptor -1: the io watcher is not started here; refresh gives it the bus descriptor.
    ev_io_init(&m_io, on_io, -1, 0);
    m_io.data = this;
    ev_timer_init(&m_timer, on_timer, 0., 0.);
    m_timer.data = this;
    ev_prepare_init(&m_prepare, on_prepare);
    m_prepare.data = this;
    ev_prepare_start(m_loop, &m_prepare);
    // The callback is empty: the wakeup alone makes the loop iterate, so prepare runs and refresh
    // sees output queued by another thread.
    ev_async_init(&m_kick, [](struct ev_loop*, ev_async*, int) {});
    ev_async_start(m_loop, &m_kick);
}

void SdBusLoop::detach() {
    if (!m_loop) return;
    ev_io_stop(m_loop, &m_io);
    ev_timer_stop(m_loop, &m_timer);
    ev_prepare_stop(m_loop, &m_prepare);
    ev_async_stop(m_loop, &m_kick);
    m_loop = nullptr;
}

void SdBusLoop::kick() {
    if (m_loop) ev_async_send(m_loop, &m_kick);
}

void SdBusLoop::on_io(struct ev_loop*, ev_io* w, int) {
    static_cast<SdBusLoop*>(w->data)->m_client.bus_ready();
}
void SdBusLoop::on_timer(struct ev_loop*, ev_timer* w, int) {
    static_cast<SdBusLoop*>(w->data)->m_client.bus_ready();
}
void SdBusLoop::on_prepare(struct ev_loop*, ev_prepare* w, int) {
    static_cast<SdBusLoop*>(w->data)->m_client.bus_prepare();
}

bool SdBusLoop::process() {
    while (m_bus) {
        // A positive result means a message was handled and more may wait, so the loop repeats
        // until 0. A negative result means the connection failed.
        int r = sd_bus_process(m_bus, nullptr);
        if (r < 0) return false;
        if (r == 0) break;
    }
    return true;
}

void SdBusLoop::refresh() {
    if (!m_loop) return;
    if (!m_bus) {
        ev_io_stop(m_loop, &m_io);
        ev_timer_stop(m_loop, &m_timer);
        return;
    }
    int fd = sd_bus_get_fd(m_bus);
    int events = sd_bus_get_events(m_bus);
    // Poll bits to libev flags; POLLIN|POLLOUT becomes EV_READ|EV_WRITE.
    int want = (events & POLLIN ? EV_READ : 0) | (events & POLLOUT ? EV_WRITE : 0);
    if (fd < 0 || events < 0) want = 0;
    // The watcher is restarted only when the descriptor, the wanted events or its activity
    // changed, and left stopped when nothing is wanted.
    if (m_io.fd != fd || (m_io.events & (EV_READ | EV_WRITE)) != want || !ev_is_active(&m_io)) {
        ev_io_stop(m_loop, &m_io);
        if (fd >= 0 && want) {
            ev_io_set(&m_io, fd, want);
            ev_io_start(m_loop, &m_io);
        }
    }
    std::uint64_t until = 0;
    // The deadline can move after each dispatch, so the timer is always re-armed. UINT64_MAX means
    // none; with until 5000000 and now 4500000 it fires in 0.5 s, and a passed deadline fires at
    // once.
    ev_timer_stop(m_loop, &m_timer);
    if (sd_bus_get_timeout(m_bus, &until) > 0 && until != UINT64_MAX) {
        std::uint64_t now = now_monotonic_us();
        double in = until > now ? double(until - now) / 1e6 : 0.;
        ev_timer_set(&m_timer, in, 0.);
        ev_timer_start(m_loop, &m_timer);
    }
}

bool SdBusLoop::reopen() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    m_bus = bus;
    return true;
}

void SdBusLoop::close() {
    // The match slots are released before the bus is flushed and dropped. Only the io watcher is
    // stopped here; refresh stops the timer once m_bus is null.
    for (sd_bus_slot*& slot : m_name_slots) sd_bus_slot_unref(slot);
    m_name_slots.clear();
    if (m_bus) sd_bus_flush_close_unref(m_bus);
    m_bus = nullptr;
    if (m_loop) ev_io_stop(m_loop, &m_io);
}

void SdBusLoop::watch_name(const char* name, sd_bus_message_handler_t handler, void* data) {
    sd_bus_slot* slot = nullptr;
    char rule[256];
    std::snprintf(rule, sizeof rule,
                  "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                  "DBus',member='NameOwnerChanged',arg0='%s'",
                  name);
    // The slot is kept only when the match was queued; the rule filters on arg0, so only this
    // name's owner changes arrive.
    if (sd_bus_add_match_async(m_bus, &slot, rule, handler, nullptr, data) >= 0)
        m_name_slots.push_back(slot);
}

bool SdBusLoop::send_callv(const char* dest, const char* path, const char* iface,
                           const char* member, const char* types, va_list ap) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(m_bus, &m, dest, path, iface, member);
    if (r >= 0 && types && *types) r = sd_bus_message_appendv(m, types, ap);
    // Flagged as expecting no reply, so no slot or callback is needed for an answer.
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) r = sd_bus_send(m_bus, m, nullptr);
    sd_bus_message_unref(m);
    return r >= 0;
}

bool SdBusLoop::send_call(const char* dest, const char* path, const char* iface, const char* member,
                          const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    bool ok = send_callv(dest, path, iface, member, types, ap);
    va_end(ap);
    return ok;
}

sd_bus* bus_open_session(std::string* error) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        if (error) *error = std::string("no D-Bus session bus (") + std::strerror(-r) + ")";
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, PROBE_TIMEOUT_US);
    return bus;
}

bool bus_name_present(sd_bus* bus, const char* name, bool activatable) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name);
    if (r >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // If the NameHasOwner call fails, has stays 0. An owned name, or any answer when activation is
    // not asked about, returns here.
    if (has || !activatable) return has;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListActivatableNames", &error, &reply, "");
    bool found = false;
    if (r >= 0) {
        char** names = nullptr;
        if (sd_bus_message_read_strv(reply, &names) >= 0 && names) {
            for (char** n = names; *n; ++n) {
                // Scanning continues past a match because every string read by read_strv must be
                // freed.
                found = found || std::strcmp(*n, name) == 0;
                std::free(*n);
            }
            std::free(names);
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return found;
}

std::string bus_error_text(const sd_bus_error* error, int r) {
    // Prefers the error's message, then its name, then the text of errno |r|; r = -ENOENT gives
    // ENOENT's text.
    if (error && error->message) return error->message;
    if (error && error->name) return error->name;
    return std::strerror(r < 0 ? -r : r);
}
