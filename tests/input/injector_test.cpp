// The injector over the log backend writing into memory: button numbering and
// click counts, drags by the held button, scroll, the delayed button-up, and the
// factory's specs.
#include <gtest/gtest.h>

#include <mutex>

#include "input/backends/backends.h"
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

std::unique_ptr<InputSimulator> simulator_into(Memory& memory) {
    return std::make_unique<InputSimulator>(injector_create_log_sink([&memory](std::string_view line) {
        std::lock_guard<std::mutex> hold(memory.lock);
        memory.lines.emplace_back(line);
    }));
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
    EXPECT_EQ(memory.take(), (Lines{"button down right 2", "drag right 641 400", "button up right 2",
                                    "button down other 1", "drag other 642 400", "button up other 1",
                                    "button down left 1", "button down right 1", "drag left 643 400",
                                    "button up left 1", "drag right 644 400", "button up right 1",
                                    "move 644 400"}));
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
    EXPECT_EQ(memory.take(), (Lines{"key down 38", "key up 38", "key tap 65", "key tap 25 shift ctrl alt",
                                    "key tap 25 ctrl"}));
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
