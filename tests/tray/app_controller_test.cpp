// The tray's reactions to the server: status icons and tool tips, the pairing panel
// driven by real controllers, the centring, the About toggle, preferences that store
// the desktop name, and the start-at-login item.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextDocumentFragment>
#include <QThread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/core.h"
#include "phone/phone.h"
#include "shell/advertiser.h"
#include "shell/autostart.h"
#include "store/store.h"
#include "store/usage.h"
#include "support.h"
#include "tray/app_controller.h"
#include "tray/panels.h"
#include "tray_support.h"

namespace {

using traytest::no_launcher;
using traytest::pump_for;
using traytest::pump_until;

// Both images are converted to premultiplied ARGB32 before comparing, so a PNG loaded in another
// pixel format can still equal a rendered pixmap. A null first image never matches, so a missing
// icon cannot pass by comparing two null images.
bool same_image(const QImage& a, const QImage& b) {
    return !a.isNull() && a.convertToFormat(QImage::Format_ARGB32_Premultiplied) ==
                              b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Renders the tray item's icon at a fixed 22x22 and device pixel ratio 1.0, so the result does not
// depend on the screen's scaling.
QImage shown_image(const QSystemTrayIcon* item) {
    return item->icon().pixmap(QSize(22, 22), 1.0).toImage();
}

// The pairing code as the panel shows it, read back from its digit images.
std::string code_on_panel(const PairingPanel* panel) {
    // Stays empty until every place has an image. Any empty place returns "" rather than a prefix,
    // which lets callers wait for size() == 4 to mean the whole code is shown.
    std::string code;
    for (int i = 0; i < PairingPanel::kPlaces; ++i) {
        QString name = panel->digitImage(i);  // ":/images/<d>.png"
        if (name.isEmpty()) return {};
        // Index 9 is the character just after ":/images/", which is nine characters long. For
        // example, ":/images/4.png".at(9) is '4'.
        code += name.at(9).toLatin1();
    }
    return code;
}

// The server is declared before the controller, so it is built first and destroyed last; the
// controller holds its pointer for its whole life.
class TrayTest : public ::testing::Test {
  protected:
    bmtest::TestServer server;
    AppController controller{server.get(), nullptr, no_launcher()};
};

TEST_F(TrayTest, StatusIconFollowsConnectedControllersUntilTheLastLeaves) {
    QSystemTrayIcon* item = controller.statusItem();
    EXPECT_EQ(controller.statusImage(), "icon");
    EXPECT_EQ(controller.statusHighlightImage(), "icon-alt");
    EXPECT_EQ(item->toolTip(), "Brindlemarch Not Connected");
    EXPECT_TRUE(same_image(shown_image(item), QImage(":/images/icon.png")));

    // Two real controllers pair by reading the code off the panel.
    auto pair_phone = [&](const char* device) {
        // Runs one whole pairing: open, HELLO, read the auth request, wait for all four digits,
        // send them back as the connect code, then expect the confirm and the panel to hide and
        // clear. The phone is returned so its connection stays open until it is dropped.
        bmphone::PhoneOptions options;
        options.port = server.tcp_port();
        options.device_id = device;
        auto phone = std::make_unique<bmphone::Phone>(options);
        EXPECT_TRUE(phone->open()) << phone->last_error();
        EXPECT_TRUE(phone->hello());
        EXPECT_TRUE(phone->read_auth());
        PairingPanel* panel = controller.windowToShow();
        EXPECT_TRUE(
            pump_until([&] { return panel->isVisible() && code_on_panel(panel).size() == 4; }));
        EXPECT_TRUE(phone->send_connect(code_on_panel(panel)));
        EXPECT_TRUE(phone->read_confirm());
        EXPECT_TRUE(pump_until([&] { return !panel->isVisible(); }))
            << "REMOVEPAIRINGSCREEN hides the panel";
        EXPECT_TRUE(panel->digitImage(0).isEmpty());
        return phone;
    };

    auto first = pair_phone("tray-phone-1");
    // Waited for rather than read at once, because the status reaches the tray through the Qt
    // event loop.
    ASSERT_TRUE(pump_until([&] { return controller.statusImage() == "icondisc"; }));
    EXPECT_EQ(controller.statusHighlightImage(), "icondisc-alt");
    EXPECT_EQ(item->toolTip(), "Brindlemarch Connected");
    EXPECT_TRUE(same_image(shown_image(item), QImage(":/images/icondisc.png")));

    auto second = pair_phone("tray-phone-2");
    // Gives a second connection time to cause any status change, so the unchanged "icondisc" is
    // checked after such a change would have arrived.
    pump_for(0.2);
    EXPECT_EQ(controller.statusImage(), "icondisc");

    first->send_op("BYE");
    first->close();
    // Waiting for the server to count one client makes sure the BYE was handled. The extra pump
    // gives a wrong switch to "icon" time to show before the check.
    ASSERT_TRUE(pump_until([&] { return server_client_count(server.get()) == 1; }));
    pump_for(0.3);
    EXPECT_EQ(controller.statusImage(), "icondisc") << "one controller is still connected";
    EXPECT_EQ(item->toolTip(), "Brindlemarch Connected");

    second->send_op("BYE");
    second->close();
    // Only the last controller leaving returns the item to the not-connected image and tool tip.
    ASSERT_TRUE(pump_until([&] { return controller.statusImage() == "icon"; }));
    EXPECT_EQ(item->toolTip(), "Brindlemarch Not Connected");
    EXPECT_TRUE(same_image(shown_image(item), QImage(":/images/icon.png")));
}

TEST_F(TrayTest, PairingPanelShowsTheCodeDigitsInOrderAndClears) {
    PairingPanel* panel = controller.windowToShow();
    struct Case {
        const char* code;
        std::array<const char*, 4> images;
    };
    // The cases cover a short code, whose missing places stay empty, and characters that have no
    // digit image, which leave a gap at their own place while the later digits keep their
    // positions.
    const Case cases[] = {
        {"0427", {":/images/0.png", ":/images/4.png", ":/images/2.png", ":/images/7.png"}},
        {"9315", {":/images/9.png", ":/images/3.png", ":/images/1.png", ":/images/5.png"}},
        {"86", {":/images/8.png", ":/images/6.png", "", ""}},    // short code
        {"1x2y", {":/images/1.png", "", ":/images/2.png", ""}},  // no image for x, y
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Raised on the loop thread, as the controllers do.
        server_run_on_loop(server.get(), [s = server.get(), code = std::string(c.code)] {
            s->controllers.events.show_pairing_code(code);
        });
        ASSERT_TRUE(
            pump_until([&] { return panel->isVisible() && panel->digitImage(0) == c.images[0]; }));
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(panel->digitImage(i), c.images[static_cast<std::size_t>(i)]) << "place " << i;
            QLabel* place = panel->digitPlace(i);
            // An empty expected name means the label must have no pixmap at all, not a digit left
            // over from before. For example, "86" after "9315" must clear places 2 and 3.
            if (c.images[static_cast<std::size_t>(i)][0] == '\0') {
                EXPECT_TRUE(place->pixmap().isNull()) << "place " << i;
            } else {
                EXPECT_TRUE(same_image(place->pixmap().toImage(),
                                       QImage(c.images[static_cast<std::size_t>(i)])))
                    << "place " << i;
            }
        }
    }

    QRect screen = QGuiApplication::primaryScreen()->geometry();
    QPointF origin = centred_origin(QSizeF(screen.size()), QSizeF(panel->size()));
    // The panel sits at the screen's top-left plus centred_origin, with each coordinate truncated
    // to int. For example, a 301x100 panel on 1024x768 gets (361.5, 334) and is placed at (361,
    // 334).
    EXPECT_EQ(panel->pos(), screen.topLeft() + QPoint(int(origin.x()), int(origin.y())));

    server_run_on_loop(server.get(),
                       [s = server.get()] { s->controllers.events.remove_pairing_screen(); });
    ASSERT_TRUE(pump_until([&] { return !panel->isVisible(); }));
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(panel->digitImage(i).isEmpty());
        EXPECT_TRUE(panel->digitPlace(i)->pixmap().isNull());
    }

