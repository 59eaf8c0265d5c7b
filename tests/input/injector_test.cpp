// The injector over the log backend writing into memory: button numbering and
// click counts, drags by the held button, scroll, the delayed button-up, the
// factory's specs, and the queue in front of a slow backend (inject_queue.h).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "input/backends/backends.h"
#include "input/inject_queue.h"
#include "input/simulator.h"
#include "support/support.h"

namespace {

using Lines = std::vector<std::string>;

struct Memory {
    std::mutex lock;
    Lines lines;
    Lines take() {
        std::lock_guard<std::mutex> hold(lock);
        Lines out;
        out.swap(lines);
        return out;
    }
};

std::shared_ptr<Injector> log_into(Memory& memory, std::chrono::milliseconds per_line = {}) {
    return injector_create_log_sink([&memory, per_line](std::string_view line) {
        std::this_thread::sleep_for(per_line);
        std::lock_guard<std::mutex> hold(memory.lock);
        memory.lines.emplace_back(line);
    });
}

std::unique_ptr<InputSimulator> simulator_into(Memory& memory) {
    return std::make_unique<InputSimulator>(log_into(memory));
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

sim_event ev(std::int32_t value) {
    sim_event e;
    e.value = value;
    return e;
}

TEST(Injector, ButtonsClickCountsAndDrags) {
    Memory memory;
    auto sim = simulator_into(memory);
    sim->mouse_down(ev(0x201));
    sim->mouse_move(1, 0);
    sim->mouse_up(ev(0x201));
    sim->mouse_down(ev(0x105));
    sim->mouse_move(1, 0);
    sim->mouse_up(ev(0x105));
    sim->mouse_drag_start();
    sim->mouse_down(ev(0x101));
    sim->mouse_move(1, 0);  // left takes precedence over right
    sim->mouse_drag_end();
    sim->mouse_move(1, 0);
    sim->mouse_up(ev(0x101));
    sim->mouse_move(0, 0);
    EXPECT_EQ(memory.take(), (Lines{"button down right 2", "drag right 641 400",
                                    "button up right 2", "button down other 1",
                                    "drag other 642 400", "button up other 1", "button down left 1",
                                    "button down right 1", "drag left 643 400", "button up left 1",
                                    "drag right 644 400", "button up right 1", "move 644 400"}));
}

TEST(Injector, KeysByNameAndModifiers) {
    Memory memory;
    auto sim = simulator_into(memory);
    EXPECT_TRUE(sim->simulate_key_down("a"));
    EXPECT_TRUE(sim->simulate_key_up("A"));
    EXPECT_TRUE(sim->simulate_key("Space"));
    EXPECT_TRUE(sim->simulate_key_mod("w", true, false, true, true));
    EXPECT_TRUE(sim->simulate_key_mod("w", false, true, false, false));
    EXPECT_FALSE(sim->simulate_key("Pad 1"));
    EXPECT_FALSE(sim->simulate_key_down("A "));
    EXPECT_EQ(memory.take(), (Lines{"key down 38", "key up 38", "key tap 65",
                                    "key tap 25 shift ctrl alt", "key tap 25 ctrl"}));
}

TEST(Injector, ScrollWheels) {
    Memory memory;
    auto sim = simulator_into(memory);
    sim->scroll_wheel(ev(0), ev(0));
    sim->scroll_wheel_z(ev(3));
    sim->scroll_wheel(ev(2), ev(-1));
    EXPECT_EQ(memory.take(), (Lines{"scroll -3 0", "scroll 1 -2"}));
}

TEST(Injector, DelayedButtonUp) {
    Memory memory;
    auto sim = simulator_into(memory);
    sim->mouse_down(ev(0x100));
    sim->mouse_up_delay(ev(0x100), 0.05);
    EXPECT_TRUE(sim->button_held(BM_BUTTON_LEFT));
    EXPECT_TRUE(bmtest::wait_until([&] { return !sim->button_held(BM_BUTTON_LEFT); }));
    EXPECT_EQ(memory.take(), (Lines{"button down left 1", "button up left 1"}));

    // An up still waiting when the injector goes is posted then, not dropped.
    sim->mouse_down(ev(0x101));
    sim->mouse_up_delay(ev(0x101), 60.0);
    sim.reset();
    EXPECT_EQ(memory.take(), (Lines{"button down right 1", "button up right 1"}));
}

TEST(Injector, FactorySpecs) {
    bmtest::TempDir dir;
    struct Case {
        std::string spec;
        const char* kind;  // nullptr: refused
        const char* description;
    } cases[] = {
        {"none", "none", "none"},
        {"log", "log", "log to standard error"},
        {"log:" + dir.file("events.log"), "log", nullptr},
        {"log:" + dir.file("missing/events.log"), nullptr, nullptr},
        {"xtest", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::string error, description;
        auto injector = injector_create(c.spec, &error, &description);
        if (!c.kind) {
            EXPECT_EQ(injector, nullptr) << c.spec;
            EXPECT_FALSE(error.empty()) << c.spec;
            continue;
        }
        ASSERT_NE(injector, nullptr) << c.spec << ": " << error;
        EXPECT_STREQ(injector->kind(), c.kind);
        if (c.description) {
            EXPECT_EQ(description, c.description);
        }
    }

    // Without a display, auto falls back to none with one warning.
    const char* saved = std::getenv("DISPLAY");
    std::string saved_value = saved ? saved : "";
    unsetenv("DISPLAY");
    std::string error;
    auto fallback = injector_create("auto", &error, nullptr);
    ASSERT_NE(fallback, nullptr);
    EXPECT_STREQ(fallback->kind(), "none");
    EXPECT_NE(error.find("no input will be injected"), std::string::npos) << error;
    EXPECT_EQ(injector_create("x11", &error, nullptr), nullptr);
    if (saved) setenv("DISPLAY", saved_value.c_str(), 1);
}

}  // namespace

// A backend that takes 10 ms per event behind the queue, fed far faster: what
// waits merges, and nothing else changes. The log display is 1280x800 and the
// pointer starts at (640, 400).
TEST(InjectQueue, MergesWaitingMotionAndScrollButKeepsKeysAndButtons) {
    Memory memory;
    auto sim = std::make_unique<InputSimulator>(
        injector_queued(log_into(memory, std::chrono::milliseconds(10))));
    int sent_moves = 0, sent_scrolls = 0;
    auto moves = [&](int n, int dx, int dy) {
        for (int i = 0; i < n; ++i, ++sent_moves) sim->mouse_move(dx, dy);
    };
    moves(60, 1, 0);
    sim->simulate_key("A");
    sim->mouse_down(ev(0x100));
    moves(30, 0, 1);
    sim->mouse_up(ev(0x100));
    for (; sent_scrolls < 20; ++sent_scrolls) sim->scroll_wheel_z(ev(1));
    sim->simulate_key_down("B");
    sim->simulate_key_up("B");
    moves(40, -1, -1);
    sim.reset();  // delivers what still waits

    const Lines lines = memory.take();
    Lines others;
    int delivered_moves = 0, delivered_scrolls = 0, wheel1 = 0;
    std::string last_point;  // the point of the latest move or drag line
    Lines points_at_others;  // last_point when each other line came
    for (const auto& line : lines) {
        if (starts_with(line, "move ") || starts_with(line, "drag ")) {
            ++delivered_moves;
            last_point = line;
        } else if (starts_with(line, "scroll ")) {
            ++delivered_scrolls;
            wheel1 += std::stoi(line.substr(7));
        } else {
            others.push_back(line);
            points_at_others.push_back(last_point);
        }
    }
    EXPECT_EQ(others, (Lines{"key tap 38", "button down left 1", "button up left 1", "key down 56",
                             "key up 56"}))
        << ::testing::PrintToString(lines);
    // Each key and button came where the motions before it led, and no later.
    EXPECT_EQ(points_at_others, (Lines{"move 700 400", "move 700 400", "drag left 700 430",
                                       "drag left 700 430", "drag left 700 430"}));
    EXPECT_EQ(last_point, "move 660 390");
    EXPECT_EQ(wheel1, -20);
    EXPECT_LT(delivered_moves, sent_moves);
    EXPECT_LT(delivered_scrolls, sent_scrolls);
}

// A backend whose events complete later (a D-Bus call awaiting its answer) holds
// the queue until it reports none in flight, or until the settle limit passed.
TEST(InjectQueue, WaitsWhileTheBackendHasEventsInFlight) {
    using Clock = std::chrono::steady_clock;
    std::mutex lock;
    std::vector<std::pair<std::string, Clock::time_point>> seen;
    std::shared_ptr<Injector> log = injector_create_log_sink([&](std::string_view line) {
        std::lock_guard<std::mutex> hold(lock);
        seen.emplace_back(std::string(line), Clock::now());
    });
    auto count = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return seen.size();
    };
    InputSimulator sim(injector_queued(log));
    sim.mouse_move(1, 0);
    ASSERT_TRUE(bmtest::wait_until([&] { return count() >= 1; }));
    log->report_in_flight(1);  // as a backend does while it posts
    for (int i = 0; i < 9; ++i) sim.mouse_move(1, 0);
    sim.simulate_key("A");
    std::this_thread::sleep_for(BM_SETTLE_LIMIT / 4);
    const Clock::time_point settled = Clock::now();
    log->report_in_flight(0);
    ASSERT_TRUE(bmtest::wait_until([&] { return count() >= 3; }));

    std::lock_guard<std::mutex> hold(lock);
    Lines lines;
    for (const auto& s : seen) lines.push_back(s.first);
    EXPECT_EQ(lines, (Lines{"move 641 400", "move 650 400", "key tap 38"}));
    EXPECT_TRUE(seen[1].second >= settled || seen[1].second - seen[0].second >= BM_SETTLE_LIMIT)
        << "the second move came before the backend settled";
}

// The log backend with a desktop session that the test ends and renews, as a
// display server that goes and comes back. Its next key can be held at a gate, so
// that what follows waits in the queue.
class SessionLog final : public Injector {
  public:
    explicit SessionLog(Memory& memory) : m_log(log_into(memory)) {}

