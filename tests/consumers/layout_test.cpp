// Game-declared layouts on the game link: what is accepted and what is refused
// (with the reason), the store's limits and lifetime, app phones sent what they
// always were for custom kinds, and the AXIS messages of a page showing a layout
// reaching the games: only its sticks' and triggers', checked, without repeats and
// at most 60 a second each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "consumers/layout.h"
#include "game.h"
#include "phone/phone.h"

namespace bmtest {
namespace {

std::string layout_command(const std::string& name, const std::string& layout) {
    return R"({"op":"layout","name":")" + name + R"(","layout":)" + layout + "}" + "\0"s;
}

const std::string KART =
    R"({"columns":8,"rows":4,"controls":[{"type":"stick","name":"steer","w":4,"h":4},)"
    R"({"type":"trigger","name":"gas","x":7,"h":4,"label":"<b>Gas</b>","color":"#2a2"},)"
    R"({"type":"text","name":"score","x":4,"w":3,"label":"0 laps"}]})";

std::optional<std::string> stored(const TestServer& server, const std::string& name) {
    std::optional<std::string> json;
    server.call([&] {
        if (const std::string* found = layout_find(&server->games, name)) json = *found;
    });
    return json;
}

std::size_t stored_count(const TestServer& server) {
    std::size_t n = 0;
    server.call([&] { n = server->games.layouts.layouts.size(); });
    return n;
}

TEST(Layouts, AcceptedLayoutIsStoredAsValidatedDataWithDefaults) {
    TestServer server;
    Game game(server);
    game.send(layout_command("kart", KART));
    EXPECT_EQ(game.next(), R"({"op":"LAYOUT", "name":"kart", "state":"accepted"})");
    auto json = stored(server, "kart");
    ASSERT_TRUE(json);
    // Defaults filled in; the label kept as the text it is.
    EXPECT_NE(json->find(R"("orientation":"landscape")"), std::string::npos) << *json;
    EXPECT_NE(json->find(R"("deadzone":0.15)"), std::string::npos) << *json;
    EXPECT_NE(json->find(R"("label":"<b>Gas</b>")"), std::string::npos) << *json;
    EXPECT_NE(json->find(R"({"type":"text", "name":"score", "x":4, "y":0, "w":3, "h":1)"),
              std::string::npos)
        << *json;
}

TEST(Layouts, BadLayoutsAreRefusedWithTheReasonAndChangeNothing) {
    TestServer server;
    Game game(server);
    game.send(layout_command("kart", KART));
    ASSERT_EQ(game.next(), R"({"op":"LAYOUT", "name":"kart", "state":"accepted"})");
    const std::string before = *stored(server, "kart");

    // 10,000 controls in one game message (bounded to 32 KiB), and 65.
    std::string many = R"({"controls":[)";
    for (int i = 0; i < 10000; ++i) many += (i ? "," : "") + "{}"s;
    many += "]}";
    std::string sixty_five = R"({"controls":[)";
    for (int i = 0; i < 65; ++i) sixty_five += (i ? "," : "") + R"({"type":"dpad"})"s;
    sixty_five += "]}";
    // Too large whatever else is wrong with it.
    const std::string padded =
        R"({"controls":[{"type":"dpad"}],"padding":")" + std::string(20000, ' ') + "\"}";
    struct Case {
        std::string layout;
        std::string error;  // a part of the reply's error text
    };
    const std::vector<Case> cases = {
        {R"J([1])J", "layout: not an object"},
        {R"J({"controls":[]})J", "controls: no controls"},
        {many, "larger than 16384 bytes"},
        {sixty_five, "controls: more than 64 controls (65)"},
        {padded, "larger than 16384 bytes"},
        {R"J({"controls":[{"type":"dpad"}],"script":"alert(1)"})J", R"(unknown member \"script\")"},
        {R"J({"controls":[{"type":"button","name":"a","color":"javascript:alert(1)"}]})J",
         "controls[0].color: not a colour"},
        {R"J({"controls":[{"type":"button","name":"a","color":"url(http://x/)"}]})J",
         "controls[0].color"},
        {R"J({"background":"red","controls":[{"type":"dpad"}]})J", "background: not a colour"},
        {R"J({"controls":[{"type":"button","name":"a\u0001"}]})J", "controls[0].name"},
        {R"J({"controls":[{"type":"button"}]})J", "controls[0].name"},
        {R"J({"controls":[{"type":"button","name":"a"},{"type":"stick","name":"a"}]})J",
         R"(controls[1].name: \"a\" is used twice)"},
        {R"J({"controls":[{"type":"button","name":"a","label":"x\ny"}]})J", "controls[0].label"},
        {R"J({"controls":[{"type":"button","name":"a","label":"\ud83c\udfae"}]})J",
         "controls[0].label"},
        {R"J({"controls":[{"type":"button","name":"a","onclick":"x()"}]})J",
         R"(controls[0]: unknown member \"onclick\")"},
        {R"J({"controls":[{"type":"iframe","name":"a"}]})J", "controls[0].type"},
        {R"J({"columns":4,"controls":[{"type":"button","name":"a","x":3,"w":2}]})J",
         "controls[0].w: outside 1..1"},
        {R"J({"columns":25,"controls":[{"type":"dpad"}]})J", "columns: outside 1..24"},
        {R"J({"controls":[{"type":"stick","name":"s","deadzone":1.5}]})J", "deadzone: outside"},
        {R"J({"controls":[{"type":"button","name":"b","deadzone":0.1}]})J", "sticks only"},
        {R"J({"orientation":"upside","controls":[{"type":"dpad"}]})J", "orientation"},
    };
    for (const Case& c : cases) {
        game.send(layout_command("kart", c.layout));
        auto reply = game.next();
        ASSERT_TRUE(reply) << c.layout.substr(0, 80);
        EXPECT_NE(reply->find(R"("name":"kart", "state":"refused", "error":")"), std::string::npos)
            << *reply;
        EXPECT_NE(reply->find(c.error), std::string::npos) << *reply;
    }
    // A name with control bytes is refused and not echoed as it came.
    game.send(R"({"op":"layout","name":"k\u0007rt","layout":)" + KART + "}" + "\0"s);
    auto reply = game.next();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("state":"refused", "error":"name: )"), std::string::npos) << *reply;
    EXPECT_EQ(reply->find("\\u0007"), std::string::npos) << *reply;

    EXPECT_EQ(stored(server, "kart"), before);
    EXPECT_EQ(stored_count(server), 1u);

    // A 1 MiB layout is longer than a game message may be: the link drops the
    // connection, as for any such message, and nothing is stored.
    Game other(server);
    other.send(layout_command("huge", R"({"controls":[)" + std::string(1 << 20, ' ') + "]}"));
    EXPECT_EQ(other.rest_until_closed(), "");
    EXPECT_EQ(stored_count(server), 1u);
}

// The size limit counts the command as the game sent it (its zero byte not
// counted), white space included, and the refusal says that figure, not the size
// of the desktop's own compact form (", " between members).
TEST(Layouts, SizeLimitCountsTheCommandAsSent) {
    TestServer server;
    Game game(server);
    // KART's command made bytes long with white space before the layout.
    auto sized = [](std::size_t bytes) {
        const std::size_t plain = layout_command("kart", KART).size() - 1;
        return R"({"op":"layout","name":"kart","layout":)" + std::string(bytes - plain, ' ') +
               KART + "}" + "\0"s;
    };
    game.send(sized(BM_LAYOUT_BYTES_MAX));
    EXPECT_EQ(game.next(), R"({"op":"LAYOUT", "name":"kart", "state":"accepted"})");
    game.send(sized(BM_LAYOUT_BYTES_MAX + 1));
    EXPECT_EQ(game.next(),
              R"({"op":"LAYOUT", "name":"kart", "state":"refused", "error":")"
              R"(layout: the command is 16385 bytes as sent, larger than 16384 bytes"})");

