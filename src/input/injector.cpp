// The injector: key names to keycodes through the key-name table, the target-point
// clamping, the button flags that turn moves into drags, the delayed button-up on a
// timer thread of its own, and the "log" and "none" backends. The X11 backend lives
// in backends/.
//
// Log lines (one per injected event):
//   key down CODE | key up CODE | key tap CODE [shift] [ctrl] [alt]
//   move X Y | drag left|right|other X Y
//   button down|up left|right|other CLICKS
//   scroll WHEEL1 WHEEL2
#include "input/injector.h"

#include <fcntl.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "input/held_keys.h"
#include "input/inject_queue.h"
#include "input/simulator.h"
#include "server/server.h"

namespace {

const char* button_word(int button) {
    return button == BM_BUTTON_LEFT ? "left" : button == BM_BUTTON_RIGHT ? "right" : "other";
}

// The log backend's pointer lives on one virtual 1280x800 display and starts in
// its middle.
constexpr bm_rect LOG_DISPLAY{0, 0, 1280, 800};

class LogInjector final : public Injector {
  public:
    explicit LogInjector(std::function<void(std::string_view)> sink) : m_sink(std::move(sink)) {}

    const char* kind() const override { return "log"; }

    void key(std::uint16_t code, bool down) override {
        char line[32];
        int n = std::snprintf(line, sizeof line, "key %s %u", down ? "down" : "up", unsigned(code));
        emit(line, n);
    }
    void key_tap(std::uint16_t code, unsigned modifiers) override {
        char line[64];
        int n = std::snprintf(line, sizeof line, "key tap %u%s%s%s", unsigned(code),
                              (modifiers & BM_MOD_SHIFT) ? " shift" : "",
                              (modifiers & BM_MOD_CTRL) ? " ctrl" : "",
                              (modifiers & BM_MOD_ALT) ? " alt" : "");
        emit(line, n);
    }
    void move_to(bm_point point, int held) override {
        char line[64];
        int n = held == BM_BUTTON_NONE
                    ? std::snprintf(line, sizeof line, "move %d %d", int(point.x), int(point.y))
                    : std::snprintf(line, sizeof line, "drag %s %d %d", button_word(held),
                                    int(point.x), int(point.y));
        std::lock_guard<std::mutex> hold(m_lock);
        m_pointer = point;
        m_sink(std::string_view(line, std::size_t(n)));
    }
    void button(int button, bool down, int click_count) override {
        char line[48];
        int n = std::snprintf(line, sizeof line, "button %s %s %d", down ? "down" : "up",
                              button_word(button), click_count);
        emit(line, n);
    }
    void scroll(std::int32_t wheel1, std::int32_t wheel2) override {
        char line[48];
        int n = std::snprintf(line, sizeof line, "scroll %d %d", int(wheel1), int(wheel2));
        emit(line, n);
    }
    bm_point pointer_location() override {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_pointer;
    }
    std::vector<bm_rect> displays() override { return {LOG_DISPLAY}; }
    std::shared_ptr<KeyLayout> layout() override { return key_layout_default(); }

  private:
    void emit(const char* line, int n) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_sink(std::string_view(line, std::size_t(n)));
    }

    std::mutex m_lock;
    std::function<void(std::string_view)> m_sink;
    bm_point m_pointer{LOG_DISPLAY.width / 2, LOG_DISPLAY.height / 2};
};

// Posts nothing; key names still resolve through the default layout.
class NoneInjector final : public Injector {
  public:
    const char* kind() const override { return "none"; }
    void key(std::uint16_t, bool) override {}
    void key_tap(std::uint16_t, unsigned) override {}
    void move_to(bm_point, int) override {}
    void button(int, bool, int) override {}
    void scroll(std::int32_t, std::int32_t) override {}
    bm_point pointer_location() override { return {}; }
    std::vector<bm_rect> displays() override { return {}; }
    std::shared_ptr<KeyLayout> layout() override { return key_layout_default(); }
};