    // Removing it again while hidden leaves it hidden and empty.
    server.get()->controllers.events.remove_pairing_screen();
    pump_for(0.1);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(panel->digitImage(0).isEmpty());
}

TEST_F(TrayTest, PairingPanelNamesTheDeviceThatAsksAndWhichOneTheCodeIsFor) {
    PairingPanel* panel = controller.windowToShow();
    QLabel* line = panel->findChild<QLabel*>(QStringLiteral("pairingDevice"));
    ASSERT_NE(line, nullptr);
    // bind_host picks the loopback source address, so the panel can name where the request comes
    // from. The helper stops after read_auth, leaving the phone waiting for a code.
    auto asking = [&](const std::string& did, const std::string& name, const char* from) {
        bmphone::PhoneOptions options;
        options.port = server.tcp_port();
        options.bind_host = from;
        options.device_id = did;
        options.device_name = name;
        auto phone = std::make_unique<bmphone::Phone>(options);
        EXPECT_TRUE(phone->open() && phone->hello() && phone->read_auth()) << phone->last_error();
        return phone;
    };
    auto showing = [&](const QString& device, const QString& note) {
        return pump_until([&] {
            return panel->isVisible() && panel->deviceText() == device && panel->noteText() == note;
        });
    };

    auto pixel = asking("pixel", "Pixel 7", "127.0.0.5");
    ASSERT_TRUE(showing("Pixel 7 at 127.0.0.5 asks to pair", ""));
    // Kept so the test can later check that this device's code comes back unchanged after the
    // stranger leaves.
    const std::string pixel_code = code_on_panel(panel);

    // A stranger asks while the panel is up, with a name that tries to forge a line
    // and start escape sequences (ESC, newline, the C1 introducer U+009B, DEL), and
    // is long enough to be elided.
    const std::string forged =
        "Evil\x1b[2J\npairing code for Pixel 7\xc2\x9b\x7f" + std::string(28, 'W');
    auto stranger = asking("stranger", forged, "127.0.0.23");
    // A newer request takes over the panel. The note names the earlier device, and the device line
    // names the stranger.
    ASSERT_TRUE(pump_until([&] { return panel->noteText() == "Pixel 7 at 127.0.0.5 asked too"; }))
        << panel->noteText().toStdString();
    const QString shown = panel->deviceText();
    // Each control character is shown as '?', so the text "[2J" stays harmless. The device name is
    // elided with U+2026 to fit the label, but the address at the end is kept whole.
    EXPECT_TRUE(shown.startsWith(QStringLiteral("This code is for Evil?[2J")))
        << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral(" at 127.0.0.23"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << "elided: " << shown.toStdString();
    // The elided text fits the label and the label fits the panel, so a long name cannot widen the
    // panel.
    EXPECT_LE(line->fontMetrics().horizontalAdvance(shown), line->width());
    EXPECT_LE(line->width(), panel->width());
    EXPECT_NE(code_on_panel(panel), pixel_code);
    // The whole name, made safe, is the line's tool tip.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(line->toolTip()).toPlainText(),
              QString::fromUtf8("Evil?[2J?pairing code for Pixel 7??") + QString(28, QChar('W')));

    // The stranger goes: the panel shows the first device's code again, and says so.
    stranger->close();
    // When the stranger closes, the panel goes back to the first device and its first code; the
    // code is not regenerated. The note now tells of the stranger instead.
    ASSERT_TRUE(
        pump_until([&] { return panel->deviceText() == "This code is for Pixel 7 at 127.0.0.5"; }));
    EXPECT_TRUE(panel->noteText().endsWith(QStringLiteral(" at 127.0.0.23 asked too")));
    EXPECT_EQ(code_on_panel(panel), pixel_code);

    // Once hidden, the next device starts afresh.
    pixel->close();
    ASSERT_TRUE(pump_until([&] { return !panel->isVisible(); }));
    auto later = asking("later", "", "127.0.0.5");
    // After the panel hides, no note carries over. An empty device name is shown as "A new
    // device".
    EXPECT_TRUE(showing("A new device at 127.0.0.5 asks to pair", ""))
        << panel->deviceText().toStdString();
}

