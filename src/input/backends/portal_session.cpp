// Start: version -> CreateSession -> SelectDevices(keyboard | pointer, persist_mode
// 2, restore_token) -> Start; each answered by a Request object's Response signal,
// subscribed before the call. Start waits for the user where the portal shows a
// dialog. Events go one at a time (see notify).
#include "input/backends/portal_session.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "input/backends/backend_base.h"

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* PORTAL_REMOTE = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* PORTAL_SESSION = "org.freedesktop.portal.Session";
// The portal's back ends that carry the sessions; one leaving the bus ends them.
constexpr const char* PORTAL_IMPLS[] = {"org.freedesktop.impl.portal.desktop.kde",
                                        "org.freedesktop.impl.portal.desktop.gnome"};
constexpr std::uint32_t PORTAL_KEYBOARD_POINTER = 1 | 2;
constexpr std::uint32_t PORTAL_PERSIST_UNTIL_REVOKED = 2;
// The info-table setting that keeps the portal's restore token.
constexpr const char* RESTORE_TOKEN_SETTING = "portal_restore_token";

bool desktop_is_kde() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string list = ":" + std::string(desktop ? desktop : "") + ":";
    return list.find(":KDE:") != std::string::npos;
}

// Reads the string members of a Response's results (a{sv}); others are skipped.
void read_string_results(sd_bus_message* m, std::map<std::string, std::string>* out) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        char type = 0;
        if (sd_bus_message_read(m, "s", &key) < 0 ||
            sd_bus_message_peek_type(m, &type, &contents) < 0)
            return;
        const char* value = nullptr;
        if (contents && (std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0) &&
            sd_bus_message_enter_container(m, 'v', contents) > 0) {
            if (sd_bus_message_read_basic(m, contents[0], &value) >= 0 && value)
                (*out)[key] = value;
            sd_bus_message_exit_container(m);
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
}

class PortalSession final : public RemoteSession {
  public:
    PortalSession(SdBusLoop& bus, SessionOwner& owner, std::uint32_t version)
        : RemoteSession(bus, owner), m_version(version) {}
    ~PortalSession() override { PortalSession::reset(); }

    const char* kind() const override { return "portal"; }
    const char* name() const override { return "the desktop portal's remote desktop session"; }
    std::vector<const char*> services() const override {
        std::vector<const char*> names{PORTAL_NAME};
        for (const char* impl : PORTAL_IMPLS) names.push_back(impl);
        return names;
    }

    void start(const InjectorStore& store) override {
        m_store = store;
        std::string token = next_token();
        std::string session_token = "bms" + std::to_string(m_token_counter);
        if (!expect_response(token, [this](sd_bus_message* m) { on_created(m); }))
            return m_owner.session_lost("cannot subscribe to the portal's answer");
        call(PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "CreateSession", ignore_reply, "a{sv}", 2,
             "handle_token", "s", token.c_str(), "session_handle_token", "s",
             session_token.c_str());
    }

    void stop() override {
        m_bus.send_call(PORTAL_NAME, m_session.c_str(), PORTAL_SESSION, "Close", "");
    }

    void reset() override {
        RemoteSession::reset();
        sd_bus_slot_unref(m_request_slot);
        m_request_slot = nullptr;
        sd_bus_slot_unref(m_outbox_slot);
        m_outbox_slot = nullptr;
        for (sd_bus_message* m : m_outbox) sd_bus_message_unref(m);
        m_outbox.clear();
        m_owner.events_in_flight(0);
    }