// A FILE that the log sink owns and closes with it.
struct LogFile {
    std::FILE* file = nullptr;
    bool owned = false;
    ~LogFile() {
        if (owned && file) std::fclose(file);
    }
};

int button_of(const sim_event& event) {
    int b = event.value & 0xff;
    return b == 0 ? BM_BUTTON_LEFT : b == 1 ? BM_BUTTON_RIGHT : BM_BUTTON_OTHER;
}

int clicks_of(const sim_event& event) {
    return event.value >> 8;
}

// The index of a button (BM_BUTTON_*) in the injector's held buttons.
std::size_t button_slot(int button) {
    return button == BM_BUTTON_LEFT ? 0 : button == BM_BUTTON_RIGHT ? 1 : 2;
}

}  // namespace

// ---- Backends.

std::shared_ptr<Injector> injector_create_none() {
    return std::make_shared<NoneInjector>();
}

std::shared_ptr<Injector> injector_create_log_sink(std::function<void(std::string_view)> sink) {
    return std::make_shared<LogInjector>(std::move(sink));
}

std::shared_ptr<Injector> injector_create_log(const std::string& path) {
    auto out = std::make_shared<LogFile>();
    if (path.empty()) {
        out->file = stderr;
    } else {
        // A keystroke log is the user's alone: created 0600 whatever the umask.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        out->file = ::fdopen(fd, "a");
        if (!out->file) {
            ::close(fd);
            return nullptr;
        }
        out->owned = true;
    }
    // Line-flushed so that a reader of the file sees every event once it is posted.
    return injector_create_log_sink([out](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), out->file);
        std::fputc('\n', out->file);
        std::fflush(out->file);
    });
}

// ---- InputSimulator.

InputSimulator::InputSimulator(std::shared_ptr<Injector> backend)
    : m_backend(backend ? std::move(backend) : injector_create_none()),
      m_names(m_backend->layout()) {
    // The listener runs on the backend's watcher thread; the destructor unsubscribes
    // before anything it touches goes away.
    m_backend->set_layout_listener([this] { m_names.rebuild_name_map(m_backend->layout()); });
}

InputSimulator::~InputSimulator() {
    m_backend->set_layout_listener(nullptr);
    std::vector<Delayed> pending;
    {
        std::lock_guard<std::mutex> hold(m_delay_lock);
        m_delay_stop = true;
        pending.swap(m_delayed);
    }
    m_delay_wake.notify_all();
    if (m_delay_thread.joinable()) m_delay_thread.join();
    // A button-up still waiting is posted now rather than leaving the button down.
    for (const auto& delayed : pending) mouse_up(delayed.event);
}

bool InputSimulator::released_here(std::uint64_t pressed_in) const {
    return pressed_in == m_backend->input_session();
}

bool InputSimulator::simulate_key_down(std::string_view name) {
    auto code = m_names.lookup(name);
    if (!code) return false;
    {
        std::lock_guard<std::mutex> hold(m_keys_lock);
        m_keys_down[*code] = m_backend->input_session();
    }
    m_backend->key(*code, true);
    return true;
}

// A key that went down in a session that has ended is not down in this one: its
// release sends nothing. A release without a press is passed on as ever.
bool InputSimulator::simulate_key_up(std::string_view name) {
    auto code = m_names.lookup(name);
    if (!code) return false;
    bool here = true;
    {
        std::lock_guard<std::mutex> hold(m_keys_lock);
        if (auto found = m_keys_down.find(*code); found != m_keys_down.end()) {
            here = released_here(found->second);
            m_keys_down.erase(found);
        }
    }
    if (here) m_backend->key(*code, false);
    return true;
}

bool InputSimulator::simulate_key(std::string_view name) {
    auto code = m_names.lookup(name);
    if (!code) return false;
    m_backend->key_tap(*code, 0);
    return true;
}

