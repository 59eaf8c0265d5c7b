// The tray's device trust under Qt's offscreen platform, over a real server and
// real controllers: the Controllers submenu with Forget, the "Ask for the code
// every time" and "Known phones may connect from any address" checkboxes, the
// pairing panel of a known phone asking from a new place, "Allow new pairings"
// after the lock, and the notices.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTextDocumentFragment>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>

#include "controllers/trust.h"
#include "core/core.h"
#include "core/devices.h"
#include "phone/phone.h"
#include "store/store.h"
#include "support.h"
#include "tray/app_controller.h"
#include "tray/device_trust.h"
#include "tray/panels.h"
#include "tray_support.h"

namespace {

using traytest::no_launcher;
using traytest::pump_until;

// The titles of a menu's items, in order.
QStringList titles(const QMenu* menu) {
    // Separators are skipped, so the lists compare only real entries.
    QStringList out;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator()) out << action->text();
    }
    return out;
}

// Returns the submenu of the first entry whose text matches exactly, or null when there is none.
QMenu* device_menu(const QMenu* controllers, const QString& title) {
    for (QAction* action : controllers->actions()) {
        if (action->text() == title) return action->menu();
    }
    return nullptr;
}

// Looks up an entry by its exact text, which for Qt menus includes any doubled '&'.
QAction* item(const QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions()) {
        if (action->text() == title) return action;
    }
    return nullptr;
}

class TrustTray : public ::testing::Test {
  protected:
    // Only builds the phone; nothing is opened. An empty from leaves the source address to the
    // phone's default.
    std::unique_ptr<bmphone::Phone> phone(const std::string& did, const std::string& name,
                                          const std::string& from = {}) {
        bmphone::PhoneOptions options;
        options.port = server.tcp_port();
        options.bind_host = from;
        options.device_id = did;
        options.device_name = name;
        return std::make_unique<bmphone::Phone>(options);
    }
    // Pairs by the code on the panel (or is admitted as a known device).
    std::unique_ptr<bmphone::Phone> connect(const std::string& did, const std::string& name) {
        auto p = phone(did, name);
        // Notes are counted before HELLO, so a pairing-screen note from an earlier pairing cannot
        // satisfy the wait.
        const std::size_t before = server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
        EXPECT_TRUE(p->open() && p->hello() && p->read_auth()) << p->last_error();
        // A device the server admits as known skips the code. Otherwise the code is taken from the
        // first argument of the pairing-screen note, not from the panel.
        if (!p->auto_admitted()) {
            EXPECT_TRUE(bmtest::wait_until(
                [&] { return server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) > before; }));
            EXPECT_TRUE(p->send_connect(server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN)->args.at(0)));
        }
        EXPECT_TRUE(p->read_confirm()) << p->last_error();
        return p;
    }

    // The value of a setting in the database ("" when none).
    std::string stored_setting(const char* name) {
        std::string stored;
        server.call([&] {
            // The buffer holds only short values such as "1". server.call runs the read on the
            // server's loop thread.
            char value[8] = {};
            db_get_setting(&server->store, name, value, sizeof value);
            stored = value;
        });
        return stored;
    }

    bmtest::TestServer server{[](bm_server_options& o) { o.client_time_scale = 0.2; }};
    AppController controller{server.get(), nullptr, no_launcher()};
    // Initialised after controller by member order, since it is taken from it.
    DeviceTrustMenu* trust = controller.trustMenu();
};

TEST_F(TrustTray, ControllersSubmenuListsKnownDevicesAndForgetDisconnects) {
    QMenu* controllers = trust->controllersMenu();
    EXPECT_TRUE(controller.statusMenu()->actions().contains(controllers->menuAction()));
    trust->refresh();
    // With no devices, refresh() leaves one placeholder entry.
    EXPECT_EQ(titles(controllers), QStringList{"No known controllers"});

    {
        // The inner scope drops this phone, and the wait for zero clients makes sure the server
        // saw it leave before the next device connects.
        auto gone = connect("dev-old", "Old & Tired");
        EXPECT_TRUE(pump_until([&] { return trust->lastNoticeTitle() == "Controller connected"; }));
        EXPECT_EQ(trust->lastNoticeText(), "Old & Tired at 127.0.0.1");
        gone->send_op("BYE");
        gone->close();
        ASSERT_TRUE(bmtest::wait_until([&] { return server_client_count(server.get()) == 0; }));
    }
    auto live = connect("dev-live", "Pixel");
    // Opening the menu rebuilds it: latest login first, the connected one marked.
    emit controllers->aboutToShow();
    // The latest login is listed first. Qt menus treat a single '&' as a mnemonic marker, so the
    // title shows the name's '&' doubled.
    EXPECT_EQ(titles(controllers), (QStringList{"Pixel (connected)", "Old && Tired"}));
    QMenu* pixel = device_menu(controllers, "Pixel (connected)");
    ASSERT_NE(pixel, nullptr);
    EXPECT_EQ(titles(pixel).first(), "Device id: dev-live");
    QAction* forget = item(pixel, "Forget");
    ASSERT_NE(forget, nullptr);

    // Forget sends BYE to the connected phone and closes it at once. The entry disappears from the
    // menu, and the device is no longer admitted without a code.
    forget->trigger();
    EXPECT_TRUE(live->wait_op("BYE").has_value()) << "disconnected at once";
    EXPECT_TRUE(live->wait_closed());
    EXPECT_TRUE(pump_until([&] { return titles(controllers) == QStringList{"Old && Tired"}; }));
    // It pairs with the code next time.
    auto again = phone("dev-live", "Pixel");
    ASSERT_TRUE(again->open() && again->hello() && again->read_auth());
    EXPECT_FALSE(again->auto_admitted());
}