    const char* kind() const override { return "log"; }
    void key(std::uint16_t code, bool down) override {
        pass_gate();
        m_log->key(code, down);
    }
    void key_tap(std::uint16_t code, unsigned modifiers) override {
        pass_gate();
        m_log->key_tap(code, modifiers);
    }
    void move_to(bm_point point, int held) override { m_log->move_to(point, held); }
    void button(int button, bool down, int clicks) override { m_log->button(button, down, clicks); }
    void scroll(std::int32_t wheel1, std::int32_t wheel2) override {
        m_log->scroll(wheel1, wheel2);
    }
    bm_point pointer_location() override { return m_log->pointer_location(); }
    std::vector<bm_rect> displays() override { return m_log->displays(); }
    std::shared_ptr<KeyLayout> layout() override { return m_log->layout(); }

    void end_session() { session_ended(); }
    void begin_session() { session_began(); }

    // The next key waits until open_gate(); waiting() once it does.
    void close_gate() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_closed = true;
    }
    bool waiting() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_waiting;
    }
    void open_gate() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_closed = false;
        m_change.notify_all();
    }

  private:
    void pass_gate() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_waiting = m_closed;
        m_change.wait(lock, [this] { return !m_closed; });
        m_waiting = false;
    }

    std::shared_ptr<Injector> m_log;
    std::mutex m_lock;
    std::condition_variable m_change;
    bool m_closed = false;
    bool m_waiting = false;
};

