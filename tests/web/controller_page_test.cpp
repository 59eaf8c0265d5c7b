// The controller page in a real browser: headless chromium, emulating a phone
// (touch, a phone-sized viewport) and driven over DevTools, loads the page from a
// desktop on 127.0.0.1 with a game attached and the log injector; the test types
// the pairing code the desktop shows, presses buttons with emulated touch, and
// checks what the game and the injector see. The page's SHA-1 module is checked
// in the same browser against known vectors and the desktop's own digest.
#include <gtest/gtest.h>

#include <string>

#include "../consumers/game.h"
#include "controllers/binding.h"
#include "devtools.h"
#include "support/support.h"
#include "util/strutil.h"

namespace bmtest {
namespace {

std::string state_of(DevToolsBrowser& browser) {
    return browser.text("document.body.dataset.state");
}

// The game's next message that contains every one of texts; "" when none comes.
std::string game_wait(Game& game, const std::vector<std::string>& texts) {
    for (;;) {
        auto message = game.next();
        if (!message) return {};
        bool all = true;
        for (const std::string& text : texts) all = all && message->find(text) != std::string::npos;
        if (all) return *message;
    }
}

// A desktop with the controller page on an ephemeral port, a game, and a phone
// browser on the page.
struct Rig {
    Rig() : game(server) {}
    bool open_page() {
        if (!browser.ready() || !browser.emulate_phone()) return false;
        return browser.navigate(url());
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(server_web_port(server.get())) + "/";
    }
    // The web controller's address key ("" when none is registered).
    std::string web_client_key() {
        std::string key;
        server.call([&] {
            for (const auto& item : server->controllers.client_registry)
                if (std::string_view(item.second->device_id).starts_with("web-")) key = item.first;
        });
        return key;
    }