TEST_F(TrustTray, PeerNamesAreShownSafelyInTheNoticeAndTheSubmenu) {
    // A name that would forge a line and start escape sequences (ESC, newline, the
    // C1 introducer U+009B, DEL), long enough to be elided in a menu: the 64 bytes
    // the core keeps of a name.
    const std::string forged =
        "Evil\x1b[2J\npairing code for Pixel\xc2\x9b\x7f & " + std::string(27, 'W');
    // The forged name is 64 bytes. In the safe form, ESC, newline, the two-byte U+009B and DEL
    // each become one '?', so it is 63 characters.
    const std::string safe = "Evil?[2J?pairing code for Pixel?? & " + std::string(27, 'W');
    auto live = connect("forger", forged);
    ASSERT_TRUE(pump_until([&] { return trust->lastNoticeTitle() == "Controller connected"; }));
    EXPECT_EQ(trust->lastNoticeText().toStdString(), safe + " at 127.0.0.1");

    QMenu* controllers = trust->controllersMenu();
    emit controllers->aboutToShow();
    ASSERT_EQ(controllers->actions().size(), 1);
    QAction* entry = controllers->actions().first();
    const QString title = entry->text();
    EXPECT_TRUE(title.startsWith(QStringLiteral("Evil?[2J?"))) << title.toStdString();
    EXPECT_TRUE(title.endsWith(QStringLiteral("WWW (connected)"))) << title.toStdString();
    EXPECT_TRUE(title.contains(QChar(0x2026))) << "elided: " << title.toStdString();
    // The menu must show tool tips, since an elided title alone would hide the full name.
    EXPECT_TRUE(controllers->toolTipsVisible());
    EXPECT_EQ(QTextDocumentFragment::fromHtml(entry->toolTip()).toPlainText().toStdString(), safe);
    // No title in the submenu or in the device's own menu may keep any control character.
    for (const QString& text : titles(controllers) + titles(entry->menu())) {
        for (QChar c : text) EXPECT_NE(c.category(), QChar::Other_Control) << text.toStdString();
    }
}

TEST_F(TrustTray, AskForTheCodeEveryTimeIsAPreferenceStoredInTheDatabase) {
    // One full pairing makes dev-k a known device. Waiting for zero clients makes sure its
    // connection has ended before the preference is changed.
    connect("dev-k", "Pixel")->close();
    ASSERT_TRUE(bmtest::wait_until([&] { return server_client_count(server.get()) == 0; }));
    PreferencesPane* pane = controller.preferencesWindow();
    QCheckBox* box = pane->alwaysPairBox();
    controller.preferencesPane();
    EXPECT_EQ(box->text(), "Ask for the code every time");
    EXPECT_FALSE(box->isChecked());

    box->setChecked(true);
    // Setting the box and cancelling must not reach the server, and reopening must reset the box
    // to the stored value.
    controller.prefencesCancel();  // Cancel stores nothing
    EXPECT_FALSE(server_always_pair(server.get()));
    controller.preferencesPane();
    EXPECT_FALSE(box->isChecked());

    box->setChecked(true);
    emit pane->okClicked();
    EXPECT_TRUE(server_always_pair(server.get()));
    // OK applies the preference to the running server and stores "1" under always_pair, so a known
    // device is asked for the code again.
    EXPECT_EQ(stored_setting("always_pair"), "1");
    {
        auto known = phone("dev-k", "Pixel");
        ASSERT_TRUE(known->open() && known->hello() && known->read_auth());
        EXPECT_FALSE(known->auto_admitted()) << "a known device is asked for the code";
    }
    controller.preferencesPane();
    EXPECT_TRUE(box->isChecked());
    box->setChecked(false);
    emit pane->okClicked();
    EXPECT_FALSE(server_always_pair(server.get()));
}

