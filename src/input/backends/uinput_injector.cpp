// The uinput backend: a virtual keyboard and a virtual pointer made in the kernel
// through libevdev's uinput functions, as the virtual gamepads are. Every session
// that reads the seat's input devices (any compositor through libinput, an X
// server, the text console) sees them, which is why auto takes it only when the
// session offers no protocol of its own: the input reaches whichever session has
// the seat, not only the user's.
//
// Keys: X keycodes - 8 are the evdev codes, and names resolve on the keymap of
// uinput_keymap.h, chosen once when the backend is made. Each key event is one
// report (EV_KEY, SYN_REPORT), so that a modifier is down in a report of its own
// before the key it modifies.
//
// Pointer: relative only. No pad places the pointer; the injector turns motion
// into points, which this backend turns back into motion against a virtual
// display that the pointer never leaves in practice (VIRTUAL_DISPLAY), so motion
// reaches the session unchanged, where the session's pointer acceleration applies
// to it as to a mouse. The backend does not know where the session's pointer is.
//
// Both devices are made when the backend is made and removed with it; what is
// still held then (keys, buttons) is released first, in reports that readers see
// before the device goes.
#include "input/backends/backends.h"

// Before the kernel's headers, whose KEY_DOWN and KEY_UP macros would rename the
// injector's key actions.
#include "input/backends/backend_base.h"
#include "input/backends/uinput_keymap.h"
#include "input/backends/wayland_probe.h"
#include "input/gamepad.h"

#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

constexpr const char* UINPUT_PATH = "/dev/uinput";
constexpr const char* SYSTEM_KEYBOARD_FILE = "/etc/default/keyboard";
constexpr const char* KEYBOARD_NAME = "Brindlemarch Virtual Keyboard";
constexpr const char* POINTER_NAME = "Brindlemarch Virtual Pointer";
// The keys the keyboard offers: every evdev keyboard code below the buttons
// (BTN_MISC), which is every key an X keycode (8-255) can name. No autorepeat
// (EV_REP): the held-key service repeats by itself.
constexpr unsigned FIRST_KEY = KEY_ESC;
constexpr unsigned LAST_KEY = BTN_MISC - 1;
// X keycodes are evdev codes plus this.
constexpr int X_KEYCODE_OFFSET = 8;
// The display the injector's target-point rules see: centred on the origin and as
// large as a signed 16-bit point allows, so that no real motion is clamped.
constexpr bm_rect VIRTUAL_DISPLAY{-16384, -16384, 32768, 32768};

// A uinput device as libevdev makes it, with its node's descriptor.
struct UinputDevice {
    int fd = -1;
    libevdev_uinput* device = nullptr;

    UinputDevice() = default;
    UinputDevice(const UinputDevice&) = delete;
    UinputDevice& operator=(const UinputDevice&) = delete;
    ~UinputDevice() {
        if (device) libevdev_uinput_destroy(device);
        if (fd >= 0) close(fd);
    }

    // Makes the device that description describes; false (why in *error) when the
    // node does not open or the kernel refuses it.
    bool create(const libevdev* description, std::string* error) {
        fd = open(UINPUT_PATH, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = uinput_open_failure(UINPUT_PATH, errno);
            return false;
        }
        int rc = libevdev_uinput_create_from_device(description, fd, &device);
        if (rc != 0) {
            *error = std::string("cannot create ") + libevdev_get_name(description) + ": " +
                     std::strerror(-rc);
            return false;
        }
        return true;
    }

    void write(unsigned type, unsigned code, int value) {
        libevdev_uinput_write_event(device, type, code, value);
    }
    void report() { write(EV_SYN, SYN_REPORT, 0); }
};

// What a device offers, which libevdev copies into the device it makes.
struct EvdevDescription {
    libevdev* dev = libevdev_new();

    explicit EvdevDescription(const char* name) {
        libevdev_set_name(dev, name);
        libevdev_set_id_bustype(dev, BUS_VIRTUAL);
    }
    EvdevDescription(const EvdevDescription&) = delete;
    EvdevDescription& operator=(const EvdevDescription&) = delete;
    ~EvdevDescription() { libevdev_free(dev); }

    void enable(unsigned type, unsigned code) {
        libevdev_enable_event_type(dev, type);
        libevdev_enable_event_code(dev, type, code, nullptr);
    }
};

class UinputInjector final : public Injector {
  public:
    explicit UinputInjector(std::shared_ptr<KeyLayout> layout) : m_layout(std::move(layout)) {}

    ~UinputInjector() override { release_all(); }