    void key(std::uint32_t evdev, bool down) override {
        notify("NotifyKeyboardKeycode", "oa{sv}iu", m_session.c_str(), 0, std::int32_t(evdev),
               std::uint32_t(down ? 1 : 0));
    }
    void button(std::uint32_t evdev, bool down) override {
        notify("NotifyPointerButton", "oa{sv}iu", m_session.c_str(), 0, std::int32_t(evdev),
               std::uint32_t(down ? 1 : 0));
    }
    void motion(double dx, double dy) override {
        notify("NotifyPointerMotion", "oa{sv}dd", m_session.c_str(), 0, dx, dy);
    }
    // KDE's portal passes a discrete step on as one unit of continuous scroll (too
    // little to see), and its continuous scroll upside down: there a wheel click
    // goes as a wheel click's worth of units.
    void axis(std::uint32_t which, std::int32_t steps) override {
        notify("NotifyPointerAxisDiscrete", "oa{sv}ui", m_session.c_str(), 0, which,
               m_kde ? steps * AXIS_UNITS_PER_CLICK : steps);
    }

  private:
    static void ignore_reply(sd_bus_message*) {}

    // One event on the session's interface. The portal handles each call on a
    // worker thread of its own, so that two calls in flight may reach the
    // compositor in either order: its events go one at a time, each after the
    // answer to the one before.
    void notify(const char* member, const char* types, ...) {
        if (!m_bus.bus() || m_session.empty()) return;
        va_list ap;
        va_start(ap, types);
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(m_bus.bus(), &m, PORTAL_NAME, PORTAL_PATH,
                                               PORTAL_REMOTE, member);
        if (r >= 0) r = sd_bus_message_appendv(m, types, ap);
        if (r >= 0)
            m_outbox.push_back(m);
        else
            sd_bus_message_unref(m);
        send_next();
        va_end(ap);
    }

    void send_next() {
        while (!m_outbox_slot && !m_outbox.empty()) {
            sd_bus_message* m = m_outbox.front();
            m_outbox.pop_front();
            int r = sd_bus_call_async(m_bus.bus(), &m_outbox_slot, m, on_notified, this, 0);
            sd_bus_message_unref(m);
            if (r < 0) m_outbox_slot = nullptr;
        }
        m_owner.events_in_flight(m_outbox.size() + (m_outbox_slot ? 1 : 0));
    }

    static int on_notified(sd_bus_message*, void* data, sd_bus_error*) {
        auto* self = static_cast<PortalSession*>(data);
        sd_bus_slot_unref(self->m_outbox_slot);
        self->m_outbox_slot = nullptr;
        self->send_next();
        return 0;
    }

    std::string next_token() { return "bm" + std::to_string(++m_token_counter); }