bool InputSimulator::simulate_key_mod(std::string_view name, bool shift, bool ctrl_cmd,
                                      bool control, bool alt) {
    auto code = m_names.lookup(name);
    if (!code) return false;
    unsigned mods = (shift ? BM_MOD_SHIFT : 0u) | (ctrl_cmd || control ? BM_MOD_CTRL : 0u) |
                    (alt ? BM_MOD_ALT : 0u);
    m_backend->key_tap(*code, mods);
    return true;
}

bm_point InputSimulator::mouse_point(std::int32_t dx, std::int32_t dy) {
    bm_point current = m_backend->pointer_location();
    current.x = std::int16_t(current.x);
    current.y = std::int16_t(current.y);
    if (dx == 0 && dy == 0) return current;
    return key_target_point(m_backend->displays(), current, dx, dy);
}

void InputSimulator::mouse_move(std::int32_t dx, std::int32_t dy) {
    bm_point target = mouse_point(dx, dy);
    int held = BM_BUTTON_NONE;
    for (int button : {BM_BUTTON_LEFT, BM_BUTTON_RIGHT, BM_BUTTON_OTHER}) {
        if (button_held(button)) {
            held = button;
            break;
        }
    }
    m_backend->move_to(target, held);
}

void InputSimulator::mouse_down(sim_event event) {
    int button = button_of(event);
    m_buttons_down[button_slot(button)] = m_backend->input_session();
    m_backend->button(button, true, clicks_of(event));
}

// As with keys: a button that went down in a session that has ended is released
// without a word to this one.
void InputSimulator::mouse_up(sim_event event) {
    int button = button_of(event);
    std::uint64_t pressed_in = m_buttons_down[button_slot(button)].exchange(0);
    if (pressed_in == 0 || released_here(pressed_in))
        m_backend->button(button, false, clicks_of(event));
}

void InputSimulator::mouse_drag_start() {
    mouse_down(sim_event{.value = (1 << 8) | BM_BUTTON_LEFT});
}

void InputSimulator::mouse_drag_end() {
    mouse_up(sim_event{.value = (1 << 8) | BM_BUTTON_LEFT});
}

void InputSimulator::mouse_up_delay(sim_event event, double delay_s) {
    auto due = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(delay_s));
    {
        std::lock_guard<std::mutex> hold(m_delay_lock);
        if (m_delay_stop) return;
        m_delayed.push_back({due, event});
        if (!m_delay_thread.joinable()) m_delay_thread = std::thread([this] { delay_loop(); });
    }
    m_delay_wake.notify_all();
}

void InputSimulator::delay_loop() {
    std::unique_lock<std::mutex> lock(m_delay_lock);
    while (!m_delay_stop) {
        if (m_delayed.empty()) {
            m_delay_wake.wait(lock);
            continue;
        }
        auto earliest = m_delayed.begin();
        for (auto it = m_delayed.begin(); it != m_delayed.end(); ++it)
            if (it->due < earliest->due) earliest = it;
        // A copy: the wait gives the lock up, and a push_back meanwhile may move the
        // entries (wait_until reads its deadline again after waking).
        const auto due = earliest->due;
        if (std::chrono::steady_clock::now() < due) {
            m_delay_wake.wait_until(lock, due);
            continue;
        }
        sim_event event = earliest->event;
        m_delayed.erase(earliest);
        lock.unlock();
        mouse_up(event);
        lock.lock();
    }
}

void InputSimulator::scroll_wheel(sim_event w, sim_event z) {
    if (w.value == 0 && z.value == 0) return;
    m_backend->scroll(-z.value, -w.value);
}

void InputSimulator::scroll_wheel_z(sim_event z) {
    scroll_wheel(sim_event{}, z);
}

bool InputSimulator::button_held(int button) const {
    const std::uint64_t pressed_in = m_buttons_down[button_slot(button)].load();
    return pressed_in != 0 && released_here(pressed_in);
}

