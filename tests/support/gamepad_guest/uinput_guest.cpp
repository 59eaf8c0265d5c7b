// The uinput injector in the guest kernel, observed through libinput's
// debug-events tool on udev's seat, which is how compositors find and read input
// devices: the devices must be classified (a keyboard, a pointer) and their
// events must mean what the key names and the pointer events meant.
#include "uinput_guest.h"

// Before the kernel's headers (guest.h), whose KEY_DOWN and KEY_UP macros would
// rename the injector's key actions.
#include "input/backends/backends.h"
#include "input/simulator.h"

#include <sys/stat.h>

#include <fstream>

#include "guest.h"

namespace {

using namespace bmguest;

constexpr const char* KEYBOARD = "Brindlemarch Virtual Keyboard";
constexpr const char* POINTER = "Brindlemarch Virtual Pointer";
constexpr int X_KEYCODE_OFFSET = 8;
// Presses of the latency figure: each goes on through libinput and a terminal,
// about 10 ms under emulation, so fewer than the gamepads' figure takes. Even, so
// that the key they press and release alternately ends up released.
constexpr int LATENCY_PRESSES = BM_GUEST_LATENCY_PRESSES / 8 * 2;

// libinput's event lines, read in order from a cursor.
class LibinputEvents {
  public:
    explicit LibinputEvents(const std::string& tool)
        : m_child({tool, "--udev", "seat0", "--show-keycodes"}, Child::Capture::Terminal) {}

    // The next line holding word (an event type such as KEYBOARD_KEY), without its
    // end; "" when none comes within timeout_s. Lines before it are passed over.
    std::string next(const std::string& word, double timeout_s = 10) {
        auto start = Clock::now();
        for (;;) {
            const std::string& text = m_child.text();
            std::size_t at = text.find(word, m_cursor);
            std::size_t end = at == std::string::npos ? at : text.find('\n', at);
            if (end != std::string::npos) {
                std::size_t begin = text.rfind('\n', at);
                begin = begin == std::string::npos ? 0 : begin + 1;
                m_cursor = end + 1;
                std::string line = text.substr(begin, end - begin);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            double left = timeout_s - seconds_since(start);
            if (left <= 0 || !m_child.fill(left)) return {};
        }
    }

    // Both devices, added and classified: libinput's capabilities "k" (keyboard)
    // and "p" (pointer).
    bool devices_added(std::string* detail) {
        bool keyboard = false, pointer = false;
        while (!keyboard || !pointer) {
            std::string line = next("DEVICE_ADDED");
            if (line.empty()) break;
            keyboard = keyboard || (line.find(KEYBOARD) != std::string::npos &&
                                    line.find("cap:k") != std::string::npos);
            pointer = pointer || (line.find(POINTER) != std::string::npos &&
                                  line.find("cap:p") != std::string::npos);
        }
        *detail = m_child.running() ? m_child.text() : "libinput did not start";
        return keyboard && pointer;
    }

    const std::string& text() const { return m_child.text(); }

  private:
    Child m_child;
    std::size_t m_cursor = 0;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One layout's run: the key each binding types, in libinput's words.
struct LayoutRun {
    const char* layout;
    std::vector<std::string> daemon_args;
    const char* summary;     // the summary's injector line
    const char* z_key;       // the key of the name Z
    const char* y_key;       // of Y
    const char* own_name;    // a name only this layout has
    const char* own_key;     // its key
    const char* other_name;  // a name only the other layout has
};

// A tap of button (bound in the document) arrives as the key's press and release.
void check_tap(bmphone::Phone& phone, LibinputEvents& events, const std::string& button,
               const std::string& key, const std::string& what) {
    send_pad(phone, button);
    std::string down = events.next("KEYBOARD_KEY");
    std::string up = events.next("KEYBOARD_KEY");
    check(contains(down, key + " pressed") && contains(up, key + " released"), what,
          down + " | " + up);
}

void write_bindings(const std::string& dir, const LayoutRun& run) {
    mkdir(dir.c_str(), 0700);
    std::ofstream cache(dir + "/cache.g2");
    cache << R"({"keybindings": {"a": {"key": "Z"}, "b": {"key": "Y"}, "y": {"key": ")"
          << run.own_name << R"("}, "x": {"key": ")" << run.other_name
          << R"("}, "c": {"key": "A", "ctrl": true}}})"
          << "\n";
}