TEST(PanelLook, RendersThePanelsToPngsForPeopleToLookAt) {
    // <build>/tests/tray/pairing-panel.png, about-panel.png, preferences-pane.png
    PairingPanel pairing;
    pairing.setCode("0427");
    AboutPanel about;
    PreferencesPane preferences;
    preferences.clientNameField()->setText(QString::fromUtf8("Café's Mac"));
    const std::pair<QWidget*, const char*> panels[] = {{&pairing, "pairing-panel.png"},
                                                       {&about, "about-panel.png"},
                                                       {&preferences, "preferences-pane.png"}};
    for (const auto& [panel, file] : panels) {
        QImage image = panel->grab().toImage();
        EXPECT_EQ(image.size(), panel->size()) << file;
        // BM_TRAY_TEST_OUT names the output directory. The size check makes sure grab() rendered
        // the whole widget at a device pixel ratio of 1.
        EXPECT_TRUE(image.save(QString::fromStdString(std::string(BM_TRAY_TEST_OUT) + "/" + file)))
            << file;
    }
}

TEST(Centring, HalvesTheTruncatedScreenAndTheWindow) {
    struct Case {
        QSizeF screen, window;
        QPointF origin;
    };
    const Case cases[] = {
        {{1441, 900}, {300, 200}, {570, 350}},  // 720 - 150
        {{1441.9, 900.7},
         {300, 201},
         {570, 349.5}},  // screen truncated first, window halved exactly
        {{1024, 768}, {301, 100}, {361.5, 334}},
        {{200, 100}, {400, 300}, {-100, -100}},  // larger than the screen
    };
    // Screen sizes are truncated to whole pixels and halved, rounding down (1441 becomes 720),
    // while windows are halved exactly: 450 - 100.5 = 349.5. A window larger than the screen gets
    // a negative origin; it is not clamped.
    for (const Case& c : cases) {
        EXPECT_EQ(centred_origin(c.screen, c.window), c.origin)
            << c.screen.width() << "x" << c.screen.height() << " / " << c.window.width();
    }
}

