// Virtual gamepads through the kernel's uinput (libevdev's uinput functions): the
// mapping of pad events and tilt onto gamepad events, the devices' creation and
// destruction, and the force-feedback requests of games (effect uploads and
// erasures answered as the uinput protocol requires, played rumble effects handed
// to the controller). Which pad events reach a gamepad is the pad module's and the
// controllers' decision.
#include "input/gamepad.h"

// Before the kernel's headers, whose KEY_DOWN and KEY_UP macros would rename the
// injector's key actions.
#include "input/injector.h"

#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "server/server.h"
#include "util/strutil.h"

namespace {

// ---------------------------------------------------------------------------
// The mapping table
// ---------------------------------------------------------------------------

// Button names as the pads send them. The key set below is the one the wired pad
// of the default id reports, so that games map it by its id alone; BTN_C and BTN_Z
// are left out for that reason ("c" and "d" share WEST and NORTH).
struct named_button {
    const char* name;
    std::uint16_t code;
};
constexpr named_button BUTTONS[] = {
    {"a", BTN_SOUTH},     {"b", BTN_EAST},  {"x", BTN_WEST},      {"c", BTN_WEST},
    {"y", BTN_NORTH},     {"d", BTN_NORTH}, {"start", BTN_START}, {"select", BTN_SELECT},
    {"back", BTN_SELECT}, {"l", BTN_TL},    {"r", BTN_TR},
};
constexpr std::uint16_t DEVICE_KEYS[] = {BTN_SOUTH, BTN_EAST,   BTN_WEST,   BTN_NORTH,
                                         BTN_TL,    BTN_TR,     BTN_SELECT, BTN_START,
                                         BTN_MODE,  BTN_THUMBL, BTN_THUMBR};
constexpr const char* DIRECTION_NAMES[] = {"up", "down", "left", "right"};

constexpr std::uint16_t WIRED_PAD_VENDOR = 0x045e;
constexpr std::uint16_t WIRED_PAD_PRODUCT = 0x028e;
constexpr std::uint16_t WIRED_PAD_VERSION = 0x0110;  // the version its mappings are keyed by
// No vendor and no product: an id no mapping database claims.
constexpr std::uint16_t GENERIC_VENDOR = 0x0000;
constexpr std::uint16_t GENERIC_PRODUCT = 0x0000;

constexpr std::int32_t TRIGGER_MAX = 255;
constexpr std::int32_t STICK_FUZZ = 16;
constexpr std::int32_t STICK_FLAT = 128;
// Rumble effects a game may keep uploaded at once on one device.
constexpr int FF_EFFECTS_MAX = 16;
// Rumble effects up to this length go to the phone as one vibration of their length.
// Longer ones (SDL uploads 65535 ms for every rumble and stops it itself) go as
// pieces of RUMBLE_PIECE_MS every RUMBLE_PIECE_EVERY_S while they play, so that the
// phone stops within a piece of the game stopping them; the pieces overlap so that
// a late packet leaves no gap.
constexpr std::int32_t RUMBLE_WHOLE_MAX_MS = 5000;
constexpr std::int32_t RUMBLE_PIECE_MS = 500;
constexpr double RUMBLE_PIECE_EVERY_S = 0.4;

constexpr double PI = 3.14159265358979323846;
// A device outlives its controller by this long after everything was released:
// evdev drops what a reader has not read yet when its device goes, so games that
// read once a frame would otherwise see the removal without the releases.
constexpr double LINGER_S = 0.1;

bm_gamepad_event syn() {
    return {EV_SYN, SYN_REPORT, 0};
}

int direction_of(const char* name) {
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(name, DIRECTION_NAMES[i]) == 0) return i;
    return -1;
}

