// A game's own layout on the controller page in a real browser: headless chromium
// emulating a phone pairs with a desktop on 127.0.0.1; a game on the game port
// declares a layout and shows it; one finger holds a button while another drags
// the stick, and the game hears the button and the stick's AXIS values (in range,
// in order, changes only, at most 60 a second); a label update shows; hostile
// layouts are refused or shown as inert text, and the page reports no error.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "../consumers/game.h"
#include "consumers/layout.h"
#include "devtools.h"
#include "phone/phone.h"
#include "support/support.h"

namespace bmtest {
namespace {

std::string zero_terminated(const std::string& json) {
    return json + std::string(1, '\0');
}

// A number member of a compact JSON message ("x":0.25).
double number_member(const std::string& message, const std::string& key) {
    const auto at = message.find("\"" + key + "\":");
    if (at == std::string::npos) return NAN;
    return std::atof(message.c_str() + at + key.size() + 3);
}

const std::string KART_LAYOUT =
    R"({"columns":8,"rows":4,"controls":[)"
    R"({"type":"stick","name":"steer","x":0,"y":0,"w":4,"h":4,"deadzone":0.1},)"
    R"({"type":"button","name":"boost","x":4,"y":2,"w":2,"h":2,"color":"#e33",)"
    R"("label":"<img src=x onerror=alert(1)>"},)"
    R"({"type":"trigger","name":"gas","x":7,"y":0,"w":1,"h":4,"label":"Gas"},)"
    R"({"type":"text","name":"score","x":4,"y":0,"w":3,"h":1,"label":"0 laps"}]})";

TEST(LayoutPage, GameLayoutPlaysWithTwoFingersShowsLabelsAndStaysInert) {
    TestServer server{[](bm_server_options& o) { o.web_port = 0; }};
    Game game(server);
    DevToolsBrowser browser;
    ASSERT_TRUE(browser.ready()) << browser.last_error();
    ASSERT_TRUE(browser.collect_page_errors() && browser.emulate_phone());
    // A landscape phone, as a racing game is held.
    ASSERT_TRUE(browser.call("Emulation.setDeviceMetricsOverride",
                             R"({"width":844,"height":390,"deviceScaleFactor":3,"mobile":true})"));
    ASSERT_TRUE(browser.navigate(
        "http://127.0.0.1:" + std::to_string(server_web_port(server.get())) + "/"));

    // Pairing, as a player does it.
    ASSERT_TRUE(browser.wait_text("String(!document.querySelector('#name-screen').hidden)", "true"))
        << browser.log();
    ASSERT_TRUE(browser.evaluate(
        "(() => { document.querySelector('#name-screen').requestSubmit(); return true; })()"));
    auto note = server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(note);
    ASSERT_TRUE(browser.wait_text("document.body.dataset.state", "pairing"));
    ASSERT_TRUE(browser.evaluate("document.querySelector('input[name=code]').focus() ?? true"));
    ASSERT_TRUE(browser.insert_text(note->args.at(0)));
    ASSERT_TRUE(browser.wait_text("document.body.dataset.state", "connected"));
    const std::string connect = game.next_with({"CONTROLLERSTATUS", "connect"});
    ASSERT_FALSE(connect.empty());
    const std::string cid = std::to_string(static_cast<int>(number_member(connect, "cid")));

    // The game's layout, shown on this phone.
    game.send(zero_terminated(R"({"op":"layout","name":"kart","layout":)" + KART_LAYOUT + "}"));
    ASSERT_EQ(game.next(), R"({"op":"LAYOUT", "name":"kart", "state":"accepted"})");
    game.send(zero_terminated(R"({"op":"pad","cid":)" + cid + R"(,"pad":"custom:kart"})"));
    ASSERT_TRUE(browser.wait_text("document.querySelector('#pad').dataset.kind", "custom:kart"));
    EXPECT_EQ(browser.text("String(document.querySelectorAll('[data-stick=steer], "
                           "[data-trigger=gas], [data-button=boost], [data-text=score]').length)"),
              "4");
    // The label's markup is text; the colour applies.
    EXPECT_EQ(browser.text("document.querySelector('[data-button=boost]').textContent"),
              "<img src=x onerror=alert(1)>");
    EXPECT_EQ(browser.text("String(document.querySelectorAll('#pad img').length)"), "0");
    EXPECT_EQ(browser.text("getComputedStyle(document.querySelector('[data-button=boost]'))."
                           "backgroundColor"),
              "rgb(238, 51, 51)");

    // One finger holds the button; another drags the stick from its centre to its
    // right rim in small steps, then lifts, and the stick returns to the centre.
    auto button = browser.centre_of("[data-button=boost]", 1);
    auto stick = browser.centre_of("[data-stick=steer]", 2);
    const std::string width = browser.text(
        "String(Math.round(document.querySelector('[data-stick=steer]').getBoundingClientRect()."
        "width))");
    ASSERT_TRUE(button && stick && !width.empty());
    const int radius = std::stoi(width) / 2;
    ASSERT_TRUE(browser.touch("touchStart", {*button}));
    EXPECT_NE(game.next_with({"PADSTATUS", R"("value":"boost", "state":"pressed")"}), "");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(browser.touch("touchStart", {*button, *stick}));
    constexpr int STEPS = 40;
    for (int i = 1; i <= STEPS; ++i) {
        auto moved = *stick;
        moved.x += radius * i / STEPS;
        moved.y -= radius * i / (2 * STEPS);
        ASSERT_TRUE(browser.touch("touchMove", {*button, moved}));
    }
    // Every finger lifts: the stick returns to the centre, the button goes up.
    ASSERT_TRUE(browser.touch("touchEnd", {}));

    std::vector<std::string> axes;
    bool released = false;
    while (axes.empty() || number_member(axes.back(), "x") != 0.0 ||
           number_member(axes.back(), "y") != 0.0 || !released) {
        auto message = game.next();
        ASSERT_TRUE(message) << "no return to the centre after " << axes.size() << " AXIS";
        if (message->find(R"("op":"AXIS")") != std::string::npos) axes.push_back(*message);
        if (message->find(R"("value":"boost", "state":"released")") != std::string::npos)
            released = true;
    }
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_GE(axes.size(), 2u);
    double last_x = -1.0;
    for (std::size_t i = 0; i + 1 < axes.size(); ++i) {
        const std::string& m = axes[i];
        EXPECT_NE(m.find(R"({"op":"AXIS", "cid":)" + cid + R"(, "name":"steer", "x":)"),
                  std::string::npos)
            << m;
        const double x = number_member(m, "x"), y = number_member(m, "y");
        EXPECT_TRUE(x >= 0.0 && x <= 1.0 && y >= -1.0 && y <= 0.0) << m;
        // The finger only went right (at the rim a pixel's rounding may take a little).
        EXPECT_GE(x, last_x - 0.01) << "out of order: " << m;
        if (i > 0) {
            EXPECT_NE(m, axes[i - 1]) << "sent twice";
        }
        last_x = x;
    }
    EXPECT_GT(last_x, 0.8) << "the rim is full deflection";
    EXPECT_LE(static_cast<double>(axes.size()), 2.0 + elapsed_s * 60.0)
        << axes.size() << " in " << elapsed_s << " s";

    // The browser itself delivers touch moves once a frame, so the page's own limit
    // shows with moves faster than that, here on the trigger that nothing has moved
    // yet: a hundred in one task give the first value at once, then at most one
    // per 1/60 s of the task's length, and the release last.
    const auto task_ms = browser.evaluate(R"JS((() => {
      const el = document.querySelector("[data-trigger=gas]");
      const r = el.getBoundingClientRect();
      const at = (i) => ({ pointerId: 77, bubbles: true, clientX: r.x + r.width / 2,
                           clientY: r.bottom - r.height * i / 100 });
      const start = performance.now();
      el.dispatchEvent(new PointerEvent("pointerdown", at(0)));
      for (let i = 1; i <= 100; i++) el.dispatchEvent(new PointerEvent("pointermove", at(i)));
      el.dispatchEvent(new PointerEvent("pointerup", at(100)));
      return performance.now() - start;
    })())JS");
    ASSERT_TRUE(task_ms);
    EXPECT_EQ(game.next(), R"({"op":"AXIS", "cid":)" + cid + R"(, "name":"gas", "x":0.01})");
    std::size_t pulls = 1;
    double pull = 0.01;
    for (;;) {
        const std::string message = game.next().value_or("");
        ASSERT_NE(message.find(R"("name":"gas")"), std::string::npos) << message;
        const double x = number_member(message, "x");
        if (x == 0.0) break;
        EXPECT_GT(x, pull) << message;
        pull = x;
        ++pulls;
    }
    EXPECT_LE(static_cast<double>(pulls), 1.0 + std::stod(*task_ms) * 60.0 / 1000.0)
        << pulls << " in " << *task_ms << " ms";
    // Nothing else: the next message is the one the game asks for below.

