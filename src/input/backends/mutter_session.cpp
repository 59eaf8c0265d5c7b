// Start: CreateSession -> [SessionId -> ScreenCast.CreateSession -> RecordMonitor("")
// when PipeWire runs] -> Session.Start. With a ScreenCast stream of the monitor,
// moves are absolute on it. Events go out without asking for replies: Mutter
// handles one connection's calls in order.
#include "input/backends/mutter_session.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* MUTTER_NAME = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* MUTTER_PATH = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* MUTTER_SESSION = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* SCREENCAST_NAME = "org.gnome.Mutter.ScreenCast";
constexpr const char* SCREENCAST_PATH = "/org/gnome/Mutter/ScreenCast";
constexpr const char* SCREENCAST_SESSION = "org.gnome.Mutter.ScreenCast.Session";

// PipeWire's socket answers: Mutter can then make a ScreenCast stream.
bool pipewire_running() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
    std::string path = remote && *remote == '/' ? remote
                       : dir && *dir
                           ? std::string(dir) + "/" + (remote && *remote ? remote : "pipewire-0")
                           : std::string();
    if (path.empty()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

class MutterSession final : public RemoteSession {
  public:
    using RemoteSession::RemoteSession;
    ~MutterSession() override { MutterSession::reset(); }

    const char* kind() const override { return "gnome"; }
    const char* name() const override { return "the GNOME remote desktop session"; }
    std::vector<const char*> services() const override { return {MUTTER_NAME}; }

    void start(const InjectorStore&) override {
        call(
            MUTTER_NAME, MUTTER_PATH, MUTTER_NAME, "CreateSession",
            [this](sd_bus_message* m) { on_created(m); }, "");
    }

    void stop() override {
        m_bus.send_call(MUTTER_NAME, m_session.c_str(), MUTTER_SESSION, "Stop", "");
    }

    void reset() override {
        RemoteSession::reset();
        m_screencast_session.clear();
        m_stream.clear();
    }

    void key(std::uint32_t evdev, bool down) override {
        notify("NotifyKeyboardKeycode", "ub", evdev, int(down));
    }
    void button(std::uint32_t evdev, bool down) override {
        notify("NotifyPointerButton", "ib", std::int32_t(evdev), int(down));
    }
    void motion(double dx, double dy) override {
        notify("NotifyPointerMotionRelative", "dd", dx, dy);
    }
    void axis(std::uint32_t which, std::int32_t steps) override {
        notify("NotifyPointerAxisDiscrete", "ui", which, steps);
    }
    bool absolute() const override { return !m_stream.empty(); }
    void motion_to(bm_point point) override {
        notify("NotifyPointerMotionAbsolute", "sdd", m_stream.c_str(),
               double(point.x - m_stream_origin.x), double(point.y - m_stream_origin.y));
    }

  private:
    void notify(const char* member, const char* types, ...) {
        if (!m_bus.bus() || m_session.empty()) return;
        va_list ap;
        va_start(ap, types);
        m_bus.send_callv(MUTTER_NAME, m_session.c_str(), MUTTER_SESSION, member, types, ap);
        va_end(ap);
    }

    // A stream that Mutter could not start (PipeWire gone meanwhile): again without
    // one. Every start step runs while the session is being made.
    void call_failed(const std::string& why) override {
        if (!m_stream.empty()) {
            stop();
            m_no_screencast = true;
            reset();
            start(InjectorStore{});
            return;
        }
        RemoteSession::call_failed(why);
    }

    void on_created(sd_bus_message* m) {
        const char* path = nullptr;
        if (sd_bus_message_read(m, "o", &path) < 0 || !path)
            return m_owner.session_lost("no session");
        m_session = path;
        match_closed(MUTTER_SESSION);
        if (!m_no_screencast && pipewire_running())
            call(
                MUTTER_NAME, m_session.c_str(), "org.freedesktop.DBus.Properties", "Get",
                [this](sd_bus_message* r) { on_session_id(r); }, "ss", MUTTER_SESSION, "SessionId");
        else
            start_session();
    }

    void on_session_id(sd_bus_message* m) {
        const char* id = nullptr;
        if (sd_bus_message_read(m, "v", "s", &id) < 0 || !id) return start_session();
        call(
            SCREENCAST_NAME, SCREENCAST_PATH, SCREENCAST_NAME, "CreateSession",
            [this](sd_bus_message* r) { on_screencast_created(r); }, "a{sv}", 1,
            "remote-desktop-session-id", "s", id);
    }

    void on_screencast_created(sd_bus_message* m) {
        const char* path = nullptr;
        if (sd_bus_message_read(m, "o", &path) < 0 || !path) return start_session();
        m_screencast_session = path;
        // "": the primary monitor.
        call(
            SCREENCAST_NAME, path, SCREENCAST_SESSION, "RecordMonitor",
            [this](sd_bus_message* r) { on_stream(r); }, "sa{sv}", "", 0);
    }

    void on_stream(sd_bus_message* m) {
        const char* path = nullptr;
        if (sd_bus_message_read(m, "o", &path) >= 0 && path) {
            m_stream = path;
            m_stream_origin = m_owner.main_display_origin();
        }
        start_session();
    }

    void start_session() {
        call(
            MUTTER_NAME, m_session.c_str(), MUTTER_SESSION, "Start",
            [this](sd_bus_message*) { m_owner.session_started(); }, "");
    }

    std::string m_screencast_session;
    std::string m_stream;  // "" without a ScreenCast stream
    bm_point m_stream_origin;
    bool m_no_screencast = false;
};

}  // namespace

bool mutter_present(sd_bus* bus, std::string* error) {
    if (bus_name_present(bus, MUTTER_NAME, false)) return true;
    if (error) *error = std::string(MUTTER_NAME) + " is not on the session bus";
    return false;
}

std::unique_ptr<RemoteSession> mutter_session_create(SdBusLoop& bus, SessionOwner& owner) {
    return std::make_unique<MutterSession>(bus, owner);
}