// Tilt angle (degrees) to a stick value: dead zone, then linear to full at
// BM_GAMEPAD_TILT_FULL_DEG.
std::int32_t stick_value(double degrees) {
    double magnitude = std::fabs(degrees);
    if (magnitude < BM_GAMEPAD_TILT_DEAD_DEG) return 0;
    double share = (magnitude - BM_GAMEPAD_TILT_DEAD_DEG) /
                   (BM_GAMEPAD_TILT_FULL_DEG - BM_GAMEPAD_TILT_DEAD_DEG);
    auto value =
        static_cast<std::int32_t>(std::lround(std::min(share, 1.0) * BM_GAMEPAD_STICK_MAX));
    return degrees < 0 ? -value : value;
}

}  // namespace

// ---------------------------------------------------------------------------
// GamepadMap
// ---------------------------------------------------------------------------

std::uint16_t GamepadMap::code_for(const char* name) {
    for (const auto& entry : BUTTONS)
        if (std::strcmp(entry.name, name) == 0) return entry.code;
    auto found = m_extras.find(name);
    if (found != m_extras.end()) return found->second;
    if (m_extras.size() >= BM_GAMEPAD_EXTRA_BUTTONS) return 0;
    auto code = static_cast<std::uint16_t>(BTN_TRIGGER_HAPPY1 + m_extras.size());
    m_extras.emplace(name, code);
    return code;
}

std::int32_t GamepadMap::hat_value(bool vertical) const {
    if (vertical) return (m_directions[DOWN] ? 1 : 0) - (m_directions[UP] ? 1 : 0);
    return (m_directions[RIGHT] ? 1 : 0) - (m_directions[LEFT] ? 1 : 0);
}

std::vector<bm_gamepad_event> GamepadMap::set_direction(int direction, bool down) {
    const bool vertical = direction == UP || direction == DOWN;
    const std::int32_t before = hat_value(vertical);
    // A direction going down releases its opposite, as the key path does.
    if (down) m_directions[direction ^ 1] = false;
    m_directions[direction] = down;
    const std::int32_t after = hat_value(vertical);
    if (after == before) return {};
    return {{EV_ABS, static_cast<std::uint16_t>(vertical ? ABS_HAT0Y : ABS_HAT0X), after}, syn()};
}

std::vector<bm_gamepad_event> GamepadMap::button(const char* name, std::int32_t seq,
                                                 const char* state) {
    if (name == nullptr || name[0] == '\0') return {};
    const bool pressed = state != nullptr && std::strcmp(state, "pressed") == 0;
    const bool released = state != nullptr && std::strcmp(state, "released") == 0;
    if (pressed || released) {
        auto last = m_last_seq.find(name);
        if (last != m_last_seq.end() && seq < last->second) return {};
        m_last_seq[name] = seq;
    }

    const int direction = direction_of(name);
    if (direction >= 0) {
        if (pressed || released) return set_direction(direction, pressed);
        std::vector<bm_gamepad_event> out = set_direction(direction, true);
        std::vector<bm_gamepad_event> up = set_direction(direction, false);
        out.insert(out.end(), up.begin(), up.end());
        return out;
    }

    const std::uint16_t code = code_for(name);
    if (code == 0) return {};
    bool& down = m_keys[code];
    if (pressed || released) {
        if (down == pressed) return {};
        down = pressed;
        return {{EV_KEY, code, pressed ? 1 : 0}, syn()};
    }
    // A tap of a held button lets it go at the end.
    down = false;
    return {{EV_KEY, code, 1}, syn(), {EV_KEY, code, 0}, syn()};
}