// A known phone asking from another address than the one it last connected from
// is asked for the code, and the panel says why; "Known phones may connect from
// any address" is stored and admits it anywhere.
TEST_F(TrustTray, KnownPhonesFromAnyAddressIsAPreferenceAndThePanelSaysWhyTheCodeIsAsked) {
    connect("dev-k", "Pixel")->close();
    ASSERT_TRUE(bmtest::wait_until([&] { return server_client_count(server.get()) == 0; }));
    PairingPanel* panel = controller.windowToShow();
    {
        auto elsewhere = phone("dev-k", "Pixel", "127.0.0.7");
        ASSERT_TRUE(elsewhere->open() && elsewhere->hello() && elsewhere->read_auth());
        EXPECT_FALSE(elsewhere->auto_admitted());
        EXPECT_TRUE(pump_until([&] {
            return panel->isVisible() &&
                   panel->deviceText() ==
                       "Pixel at 127.0.0.7: a known phone asking from a new place";
        })) << panel->deviceText().toStdString();
    }
    // The inner scope closed that phone; waiting for zero clients keeps it from overlapping the
    // next request.
    ASSERT_TRUE(bmtest::wait_until([&] { return server_client_count(server.get()) == 0; }));

    PreferencesPane* pane = controller.preferencesWindow();
    QCheckBox* box = pane->anyAddressBox();
    controller.preferencesPane();
    EXPECT_EQ(box->text(), "Known phones may connect from any address");
    EXPECT_FALSE(box->isChecked());
    box->setChecked(true);
    emit pane->okClicked();
    EXPECT_TRUE(server_known_any_address(server.get()));
    EXPECT_EQ(stored_setting("known_any_address"), "1");
    auto anywhere = phone("dev-k", "Pixel", "127.0.0.8");
    ASSERT_TRUE(anywhere->open() && anywhere->hello() && anywhere->read_auth());
    EXPECT_TRUE(anywhere->auto_admitted());
    controller.preferencesPane();
    EXPECT_TRUE(box->isChecked());
}

TEST_F(TrustTray, AllowNewPairingsLiftsTheLockAndNoticesTellWhy) {
    QAction* allow = trust->allowPairingAction();
    EXPECT_TRUE(controller.statusMenu()->actions().contains(allow));
    EXPECT_EQ(allow->text(), "Allow new pairings");
    // The item stays disabled until pairing is locked, and a pause alone does not enable it.
    EXPECT_FALSE(allow->isEnabled());

    server_run_on_loop(server.get(),
                       [s = server.get()] { s->controllers.events.pairing_paused(); });
    EXPECT_TRUE(pump_until([&] { return trust->lastNoticeTitle() == "Pairing paused"; }));

    // Fifty refusals as the handshake counts them.
    server.call([&] {
        for (int i = 0; i < BM_PAIRING_LOCK_REFUSALS; ++i) {
            // Refusals are recorded on the loop thread with rising timestamps, enough to reach
            // BM_PAIRING_LOCK_REFUSALS and lock pairing.
            trust_record_refusal(&server->controllers, 1000.0 + i);
        }
    });
    EXPECT_TRUE(pump_until([&] { return allow->isEnabled(); }));
    EXPECT_EQ(trust->lastNoticeTitle(), "Pairing locked");
    // The locked notice names the menu item that lifts the lock.
    EXPECT_NE(trust->lastNoticeText().indexOf("Allow new pairings"), -1);
    EXPECT_TRUE(server_pairing_locked(server.get()));

    allow->trigger();
    // Checked without pumping: triggering lifts the lock and disables the item at once.
    EXPECT_FALSE(server_pairing_locked(server.get()));
    EXPECT_FALSE(allow->isEnabled());
    auto newcomer = phone("dev-new", "Pixel");
    ASSERT_TRUE(newcomer->open() && newcomer->hello());
    // Once unlocked, a new device gets its auth request instead of a refusal.
    EXPECT_TRUE(newcomer->read_auth()) << "pairing is allowed again";
}

// A tray started while pairing is locked shows the item enabled.
TEST(TrustTrayStart, ALockFromBeforeEnablesTheItem) {
    bmtest::TestServer server;
    server.call([&] {
        for (int i = 0; i < BM_PAIRING_LOCK_REFUSALS; ++i) {
            trust_record_refusal(&server->controllers, 1.0 + i);
        }
    });
    // The lock is set before the controller exists, so enabling the item depends on the state the
    // controller reads at start.
    AppController controller(server.get(), nullptr, no_launcher());
    EXPECT_TRUE(
        pump_until([&] { return controller.trustMenu()->allowPairingAction()->isEnabled(); }));
    // A controller with no server still builds the menus: the placeholder entry, and a disabled
    // allow item.
    AppController without(nullptr, nullptr, no_launcher());
    without.trustMenu()->refresh();
    EXPECT_EQ(titles(without.trustMenu()->controllersMenu()), QStringList{"No known controllers"});
    EXPECT_FALSE(without.trustMenu()->allowPairingAction()->isEnabled());
}

}  // namespace