    // Subscribes to the Response of the request that the next call with token makes.
    bool expect_response(const std::string& token, Handler handler) {
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(m_bus.bus(), &unique) < 0 || !unique) return false;
        std::string sender = unique + 1;  // without ':'
        std::replace(sender.begin(), sender.end(), '.', '_');
        std::string path = std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
        sd_bus_slot_unref(m_request_slot);
        m_request_slot = nullptr;
        m_response_handler = std::move(handler);
        return sd_bus_match_signal_async(m_bus.bus(), &m_request_slot, nullptr, path.c_str(),
                                         "org.freedesktop.portal.Request", "Response", on_response,
                                         nullptr, this) >= 0;
    }

    static int on_response(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<PortalSession*>(data);
        // The handler may expect the next response, which replaces the handler.
        Handler handler = std::move(self->m_response_handler);
        self->m_response_handler = nullptr;
        if (handler) handler(m);
        return 0;
    }

    // Response (u code, a{sv} results); false (session ended) when code is not 0.
    bool read_response(sd_bus_message* m, std::map<std::string, std::string>* results) {
        std::uint32_t code = 2;
        if (sd_bus_message_read(m, "u", &code) >= 0) read_string_results(m, results);
        if (code == 0) return true;
        // 1: the user said no. Anything else is a failure (a back end that is not
        // up yet, after a restart): tried again like a lost session.
        if (code == 1)
            m_owner.session_refused();
        else
            m_owner.session_lost("the portal answered " + std::to_string(code));
        return false;
    }

    void on_created(sd_bus_message* m) {
        std::map<std::string, std::string> results;
        if (!read_response(m, &results)) return;
        m_session = results["session_handle"];
        if (m_session.empty()) return m_owner.session_lost("the portal gave no session");
        match_closed(PORTAL_SESSION);
        std::string token = next_token();
        if (!expect_response(token, [this](sd_bus_message* r) { on_devices_selected(r); }))
            return m_owner.session_lost("cannot subscribe to the portal's answer");
        // persist_mode and restore_token came with version 2 of the interface.
        std::string restore = m_store.get ? m_store.get(RESTORE_TOKEN_SETTING) : std::string();
        if (m_version >= 2 && !restore.empty())
            call(PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "SelectDevices", ignore_reply, "oa{sv}",
                 m_session.c_str(), 4, "handle_token", "s", token.c_str(), "types", "u",
                 PORTAL_KEYBOARD_POINTER, "persist_mode", "u", PORTAL_PERSIST_UNTIL_REVOKED,
                 "restore_token", "s", restore.c_str());
        else if (m_version >= 2)
            call(PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "SelectDevices", ignore_reply, "oa{sv}",
                 m_session.c_str(), 3, "handle_token", "s", token.c_str(), "types", "u",
                 PORTAL_KEYBOARD_POINTER, "persist_mode", "u", PORTAL_PERSIST_UNTIL_REVOKED);
        else
            call(PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "SelectDevices", ignore_reply, "oa{sv}",
                 m_session.c_str(), 2, "handle_token", "s", token.c_str(), "types", "u",
                 PORTAL_KEYBOARD_POINTER);
    }

    void on_devices_selected(sd_bus_message* m) {
        std::map<std::string, std::string> results;
        if (!read_response(m, &results)) return;
        std::string token = next_token();
        if (!expect_response(token, [this](sd_bus_message* r) { on_started(r); }))
            return m_owner.session_lost("cannot subscribe to the portal's answer");
        call(PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "Start", ignore_reply, "osa{sv}",
             m_session.c_str(), "", 1, "handle_token", "s", token.c_str());
        m_owner.session_awaits_user();
    }

    void on_started(sd_bus_message* m) {
        std::map<std::string, std::string> results;
        if (!read_response(m, &results)) return;
        auto token = results.find("restore_token");
        if (token != results.end() && !token->second.empty() && m_store.set)
            m_store.set(RESTORE_TOKEN_SETTING, token->second);
        m_owner.session_started();
    }

    const std::uint32_t m_version;
    // The portal's back end is KDE's (it picks the one that XDG_CURRENT_DESKTOP names).
    const bool m_kde = desktop_is_kde();
    InjectorStore m_store;
    unsigned m_token_counter = 0;
    sd_bus_slot* m_request_slot = nullptr;  // the request's Response
    Handler m_response_handler;
    std::deque<sd_bus_message*> m_outbox;  // events not yet sent
    sd_bus_slot* m_outbox_slot = nullptr;  // the event in flight
};

}  // namespace

std::uint32_t portal_version(sd_bus* bus, std::string* error) {
    if (!bus_name_present(bus, PORTAL_NAME, true)) {
        if (error) *error = std::string(PORTAL_NAME) + " is not on the session bus";
        return 0;
    }
    sd_bus_error e = SD_BUS_ERROR_NULL;
    std::uint32_t version = 0;
    int r = sd_bus_get_property_trivial(bus, PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "version", &e,
                                        'u', &version);
    if (r < 0) {
        if (error)
            *error = std::string("the desktop portal offers no RemoteDesktop interface (") +
                     bus_error_text(&e, r) + ")";
        version = 0;
    }
    sd_bus_error_free(&e);
    return version;
}

std::unique_ptr<RemoteSession> portal_session_create(SdBusLoop& bus, SessionOwner& owner,
                                                     std::uint32_t version) {
    return std::make_unique<PortalSession>(bus, owner, version);
}