std::vector<bm_gamepad_event> GamepadMap::tilt(double x, double y, double z) {
    const double gravity = std::sqrt(x * x + y * y + z * z);
    if (!(gravity > 0.0) || !std::isfinite(gravity)) return {};
    auto degrees = [gravity](double part) {
        return std::asin(std::clamp(part / gravity, -1.0, 1.0)) * 180.0 / PI;
    };
    // The phone's right edge down reads negative x and steers right; its top edge
    // down reads negative y and pushes the stick forward (negative ABS_Y).
    const std::int32_t stick_x = stick_value(-degrees(x));
    const std::int32_t stick_y = stick_value(degrees(y));
    std::vector<bm_gamepad_event> out;
    if (stick_x != m_stick_x) out.push_back({EV_ABS, ABS_X, stick_x});
    if (stick_y != m_stick_y) out.push_back({EV_ABS, ABS_Y, stick_y});
    m_stick_x = stick_x;
    m_stick_y = stick_y;
    if (!out.empty()) out.push_back(syn());
    return out;
}

std::vector<bm_gamepad_event> GamepadMap::axis(const char* name, double x, const double* y) {
    if (name == nullptr || !std::isfinite(x) || (y != nullptr && !std::isfinite(*y))) return {};
    const bool stick = y != nullptr;
    int slot = -1;
    auto known = m_axis_names.find(name);
    if (known != m_axis_names.end()) {
        slot = known->second;
    } else {
        constexpr std::pair<const char*, int> FIXED[] = {{"left", LEFT_STICK},
                                                         {"right", RIGHT_STICK},
                                                         {"lt", LEFT_TRIGGER},
                                                         {"rt", RIGHT_TRIGGER}};
        for (const auto& [fixed, fixed_slot] : FIXED)
            if (std::strcmp(name, fixed) == 0) slot = fixed_slot;
        const int from = stick ? LEFT_STICK : LEFT_TRIGGER;
        const int to = stick ? LEFT_TRIGGER : AXIS_SLOTS;
        for (int free = from; slot < 0 && free < to; ++free)
            if (!m_slot_taken[free]) slot = free;
        if (slot < 0) return {};
        m_slot_taken[slot] = true;
        m_axis_names.emplace(name, slot);
    }
    std::vector<bm_gamepad_event> out;
    auto move = [&out](std::int32_t& now, std::uint16_t code, std::int32_t value) {
        if (value == now) return;
        now = value;
        out.push_back({EV_ABS, code, value});
    };
    auto stick_of = [](double v) {
        return static_cast<std::int32_t>(
            std::lround(std::clamp(v, -1.0, 1.0) * BM_GAMEPAD_STICK_MAX));
    };
    auto trigger_of = [](double v) {
        return static_cast<std::int32_t>(std::lround(std::clamp(v, 0.0, 1.0) * TRIGGER_MAX));
    };
    // A stick's name sent as a trigger (or the reverse) moves the slot's first axis.
    const bool slot_is_stick = slot == LEFT_STICK || slot == RIGHT_STICK;
    const double first = slot_is_stick && !stick ? x * 2.0 - 1.0 : x;
    if (slot == LEFT_STICK) {
        move(m_stick_x, ABS_X, stick_of(first));
        if (stick) move(m_stick_y, ABS_Y, stick_of(*y));
    } else if (slot == RIGHT_STICK) {
        move(m_right_x, ABS_RX, stick_of(first));
        if (stick) move(m_right_y, ABS_RY, stick_of(*y));
    } else {
        const double pull = stick ? (x + 1.0) / 2.0 : x;
        move(slot == LEFT_TRIGGER ? m_left_trigger : m_right_trigger,
             slot == LEFT_TRIGGER ? ABS_Z : ABS_RZ, trigger_of(pull));
    }
    if (!out.empty()) out.push_back(syn());
    return out;
}