void measure_latency(bmphone::Phone& phone, LibinputEvents& events, const std::string& key,
                     int presses) {
    std::vector<double> ms;
    for (int i = 0; i < presses; ++i) {
        auto start = Clock::now();
        send_pad(phone, i % 2 == 0 ? "+a" : "-a");
        if (!contains(events.next("KEYBOARD_KEY", 5), key)) break;
        ms.push_back(seconds_since(start) * 1000);
    }
    phone.drain(0.2);
    if (ms.size() != std::size_t(presses)) {
        check(false, "uinput: latency measured", std::to_string(ms.size()) + " presses");
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, std::size_t(p * ms.size()))]; };
    char text[160];
    std::snprintf(text, sizeof text,
                  "%d presses: phone packet to libinput event p50 %.3f ms p99 %.3f ms", presses,
                  pct(0.5), pct(0.99));
    figure("uinput latency", text);
}

void run_layout(const std::string& daemon_path, const std::string& tool, const LayoutRun& run,
                bool measure) {
    const std::string tag = std::string("uinput ") + run.layout + ": ";
    const std::string dir = std::string("/tmp/uinput-") + run.layout;
    write_bindings(dir, run);
    auto daemon = start_daemon(daemon_path, dir, run.daemon_args);
    if (!daemon) return;
    check(contains(daemon->text(), std::string("injector:                ") + run.summary + "\n"),
          tag + "summary names the injector and the layout", daemon->text());
    LibinputEvents events(tool);
    std::string detail;
    check(events.devices_added(&detail), tag + "libinput sees a keyboard and a pointer", detail);

    // The app whose games' binding documents the daemon keeps in its cache.
    auto phone = pair(*daemon, std::string("phone-") + run.layout, "Uma", "skylet");
    if (!phone) return;
    check(send_and_wait_ok(*phone, "PUSH", "\"id\":\"g2\",\"mode\":\"native\",\"url\":\"x\""),
          tag + "binding document loaded");
    check_tap(*phone, events, "a", run.z_key, tag + "Z is the key that shows Z");
    check_tap(*phone, events, "b", run.y_key, tag + "Y is the key that shows Y");
    check_tap(*phone, events, "y", run.own_key, tag + run.own_name + " has its key");

    // A name the layout lacks types nothing, twice, and is said once; the next key
    // event is the next binding's.
    std::size_t from = daemon->text().size();
    send_pad(*phone, "x");
    send_pad(*phone, "x");
    check_tap(*phone, events, "a", run.z_key, tag + run.other_name + " types nothing");
    const std::string said =
        std::string("no key of the keyboard layout carries \"") + run.other_name + "\"";
    // Lines come in order: once the line of a name typed after them is read, both
    // presses' lines would have been.
    phone->send_op("KEY", "\"value\":\"NOSUCHKEY\"");
    daemon->wait_for("carries \"NOSUCHKEY\"", 5, from);
    std::size_t first = daemon->text().find(said, from);
    check(first != std::string::npos && daemon->text().find(said, first + 1) == std::string::npos,
          tag + "a missing name is said once", daemon->text());

    // Control only, as the binding asks: down, key, key up, up.
    send_pad(*phone, "c");
    std::string lines[4];
    for (auto& line : lines) line = events.next("KEYBOARD_KEY");
    check(contains(lines[0], "KEY_LEFTCTRL (29) pressed") &&
              contains(lines[1], "KEY_A (30) pressed") &&
              contains(lines[2], "KEY_A (30) released") &&
              contains(lines[3], "KEY_LEFTCTRL (29) released"),
          tag + "ctrl+A: Control and A, nothing else",
          lines[0] + " | " + lines[1] + " | " + lines[2] + " | " + lines[3]);

    // The pointer: motion arrives as it was sent (libinput's unaccelerated
    // figures), and the buttons.
    phone->send_op("MOU", "\"event\":\"mot\",\"x\":10,\"y\":-5");
    std::string motion = events.next("POINTER_MOTION");
    double dx = 0, dy = 0;
    std::size_t paren = motion.find('(');
    bool parsed = paren != std::string::npos &&
                  std::sscanf(motion.c_str() + paren, "(%lf/%lf)", &dx, &dy) == 2;
    check(parsed && dx == 10 && dy == -5, tag + "pointer motion arrives unchanged", motion);
    for (const char* button : {"left", "right"}) {
        phone->send_op("MOU", std::string("\"event\":\"but\",\"action\":\"") + button + "\"");
        const std::string code =
            std::string(button) == "left" ? "BTN_LEFT (272)" : "BTN_RIGHT (273)";
        std::string down = events.next("POINTER_BUTTON");
        std::string up = events.next("POINTER_BUTTON");
        check(contains(down, code + " pressed") && contains(up, code + " released"),
              tag + button + " click", down + " | " + up);
    }

    if (measure) measure_latency(*phone, events, run.z_key, LATENCY_PRESSES);

    // Held when the controller leaves: released.
    send_pad(*phone, "+b");
    std::string held = events.next("KEYBOARD_KEY");
    phone->send_op("BYE", {}, 0);
    std::string released = events.next("KEYBOARD_KEY");
    check(contains(held, std::string(run.y_key) + " pressed") &&
              contains(released, std::string(run.y_key) + " released"),
          tag + "a key held by a leaving controller is released", held + " | " + released);

    // Held when the daemon stops: released, then both devices go.
    auto last = pair(*daemon, std::string("phone-last-") + run.layout, "Vic", "skylet");
    if (last) {
        check(send_and_wait_ok(*last, "PUSH", "\"id\":\"g2\",\"mode\":\"native\",\"url\":\"x\""),
              tag + "binding document loaded again");
        send_pad(*last, "+a");
        held = events.next("KEYBOARD_KEY");
    }
    int status = daemon->stop(SIGTERM);
    released = events.next("KEYBOARD_KEY");
    std::string gone[2] = {events.next("DEVICE_REMOVED"), events.next("DEVICE_REMOVED")};
    check(contains(held, std::string(run.z_key) + " pressed") &&
              contains(released, std::string(run.z_key) + " released"),
          tag + "daemon stop releases a held key", held + " | " + released);
    check(contains(gone[0] + gone[1], KEYBOARD) && contains(gone[0] + gone[1], POINTER),
          tag + "daemon stop removes both devices", events.text());
    check(status == 0, tag + "daemon stops cleanly", daemon->text());
}

