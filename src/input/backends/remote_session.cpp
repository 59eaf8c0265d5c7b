/*
 * Shared machinery of a remote-desktop session. call issues one asynchronous start step at a time:
 * it keeps the pending call's slot and the handler for its answer. on_reply then passes a success
 * to that handler, or an error's text to call_failed. match_closed subscribes to the session
 * object's Closed signal, which on_closed reports to the owner as a loss with an empty reason.
 * reset drops both slots and the session path, so open() turns false.
 */
#include "input/backends/remote_session.h"

#include <cstdarg>

RemoteSession::~RemoteSession() {
    // Qualified, so the base part's slots and session path are released here by this class's own
    // reset.
    RemoteSession::reset();
}

void RemoteSession::reset() {
    for (sd_bus_slot** slot : {&m_call_slot, &m_closed_slot}) {
        sd_bus_slot_unref(*slot);
        *slot = nullptr;
    }
    m_session.clear();
}

void RemoteSession::call(const char* dest, const char* path, const char* iface, const char* member,
                         Handler handler, const char* types, ...) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(m_bus.bus(), &m, dest, path, iface, member);
    if (r >= 0 && *types) {
        va_list ap;
        va_start(ap, types);
        r = sd_bus_message_appendv(m, types, ap);
        va_end(ap);
    }
    // Unreferencing the previous slot cancels any start step still pending, so only the newest
    // call's reply can reach on_reply and the handler stored next.
    sd_bus_slot_unref(m_call_slot);
    m_call_slot = nullptr;
    m_handler = std::move(handler);
    if (r >= 0) r = sd_bus_call_async(m_bus.bus(), &m_call_slot, m, on_reply, this, 0);
    sd_bus_message_unref(m);
    // A failure to build, append to or queue the call is reported with the member's name. The
    // handler stays stored, but no reply will come for it.
    if (r < 0) m_owner.session_lost(std::string("cannot call ") + member);
}

int RemoteSession::on_reply(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<RemoteSession*>(data);
    if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(m);
        self->call_failed(bus_error_text(e, sd_bus_message_get_errno(m)));
        return 0;
    }
    // The handler may make the next call, which replaces m_handler.
    Handler handler = std::move(self->m_handler);
    self->m_handler = nullptr;
    if (handler) handler(m);
    return 0;
}

void RemoteSession::match_closed(const char* interface) {
    // The match's path is m_session, so this must follow the step that sets the session object.
    // Its slot lives until reset.
    sd_bus_match_signal_async(m_bus.bus(), &m_closed_slot, nullptr, m_session.c_str(), interface,
                              "Closed", on_closed, nullptr, this);
}

int RemoteSession::on_closed(sd_bus_message*, void* data, sd_bus_error*) {
    static_cast<RemoteSession*>(data)->m_owner.session_lost("");
    return 0;
}
