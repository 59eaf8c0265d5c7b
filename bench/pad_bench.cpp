// Cost of one decoded PAD event up to the injector: binding lookup in the document,
// the two pad-state tables, the key-name lookup and the log backend writing its
// line into memory. Goal: below 2 microseconds per button event.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "input/injector.h"
#include "input/pad.h"
#include "input/simulator.h"
#include "json/cson.h"

namespace {

const char BINDINGS[] = R"({"name": "bench", "keybindings": {
  "left": {"key": "LEFT"}, "right": {"key": "RIGHT"}, "up": {"key": "UP"}, "down": {"key": "DOWN"},
  "a": {"key": "A"}, "b": {"key": "B", "ctrl": true}, "start": {"key": "RETURN"},
  "select": {"key": "SPACE", "alt": true}}})";

struct Rig {
    bm_input input;
    bm_pad_state pad;
    std::string sink;
    std::size_t lines = 0;

    Rig() {
        input.simulator.reset(
            input_simulator_create(injector_create_log_sink([this](std::string_view line) {
                if (sink.size() > (1u << 16)) sink.clear();
                sink.append(line);
                sink.push_back('\n');
                ++lines;
            })));
        cson_parse_string(&pad.config_doc, BINDINGS, sizeof BINDINGS - 1, nullptr, nullptr);
    }
};

// Press and release of one button, alternating, each packet newer than the last.
void BM_PadStateEvent(benchmark::State& state) {
    Rig rig;
    std::int32_t seq = 0;
    char buttons[8];
    for (auto _ : state) {
        std::memcpy(buttons, "a", 2);
        ++seq;
        benchmark::DoNotOptimize(
            pad_event(&rig.pad, &rig.input, seq, buttons, (seq & 1) ? "pressed" : "released"));
    }
    state.counters["injected"] = double(rig.lines);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PadStateEvent);

// A tap with a modifier (no state text): no tables.
void BM_PadTap(benchmark::State& state) {
    Rig rig;
    char buttons[8];
    for (auto _ : state) {
        std::memcpy(buttons, "b", 2);
        benchmark::DoNotOptimize(pad_event(&rig.pad, &rig.input, 1, buttons, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PadTap);

// A direction pad event with four buttons, including the opposite-direction release.
void BM_PadFourButtons(benchmark::State& state) {
    Rig rig;
    std::int32_t seq = 0;
    char buttons[32];
    for (auto _ : state) {
        ++seq;
        std::strcpy(buttons, (seq & 1) ? "left|a|b|start" : "right|a|b|start");
        benchmark::DoNotOptimize(pad_event(&rig.pad, &rig.input, seq, buttons, "pressed"));
    }
    state.SetItemsProcessed(state.iterations() * 4);  // per button event
}
BENCHMARK(BM_PadFourButtons);

}  // namespace

BENCHMARK_MAIN();
