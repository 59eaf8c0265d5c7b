// The held-key table: one record per key code, replaced in place, removed by code
// and cleared whole; the tick leaves everything alone when no controller is there.
#include "input/held_keys.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

std::vector<std::pair<int, std::uint64_t>> contents(bm_server* server) {
    std::vector<std::pair<int, std::uint64_t>> out;
    for (const bm_key* key : server->held_keys) out.emplace_back(key->key_code, key->due);
    return out;
}

TEST(HeldKeys, TableOperationsAndIdleTick) {
    bmtest::TestServer server;
    server.call([&] {
        bm_server* s = server.get();
        held_keys_add(s, bm_key{5, 38, {1, 2, 3, 4}});
        held_keys_add(s, bm_key{7, 56, {}});
        held_keys_add(s, bm_key{9, 38, {}});  // same code: replaced where it stands
        using Contents = std::vector<std::pair<int, std::uint64_t>>;
        EXPECT_EQ(contents(s), (Contents{{38, 9}, {56, 7}}));
        held_keys_tick(s);  // no controller: nothing repeats, nothing is rescheduled
        EXPECT_EQ(contents(s), (Contents{{38, 9}, {56, 7}}));
        held_keys_remove(s, 99);
        held_keys_remove(s, 38);
        EXPECT_EQ(contents(s), (Contents{{56, 7}}));
        held_keys_add(s, bm_key{1, 10, {}});
        held_keys_clear(s);
        EXPECT_TRUE(s->held_keys.empty());
    });
}

}  // namespace
