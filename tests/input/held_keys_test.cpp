// The held-key table: one record per key code, replaced in place, removed by code
// and cleared whole; the tick leaves alone a key that is not yet due.
#include "input/held_keys.h"

#include <gtest/gtest.h>

#include "input/injector.h"

namespace {

std::vector<std::pair<int, std::uint64_t>> contents(const bm_input& input) {
    std::vector<std::pair<int, std::uint64_t>> out;
    for (const bm_key* key : input.held_keys) out.emplace_back(key->key_code, key->due);
    return out;
}

TEST(HeldKeys, TableOperationsAndIdleTick) {
    bm_input input;
    held_keys_add(&input, bm_key{5, 38, {1, 2, 3, 4}});
    held_keys_add(&input, bm_key{7, 56, {}});
    held_keys_add(&input, bm_key{9, 38, {}});  // same code: replaced where it stands
    using Contents = std::vector<std::pair<int, std::uint64_t>>;
    EXPECT_EQ(contents(input), (Contents{{38, 9}, {56, 7}}));
    held_keys_tick(&input);  // not due: nothing repeats, nothing is rescheduled
    EXPECT_EQ(contents(input), (Contents{{38, 9}, {56, 7}}));
    held_keys_remove(&input, 99);
    held_keys_remove(&input, 38);
    EXPECT_EQ(contents(input), (Contents{{56, 7}}));
    held_keys_add(&input, bm_key{1, 10, {}});
    held_keys_clear(&input);
    EXPECT_TRUE(input.held_keys.empty());
}

}  // namespace