std::vector<bm_gamepad_event> GamepadMap::release_all() {
    std::vector<bm_gamepad_event> out;
    for (auto& [code, down] : m_keys) {
        if (down) out.push_back({EV_KEY, code, 0});
        down = false;
    }
    for (bool vertical : {false, true}) {
        if (hat_value(vertical) != 0)
            out.push_back(
                {EV_ABS, static_cast<std::uint16_t>(vertical ? ABS_HAT0Y : ABS_HAT0X), 0});
    }
    std::fill(std::begin(m_directions), std::end(m_directions), false);
    if (m_stick_x != 0) out.push_back({EV_ABS, ABS_X, 0});
    if (m_stick_y != 0) out.push_back({EV_ABS, ABS_Y, 0});
    if (m_right_x != 0) out.push_back({EV_ABS, ABS_RX, 0});
    if (m_right_y != 0) out.push_back({EV_ABS, ABS_RY, 0});
    if (m_left_trigger != 0) out.push_back({EV_ABS, ABS_Z, 0});
    if (m_right_trigger != 0) out.push_back({EV_ABS, ABS_RZ, 0});
    m_stick_x = m_stick_y = m_right_x = m_right_y = m_left_trigger = m_right_trigger = 0;
    if (!out.empty()) out.push_back(syn());
    return out;
}

std::vector<std::uint16_t> GamepadMap::device_keys() {
    std::vector<std::uint16_t> keys(std::begin(DEVICE_KEYS), std::end(DEVICE_KEYS));
    for (int i = 0; i < BM_GAMEPAD_EXTRA_BUTTONS; ++i)
        keys.push_back(static_cast<std::uint16_t>(BTN_TRIGGER_HAPPY1 + i));
    return keys;
}

std::vector<std::uint16_t> GamepadMap::device_axes() {
    return {ABS_X, ABS_Y, ABS_Z, ABS_RX, ABS_RY, ABS_RZ, ABS_HAT0X, ABS_HAT0Y};
}

std::string gamepad_device_name(int index, const std::string& player) {
    std::string name =
        "Brindlemarch Pad " + std::to_string(index) + " (" + printable_text(player) + ")";
    if (name.size() <= BM_GAMEPAD_NAME_MAX) return name;
    std::size_t cut = BM_GAMEPAD_NAME_MAX - 1;  // room for the closing parenthesis
    // Back to the start of a UTF-8 character, so the cut leaves no broken sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    name += ')';
    return name;
}

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

struct bm_gamepad {
    bm_gamepads* owner = nullptr;
    int fd = -1;
    libevdev_uinput* device = nullptr;
    ev_io watcher{};          // force-feedback requests; data = this
    ev_timer linger{};        // destruction after gamepad_disconnect; data = this
    ev_timer rumble_piece{};  // the next piece of a long rumble; data = this
    int rumble_id = -1;       // the effect sent in pieces, -1 for none
    ev_tstamp rumble_until = 0;
    bool leaving = false;  // released; destroyed when linger fires
    GamepadMap map;
    std::map<int, ff_effect> effects;  // uploaded effects by id
    bm_gamepad_rumble_fn rumble = nullptr;
    void* context = nullptr;
};

struct bm_gamepads {
    bm_gamepad_options options;
    bool on = false;
    std::string status;
    bm_loop* loop = nullptr;
    std::vector<std::unique_ptr<bm_gamepad>> devices;
};

void bm_gamepads_deleter::operator()(bm_gamepads* gamepads) const {
    delete gamepads;
}