// Input belongs to the session it was pressed in: what waits in the queue when that
// session ends, and what comes while none takes input, is dropped, not posted into
// the next one; a key or button held when a session ended is not released into the
// next one, nor does a move drag it there.
TEST(InjectQueue, NothingOfAnEndedSessionReachesTheNext) {
    Memory memory;
    auto backend = std::make_shared<SessionLog>(memory);
    InputSimulator sim(injector_queued(backend));

    sim.simulate_key_down("Z");
    sim.mouse_drag_start();
    backend->close_gate();
    // Delivered at once on the thread that injects it, and held there at the gate.
    std::thread first([&] { sim.simulate_key("A"); });
    ASSERT_TRUE(bmtest::wait_until([&] { return backend->waiting(); }));
    for (int i = 0; i < 5; ++i) sim.simulate_key("Q");  // wait in the queue
    backend->end_session();
    sim.simulate_key("X");  // no session
    backend->begin_session();
    backend->open_gate();
    first.join();

    sim.simulate_key_up("Z");
    sim.mouse_move(1, 0);
    sim.mouse_drag_end();
    sim.simulate_key_down("Y");
    sim.simulate_key_up("Y");
    sim.simulate_key("B");
    sim.mouse_move(1, 0);
    // The last move comes last: once it is there, everything before it has been
    // posted or dropped.
    ASSERT_TRUE(bmtest::wait_until([&] {
        std::lock_guard<std::mutex> hold(memory.lock);
        return !memory.lines.empty() && memory.lines.back() == "move 642 400";
    }));
    EXPECT_EQ(memory.take(),
              (Lines{"key down 52", "button down left 1", "key tap 38", "move 641 400",
                     "key down 29", "key up 29", "key tap 56", "move 642 400"}));
}