    std::string many = R"({"controls":[)";
    for (int i = 0; i < 10000; ++i) many += (i ? "," : "") + "{}"s;
    const std::string command = layout_command("kart", many + "]}");
    game.send(command);
    const std::string figure = std::to_string(command.size() - 1);
    EXPECT_EQ(figure, "30053");
    EXPECT_EQ(game.next(), R"({"op":"LAYOUT", "name":"kart", "state":"refused", "error":")"
                           R"(layout: the command is )" +
                               figure + R"( bytes as sent, larger than 16384 bytes"})");
}

TEST(Layouts, StoreKeepsAtMost32ReplacesByNameAndForgetsADepartedGame) {
    TestServer server;
    auto first = std::make_unique<Game>(server);
    for (int i = 0; i < 32; ++i) {
        first->send(layout_command("l" + std::to_string(i), KART));
        ASSERT_EQ(first->next(),
                  R"({"op":"LAYOUT", "name":"l)" + std::to_string(i) + R"(", "state":"accepted"})");
    }
    first->send(layout_command("l32", KART));
    EXPECT_EQ(
        first->next(),
        R"({"op":"LAYOUT", "name":"l32", "state":"refused", "error":"more than 32 layouts"})");

    // Another game replaces one by name, and it is then that game's.
    Game second(server);
    second.send(layout_command("l5", R"({"controls":[{"type":"dpad"}]})"));
    EXPECT_EQ(second.next(), R"({"op":"LAYOUT", "name":"l5", "state":"accepted"})");
    EXPECT_NE(stored(server, "l5")->find("dpad"), std::string::npos);

    first.reset();
    EXPECT_TRUE(wait_until([&] { return stored_count(server) == 1; })) << stored_count(server);
    EXPECT_TRUE(stored(server, "l5"));
}