int injector_modifier_codes(const KeyLayout* layout, unsigned modifiers, std::uint16_t out[3]) {
    if (layout == nullptr) return 0;
    int n = 0;
    auto add = [&](unsigned flag, std::uint32_t keysym) {
        if (!(modifiers & flag)) return;
        if (auto code = key_layout_code_for_keysym(*layout, keysym)) out[n++] = *code;
    };
    add(BM_MOD_SHIFT, XKB_KEY_Shift_L);
    add(BM_MOD_CTRL, XKB_KEY_Control_L);
    add(BM_MOD_ALT, XKB_KEY_Alt_L);
    return n;
}

// ---- Server bridges.

void InputSimulatorDeleter::operator()(InputSimulator* simulator) const {
    delete simulator;
}

InputSimulator* input_simulator_create(std::shared_ptr<Injector> backend) {
    return new InputSimulator(std::move(backend));
}

namespace {

void on_repeat_timer(struct ev_loop*, ev_timer* timer, int) {
    held_keys_tick(static_cast<bm_input*>(timer->data));
}

}  // namespace

void input_open(bm_input* input, bm_loop* loop, std::shared_ptr<Injector> backend) {
    input->loop = loop;
    // A display backend gets the queue of inject_queue.h, so that the loop never
    // waits for it. The log backend writes each line at once: nothing would queue,
    // and a controller's OK still follows the line of what it acknowledged.
    const std::string_view kind = backend ? backend->kind() : "none";
    if (kind == "none")
        input->backend = injector_create_none();
    else if (kind == "log")
        input->backend = std::move(backend);
    else
        input->backend = injector_queued(std::move(backend));
    input->simulator.reset(input_simulator_create(input->backend));
}

void input_arm_timers(bm_input* input) {
    server_arm_timer(input->loop, &input->repeat_timer, on_repeat_timer, BM_REPEAT_PERIOD_S, input);
}

void input_attach(bm_input* input, InjectorStore store) {
    input->backend->attach(input->loop->event_loop, std::move(store));
}

void input_close(bm_input* input) {
    ev_timer_stop(input->loop->event_loop, &input->repeat_timer);
    gamepads_close(input);
    input->backend->detach();
}

void input_release(bm_input* input) {
    held_keys_clear(input);
}

InputSimulator* input_simulator_of(bm_input* input) {
    return input ? input->simulator.get() : nullptr;
}

namespace {

// Names that were said to have no key: each once, as a binding repeats its name at
// every press. A controller can send any name, so the set stops growing here.
constexpr std::size_t MAX_UNKNOWN_NAMES_SAID = 64;
// Bytes of a name that its line shows.
constexpr std::size_t MAX_UNKNOWN_NAME_SHOWN = 32;

// A name that no key of the layout carries types nothing (no other key stands in
// for it); one line says so.
void say_unknown_name(std::string_view name) {
    static std::mutex lock;
    static std::set<std::string, std::less<>> said;
    std::string shown(name.substr(0, MAX_UNKNOWN_NAME_SHOWN));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    {
        std::lock_guard<std::mutex> hold(lock);
        if (said.size() >= MAX_UNKNOWN_NAMES_SAID || !said.insert(shown).second) return;
    }
    std::fprintf(stderr, "injector: no key of the keyboard layout carries \"%s\"; not typed\n",
                 shown.c_str());
}

}  // namespace

void inject_key(bm_input* input, const char* name, int action, bool ctrl, bool alt) {
    InputSimulator* sim = input_simulator_of(input);
    if (!sim || !name) return;
    bool known = true;
    switch (action) {
        case KEY_TAP:
            if (ctrl || alt)
                known = sim->simulate_key_mod(name, false, ctrl, false, alt);
            else
                known = sim->simulate_key(name);
            break;
        case KEY_DOWN:
            known = sim->simulate_key_down(name);
            break;
        case KEY_UP:
            known = sim->simulate_key_up(name);
            break;
        default:
            break;
    }
    if (!known) say_unknown_name(name);
}

void inject_close_window(bm_input* input) {
    inject_key(input, "w", KEY_TAP, true, false);
}