    bool create(std::string* error) {
        EvdevDescription keyboard(KEYBOARD_NAME);
        for (unsigned code = FIRST_KEY; code <= LAST_KEY; ++code) keyboard.enable(EV_KEY, code);
        EvdevDescription pointer(POINTER_NAME);
        libevdev_enable_property(pointer.dev, INPUT_PROP_POINTER);
        for (int button : {BM_BUTTON_LEFT, BM_BUTTON_RIGHT, BM_BUTTON_OTHER})
            pointer.enable(EV_KEY, evdev_button(button));
        for (unsigned axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) pointer.enable(EV_REL, axis);
        return m_keyboard.create(keyboard.dev, error) && m_pointer.create(pointer.dev, error);
    }

    const char* kind() const override { return "uinput"; }

    void key(std::uint16_t code, bool down) override {
        std::lock_guard<std::mutex> hold(m_lock);
        send_key(code, down);
    }

    void key_tap(std::uint16_t code, unsigned modifiers) override {
        const ModifierTap tap(m_layout.get(), code, modifiers);
        std::lock_guard<std::mutex> hold(m_lock);
        tap.post([this](std::uint16_t key, bool down) { send_key(key, down); }, [] {});
    }

    void move_to(bm_point point, int /*held*/) override {
        std::lock_guard<std::mutex> hold(m_lock);
        const std::int32_t dx = point.x - m_location.x;
        const std::int32_t dy = point.y - m_location.y;
        m_location = point;
        if (dx == 0 && dy == 0) return;
        if (dx) m_pointer.write(EV_REL, REL_X, dx);
        if (dy) m_pointer.write(EV_REL, REL_Y, dy);
        m_pointer.report();
    }

    void button(int button, bool down, int click_count) override {
        const std::uint32_t code = evdev_button(button);
        std::lock_guard<std::mutex> hold(m_lock);
        post_button(down, click_count, [&](bool press) {
            m_pointer.write(EV_KEY, code, press);
            m_pointer.report();
        });
        if (down)
            m_buttons_down.insert(code);
        else
            m_buttons_down.erase(code);
    }

    // Wheel 1 grows upwards like REL_WHEEL; wheel 2 leftwards, REL_HWHEEL rightwards.
    void scroll(std::int32_t wheel1, std::int32_t wheel2) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (wheel1 == 0 && wheel2 == 0) return;
        if (wheel1) m_pointer.write(EV_REL, REL_WHEEL, wheel_clicks(wheel1));
        if (wheel2) m_pointer.write(EV_REL, REL_HWHEEL, -wheel_clicks(wheel2));
        m_pointer.report();
    }

    bm_point pointer_location() override {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_location;
    }

    std::vector<bm_rect> displays() override { return {VIRTUAL_DISPLAY}; }

    std::shared_ptr<KeyLayout> layout() override { return m_layout; }

    // The server stops: nothing stays held in the session behind it.
    void detach() override { release_all(); }

  private:
    // m_lock held. Codes that name no evdev key of the keyboard are not sent.
    void send_key(std::uint16_t code, bool down) {
        const int evdev = int(code) - X_KEYCODE_OFFSET;
        if (evdev < int(FIRST_KEY) || evdev > int(LAST_KEY)) return;
        m_keyboard.write(EV_KEY, unsigned(evdev), down);
        m_keyboard.report();
        if (down)
            m_keys_down.insert(unsigned(evdev));
        else
            m_keys_down.erase(unsigned(evdev));
    }

    void release_all() {
        std::lock_guard<std::mutex> hold(m_lock);
        for (unsigned key : m_keys_down) {
            m_keyboard.write(EV_KEY, key, 0);
            m_keyboard.report();
        }
        m_keys_down.clear();
        for (unsigned button : m_buttons_down) {
            m_pointer.write(EV_KEY, button, 0);
            m_pointer.report();
        }
        m_buttons_down.clear();
    }

    const std::shared_ptr<KeyLayout> m_layout;
    std::mutex m_lock;  // the devices and everything below
    UinputDevice m_keyboard;
    UinputDevice m_pointer;
    std::set<unsigned> m_keys_down;     // evdev codes
    std::set<unsigned> m_buttons_down;  // evdev codes
    bm_point m_location;                // the point the last move asked for
};

}  // namespace

std::shared_ptr<Injector> injector_create_uinput(const std::string& keymap, std::string* error,
                                                 std::string* keys) {
    // Whether the node opens says more than a keymap problem would: try it first.
    int fd = open(UINPUT_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = uinput_open_failure(UINPUT_PATH, errno);
        return nullptr;
    }
    close(fd);
    UinputKeymap chosen;
    const std::string compositor = keymap.empty() ? wayland_probe().keymap : std::string();
    if (!uinput_keymap_choose(keymap, compositor, SYSTEM_KEYBOARD_FILE, &chosen, error))
        return nullptr;
    auto out = std::make_shared<UinputInjector>(chosen.layout);
    if (!out->create(error)) return nullptr;
    if (keys) *keys = chosen.description;
    return out;
}