// A controller paired with the code the desktop shows: an app phone over TCP, or
// (page) the controller page's WebSocket.
std::unique_ptr<bmphone::Phone> paired_phone(const TestServer& server, const std::string& device,
                                             bool page) {
    bmphone::PhoneOptions options;
    options.port = page ? server_web_port(server.get()) : server.tcp_port();
    options.proto = 5;
    options.page = page;
    options.device_id = device;
    auto phone = std::make_unique<bmphone::Phone>(options);
    const std::size_t shown = server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    if (!phone->open() || !phone->hello() || !phone->read_auth()) return nullptr;
    if (!wait_until([&] { return server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) > shown; }))
        return nullptr;
    auto note = server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    if (!note || !phone->send_connect(note->args.at(0)) || !phone->read_confirm()) return nullptr;
    return phone;
}

std::string axis(const std::string& cid, const std::string& members) {
    return R"({"op":"AXIS", "cid":)" + cid + R"(, )" + members + "}";
}

// A game and one paired controller (an app phone, or a page), which show() shows
// KART on.
struct KartTable {
    explicit KartTable(bool page)
        : server([](bm_server_options& o) { o.web_port = 0; }), game(server) {
        if (!wait_game_connections(server, 1)) return;
        phone = paired_phone(server, page ? "kart-page" : "kart-app", page);
        if (phone == nullptr) return;
        cid = std::to_string(phone->cid());
        game.next();  // CONTROLLERSTATUS connect
    }
    // Declares KART and shows it: the controller's SPD, nullopt when none came.
    std::optional<bmphone::Message> show() {
        game.send(layout_command("kart", KART));
        if (game.next() != R"({"op":"LAYOUT", "name":"kart", "state":"accepted"})")
            return std::nullopt;
        pad("custom:kart");
        return phone->wait_op("SPD");
    }
    void pad(const std::string& kind) {
        game.send(R"({"op":"pad","cid":)" + cid + R"(,"pad":")" + kind + R"("})" + "\0"s);
    }
    // The game's messages up to the CONTROLLERSTATUS "background" that a NOTIFY of
    // the controller causes: its messages before it are handled before it.
    std::vector<std::string> until_marker() {
        markers.insert(phone->peek_seq());
        phone->send_op("NOTIFY", R"("event":"background")");
        std::vector<std::string> seen;
        while (auto message = game.next()) {
            if (message->find(R"("state":"background")") != std::string::npos) return seen;
            seen.push_back(*message);
        }
        ADD_FAILURE() << "no marker";
        return seen;
    }

    TestServer server;
    Game game;
    std::unique_ptr<bmphone::Phone> phone;
    std::string cid;
    std::set<std::int64_t> markers;  // the NOTIFYs' seq (acknowledged, as a NOTIFY is)
};

const std::vector<std::string> NOTHING;

// An app phone is sent what it always was for a custom kind and no LABEL; it shows
// no layout, so its AXIS go nowhere.
TEST(Layouts, AppPhonesGetTodaysSpdAndTheirAxisGoNowhere) {
    KartTable table(false);
    ASSERT_TRUE(table.phone);
    auto spd = table.show();
    ASSERT_TRUE(spd);
    EXPECT_FALSE(spd->has("use"));
    EXPECT_FALSE(spd->has("layout"));
    table.game.send(R"({"op":"label","cid":)" + table.cid +
                    R"(,"control":"score","text":"1 lap"})" + "\0"s);

    table.phone->send_op("AXIS", R"("name":"steer","x":0.25,"y":-1.0)");
    table.phone->send_op("AXIS", R"("name":"gas","x":1.0)");
    EXPECT_EQ(table.until_marker(), NOTHING);
    for (const auto& message : table.phone->drain(0.3))
        EXPECT_NE(message.op, "LABEL") << message.text;
}

