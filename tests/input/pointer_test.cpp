// Pointer events through an injector on the log backend, without a server: one virtual
// 1280x800 display, the pointer starting at (640, 400).
#include "input/pointer.h"

#include "input_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class PointerTest : public inputtest::PadFixture {};

TEST_F(PointerTest, MotionClicksAndDrags) {
    struct Step {
        const char* event;
        std::int32_t seq, last_seq, x, y;
        const char* action;
        int result;
        Lines lines;
        int countdown;
    } steps[] = {
        {"mot", 1, 0, 5, -3, nullptr, 0, {"move 645 397"}, 0},
        {"mot", 1, 0, 0, 0, nullptr, 0, {"move 645 397"}, 0},
        {"but", 2, 2, 0, 0, "left", 1, {}, 0},  // stale: acknowledged, not clicked
        {"but", 3, 2, 0, 0, "left", 1, {"button down left 1", "button up left 1"}, 0},
        {"but", 4, 3, 0, 0, "leftdouble", 1, {"button down left 2", "button up left 2"}, 0},
        {"but", 5, 4, 0, 0, "right", 1, {"button down right 1", "button up right 1"}, 0},
        {"but", 6, 5, 0, 0, "middle", 1, {}, 0},
        {"but", 7, 6, 0, 0, nullptr, 0, {}, 0},
        {"end", 7, 6, 0, 0, nullptr, 0, {}, 0},
        {"drag", 7, 6, 4, 0, nullptr, 0, {}, 0},
        {"drag", 7, 6, 4, 4, nullptr, 0, {"button down left 1", "drag left 649 401"}, 5},
        {"drag", 7, 6, 4, 4, nullptr, 0, {"drag left 653 405"}, 5},
        {"mot", 7, 6, 1, 1, nullptr, 0, {"drag left 654 406"}, 4},
        {"mot", 7, 6, 1, 1, nullptr, 0, {"drag left 655 407"}, 3},
        {"mot", 7, 6, 1, 1, nullptr, 0, {"drag left 656 408"}, 2},
        {"mot", 7, 6, 1, 1, nullptr, 0, {"drag left 657 409"}, 1},
        {"mot", 7, 6, 1, 1, nullptr, 0, {"button up left 1", "move 658 410"}, 0},
        // A button event ends the drag before it clicks.
        {"drag", 8, 7, -8, -10, nullptr, 0, {"button down left 1", "drag left 650 400"}, 5},
        {"but",
         9,
         8,
         0,
         0,
         "left",
         1,
         {"button up left 1", "button down left 1", "button up left 1"},
         0},
        {"drag", 9, 8, 1, 1, nullptr, 0, {"button down left 1", "drag left 651 401"}, 5},
        {"end", 9, 8, 0, 0, nullptr, 0, {"button up left 1"}, 0},
        {"mot", 9, 8, 100000, 100000, nullptr, 0, {"move 1279 799"}, 0},
        {"mot", 9, 8, -100000, 0, nullptr, 0, {"move 0 799"}, 0},
        {"zzz", 10, 9, 1, 1, "left", 0, {}, 0},
    };
    for (const auto& s : steps) {
        int result =
            mou_event(&pad.pointer, &input, s.seq, s.last_seq, s.event, s.x, s.y, s.action);
        int countdown = pad.pointer.motion_countdown;
        std::string what = std::string(s.event) + " " + std::to_string(s.x) + "," +
                           std::to_string(s.y) + " " + (s.action ? s.action : "-");
        EXPECT_EQ(result, s.result) << what;
        EXPECT_EQ(injected(), s.lines) << what;
        EXPECT_EQ(countdown, s.countdown) << what;
    }
}

}  // namespace
