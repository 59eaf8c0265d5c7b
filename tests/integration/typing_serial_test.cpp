// End to end: a paired protocol 5 controller whose record holds a binding document
// types into a window of a private X server and moves and clicks its pointer; the
// desktop injects through the X11 backend.
#include <gtest/gtest.h>

#include "controllers/client.h"
#include "input/backends/backends.h"
#include "json/cson.h"
#include "phone/phone.h"
#include "support/support.h"
#include "support/xvfb.h"

// Last: Xlib's macros clash with names in the headers above.
#include "input/x11_observer.h"

namespace {

using x11test::Lines;

// Pad names map to keys, and "fire" also holds ctrl. Each PAD op below names one of these entries,
// and the KEY op names a key directly.
const char BINDINGS[] = R"({"keybindings": {
  "a": {"key": "h"}, "b": {"key": "I"}, "start": {"key": "RETURN"},
  "fire": {"key": "x", "ctrl": true}}})";

// Pairs the phone, typing the code when the phone is not admitted on its own. The pairing-screen
// count is taken before HELLO, so only a screen shown after it can supply the code and an older
// note is never reused.
bool pair(const bmtest::TestServer& server, bmphone::Phone& phone) {
    const std::size_t before = server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
    if (!phone.open() || !phone.hello() || !phone.read_auth()) return false;
    if (!phone.auto_admitted()) {
        if (!bmtest::wait_until(
                [&] { return server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) > before; }))
            return false;
        auto note = server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN, 0.1);
        if (!note || note->args.empty() || !phone.send_connect(note->args[0])) return false;
    }
    return phone.read_confirm();
}

TEST(Typing, PairedControllerTypesAndMovesThePointer) {
    bmtest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    x11test::Observer observer(xvfb.display());
    ASSERT_TRUE(observer.ok());
    std::string error;
    auto backend = injector_create_x11(xvfb.display(), &error);
    ASSERT_NE(backend, nullptr) << error;
    // The server gets the X11 injector through its options. Resetting the test's own handle
    // afterwards leaves the server's copy as the one in use.
    bmtest::TestServer server([&](bm_server_options& options) { options.injector = backend; });
    backend.reset();

    bmphone::PhoneOptions options;
    options.port = server.tcp_port();
    options.proto = 5;
    bmphone::Phone phone(options);
    ASSERT_TRUE(pair(server, phone)) << phone.last_error();

    cson_value* doc = nullptr;
    // The parsed binding document is handed to the loop thread. It replaces the first client's pad
    // config, and the old one is freed. If no client is registered, it is freed instead, so the
    // document is never leaked or left unowned.
    ASSERT_EQ(cson_parse_string(&doc, BINDINGS, sizeof BINDINGS - 1, nullptr, nullptr), 0);
    server.call([&] {
        bm_client* client = server->controllers.client_registry.first();
        if (client) {
            cson_value_free(client->pad.config_doc);
            client->pad.config_doc = doc;
        } else {
            cson_value_free(doc);
        }
    });

    ASSERT_TRUE(phone.send_op("PAD", "\"value\":\"a\""));
    ASSERT_TRUE(phone.send_op("PAD", "\"value\":\"+b\""));
    ASSERT_TRUE(phone.send_op("PAD", "\"value\":\"-b\""));
    ASSERT_TRUE(phone.send_op("PAD", "\"value\":\"fire\""));
    ASSERT_TRUE(phone.send_op("KEY", "\"value\":\"space\""));
    ASSERT_TRUE(phone.send_op("PAD", "\"value\":\"start\""));
    // "+b" and "-b" each yield only a press or only a release. "fire" nests its key between ctrl's
    // press and release, so twelve events arrive in this exact order.
    EXPECT_EQ(observer.take(12),
              (Lines{"KeyPress 43", "KeyRelease 43", "KeyPress 31", "KeyRelease 31", "KeyPress 37",
                     "KeyPress 53 ctrl", "KeyRelease 53 ctrl", "KeyRelease 37 ctrl", "KeyPress 65",
                     "KeyRelease 65", "KeyPress 36", "KeyRelease 36"}));
    EXPECT_EQ(observer.typed(), "hix \r");

    // Warping to a known point first makes the relative motion checkable: 200+15 and 300-20 give
    // 215,280.
    observer.warp(200, 300);
    ASSERT_TRUE(phone.send_op("MOU", "\"event\":\"mot\", \"x\":15, \"y\":-20"));
    EXPECT_TRUE(bmtest::wait_until([&] { return observer.pointer() == std::make_pair(215, 280); }))
        << observer.pointer().first << "," << observer.pointer().second;
    ASSERT_TRUE(phone.send_op("MOU", "\"event\":\"but\", \"action\":\"right\""));
    EXPECT_EQ(observer.take(2), (Lines{"ButtonPress 3", "ButtonRelease 3"}));

    // A drag holds the left button until the controller goes away.
    ASSERT_TRUE(phone.send_op("MOU", "\"event\":\"drag\", \"x\":5, \"y\":5"));
    // The drag's press stays held, and closing the controller is what produces the matching
    // release.
    EXPECT_EQ(observer.take(1), Lines{"ButtonPress 1"});
    phone.close();
    EXPECT_EQ(observer.take(1), Lines{"ButtonRelease 1"});
    server.stop();
}

}  // namespace