    // A label update from the game, markup again shown as text.
    game.send(zero_terminated(R"({"op":"info"})"));
    EXPECT_EQ(game.next().value_or("").substr(0, 13), R"({"op":"INFO",)");
    game.send(zero_terminated(R"({"op":"label","cid":)" + cid +
                              R"(,"control":"score","text":"<b>3 laps</b>"})"));
    EXPECT_TRUE(browser.wait_text("document.querySelector('[data-text=score]').textContent",
                                  "<b>3 laps</b>"));
    EXPECT_EQ(browser.text("String(document.querySelectorAll('#pad b').length)"), "1")
        << "only the trigger's own label element";

    // Hostile layouts: refused, and what the phone shows stays as it was.
    const std::vector<std::string> hostile = {
        R"J({"op":"layout","name":"kart","layout":{"controls":[{"type":"button","name":"a",)J"
        R"J("color":"javascript:alert(1)"}]}})J",
        R"J({"op":"layout","name":"k\u0000art","layout":{"controls":[{"type":"dpad"}]}})J",
        R"J({"op":"layout","name":"kart","layout":{"controls":[{"type":"button","name":"a",)J"
        R"J("label":"x\u001b[31m"}]}})J",
    };
    for (const std::string& command : hostile) {
        game.send(zero_terminated(command));
        EXPECT_NE(game.next_with({"LAYOUT", R"("state":"refused")"}), "") << command;
    }
    std::string many = R"({"op":"layout","name":"kart","layout":{"controls":[)";
    for (int i = 0; i < 10000; ++i) many += i ? ",{}" : "{}";
    game.send(zero_terminated(many + "]}}"));
    EXPECT_NE(game.next_with({"LAYOUT", R"("state":"refused")"}), "");
    Game big(server);
    big.send(zero_terminated(R"({"op":"layout","name":"kart","layout":{"controls":[)" +
                             std::string(1 << 20, ' ') + "]}}"));
    EXPECT_EQ(big.rest_until_closed(), "");
    game.send(zero_terminated(R"({"op":"pad","cid":)" + cid + R"(,"pad":"custom:kart"})"));
    game.send(zero_terminated(R"({"op":"pad","cid":)" + cid + R"(,"pad":"custom:none"})"));
    game.send(
        zero_terminated(R"({"op":"label","cid":)" + cid + R"(,"control":"score","text":"4"})"));
    ASSERT_TRUE(browser.wait_text("document.querySelector('[data-text=score]').textContent", "4"));
    EXPECT_EQ(browser.text("String(document.querySelectorAll('[data-stick=steer]').length)"), "1");
    EXPECT_EQ(browser.text("document.querySelector('#pad').dataset.kind"), "custom:kart");

    EXPECT_EQ(browser.page_errors(), "[]");
}

// The example folder served over HTTP on 127.0.0.1 (page_host.py), as a game's
// own web server would.
class ExampleHost {
  public:
    ExampleHost()
        : m_process({"python3", std::string(BM_SOURCE_DIR) + "/tests/web/page_host.py", "127.0.0.1",
                     std::string(BM_SOURCE_DIR) + "/examples/web-game", m_dir.file("reports"),
                     m_dir.file("actions")}) {
        if (m_process.wait_out("port ", PATIENCE_S)) {
            std::istringstream in(m_process.out());
            std::string word;
            in >> word >> m_port;
        }
    }
    int port() const { return m_port; }