// A page showing the layout: its sticks' and triggers' AXIS reach the games,
// clamped and checked; anything else, before the layout, for other names or in
// the wrong shape, or after a built-in pad replaced it, goes nowhere.
TEST(Layouts, AxisIsHeardOnlyForTheShownLayoutsSticksAndTriggers) {
    KartTable table(true);
    ASSERT_TRUE(table.phone);
    bmphone::Phone& page = *table.phone;
    const std::string& cid = table.cid;

    // No layout shown yet.
    page.send_op("AXIS", R"("name":"steer","x":0.5,"y":0.5)");
    EXPECT_EQ(table.until_marker(), NOTHING);

    auto spd = table.show();
    ASSERT_TRUE(spd);
    ASSERT_EQ(spd->str("use"), "custom:kart");

    // Each case alone: what it makes heard is awaited before the marker, as a value
    // may wait for its control's turn.
    struct Case {
        const char* members;
        const char* heard;  // the AXIS members the games hear; nullptr: none
    };
    const Case cases[] = {
        {R"("name":"steer","x":0.25,"y":-1.0)", R"("name":"steer", "x":0.25, "y":-1.0)"},
        {R"("name":"gas","x":1.5)", R"("name":"gas", "x":1.0)"},
        {R"("name":"steer","x":-3,"y":0.5)", R"("name":"steer", "x":-1.0, "y":0.5)"},
        {R"("name":"score","x":0.5)", nullptr},           // a text control
        {R"("name":"fire","x":1.0)", nullptr},            // not in the layout
        {R"("name":"gas","x":0.5,"y":0.5)", nullptr},     // a trigger has no y
        {R"("name":"steer","x":0.5)", nullptr},           // a stick has both
        {R"("x":0.5)", nullptr},                          // no name
        {R"("name":"st\u0001","x":0.5)", nullptr},        // a control byte
        {R"("name":"steer")", nullptr},                   // no x
        {R"("name":"steer","x":0.5,"y":"up")", nullptr},  // y no number
        {R"("name":"gas","x":1.0)", nullptr},             // as last sent
    };
    for (const Case& c : cases) {
        page.send_op("AXIS", c.members);
        if (c.heard != nullptr) {
            EXPECT_EQ(table.game.next(), axis(cid, c.heard)) << c.members;
        }
        EXPECT_EQ(table.until_marker(), NOTHING) << c.members;
    }
    // One already seen (its seq is not above the highest) is dropped too.
    page.send_signed(page.packet("AXIS", R"("name":"gas","x":0.0)", 0, 1));
    EXPECT_EQ(table.until_marker(), NOTHING);
    // AXIS is never acknowledged: every OK is a marker's.
    for (const auto& message : page.drain(0.3))
        EXPECT_TRUE(message.op != "OK" || table.markers.count(message.src) == 1) << message.text;

    // A kind the page does not know leaves the layout shown (the page keeps it);
    // a built-in pad ends it, and its AXIS with it.
    table.pad("custom:none");
    ASSERT_TRUE(page.wait_op("SPD"));
    page.send_op("AXIS", R"("name":"gas","x":0.25)");
    EXPECT_EQ(table.game.next(), axis(cid, R"("name":"gas", "x":0.25)"));
    table.pad("2button");
    ASSERT_TRUE(page.wait_op("SPD"));
    page.send_op("AXIS", R"("name":"gas","x":0.5)");
    EXPECT_EQ(table.until_marker(), NOTHING);
}

// A flood of values on one stick reaches the games at most 60 times a second, and
// its last value always arrives; repeats of what was sent go nowhere.
TEST(Layouts, EachControlIsHeldTo60ASecondWithItsLastValueKept) {
    KartTable table(true);
    ASSERT_TRUE(table.phone && table.show());
    bmphone::Phone& page = *table.phone;

    constexpr int FLOOD = 300;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= FLOOD; ++i)
        page.send_op("AXIS",
                     R"("name":"steer","x":)" + std::to_string(i / double(FLOOD)) + R"(,"y":0.0)");
    std::size_t heard = 0;
    double last = 0.0;
    for (;;) {
        auto message = table.game.next();
        ASSERT_TRUE(message) << "the last value never came; " << heard << " heard";
        ASSERT_NE(message->find(R"("name":"steer")"), std::string::npos) << *message;
        ++heard;
        const double x = std::atof(message->c_str() + message->find(R"("x":)") + 4);
        EXPECT_GT(x, last) << *message;
        last = x;
        if (x == 1.0) break;
    }
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The first value at once, then one a turn, a turn being 1/60 s.
    EXPECT_LE(static_cast<double>(heard), 2.0 + elapsed_s * 60.0)
        << heard << " AXIS of " << FLOOD << " in " << elapsed_s << " s";

    // Repeats of the value sent are dropped; a new value comes at its turn.
    for (int i = 0; i < 20; ++i) page.send_op("AXIS", R"("name":"steer","x":1.0,"y":0.0)");
    page.send_op("AXIS", R"("name":"steer","x":0.5,"y":0.0)");
    EXPECT_EQ(table.game.next(), axis(table.cid, R"("name":"steer", "x":0.5, "y":0.0)"));
}

}  // namespace
}  // namespace bmtest