TEST_F(TrayTest, WebsiteCommandAsksTheLauncherForTheSiteInTheDefaultBrowser) {
    // The controller does not open a browser itself. It posts NOTE_LAUNCH_GAME_AT_URL with the
    // site URL and an empty second argument, which wait_note reads back.
    controller.launchWebsite();
    auto note = server.wait_note(NOTE_LAUNCH_GAME_AT_URL);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->args, (std::vector<std::string>{"http://" + website_host() + "/", ""}));
}

TEST_F(TrayTest, AboutCommandTogglesTheAboutPanel) {
    QWidget* about = controller.aboutPanel();
    controller.showAbout();
    // Showing goes through the event loop, so it is waited for, including activation. The hide
    // after it is checked without pumping, so hiding must take effect at once.
    ASSERT_TRUE(pump_until([&] { return about->isVisible() && about->isActiveWindow(); }));
    controller.showAbout();
    EXPECT_FALSE(about->isVisible());
    controller.showAbout();
    EXPECT_TRUE(about->isVisible());
}

// A fresh server on ephemeral loopback ports with its database in dir.
bm_server* start_server(const std::string& dir) {
    bm_server_options options;
    options.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free port. Discovery and consumer ports are -1, as the tray
    // process test passes for running with no discovery and no games.
    options.controller_udp_port = 0;
    options.controller_tcp_port = 0;
    options.discovery_port = -1;
    options.consumer_port = -1;
    options.data_dir = dir;
    options.host_name = "Test Desktop";
    return server_create("openstage", "osx", options);
}

TEST(Preferences, RenamedDesktopIsStoredAdvertisedAndSurvivesARestart) {
    bmtest::TempDir dir;
    bm_server* server = start_server(dir.path());
    ASSERT_NE(server, nullptr);
    // Built from the server's service so the test can see the rename reach the advertised name.
    ServiceAdvertiser advertiser(advertised_service(server));  // not started: no network
    {
        AppController controller(server, &advertiser, no_launcher());
        PreferencesPane* pane = controller.preferencesWindow();
        // preferencesWindow() only returns the pane; preferencesPane() shows it, filled from the
        // store.
        controller.preferencesPane();
        EXPECT_TRUE(pane->isVisible());
        EXPECT_EQ(pane->clientNameField()->text(), "Test Desktop");

        // Cancel changes nothing.
        pane->clientNameField()->setText("Not This");
        // Cancel hides the pane without writing anything. The next open refills the field from the
        // store, not from the discarded text.
        controller.prefencesCancel();
        EXPECT_FALSE(pane->isVisible());
        EXPECT_STREQ(server->store.desktop_name, "Test Desktop");

        controller.preferencesPane();
        EXPECT_EQ(pane->clientNameField()->text(), "Test Desktop");
        pane->clientNameField()->setText(QString::fromUtf8("Café's Mac"));
        // Emitting okClicked runs the controller's handler as a button press would.
        emit pane->okClicked();
        EXPECT_FALSE(pane->isVisible());
        EXPECT_STREQ(server->store.desktop_name, "Café's Mac");
        // The escaped name percent-encodes each UTF-8 byte of é (%c3%a9), the apostrophe (%27) and
        // the space (%20). The advertiser is renamed to the same string.
        EXPECT_EQ(server->store.escaped_name, "Caf%c3%a9%27s%20Mac");
        EXPECT_EQ(advertiser.name(), "Caf%c3%a9%27s%20Mac");

        controller.preferencesPane();
        EXPECT_EQ(pane->clientNameField()->text(), QString::fromUtf8("Café's Mac"));
        controller.prefencesCancel();
        controller.detach();
    }
    char stored[65] = {};
    // The setting is read on the server's loop thread through server_call_on_loop. The zeroed
    // buffer keeps the result terminated even if nothing is read.
    ASSERT_TRUE(server_call_on_loop(&server->loop, [&] {
        db_get_setting(&server->store, "clientname", stored, sizeof stored);
    }));
    EXPECT_STREQ(stored, "Café's Mac");
    server_destroy(server);

    // A new server on the same data directory loads the stored name, escapes it again, and
    // advertises it.
    server = start_server(dir.path());
    ASSERT_NE(server, nullptr);
    EXPECT_STREQ(server->store.desktop_name, "Café's Mac");
    EXPECT_EQ(server->store.escaped_name, "Caf%c3%a9%27s%20Mac");
    EXPECT_EQ(advertised_service(server).name, "Caf%c3%a9%27s%20Mac");
    server_destroy(server);
}

