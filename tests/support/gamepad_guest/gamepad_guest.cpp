// bm_gamepad_guest: the scenarios run as root inside a guest kernel that has uinput
// and evdev (gamepad_guest_serial_test boots it). The gamepad scenario starts the
// daemon, pairs controllers over the loopback with the phone library, and reads
// their gamepads from /dev/input/eventN; then the uinput injector's
// (uinput_guest.h). One line per check on standard output (guest.h).
//
// The exit status is 0 when every check passed.
//
// usage: bm_gamepad_guest DAEMON [SDL_PROBE]
// with BM_GUEST_LIBINPUT naming libinput's debug-events tool in the guest, and
// BM_GUEST_SCENARIO=uinput to run the uinput injector's scenario alone.
#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guest.h"
#include "phone/phone.h"
#include "uinput_guest.h"

namespace {

using namespace bmguest;

// Collects the device names of event nodes that start with the pad prefix, sorted. count_gamepads
// uses only how many there are.
std::vector<std::string> gamepad_names() {
    std::vector<std::string> out;
    for (const auto& node : event_nodes()) {
        std::string name = device_name(node);
        if (name.rfind("Brindlemarch Pad", 0) == 0) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool test_bit(const unsigned long* bits, unsigned bit) {
    constexpr unsigned WIDTH = sizeof(unsigned long) * 8;
    // The kernel's bitmasks are arrays of unsigned long. With 64-bit longs, for example, bit 305
    // is bit 305 % 64 = 49 of word 305 / 64 = 4.
    return (bits[bit / WIDTH] >> (bit % WIDTH)) & 1UL;
}

struct Ev {
    std::uint16_t type, code;
    std::int32_t value;
    // The defaulted == compares type, code and value, so whole expected sequences can be compared
    // with ==.
    bool operator==(const Ev&) const = default;
};
std::string show(const std::vector<Ev>& events) {
    // Shows each event as type:code=value followed by a space; for example, a press of BTN_SOUTH
    // reads "1:304=1 ". An empty list reads "(none)".
    std::string out;
    for (const auto& e : events) {
        out += std::to_string(e.type) + ":" + std::to_string(e.code) + "=" +
               std::to_string(e.value) + " ";
    }
    return out.empty() ? "(none)" : out;
}
// Each batch of events ends with SYN_REPORT, so expected sequences use this value to mark batch
// ends.
constexpr Ev SYN{EV_SYN, SYN_REPORT, 0};

// Reads events; error is set to the read's errno when the device went away.
class Reader {
  public:
    // O_NONBLOCK makes a read after poll return at once instead of hanging when nothing is there.
    explicit Reader(const std::string& node, int flags = O_RDONLY)
        : m_fd(open(node.c_str(), flags | O_NONBLOCK | O_CLOEXEC)) {}
    ~Reader() {
        if (m_fd >= 0) close(m_fd);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    int fd() const { return m_fd; }
    // Up to count events, waiting at most timeout_s for each.
    std::vector<Ev> read_events(std::size_t count, double timeout_s = 5) {
        std::vector<Ev> out;
        // timeout_s applies to each event separately, not to the whole call. A quiet period, a
        // poll error, or a read error other than EAGAIN ends the loop early with fewer events than
        // asked for.
        while (out.size() < count) {
            pollfd p{m_fd, POLLIN, 0};
            // Seconds become milliseconds here: 5 becomes 5000 and 0.3 becomes 300.
            if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) break;
            input_event event{};
            ssize_t got = read(m_fd, &event, sizeof event);
            if (got < 0) {
                error = errno;
                // EAGAIN is retried, but it still overwrites error. error therefore holds the last
                // failing errno, not necessarily the one that ended the loop.
                if (errno != EAGAIN) break;
                continue;
            }
            // The effects a game plays come back to every reader; they are not the pad's.
            if (event.type == EV_FF) continue;
            out.push_back({event.type, event.code, event.value});
        }
        return out;
    }
    // Events until nothing comes for quiet_s.
    std::vector<Ev> drain(double quiet_s = 0.3) {
        std::vector<Ev> out;
        // Reads one event at a time until a single gap of quiet_s passes. While events keep
        // coming, the total time has no bound.
        for (;;) {
            auto got = read_events(1, quiet_s);
            if (got.empty()) return out;
            out.push_back(got[0]);
        }
    }
    // Zero until a read fails. The tests compare it with ENODEV to see that a device was removed.
    int error = 0;

  private:
    int m_fd;
};

// ---------------------------------------------------------------------------
// The cases
// ---------------------------------------------------------------------------

void check_identity(const std::string& node) {
    // Gathers everything through evdev ioctls on one descriptor. The identity must be BUS_USB with
    // the 045e:028e pair that the daemon's summary line announces.
    int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    input_id id{};
    ioctl(fd, EVIOCGID, &id);
    check(id.bustype == BUS_USB && id.vendor == 0x045e && id.product == 0x028e, "identity",
          "bus " + std::to_string(id.bustype) + " id " + std::to_string(id.vendor) + ":" +
              std::to_string(id.product));
    // Sized to hold bits 0 through KEY_MAX, rounded up to whole unsigned longs.
    unsigned long keys[KEY_MAX / (sizeof(unsigned long) * 8) + 1] = {};
    ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys);
    bool all_keys = true;
    for (unsigned key :
         {BTN_SOUTH, BTN_EAST, BTN_WEST, BTN_NORTH, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_MODE,
          BTN_THUMBL, BTN_THUMBR, BTN_TRIGGER_HAPPY1, BTN_TRIGGER_HAPPY40})
        all_keys = all_keys && test_bit(keys, key);
    // Besides having every listed gamepad button, the device must not claim BTN_C or the keyboard
    // key KEY_A.
    check(all_keys && !test_bit(keys, BTN_C) && !test_bit(keys, KEY_A), "buttons");
    unsigned long axes[ABS_MAX / (sizeof(unsigned long) * 8) + 1] = {};
    ioctl(fd, EVIOCGBIT(EV_ABS, sizeof axes), axes);
    bool ranges = true;
    std::string detail;
    struct Axis {
        unsigned code;
        int min, max;
    } expected[] = {{ABS_X, -32768, 32767},  {ABS_Y, -32768, 32767},  {ABS_Z, 0, 255},
                    {ABS_RX, -32768, 32767}, {ABS_RY, -32768, 32767}, {ABS_RZ, 0, 255},
                    {ABS_HAT0X, -1, 1},      {ABS_HAT0Y, -1, 1}};
    for (const auto& axis : expected) {
        input_absinfo info{};
        bool ok = test_bit(axes, axis.code) && ioctl(fd, EVIOCGABS(axis.code), &info) == 0 &&
                  info.minimum == axis.min && info.maximum == axis.max && info.value == 0;
        if (!ok) detail += "axis " + std::to_string(axis.code) + " ";
        ranges = ranges && ok;
    }
    check(ranges, "axes and ranges", detail);
    unsigned long ff[FF_MAX / (sizeof(unsigned long) * 8) + 1] = {};
    ioctl(fd, EVIOCGBIT(EV_FF, sizeof ff), ff);
    int effects = 0;
    ioctl(fd, EVIOCGEFFECTS, &effects);
    // Requires the FF_RUMBLE bit and at least one effect slot.
    check(test_bit(ff, FF_RUMBLE) && effects > 0, "rumble offered",
          "effects " + std::to_string(effects));
    close(fd);
}

void check_table(bmphone::Phone& phone, Reader& reader) {
    // A value with "+" presses, one with "-" releases, and a bare name taps, giving a press and a
    // release. "a|b" taps one after the other. The aliases x/c, y/d and select/back give the same
    // buttons. Pressing left while right is held moves the hat straight to -1, with no separate
    // release event. The fire tap in the middle checks that it leaves the held jump alone.
    struct Step {
        const char* value;
        std::vector<Ev> expected;
    } steps[] = {
        {"+up", {{EV_ABS, ABS_HAT0Y, -1}, SYN}},
        {"-up", {{EV_ABS, ABS_HAT0Y, 0}, SYN}},
        {"+down", {{EV_ABS, ABS_HAT0Y, 1}, SYN}},
        {"-down", {{EV_ABS, ABS_HAT0Y, 0}, SYN}},
        {"+right", {{EV_ABS, ABS_HAT0X, 1}, SYN}},
        {"+left", {{EV_ABS, ABS_HAT0X, -1}, SYN}},  // releases right
        {"-left", {{EV_ABS, ABS_HAT0X, 0}, SYN}},
        {"+a", {{EV_KEY, BTN_SOUTH, 1}, SYN}},
        {"-a", {{EV_KEY, BTN_SOUTH, 0}, SYN}},
        {"+b", {{EV_KEY, BTN_EAST, 1}, SYN}},
        {"-b", {{EV_KEY, BTN_EAST, 0}, SYN}},
        {"x", {{EV_KEY, BTN_WEST, 1}, SYN, {EV_KEY, BTN_WEST, 0}, SYN}},
        {"c", {{EV_KEY, BTN_WEST, 1}, SYN, {EV_KEY, BTN_WEST, 0}, SYN}},
        {"y", {{EV_KEY, BTN_NORTH, 1}, SYN, {EV_KEY, BTN_NORTH, 0}, SYN}},
        {"d", {{EV_KEY, BTN_NORTH, 1}, SYN, {EV_KEY, BTN_NORTH, 0}, SYN}},
        {"start", {{EV_KEY, BTN_START, 1}, SYN, {EV_KEY, BTN_START, 0}, SYN}},
        {"select", {{EV_KEY, BTN_SELECT, 1}, SYN, {EV_KEY, BTN_SELECT, 0}, SYN}},
        {"back", {{EV_KEY, BTN_SELECT, 1}, SYN, {EV_KEY, BTN_SELECT, 0}, SYN}},
        {"+l", {{EV_KEY, BTN_TL, 1}, SYN}},
        {"-l", {{EV_KEY, BTN_TL, 0}, SYN}},
        {"+r", {{EV_KEY, BTN_TR, 1}, SYN}},
        {"-r", {{EV_KEY, BTN_TR, 0}, SYN}},
        {"+jump", {{EV_KEY, BTN_TRIGGER_HAPPY1, 1}, SYN}},
        {"fire", {{EV_KEY, BTN_TRIGGER_HAPPY2, 1}, SYN, {EV_KEY, BTN_TRIGGER_HAPPY2, 0}, SYN}},
        {"-jump", {{EV_KEY, BTN_TRIGGER_HAPPY1, 0}, SYN}},
        {"a|b",
         {{EV_KEY, BTN_SOUTH, 1},
          SYN,
          {EV_KEY, BTN_SOUTH, 0},
          SYN,
          {EV_KEY, BTN_EAST, 1},
          SYN,
          {EV_KEY, BTN_EAST, 0},
          SYN}},
    };
    // Each step reads exactly as many events as it expects. An extra event from one step therefore
    // shows up as a mismatch in the next, and the final drain catches anything left after the
    // last.
    for (const auto& step : steps) {
        send_pad(phone, step.value);
        auto got = reader.read_events(step.expected.size());
        check(got == step.expected, std::string("pad ") + step.value,
              "got " + show(got) + " want " + show(step.expected));
    }
    check(reader.drain(0.2).empty(), "nothing more from the table");
}

void check_tilt(bmphone::Phone& phone, Reader& reader) {
    // 45 degrees, the phone's right edge down: full right.
    phone.send_op("MOT", "\"x\":-6.937,\"y\":0,\"z\":6.937");
    // The values are accelerations that sum to about 9.81. Since 6.937/6.937 = 1, the tilt is 45
    // degrees, which must give ABS_X its maximum of 32767.
    auto right = reader.read_events(2);
    check(right == std::vector<Ev>{{EV_ABS, ABS_X, 32767}, SYN}, "tilt right: full stick",
          show(right));
    phone.send_op("MOT", "\"x\":0,\"y\":-3.36,\"z\":9.22");  // 20 degrees forward
    // Since 3.36/9.22 ≈ 0.364, the tilt is about 20 degrees. The X axis first returns to 0, then
    // ABS_Y must land strictly between -20000 and -10000 and be followed by its SYN.
    auto forward = reader.read_events(3);
    bool ok = forward.size() == 3 && forward[0] == Ev{EV_ABS, ABS_X, 0} &&
              forward[1].code == ABS_Y && forward[1].value < -10000 && forward[1].value > -20000;
    check(ok, "tilt forward: part of the stick", show(forward));
    phone.send_op("MOT", "\"x\":0.1,\"y\":0.1,\"z\":9.81");  // flat, inside the dead zone
    // Only Y is expected back at 0, since X was already there: an axis that does not change sends
    // no event.
    auto flat = reader.read_events(2);
    check(flat == std::vector<Ev>{{EV_ABS, ABS_Y, 0}, SYN}, "tilt flat: stick at rest", show(flat));
}

// A game on the game port (127.0.0.1:30003): one JSON object and a zero byte each way.
class GameLink {
  public:
    // Any failure to create or connect leaves m_fd at -1. send and wait_for then fail instead of
    // throwing.
    GameLink() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(30003);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~GameLink() {
        if (m_fd >= 0) close(m_fd);
    }
    GameLink(const GameLink&) = delete;
    GameLink& operator=(const GameLink&) = delete;

    bool send(const std::string& json) {
        // The zero byte ends each message. A short send counts as failure, and MSG_NOSIGNAL turns
        // a closed peer into an error return instead of SIGPIPE.
        const std::string message = json + std::string(1, '\0');
        return m_fd >= 0 && ::send(m_fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(message.size());
    }
    // The next message that contains text, skipping others; "" after timeout_s.
    std::string wait_for(const std::string& text, double timeout_s = 10) {
        // First takes every complete message already buffered, returning the first one that
        // contains text and discarding the rest. Only then does it poll with the time left. The +1
        // ms keeps a remainder under a millisecond from becoming a zero timeout. A partial message
        // stays in m_pending for the next call, and timeout, end of file or an error give "".
        auto start = Clock::now();
        for (;;) {
            for (std::size_t zero; (zero = m_pending.find('\0')) != std::string::npos;) {
                std::string message = m_pending.substr(0, zero);
                m_pending.erase(0, zero + 1);
                if (message.find(text) != std::string::npos) return message;
            }
            const double left = timeout_s - seconds_since(start);
            pollfd p{m_fd, POLLIN, 0};
            char buffer[4096];
            ssize_t got = 0;
            if (m_fd < 0 || left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0 ||
                (got = read(m_fd, buffer, sizeof buffer)) <= 0)
                return {};
            m_pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

  private:
    int m_fd = -1;
    std::string m_pending;
};

// A game layout's stick and trigger on a phone that plays in the browser (AXIS
// from the controller page showing the layout): "steer" takes the left stick, "rt"
// is the right trigger; letting go brings them back.
void check_axis(Child& daemon) {
    GameLink game;
    game.send(
        R"({"op":"layout","name":"kart","layout":{"controls":[)"
        R"({"type":"stick","name":"steer","w":4,"h":4},{"type":"trigger","name":"rt","x":5}]}})");
    // The game's layout must be accepted before the page pairs and is handed that layout by cid.
    check(!game.wait_for(R"("state":"accepted")").empty(), "axis: the game's layout is accepted");
    auto page = pair(daemon, "page-cy", "Cy", {}, true);
    const std::string node =
        page ? find_device("Brindlemarch Pad " + std::to_string(page->cid()) + " (Cy)") : "";
    check(!node.empty(), "axis: a phone in the browser is a gamepad too", daemon.text());
    if (node.empty()) return;
    Reader reader(node);
    game.send(R"({"op":"pad","cid":)" + std::to_string(page->cid()) + R"(,"pad":"custom:kart"})");
    // After the game's pad message, the daemon must show the page the layout under the name
    // "custom:kart".
    auto spd = page->wait_op("SPD", 10);
    check(spd && spd->str("use") == "custom:kart", "axis: the page is shown the layout");

    page->send_op("AXIS", "\"name\":\"steer\",\"x\":0.5,\"y\":-1.0");
    // x 0.5 must arrive as 16384, and y -1.0 as -32767, not -32768. Both axes come in one batch
    // with a single SYN.
    auto steer = reader.read_events(3);
    check(steer == std::vector<Ev>{{EV_ABS, ABS_X, 16384}, {EV_ABS, ABS_Y, -32767}, SYN},
          "axis: a layout's stick moves the left stick", show(steer));
    page->send_op("AXIS", "\"name\":\"rt\",\"x\":1.0");
    // The trigger's full 1.0 becomes 255, its axis maximum.
    auto gas = reader.read_events(2);
    check(gas == std::vector<Ev>{{EV_ABS, ABS_RZ, 255}, SYN}, "axis: rt is the right trigger",
          show(gas));
    // A name the layout does not have moves nothing: the next events are the rest's.
    page->send_op("AXIS", "\"name\":\"left\",\"x\":1.0,\"y\":1.0");
    page->send_op("AXIS", "\"name\":\"steer\",\"x\":0.0,\"y\":0.0");
    // Had the unknown name moved anything, its events would be among the three read here, and the
    // rest check would fail.
    auto stick_rest = reader.read_events(3);
    page->send_op("AXIS", "\"name\":\"rt\",\"x\":0.0");
    auto trigger_rest = reader.read_events(2);
    check(stick_rest == std::vector<Ev>{{EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, 0}, SYN} &&
              trigger_rest == std::vector<Ev>{{EV_ABS, ABS_RZ, 0}, SYN},
          "axis: back to rest", show(stick_rest) + show(trigger_rest));
    page->send_op("BYE", {}, 0);
    // One read of up to 3 seconds gives the disconnect time to release and remove the device
    // before the next scenario. Its result is not checked.
    reader.read_events(1, 3);
}

std::optional<std::int64_t> next_vib(bmphone::Phone& phone, double timeout_s) {
    auto msg = phone.wait_op("VIB", timeout_s);
    if (!msg) return std::nullopt;
    // nullopt on timeout. Because of this, a check like vib == 300 fails, not throws, when no VIB
    // came.
    return msg->num("duration");
}

// Uploads a rumble effect (or uploads it again, when effect.id is set) and returns it
// with the id the kernel gave; id -1 when the upload failed.
ff_effect upload_rumble(int fd, ff_effect effect, std::uint16_t strong, std::uint16_t weak,
                        std::uint16_t length_ms) {
    effect.type = FF_RUMBLE;
    effect.u.rumble.strong_magnitude = strong;
    effect.u.rumble.weak_magnitude = weak;
    effect.replay.length = length_ms;
    // On success EVIOCSFF writes the kernel's id into effect.id. Passing an effect that already
    // has an id updates that slot in place, which check_rumble relies on to stop a long effect.
    if (ioctl(fd, EVIOCSFF, &effect) != 0) effect.id = -1;
    return effect;
}

ff_effect upload_rumble(int fd, std::uint16_t strong, std::uint16_t weak, std::uint16_t length_ms) {
    // Setting id to -1 asks the kernel for a new slot rather than updating one.
    ff_effect fresh{};
    fresh.id = -1;
    return upload_rumble(fd, fresh, strong, weak, length_ms);
}

void play_rumble(int fd, const ff_effect& effect, std::int32_t value = 1) {
    input_event play{};
    play.type = EV_FF;
    // An EV_FF event written to the device plays the effect whose id is the code. A value of 1
    // plays it and 0 stops it.
    play.code = static_cast<std::uint16_t>(effect.id);
    play.value = value;
    (void)!write(fd, &play, sizeof play);
}

std::string show_vib(const std::optional<std::int64_t>& vib) {
    return vib ? std::to_string(*vib) : "none";
}

void check_rumble(bmphone::Phone& phone, const std::string& node) {
    // Read-write, because uploading and playing effects both go through this descriptor.
    int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    const ff_effect strong = upload_rumble(fd, 0x8000, 0, 300);
    check(strong.id >= 0, "rumble effect uploaded", std::strerror(errno));
    play_rumble(fd, strong);
    auto vib = next_vib(phone, 5);
    check(vib == 300, "played rumble reaches the phone as VIB 300", show_vib(vib));

    // A long weak effect stopped at once: its one VIB, nothing for the stop.
    const ff_effect weak = upload_rumble(fd, 0, 0x1000, 5000);
    // Played and stopped at once: exactly one VIB of 5000 must arrive, and nothing more within
    // half a second.
    play_rumble(fd, weak);
    play_rumble(fd, weak, 0);
    vib = next_vib(phone, 5);
    check(vib == 5000, "weak rumble VIB 5000", show_vib(vib));
    vib = next_vib(phone, 0.5);
    check(!vib, "a stopped effect sends nothing more", show_vib(vib));

    // SDL's way: an effect of 65535 ms goes in pieces while it plays, and the same
    // effect uploaded again at no strength and played stops them.
    const ff_effect sdl = upload_rumble(fd, 0xffff, 0, 0xffff);
    // 0xffff is 65535 ms. The phone must get it as consecutive 500 ms pieces; the first two are
    // checked.
    play_rumble(fd, sdl);
    auto first = next_vib(phone, 5);
    auto second = next_vib(phone, 5);
    check(first == 500 && second == 500, "a long effect goes in pieces of 500 ms",
          show_vib(first) + ", " + show_vib(second));
    // The same slot is uploaded again at zero strength and played. Any pieces already sent are
    // drained first, then no VIB may come within one second.
    play_rumble(fd, upload_rumble(fd, sdl, 0, 0, 0xffff));
    phone.drain();
    vib = next_vib(phone, 1.0);
    check(!vib, "a long effect played again at no strength stops its pieces", show_vib(vib));

    // Silent effects send nothing; erasing answers.
    const ff_effect silent = upload_rumble(fd, 0, 0, 100);
    play_rumble(fd, silent);
    vib = next_vib(phone, 0.5);
    check(!vib, "a silent effect sends nothing", show_vib(vib));
    bool erased = true;
    for (const ff_effect& effect : {strong, weak, sdl, silent})
        erased = erased && ioctl(fd, EVIOCRMFF, effect.id) == 0;
    check(erased, "rumble effects erased", std::strerror(errno));
    close(fd);
}

void check_binding(bmphone::Phone& phone, Reader& reader) {
    // "b" is bound (types SPACE), "a" is not.
    bool ok = send_and_wait_ok(phone, "PUSH", "\"id\":\"g1\",\"mode\":\"native\",\"url\":\"x\"");
    check(ok, "binding document loaded");
    send_pad(phone, "b");
    send_pad(phone, "a");
    // Only a's tap may reach evdev. Had b pressed the pad, its BTN_EAST events would be among the
    // four read here.
    auto got = reader.read_events(4);
    std::vector<Ev> want = {{EV_KEY, BTN_SOUTH, 1}, SYN, {EV_KEY, BTN_SOUTH, 0}, SYN};
    check(got == want, "a bound button does not press the gamepad; an unbound one does", show(got));
    std::ifstream log("/tmp/keys.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // The log injector records the bound key in this file; the exact line must appear.
    check(text.find("key tap 65") != std::string::npos, "the bound button types its key", text);
}

// Send to evdev read against the round trip of a KEY and its OK, p50 and p99.
void measure_latency(bmphone::Phone& phone, Reader& reader, int presses) {
    std::vector<double> to_evdev, round_trip;
    // Each press alternates with a release, so a is never left held. Only the first event is
    // timed; its SYN is read outside the timing, and a timeout ends the loop with what was
    // measured.
    for (int i = 0; i < presses; ++i) {
        auto start = Clock::now();
        send_pad(phone, i % 2 == 0 ? "+a" : "-a");
        auto got = reader.read_events(1, 5);
        if (got.empty()) break;
        to_evdev.push_back(seconds_since(start) * 1000);
        reader.read_events(1, 5);  // its sync
    }
    phone.drain(0.2);  // the presses' OKs
    phone.backlog().clear();
    for (int i = 0; i < presses; ++i) {
        auto start = Clock::now();
        // NOSUCHKEY still gets an OK, so this times one full request and answer.
        if (!send_and_wait_ok(phone, "KEY", "\"value\":\"NOSUCHKEY\"")) break;
        round_trip.push_back(seconds_since(start) * 1000);
    }
    if (to_evdev.empty() || round_trip.empty()) {
        check(false, "latency measured");
        return;
    }
    // v is a copy, so sorting it leaves the samples as they were. The index is floor(p·n) capped
    // at n−1; with 100 samples, p50 is index 50 and p99 index 99, and with 10 samples p99 is index
    // 9.
    auto pct = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
    };
    char text[256];
    std::snprintf(text, sizeof text,
                  "%zu presses: send to evdev read p50 %.3f ms p99 %.3f ms; round trip p50 %.3f "
                  "ms p99 %.3f ms; ratio p50 %.2f",
                  to_evdev.size(), pct(to_evdev, 0.5), pct(to_evdev, 0.99), pct(round_trip, 0.5),
                  pct(round_trip, 0.99), pct(to_evdev, 0.5) / pct(round_trip, 0.5));
    figure("latency", text);
}

// The cost of a device creation as the daemon does it, on this kernel.
void measure_creation() {
    // Describes a device shaped like the daemon's pad: buttons BTN_SOUTH to BTN_THUMBR, the forty
    // trigger-happy buttons, eight axes and FF_RUMBLE. All axes share one stick range here.
    libevdev* dev = libevdev_new();
    libevdev_set_name(dev, "creation probe");
    libevdev_enable_event_type(dev, EV_KEY);
    for (unsigned key = BTN_SOUTH; key <= BTN_THUMBR; ++key)
        libevdev_enable_event_code(dev, EV_KEY, key, nullptr);
    for (unsigned key = BTN_TRIGGER_HAPPY1; key <= BTN_TRIGGER_HAPPY40; ++key)
        libevdev_enable_event_code(dev, EV_KEY, key, nullptr);
    input_absinfo info{};
    info.minimum = -32768;
    info.maximum = 32767;
    libevdev_enable_event_type(dev, EV_ABS);
    for (unsigned axis : {ABS_X, ABS_Y, ABS_Z, ABS_RX, ABS_RY, ABS_RZ, ABS_HAT0X, ABS_HAT0Y})
        libevdev_enable_event_code(dev, EV_ABS, axis, &info);
    libevdev_enable_event_type(dev, EV_FF);
    libevdev_enable_event_code(dev, EV_FF, FF_RUMBLE, nullptr);
    std::vector<double> ms;
    // Five creations, each on a fresh /dev/uinput descriptor. Only the create call is timed;
    // destroying the device is not.
    for (int i = 0; i < 5; ++i) {
        int fd = open("/dev/uinput", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        libevdev_uinput* device = nullptr;
        auto start = Clock::now();
        int rc = libevdev_uinput_create_from_device(dev, fd, &device);
        ms.push_back(seconds_since(start) * 1000);
        if (rc == 0) libevdev_uinput_destroy(device);
        close(fd);
    }
    libevdev_free(dev);
    // After sorting the five times, ms[2] is the median.
    std::sort(ms.begin(), ms.end());
    char text[128];
    std::snprintf(text, sizeof text, "device creation min %.2f ms median %.2f ms max %.2f ms",
                  ms.front(), ms[ms.size() / 2], ms.back());
    figure("creation", text);
}

void check_sdl(const std::string& probe, bmphone::Phone& phone) {
    // SDL is told to find joysticks without udev. The variable stays set for the rest of this
    // process.
    setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 1);
    Child sdl({probe}, true);
    bool opened = sdl.wait_for("opened ", 20);
    check(opened && sdl.text().find("mapped 1") != std::string::npos,
          "SDL opens the pad as a game controller", sdl.text());
    if (!opened) return;
    // The probe must report A and the D-pad up under SDL's own mapping. The releases follow so the
    // pad is not left held, and the probe is then killed.
    send_pad(phone, "+a");
    send_pad(phone, "+up");
    bool a = sdl.wait_for("down a\n", 10);
    bool up = sdl.wait_for("down dpup\n", 10);
    check(a && up, "SDL sees A and the D-pad by its own mapping", sdl.text());
    send_pad(phone, "-a");
    send_pad(phone, "-up");
    sdl.stop(SIGKILL);
}

int count_gamepads() {
    return static_cast<int>(gamepad_names().size());
}

}  // namespace

// Runs the scenarios in order: no /dev/uinput, a /dev/uinput the daemon may not write, device
// creation timing, the main daemon with two controllers and a browser page, and the stop with
// inputs held. After that comes the uinput scenario, which BM_GUEST_SCENARIO=uinput runs alone.
// The last line is always GUEST-DONE with the failure count.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bm_gamepad_guest DAEMON [SDL_PROBE]\n");
        return 2;
    }
    // Ignored so that a write to a closed socket or pipe returns an error instead of killing the
    // guest.
    signal(SIGPIPE, SIG_IGN);
    const std::string daemon_path = argv[1];
    const std::string sdl_probe = argc > 2 ? argv[2] : "";
    const char* libinput = std::getenv("BM_GUEST_LIBINPUT");
    const char* only = std::getenv("BM_GUEST_SCENARIO");
    if (only && std::string(only) == "uinput") {
        uinput_scenario(daemon_path, libinput ? libinput : "");
        std::printf("GUEST-DONE %d\n", g_failures);
        return g_failures == 0 ? 0 : 1;
    }

    // /dev/uinput missing: one summary line, and the rest works.
    {
        // Renaming the node makes it missing for the daemon. It is renamed back at the end of the
        // block whether or not the daemon started.
        rename("/dev/uinput", "/dev/uinput.hidden");
        auto daemon = start_daemon(daemon_path, "/tmp/missing", {"--injector", "none"});
        if (daemon) {
            const std::string& err = daemon->text();
            std::size_t lines = 0;
            // Counts every "gamepads:" occurrence, so a second summary line fails the check.
            for (std::size_t at = err.find("gamepads:"); at != std::string::npos;
                 at = err.find("gamepads:", at + 1))
                ++lines;
            check(
                lines == 1 && err.find("gamepads:                off (/dev/uinput: No such file or "
                                       "directory; load the uinput module (modprobe uinput))\n") !=
                                  std::string::npos,
                "no /dev/uinput: one summary line", err);
            auto phone = pair(*daemon, "phone-missing", "Dee");
            check(phone != nullptr, "no /dev/uinput: a controller still pairs");
            if (phone) {
                send_pad(*phone, "+a");
                // Handled in order: once the KEY is acknowledged, the PAD was handled.
                check(send_and_wait_ok(*phone, "KEY", "\"value\":\"NOSUCHKEY\""),
                      "no /dev/uinput: the daemon answers");
            }
            check(count_gamepads() == 0, "no /dev/uinput: no device");
            check(daemon->stop(SIGTERM) == 0, "no /dev/uinput: daemon stops cleanly", err);
        }
        rename("/dev/uinput.hidden", "/dev/uinput");
    }

    // /dev/uinput that the daemon's user may not write: the same, with the other fix.
    {
        // The daemon runs as uid 1000 against a /dev/uinput of mode 0600, so opening it is
        // refused. Its home is created and given to that user first.
        const int user = 1000;
        mkdir("/tmp/readonly", 0700);
        (void)!chown("/tmp/readonly", user, user);
        chmod("/dev/uinput", 0600);
        auto daemon = start_daemon(daemon_path, "/tmp/readonly", {"--injector", "none"}, user);
        if (daemon) {
            check(daemon->text().find("gamepads:                off (/dev/uinput: Permission "
                                      "denied; install 70-brindlemarch-uinput.rules into "
                                      "/etc/udev/rules.d (or join the input group) and log in "
                                      "again)\n") != std::string::npos,
                  "/dev/uinput not writable: the summary line", daemon->text());
            check(daemon->stop(SIGTERM) == 0, "/dev/uinput not writable: daemon stops cleanly");
        }
    }

    measure_creation();

    mkdir("/tmp/x", 0700);
    {
        // The inner scope closes and flushes the file before the daemon starts. It is the binding
        // document that check_binding loads as g1.
        std::ofstream cache("/tmp/x/cache.g1");
        cache << R"({"keybindings": {"b": {"key": "SPACE"}}})"
              << "\n";
    }
    auto daemon = start_daemon(daemon_path, "/tmp/x", {"--injector", "log:/tmp/keys.log"});
    if (!daemon) {
        std::printf("GUEST-DONE %d\n", g_failures);
        return 1;
    }
    check(daemon->text().find("gamepads:                on (/dev/uinput, id 045e:028e)") !=
              std::string::npos,
          "summary: gamepads on", daemon->text());

    // The first controller to pair is pad number 1, hence the device name below.
    auto ann = pair(*daemon, "phone-ann", "Ann", "skylet");
    const std::string ann_name = "Brindlemarch Pad 1 (Ann)";
    std::string ann_node = find_device(ann_name);
    check(ann && !ann_node.empty(), "the device appears on connect", daemon->text());
    if (!ann || ann_node.empty()) {
        std::printf("GUEST-DONE %d\n", g_failures);
        return 1;
    }
    check_identity(ann_node);

    {
        // Bo is pad 2. Its phone object lives only in this block.
        auto bo = pair(*daemon, "phone-bo", "Bo");
        std::string bo_node = find_device("Brindlemarch Pad 2 (Bo)");
        check(!bo_node.empty() && count_gamepads() == 2, "two controllers are two devices");
        if (bo) {
            Reader bo_reader(bo_node);
            send_pad(*bo, "+b");
            auto got = bo_reader.read_events(2);
            check(got == std::vector<Ev>{{EV_KEY, BTN_EAST, 1}, SYN},
                  "the second device is its own", show(got));
            bo->send_op("BYE", {}, 0);
            // After BYE, the held button is released first. A further read of up to 3 seconds then
            // ends with ENODEV once the device is removed.
            auto released = bo_reader.read_events(2);
            check(released == std::vector<Ev>{{EV_KEY, BTN_EAST, 0}, SYN},
                  "disconnect releases what was held", show(released));
            bo_reader.read_events(1, 3);
            check(bo_reader.error == ENODEV, "disconnect removes the device",
                  std::strerror(bo_reader.error));
            check(find_device("Brindlemarch Pad 2 (Bo)", 0).empty() && count_gamepads() == 1,
                  "the other device stays");
        }
    }

    check_axis(*daemon);

    {
        // One reader serves all of Ann's checks. Each check reads exactly its own events. The
        // drains after SDL and latency clear what those leave unread, such as SDL's releases.
        Reader reader(ann_node);
        check_table(*ann, reader);
        check_tilt(*ann, reader);
        check_rumble(*ann, ann_node);
        check_binding(*ann, reader);
        if (!sdl_probe.empty()) {
            check_sdl(sdl_probe, *ann);
            reader.drain(0.2);
        }
        measure_latency(*ann, reader, BM_GUEST_LATENCY_PRESSES);
        reader.drain(0.2);
    }

    // Daemon stop with buttons and a direction held: released, then the device goes.
    {
        Reader reader(ann_node);
        // x and left held give four events: two changes, each with its SYN.
        send_pad(*ann, "+x");
        send_pad(*ann, "+left");
        auto held = reader.read_events(4);
        check(held.size() == 4, "held before the stop", show(held));
        daemon->signal(SIGTERM);
        // On SIGTERM, both held inputs must be released in a single batch with one SYN, before the
        // device is removed.
        auto released = reader.read_events(3);
        check(released == std::vector<Ev>{{EV_KEY, BTN_WEST, 0}, {EV_ABS, ABS_HAT0X, 0}, SYN},
              "daemon stop releases everything", show(released));
        reader.read_events(1, 3);
        int status = daemon->stop(SIGTERM);
        check(reader.error == ENODEV && count_gamepads() == 0, "daemon stop removes the device",
              std::strerror(reader.error));
        check(status == 0, "daemon stops cleanly", daemon->text());
    }
    // Runs only after the main daemon is stopped.
    uinput_scenario(daemon_path, libinput ? libinput : "");
    std::printf("GUEST-DONE %d\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