// No controller scrolls; the backend's wheel is driven directly.
void check_wheel(const std::string& tool) {
    std::string error, keys;
    auto backend = injector_create_uinput("us", &error, &keys);
    check(backend != nullptr, "uinput: backend made in process", error);
    if (!backend) return;
    LibinputEvents events(tool);
    std::string detail;
    check(events.devices_added(&detail), "uinput wheel: devices added", detail);
    backend->scroll(3, 0);  // three clicks up
    std::string up = events.next("POINTER_SCROLL_WHEEL");
    backend->scroll(0, 2);  // two clicks left
    std::string left = events.next("POINTER_SCROLL_WHEEL");
    // libinput counts 120 per click, negative upwards and leftwards.
    check(contains(up, "vert -45.00/-360.0"), "uinput wheel: three clicks up", up);
    check(contains(left, "horiz -30.00/-240.0"), "uinput wheel: two clicks left", left);
    const std::uint16_t shift = KEY_LEFTSHIFT + X_KEYCODE_OFFSET;
    backend->key(shift, true);
    std::string held = events.next("KEYBOARD_KEY");
    backend.reset();
    std::string released = events.next("KEYBOARD_KEY");
    check(contains(held, "KEY_LEFTSHIFT (42) pressed") &&
              contains(released, "KEY_LEFTSHIFT (42) released"),
          "uinput: a key held when the backend goes is released", held + " | " + released);
}

}  // namespace

void uinput_scenario(const std::string& daemon, const std::string& libinput) {
    check(!libinput.empty(), "uinput: libinput's debug-events tool in the guest",
          "install libinput-tools");
    if (libinput.empty()) return;
    const LayoutRun runs[] = {
        {"us",
         {"--injector", "auto", "--no-gamepads"},
         "uinput (no desktop protocol found; keys in layout us, xkbcommon's default)",
         "KEY_Z (44)",
         "KEY_Y (21)",
         "'",
         "KEY_APOSTROPHE (40)",
         "Ü"},
        {"de",
         {"--injector", "uinput", "--keymap", "de", "--no-gamepads"},
         "uinput (keys in layout de from --keymap)",
         "KEY_Y (21)",
         "KEY_Z (44)",
         "Ü",
         "KEY_LEFTBRACE (26)",
         "'"},
    };
    bool first = true;
    for (const LayoutRun& run : runs) {
        run_layout(daemon, libinput, run, first);
        first = false;
    }
    check_wheel(libinput);
}
