// One controller's pad state and an input record whose injector writes the log
// backend's lines into memory; no server runs. Each check reads the lines injected
// since the previous one.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "input/injector.h"
#include "input/pad.h"
#include "input/simulator.h"
#include "json/cson.h"

namespace inputtest {

class PadFixture : public ::testing::Test {
  protected:
    PadFixture() {
        input.simulator.reset(
            input_simulator_create(injector_create_log_sink([this](std::string_view line) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_lines.emplace_back(line);
            })));
    }

    void bind(const std::string& json) {
        cson_value* doc = nullptr;
        ASSERT_EQ(cson_parse_string(&doc, json.data(), unsigned(json.size()), nullptr, nullptr), 0)
            << json;
        cson_value_free(pad.config_doc);
        pad.config_doc = doc;
    }

    // Lines injected since the last call.
    std::vector<std::string> injected() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
    }

    bm_input input;
    bm_pad_state pad;

  private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace inputtest