namespace {

void write_events(bm_gamepad* gamepad, const std::vector<bm_gamepad_event>& events) {
    for (const auto& event : events) {
        libevdev_uinput_write_event(gamepad->device, event.type, event.code, event.value);
    }
}

struct ev_loop* loop_of(const bm_gamepad* gamepad) {
    return gamepad->owner->loop->event_loop;
}

void stop_pieces(bm_gamepad* gamepad) {
    ev_timer_stop(loop_of(gamepad), &gamepad->rumble_piece);
    gamepad->rumble_id = -1;
}

void answer_upload(bm_gamepad* gamepad, std::int32_t request) {
    uinput_ff_upload upload{};
    upload.request_id = static_cast<std::uint32_t>(request);
    if (ioctl(gamepad->fd, UI_BEGIN_FF_UPLOAD, &upload) != 0) return;
    // The kernel only passes effect types the device offers (FF_RUMBLE).
    gamepad->effects[upload.effect.id] = upload.effect;
    upload.retval = 0;
    ioctl(gamepad->fd, UI_END_FF_UPLOAD, &upload);
}

void answer_erase(bm_gamepad* gamepad, std::int32_t request) {
    uinput_ff_erase erase{};
    erase.request_id = static_cast<std::uint32_t>(request);
    if (ioctl(gamepad->fd, UI_BEGIN_FF_ERASE, &erase) != 0) return;
    gamepad->effects.erase(static_cast<int>(erase.effect_id));
    if (static_cast<int>(erase.effect_id) == gamepad->rumble_id) stop_pieces(gamepad);
    erase.retval = 0;
    ioctl(gamepad->fd, UI_END_FF_ERASE, &erase);
}

// Sends the next piece of the rumble in pieces: what is left of it, at most one
// piece, re-armed until the effect's length has passed.
void send_piece(bm_gamepad* gamepad) {
    const double left_ms = (gamepad->rumble_until - ev_now(loop_of(gamepad))) * 1000.0;
    if (left_ms < 1.0) {
        stop_pieces(gamepad);
        return;
    }
    const bool last = left_ms <= RUMBLE_PIECE_MS;
    if (last) stop_pieces(gamepad);
    gamepad->rumble(gamepad->context, last ? static_cast<std::int32_t>(left_ms) : RUMBLE_PIECE_MS);
}

void on_rumble_piece(struct ev_loop*, ev_timer* timer, int) {
    send_piece(static_cast<bm_gamepad*>(timer->data));
}

// A played effect with some strength becomes a vibration of its length: one VIB up
// to RUMBLE_WHOLE_MAX_MS, pieces while it plays beyond that. A stop (value 0) sends
// nothing, as the phone's vibration ends by itself, and ends the pieces of a long
// one; so does a play at no strength, which is how SDL stops the minute-long
// effects it uploads for every rumble.
void play_effect(bm_gamepad* gamepad, int id, std::int32_t count) {
    if (gamepad->rumble == nullptr) return;
    if (count <= 0) {
        if (id == gamepad->rumble_id) stop_pieces(gamepad);
        return;
    }
    auto found = gamepad->effects.find(id);
    if (found == gamepad->effects.end()) return;
    const ff_effect& effect = found->second;
    if (effect.type != FF_RUMBLE) return;
    if (effect.u.rumble.strong_magnitude == 0 && effect.u.rumble.weak_magnitude == 0) {
        stop_pieces(gamepad);
        return;
    }
    if (effect.replay.length == 0) return;  // endless: nothing the phone can stop
    stop_pieces(gamepad);
    if (effect.replay.length <= RUMBLE_WHOLE_MAX_MS) {
        gamepad->rumble(gamepad->context, effect.replay.length);
        return;
    }
    gamepad->rumble_id = id;
    gamepad->rumble_until = ev_now(loop_of(gamepad)) + effect.replay.length / 1000.0;
    ev_timer_init(&gamepad->rumble_piece, on_rumble_piece, RUMBLE_PIECE_EVERY_S,
                  RUMBLE_PIECE_EVERY_S);
    gamepad->rumble_piece.data = gamepad;
    ev_timer_start(loop_of(gamepad), &gamepad->rumble_piece);
    send_piece(gamepad);
}

void on_uinput_readable(struct ev_loop*, ev_io* watcher, int) {
    auto* gamepad = static_cast<bm_gamepad*>(watcher->data);
    input_event event{};
    while (read(gamepad->fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
        if (event.type == EV_UINPUT && event.code == UI_FF_UPLOAD) {
            answer_upload(gamepad, event.value);
        } else if (event.type == EV_UINPUT && event.code == UI_FF_ERASE) {
            answer_erase(gamepad, event.value);
        } else if (event.type == EV_FF && event.code < FF_EFFECTS_MAX) {
            play_effect(gamepad, event.code, event.value);
        }
    }
}

// Everything up, and no more requests: the controller behind it is going.
void release(bm_gamepad* gamepad) {
    if (gamepad->leaving) return;
    gamepad->leaving = true;
    ev_io_stop(gamepad->owner->loop->event_loop, &gamepad->watcher);
    stop_pieces(gamepad);  // its controller, the rumble's context, is going
    write_events(gamepad, gamepad->map.release_all());
}

void destroy(bm_gamepad* gamepad) {
    ev_timer_stop(gamepad->owner->loop->event_loop, &gamepad->linger);
    libevdev_uinput_destroy(gamepad->device);
    close(gamepad->fd);
}

void on_linger(struct ev_loop*, ev_timer* timer, int) {
    auto* gamepad = static_cast<bm_gamepad*>(timer->data);
    bm_gamepads* gamepads = gamepad->owner;
    destroy(gamepad);
    std::erase_if(gamepads->devices,
                  [gamepad](const auto& owned) { return owned.get() == gamepad; });
}

}  // namespace

void gamepads_open(bm_input* input, const bm_gamepad_options& options) {
    auto* gamepads = new bm_gamepads;
    input->gamepads.reset(gamepads);
    gamepads->options = options;
    gamepads->loop = input->loop;
    if (!options.enabled) {
        gamepads->status = "off (--no-gamepads)";
        return;
    }
    int fd = open(options.uinput_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        gamepads->status = "off (" + uinput_open_failure(options.uinput_path, errno) + ")";
        return;
    }
    close(fd);
    gamepads->on = true;
    char id[16];
    if (options.id == bm_gamepad_id::generic) {
        std::snprintf(id, sizeof id, "%04x:%04x", GENERIC_VENDOR, GENERIC_PRODUCT);
    } else {
        std::snprintf(id, sizeof id, "%04x:%04x", WIRED_PAD_VENDOR, WIRED_PAD_PRODUCT);
    }
    gamepads->status = "on (" + options.uinput_path + ", id " + id + ")";
}

std::string gamepads_status(const bm_input* input) {
    if (!input->gamepads) return "off";
    return input->gamepads->status;
}

void gamepads_close(bm_input* input) {
    bm_gamepads* gamepads = input->gamepads.get();
    if (gamepads == nullptr || gamepads->devices.empty()) return;
    for (auto& gamepad : gamepads->devices) release(gamepad.get());
    // The loop is stopping: the linger is spent here, once for every device.
    usleep(static_cast<useconds_t>(LINGER_S * 1e6));
    for (auto& gamepad : gamepads->devices) destroy(gamepad.get());
    gamepads->devices.clear();
}

bm_gamepad* gamepad_connect(bm_input* input, int index, const std::string& player,
                            bm_gamepad_rumble_fn rumble, void* context) {
    bm_gamepads* gamepads = input->gamepads.get();
    if (gamepads == nullptr || !gamepads->on) return nullptr;
    const bool generic = gamepads->options.id == bm_gamepad_id::generic;

    libevdev* description = libevdev_new();
    if (description == nullptr) return nullptr;
    const std::string name = gamepad_device_name(index, player);
    libevdev_set_name(description, name.c_str());
    libevdev_set_id_bustype(description, BUS_USB);
    libevdev_set_id_vendor(description, generic ? GENERIC_VENDOR : WIRED_PAD_VENDOR);
    libevdev_set_id_product(description, generic ? GENERIC_PRODUCT : WIRED_PAD_PRODUCT);
    libevdev_set_id_version(description, WIRED_PAD_VERSION);
    libevdev_enable_event_type(description, EV_KEY);
    for (std::uint16_t key : GamepadMap::device_keys())
        libevdev_enable_event_code(description, EV_KEY, key, nullptr);
    libevdev_enable_event_type(description, EV_ABS);
    for (std::uint16_t axis : GamepadMap::device_axes()) {
        input_absinfo info{};
        if (axis == ABS_HAT0X || axis == ABS_HAT0Y) {
            info.minimum = -1;
            info.maximum = 1;
        } else if (axis == ABS_Z || axis == ABS_RZ) {
            info.maximum = TRIGGER_MAX;
        } else {
            info.minimum = BM_GAMEPAD_STICK_MIN;
            info.maximum = BM_GAMEPAD_STICK_MAX;
            info.fuzz = STICK_FUZZ;
            info.flat = STICK_FLAT;
        }
        libevdev_enable_event_code(description, EV_ABS, axis, &info);
    }
    libevdev_enable_event_type(description, EV_FF);
    libevdev_enable_event_code(description, EV_FF, FF_RUMBLE, nullptr);

    auto gamepad = std::make_unique<bm_gamepad>();
    gamepad->owner = gamepads;
    gamepad->rumble = rumble;
    gamepad->context = context;
    gamepad->fd = open(gamepads->options.uinput_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    int rc = gamepad->fd < 0 ? -errno : 0;
    if (rc == 0)
        rc = libevdev_uinput_create_from_device(description, gamepad->fd, &gamepad->device);
    libevdev_free(description);
    if (rc != 0) {
        std::fprintf(stderr, "gamepad: cannot create \"%s\": %s\n", name.c_str(),
                     std::strerror(-rc));
        if (gamepad->fd >= 0) close(gamepad->fd);
        return nullptr;
    }
    ev_io_init(&gamepad->watcher, on_uinput_readable, gamepad->fd, EV_READ);
    gamepad->watcher.data = gamepad.get();
    ev_io_start(gamepads->loop->event_loop, &gamepad->watcher);
    gamepads->devices.push_back(std::move(gamepad));
    return gamepads->devices.back().get();
}

void gamepad_disconnect(bm_input* input, bm_gamepad* gamepad) {
    bm_gamepads* gamepads = input->gamepads.get();
    if (gamepad == nullptr || gamepads == nullptr) return;
    auto& devices = gamepads->devices;
    auto found = std::find_if(devices.begin(), devices.end(),
                              [gamepad](const auto& owned) { return owned.get() == gamepad; });
    if (found == devices.end() || gamepad->leaving) return;
    release(gamepad);
    ev_timer_init(&gamepad->linger, on_linger, LINGER_S, 0.0);
    gamepad->linger.data = gamepad;
    ev_timer_start(gamepads->loop->event_loop, &gamepad->linger);
}

void gamepad_buttons(bm_gamepad* gamepad, std::int32_t seq, const char* buttons,
                     const char* state) {
    if (gamepad == nullptr || buttons == nullptr) return;
    std::string list = buttons;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find('|', start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, end - start);
        // Trimmed as the key path trims the whole list.
        name.erase(0, name.find_first_not_of(" \t\r\n"));
        name.erase(name.find_last_not_of(" \t\r\n") + 1);
        write_events(gamepad, gamepad->map.button(name.c_str(), seq, state));
        start = end + 1;
    }
}

void gamepad_axis(bm_gamepad* gamepad, const char* name, double x, const double* y) {
    if (gamepad == nullptr) return;
    write_events(gamepad, gamepad->map.axis(name, x, y));
}

void gamepad_tilt(bm_gamepad* gamepad, double x, double y, double z) {
    if (gamepad == nullptr) return;
    write_events(gamepad, gamepad->map.tilt(x, y, z));
}

std::string uinput_open_failure(const std::string& path, int error) {
    std::string text = path + ": " + std::strerror(error) + "; ";
    if (error == ENOENT || error == ENODEV || error == ENXIO) {
        text += "load the uinput module (modprobe uinput)";
    } else {
        text +=
            "install 70-brindlemarch-uinput.rules into /etc/udev/rules.d "
            "(or join the input group) and log in again";
    }
    return text;
}
