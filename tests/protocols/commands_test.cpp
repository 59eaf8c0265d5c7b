// The controller kind table and the version dispatch of the controller commands.
// What the commands put on the wire is checked end to end in the protocol tests.
#include <gtest/gtest.h>

#include <string>

#include "controllers/client.h"
#include "controllers/commands.h"

namespace {

struct kind_row {
    const char* kind;
    const char* format;
    const char* json_v4;  // nullptr: unknown
    const char* json_v5;
    const char* text;  // "" : no text form
};

// Each built-in kind has the same JSON name under protocols 4 and 5. Its text line is "SPD" plus
// that name, except keyboard, which is "SKB". A format, when given, is appended after a space.
// "custom:abc" has a protocol 4 name only, and the last three rows are unknown in every form.
const kind_row KIND_ROWS[] = {
    {"2button", nullptr, "NES", "NES", "SPD NES"},
    {"2button", "stateevents", "NES", "NES", "SPD NES stateevents"},
    {"4button", nullptr, "SNES", "SNES", "SPD SNES"},
    {"mouse", "stateevents", "mouse", "mouse", "SPD mouse stateevents"},
    {"accmouse", nullptr, "accmouse", "accmouse", "SPD accmouse"},
    {"tilt", nullptr, "TILT", "TILT", "SPD TILT"},
    {"keyboard", nullptr, "SKB", "SKB", "SKB"},
    {"keyboard", "stateevents", "SKB", "SKB", "SKB stateevents"},
    {"1button", nullptr, "1BTN", "1BTN", "SPD 1BTN"},
    {"3button", nullptr, "3BTN", "3BTN", "SPD 3BTN"},
    {"race", nullptr, "RACE", "RACE", "SPD RACE"},
    {"dpadmouse", nullptr, "DPADMOUSE", "DPADMOUSE", "SPD DPADMOUSE"},
    {"custom:abc", nullptr, "custom:abc", nullptr, ""},
    {"2Button", nullptr, nullptr, nullptr, ""},  // case-sensitive
    {"custom", nullptr, nullptr, nullptr, ""},
    {"", nullptr, nullptr, nullptr, ""},
};

TEST(ControllerKinds, WireNamesPerProtocol) {
    for (const auto& row : KIND_ROWS) {
        // The trace puts the row's kind into any failure message, since all rows share one loop.
        SCOPED_TRACE(row.kind);
        const char* v4 = controller_kind_json_name(row.kind, 4);
        const char* v5 = controller_kind_json_name(row.kind, 5);
        // EXPECT_STREQ treats two null pointers as equal, so a nullptr in the table checks that
        // the kind has no name under that protocol.
        EXPECT_STREQ(v4, row.json_v4);
        EXPECT_STREQ(v5, row.json_v5);
        EXPECT_EQ(controller_kind_text_line(row.kind, row.format), row.text);
    }
    // A null kind yields no JSON name and an empty text line, the same as an unknown kind.
    EXPECT_EQ(controller_kind_json_name(nullptr, 4), nullptr);
    EXPECT_EQ(controller_kind_text_line(nullptr, nullptr), "");
}

TEST(ControllerCommands, ClientOfUnknownProtocolIsLeftAlone) {
    // No owner, no socket, no connection: any send attempt would crash.
    bm_client client;
    // With the client marked Connected, the only thing that can stop the commands below is the
    // unknown protocol version.
    client.conn_state = ClientState::Connected;
    // A default-constructed bm_client has proto_version -1, which is neither of the versions the
    // commands dispatch on.
    ASSERT_EQ(client.proto_version, -1);
    controller_enable_gyro(&client, true);
    controller_enable_accel(&client, true);
    controller_enable_tilt(&client, true);
    controller_beep(&client, 100);
    controller_vibrate(&client, 100);
    controller_set_pad_type(&client, "2button", "stateevents");
    controller_send_ack(&client, 7);
    controller_bye(&client, ClientState::Dismissed);
    // out_seq is still 0 and pending is empty, so no command numbered a line or queued one for
    // resending.
    EXPECT_EQ(client.out_seq, 0);
    EXPECT_TRUE(client.pending.empty());
}

}  // namespace