    TestServer server{[](bm_server_options& o) { o.web_port = 0; }};
    Game game;
    DevToolsBrowser browser;
};

TEST(ControllerPage, PairsWithTheCodePlaysAndIsKnownAfterAReload) {
    Rig rig;
    ASSERT_TRUE(rig.open_page()) << rig.browser.last_error() << rig.browser.log();

    // First visit: a name, then the pairing screen.
    ASSERT_TRUE(
        rig.browser.wait_text("String(!document.querySelector('#name-screen').hidden)", "true"))
        << rig.browser.log();
    ASSERT_TRUE(rig.browser.evaluate(
        "(() => { const f = document.querySelector('#name-screen'); f.elements.player.value = "
        "'Robin'; f.requestSubmit(); return true; })()"));
    auto note = rig.server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(note);
    ASSERT_TRUE(rig.browser.wait_text("document.body.dataset.state", "pairing"));
    ASSERT_TRUE(rig.browser.evaluate("document.querySelector('input[name=code]').focus() ?? true"));
    ASSERT_TRUE(rig.browser.insert_text(note->args.at(0)));
    ASSERT_TRUE(rig.browser.wait_text("document.body.dataset.state", "connected"))
        << state_of(rig.browser);
    const std::string connect = game_wait(rig.game, {"CONTROLLERSTATUS", "connect"});
    ASSERT_FALSE(connect.empty());
    const std::string cid =
        connect.substr(connect.find("\"cid\":") + 6,
                       connect.find(',', connect.find("\"cid\":")) - connect.find("\"cid\":") - 6);

    // A press and a release with a finger, then two fingers at once.
    ASSERT_TRUE(rig.browser.touch_down({"[data-button=a]"}));
    EXPECT_NE(game_wait(rig.game, {"PADSTATUS", R"("value":"a", "state":"pressed")"}), "");
    ASSERT_TRUE(rig.browser.touch_up());
    EXPECT_NE(game_wait(rig.game, {"PADSTATUS", R"("value":"a", "state":"released")"}), "");
    ASSERT_TRUE(rig.browser.touch_down({"[data-button=up]", "[data-button=b]"}));
    EXPECT_NE(game_wait(rig.game, {"PADSTATUS", R"("value":"up", "state":"pressed")"}), "");
    EXPECT_NE(game_wait(rig.game, {"PADSTATUS", R"("value":"b", "state":"pressed")"}), "");
    ASSERT_TRUE(rig.browser.touch_up());
    EXPECT_NE(game_wait(rig.game, {"PADSTATUS", R"("state":"released")"}), "");

    // The game asks for another pad and makes the phone vibrate.
    ASSERT_TRUE(rig.browser.evaluate(
        "(() => { window.vibrations = []; navigator.vibrate = (d) => { window.vibrations.push(d); "
        "return true; }; return true; })()"));
    rig.game.send(R"({"op":"pad","cid":)" + cid + R"(,"pad":"race"})" + std::string(1, '\0'));
    rig.game.send(R"({"op":"vib","cid":)" + cid + R"(,"duration":120})" + std::string(1, '\0'));
    EXPECT_TRUE(rig.browser.wait_text("document.querySelector('#pad').dataset.kind", "race"));
    EXPECT_TRUE(rig.browser.wait_text("window.vibrations.join(',')", "120"));

    // With a binding document the buttons become keys.
    const std::string key = rig.web_client_key();
    ASSERT_FALSE(key.empty());
    rig.server.call([&] {
        binding_result_post(&rig.server->controllers, "config", key.c_str(),
                            R"({"defaultcontroller":"2button","keybindings":{"a":{"key":"A"}}})");
    });
    ASSERT_TRUE(rig.browser.wait_text("document.querySelector('#pad').dataset.kind", "2button"));
    ASSERT_TRUE(rig.browser.touch_down({"[data-button=a]"}));
    ASSERT_TRUE(rig.browser.touch_up());
    EXPECT_TRUE(wait_until([&] {
        const std::string log = rig.server.injector_log();
        // The log injector names the key by its code: A is 38.
        return log.find("key down 38") != std::string::npos &&
               log.find("key up 38") != std::string::npos;
    })) << rig.server.injector_log();

    // The keyboard pad types keys; the touch pad moves the pointer and clicks.
    rig.game.send(R"({"op":"pad","cid":)" + cid + R"(,"pad":"keyboard"})" + std::string(1, '\0'));
    ASSERT_TRUE(rig.browser.wait_text("document.querySelector('#pad').dataset.kind", "keyboard"));
    ASSERT_TRUE(rig.browser.evaluate("document.querySelector('input[name=keys]').focus() ?? true"));
    ASSERT_TRUE(rig.browser.insert_text("hi"));
    EXPECT_TRUE(wait_until([&] {
        const std::string log = rig.server.injector_log();
        std::size_t taps = 0;
        for (auto at = log.find("key tap "); at != std::string::npos;
             at = log.find("key tap ", at + 1))
            ++taps;
        return taps == 2;
    })) << rig.server.injector_log();
    rig.game.send(R"({"op":"pad","cid":)" + cid + R"(,"pad":"mouse"})" + std::string(1, '\0'));
    ASSERT_TRUE(rig.browser.wait_text("document.querySelector('#pad').dataset.kind", "mouse"));
    ASSERT_TRUE(rig.browser.touch_down({".touchpad"}));
    ASSERT_TRUE(rig.browser.touch_up());
    EXPECT_TRUE(wait_until([&] {
        return rig.server.injector_log().find("button down left") != std::string::npos;
    })) << rig.server.injector_log();

    // A reload: the same phone, known now, connects without a code.
    const std::size_t pairings = rig.server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(rig.browser.call("Page.reload"));
    EXPECT_TRUE(rig.browser.wait_text("document.body.dataset.state", "connected"))
        << state_of(rig.browser);
    EXPECT_EQ(rig.server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN), pairings);
}

TEST(ControllerPage, WrongCodeIsRefusedAndANewCodeIsAskedFor) {
    Rig rig;
    ASSERT_TRUE(rig.open_page()) << rig.browser.last_error() << rig.browser.log();
    ASSERT_TRUE(
        rig.browser.wait_text("String(!document.querySelector('#name-screen').hidden)", "true"));
    // The default name is taken as it is.
    ASSERT_TRUE(rig.browser.evaluate(
        "(() => { document.querySelector('#name-screen').requestSubmit(); return true; })()"));
    auto note = rig.server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(note);
    ASSERT_TRUE(rig.browser.wait_text("document.body.dataset.state", "pairing"));
    const std::string wrong = note->args.at(0) == "0000" ? "1111" : "0000";
    ASSERT_TRUE(rig.browser.evaluate("document.querySelector('input[name=code]').focus() ?? true"));
    ASSERT_TRUE(rig.browser.insert_text(wrong));
    // Refused: the page says so and comes back with a new HELLO, so a new code.
    EXPECT_TRUE(
        wait_until([&] { return rig.server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) == 2; }));
    EXPECT_TRUE(rig.browser.wait_text("document.body.dataset.state", "pairing"));
    EXPECT_NE(state_of(rig.browser), "connected");
}

TEST(ControllerPage, Sha1ModuleMatchesTheVectorsAndTheDesktopsDigest) {
    Rig rig;
    ASSERT_TRUE(rig.open_page()) << rig.browser.last_error();
    ASSERT_TRUE(rig.browser.wait_text("document.readyState", "complete"));
    const std::string load = "import('/sha1.js')";
    // FIPS 180-4 examples (and the empty message).
    struct Vector {
        std::string expression;
        std::string digest;
    };
    const std::vector<Vector> vectors = {
        {"m.sha1(new TextEncoder().encode('abc'))", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"m.sha1(new Uint8Array(0))", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"m.sha1(new "
         "TextEncoder().encode('abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq'))",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"m.sha1(new TextEncoder().encode('a'.repeat(1000000)))",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(rig.browser.text(load + ".then((m) => " + v.expression + ")"), v.digest)
            << v.expression << " " << rig.browser.last_error();
    }
    // The desktop's digest of the same texts, the non-ASCII rule included.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"nonce0123456789",
         "1234"
         "20261216'T'101010"},
        {R"({"op":"PAD","type":0,"seq":3,"tstamp":1,"value":"+a"})", "cookieABC"},
        {"Zoë", "ünïcode"},
        {"emoji \xF0\x9F\x8E\xAE", ""},
        {std::string(600, 'x'), "tail"},
    };
    for (const auto& [first, second] : inputs) {
        char expected[41];
        sha1_hex(first, second, expected);
        EXPECT_EQ(rig.browser.text(load + ".then((m) => m.digestHex(" + json_quote(first) + ", " +
                                   json_quote(second) + "))"),
                  expected)
            << first;
    }
}

}  // namespace
}  // namespace bmtest