  private:
    TempDir m_dir;
    Subprocess m_process;
    int m_port = -1;
};

TEST(LayoutPage, RacingExampleDrivesWithAPhonesStickAndTriggersAsAGamepad) {
    TestServer server{[](bm_server_options& o) { o.web_port = 0; }};
    ExampleHost host;
    ASSERT_GT(host.port(), 0);
    DevToolsBrowser browser;
    ASSERT_TRUE(browser.ready()) << browser.last_error();
    ASSERT_TRUE(browser.collect_page_errors());
    ASSERT_TRUE(browser.navigate(
        "http://127.0.0.1:" + std::to_string(host.port()) +
        "/race.html?desktop=ws://127.0.0.1:" + std::to_string(server.consumer_port()) + "/"));
    // The page declares its layout as soon as it is connected.
    ASSERT_TRUE(wait_until([&] {
        bool found = false;
        server.call([&] { found = layout_find(&server->games, "kart") != nullptr; });
        return found;
    })) << browser.log();

    // A phone on the controller page (its WebSocket, as the page speaks it): it is
    // shown the layout, and its stick and triggers drive the car.
    bmphone::PhoneOptions options;
    options.port = server_web_port(server.get());
    options.proto = 5;
    options.page = true;
    options.device_id = "kart-phone";
    options.player_name = "Robin";
    bmphone::Phone phone(options);
    ASSERT_TRUE(phone.open() && phone.hello() && phone.read_auth()) << phone.last_error();
    auto note = server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN);
    ASSERT_TRUE(note && phone.send_connect(note->args.at(0)) && phone.read_confirm());
    auto spd = phone.wait_op("SPD");
    ASSERT_TRUE(spd);
    EXPECT_EQ(spd->str("use"), "custom:kart");
    ASSERT_TRUE(browser.wait_text("String(kart.gamepads().length)", "1"));