TEST(Preferences, LongNameIsCutWithoutSplittingACharacter) {
    bmtest::TempDir dir;
    bm_server* server = start_server(dir.path());
    ASSERT_NE(server, nullptr);
    {
        AppController controller(server, nullptr, no_launcher());
        controller.preferencesPane();
        // 63 ASCII bytes and a two-byte character: 65 bytes, cut to 63.
        QString name = QString(63, QChar('a')) + QString::fromUtf8("é");
        controller.preferencesWindow()->clientNameField()->setText(name);
        // preferencesOK() is called directly here instead of emitting okClicked.
        controller.preferencesOK();
    }
    EXPECT_EQ(std::string(server->store.desktop_name), std::string(63, 'a'));
    server_destroy(server);
}

TEST_F(TrayTest, StartAtLoginItemWritesTheEntryOnce) {
    bmtest::TempDir config;
    // The autostart entry is written under XDG_CONFIG_HOME, so pointing it at a temporary
    // directory keeps the user's real config untouched.
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
    AppController::Options options = no_launcher();
    // The path contains a space, so the Exec line must quote it for the entry to start the right
    // program.
    options.program = "/opt/brindle march/bin/brindlemarch";
    AppController login(server.get(), nullptr, options);
    QAction* item = login.loginItemAction();
    EXPECT_TRUE(item->isCheckable());
    EXPECT_FALSE(item->isChecked());

    item->trigger();
    EXPECT_TRUE(item->isChecked());
    std::string text = bmtest::read_file(config.file("autostart/brindlemarch.desktop"));
    EXPECT_NE(text.find("\nExec=\"/opt/brindle march/bin/brindlemarch\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nHidden=false\n"), std::string::npos);

    // A second trigger unchecks the item, and autostart_enabled() then reports the entry as off.
    item->trigger();
    EXPECT_FALSE(item->isChecked());
    EXPECT_FALSE(autostart_enabled());
    unsetenv("XDG_CONFIG_HOME");
}

// A game port that another program listens on when the tray starts: its menu says
// whose program holds it (here this test's own user's), as the summary does.
TEST(TrayPorts, MenuNamesTheUserHoldingTheGamePort) {
    bmtest::PortHolder other;
    ASSERT_GT(other.port(), 0);
    // The server is told to use a consumer port that PortHolder already holds, so it cannot bind
    // it and its summary records who holds the port.
    bmtest::TestServer server([&](bm_server_options& o) { o.consumer_port = other.port(); });
    AppController controller{server.get(), nullptr, no_launcher()};
    const std::string holder = server_summary(server.get()).consumer_holder;
    ASSERT_FALSE(holder.empty());
    QStringList lines;
    for (const QAction* action : controller.statusMenu()->actions())
        if (!action->isEnabled()) lines << action->text();
    EXPECT_TRUE(
        lines.contains(QStringLiteral("Game port taken by %1").arg(QString::fromStdString(holder))))
        << lines.join(QLatin1Char('|')).toStdString();
}

}  // namespace