    phone.send_op("AXIS", R"("name":"rt","x":1.0)");
    phone.send_op("AXIS", R"("name":"steer","x":0.5,"y":-0.25)");
    phone.send_op("PAD", R"("value":"+a")");
    const std::string pad = "kart.gamepads()[0]";
    EXPECT_TRUE(browser.wait_text("JSON.stringify([" + pad + ".buttons[7], " + pad + ".axes, " +
                                      pad + ".buttons[0].pressed, " + pad + ".mapping])",
                                  R"([{"pressed":true,"touched":true,"value":1},[0.5,-0.25,0,0],)"
                                  R"(true,"standard"])"))
        << browser.text("JSON.stringify(" + pad + ")");
    // The car moves off and turns.
    EXPECT_TRUE(
        browser.wait_text("String(kart.cars[0].speed > 20 && kart.cars[0].heading > 0)", "true"));
    // Letting go of the trigger and braking slows it to a stop.
    phone.send_op("AXIS", R"("name":"rt","x":0.0)");
    phone.send_op("AXIS", R"("name":"lt","x":1.0)");
    EXPECT_TRUE(browser.wait_text("String(kart.cars[0].speed)", "0"));
    EXPECT_EQ(browser.text("String(" + pad + ".buttons[6].pressed)"), "true");

    EXPECT_EQ(browser.page_errors(), "[]");
}

}  // namespace
}  // namespace bmtest
