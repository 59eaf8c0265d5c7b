/*
 * Builds the tray's status item, its menu and the pairing, About, page and preferences windows,
 * and keeps them in step with the server. The constructor assembles the menu first, then observe()
 * attaches hooks that run on the server's loop thread and do little more than queue lambdas back
 * to this object through a weak bridge, plus a one-off catch-up on the loop for state that came
 * before the hooks. The image pair in m_statusImage and m_statusHighlightImage, together with
 * m_menuOpen, decides which icon shows. Preferences are loaded into the pane when it opens and
 * written back on OK to the server and QSettings; detach() must run before the server goes.
 */
#include "tray/app_controller.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QSettings>
#include <QSignalBlocker>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/core.h"
#include "core/devices.h"
#include "shell/advertiser.h"
#include "shell/autostart.h"
#include "shell/launcher.h"
#include "tray/device_trust.h"
#include "tray/panels.h"

// Resources of the static library must be registered from code that is linked in.
static void init_tray_resources() {
    // Q_INIT_RESOURCE cannot be used inside a namespace, so it sits in this file-scope helper; the
    // constructor calls it before any icon is loaded from the :/images paths.
    Q_INIT_RESOURCE(tray);
}

namespace {

// How often to look for a tray host that was missing at start-up; cheap, and
// soon enough after a desktop panel comes up.
constexpr int kTrayHostPollMs = 3000;

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    // end starts at max, a valid index because size exceeds max, and steps back over continuation
    // bytes (10xxxxxx). Example: bytes 61 C3 A9 with max 2: text[2] is the continuation A9, so end
    // becomes 1; C3 is a lead byte, so the cut keeps only 61.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

constexpr const char* kWebControllerKey = "webController";
constexpr const char* kGamepadsKey = "gamepads";

// The tray's on/off preferences, all on unless turned off.
bool switch_preference(const char* key) {
    // Opened anew for each read and write, with the same organisation and application name on both
    // sides, so a read returns whatever the last set_switch_preference wrote.
    QSettings settings(QStringLiteral("brindlemarch"), QStringLiteral("brindlemarch"));
    return settings.value(QLatin1String(key), true).toBool();
}

void set_switch_preference(const char* key, bool enabled) {
    QSettings settings(QStringLiteral("brindlemarch"), QStringLiteral("brindlemarch"));
    settings.setValue(QLatin1String(key), enabled);
}

}  // namespace

bool web_controller_preference() {
    return switch_preference(kWebControllerKey);
}

void set_web_controller_preference(bool enabled) {
    set_switch_preference(kWebControllerKey, enabled);
}

bool gamepads_preference() {
    return switch_preference(kGamepadsKey);
}

void set_gamepads_preference(bool enabled) {
    set_switch_preference(kGamepadsKey, enabled);
}

// Delegates with default Options: a launcher is created when there is a server, and autostart uses
// this executable's path.
AppController::AppController(bm_server* server, ServiceAdvertiser* advertiser, QObject* parent)
    : AppController(server, advertiser, Options{}, parent) {}

AppController::AppController(bm_server* server, ServiceAdvertiser* advertiser, Options options,
                             QObject* parent)
    : QObject(parent), m_server(server), m_advertiser(advertiser), m_options(std::move(options)) {
    init_tray_resources();

    // The windows are created once and afterwards only shown or hidden, so their fields keep state
    // between openings.
    m_windowToShow = std::make_unique<PairingPanel>();
    m_aboutPanel = std::make_unique<AboutPanel>();
    m_preferencesPane = std::make_unique<PreferencesPane>();
    // OK and Cancel both end in prefencesCancel, which hides the pane; OK applies the settings
    // first.
    connect(m_preferencesPane.get(), &PreferencesPane::okClicked, this,
            &AppController::preferencesOK);
    connect(m_preferencesPane.get(), &PreferencesPane::cancelClicked, this,
            &AppController::prefencesCancel);

    // Parented to this, so Qt deletes it with the controller; the status menu only borrows its
    // submenu and allow action.
    m_trust = new DeviceTrustMenu(server, this);
    m_statusMenu = std::make_unique<QMenu>();
    m_statusMenu->addMenu(m_trust->controllersMenu());
    m_statusMenu->addAction(m_trust->allowPairingAction());
    m_statusMenu->addSeparator();
    m_statusMenu->addAction(QStringLiteral("About Brindlemarch"), this, &AppController::showAbout);
    m_statusMenu->addAction(QStringLiteral("Preferences…"), this, &AppController::preferencesPane);
    m_statusMenu->addAction(QStringLiteral("Website"), this, &AppController::launchWebsite);
    // The controller page for phones without the app, with its address and QR code.
    m_pagePanel = std::make_unique<PagePanel>();
    // Empty without a server or when the summary has no web address; then no page item is added
    // and m_pageAction stays nullptr.
    const QString page_url =
        m_server != nullptr ? QString::fromStdString(server_summary(m_server).web_url) : QString();
    if (!page_url.isEmpty()) {
        m_pagePanel->setPageUrl(page_url);
        m_windowToShow->setPageUrl(page_url);
        m_pageAction =
            m_statusMenu->addAction(QStringLiteral("Play from a phone's browser: %1").arg(page_url),
                                    this, &AppController::showPagePanel);
    }
    // A port that another program held at start: say whose, as the daemon's summary does.
    QStringList taken;
    if (m_server != nullptr) {
        const bm_server_summary summary = server_summary(m_server);
        if (!summary.consumer_holder.empty())
            taken << QStringLiteral("Game port taken by %1")
                         .arg(QString::fromStdString(summary.consumer_holder));
        if (!summary.web_holder.empty())
            taken << QStringLiteral("Controller page port taken by %1")
                         .arg(QString::fromStdString(summary.web_holder));
    }
    for (const QString& line : taken) m_statusMenu->addAction(line)->setEnabled(false);
    m_statusMenu->addSeparator();
    m_loginItem = m_statusMenu->addAction(QStringLiteral("Start at Login"));
    m_loginItem->setCheckable(true);
    m_loginItem->setChecked(autostart_enabled());
    // Connected after the initial setChecked, so loading the current autostart state does not call
    // addLoginItem.
    connect(m_loginItem, &QAction::toggled, this, &AppController::addLoginItem);
    m_statusMenu->addSeparator();
    m_statusMenu->addAction(QStringLiteral("Quit Brindlemarch"), qApp, &QCoreApplication::quit);
    // The alternate image stands for the item while its menu is open.
    connect(m_statusMenu.get(), &QMenu::aboutToShow, this, [this] {
        // m_statusItem is created further down, but these lambdas run only once the menu is shown,
        // by which time it exists. m_menuOpen lets setIcons pick the highlight image if the state
        // changes while the menu is open.
        m_menuOpen = true;
        m_statusItem->setIcon(QIcon(QStringLiteral(":/images/%1.png").arg(m_statusHighlightImage)));
    });
    connect(m_statusMenu.get(), &QMenu::aboutToHide, this, [this] {
        m_menuOpen = false;
        m_statusItem->setIcon(QIcon(QStringLiteral(":/images/%1.png").arg(m_statusImage)));
    });

    m_statusItem = std::make_unique<QSystemTrayIcon>();
    // Trust notices become tray balloon messages; using m_statusItem as the context ties the
    // connection to the icon's lifetime.
    connect(m_trust, &DeviceTrustMenu::notice, m_statusItem.get(),
            [this](const QString& title, const QString& text) {
                m_statusItem->showMessage(title, text, QSystemTrayIcon::Information);
            });
    // Must follow the creation of m_statusItem, which setIcons dereferences; the item starts not
    // connected until a hook or the catch-up says otherwise.
    setDisconnectedIcons();
    m_statusItem->setContextMenu(m_statusMenu.get());
    // A left click opens the same menu, as a status item does.
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                // Trigger is a plain click; other activation reasons are ignored here.
                if (why == QSystemTrayIcon::Trigger) m_statusMenu->popup(QCursor::pos());
            });
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_statusItem->show();
    } else {
        // Started at login before the panel that hosts tray icons: show the item once
        // a tray host appears.
        auto* watch = new QTimer(this);
        // Checks every kTrayHostPollMs until a tray host exists, then shows the item and stops;
        // the timer is a child of this, so it goes with the controller. While no host appears it
        // keeps polling.
        connect(watch, &QTimer::timeout, this, [this, watch] {
            if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
            m_statusItem->show();
            watch->stop();
        });
        watch->start(kTrayHostPollMs);
    }

    // All taken ports share one warning: with both ports held, the two lines are joined by a
    // newline.
    if (!taken.isEmpty())
        m_statusItem->showMessage(QStringLiteral("Brindlemarch"), taken.join(QLatin1Char('\n')),
                                  QSystemTrayIcon::Warning);

    // Hooks are attached only now, once every widget their queued calls touch exists.
    observe();
    if (m_server != nullptr && m_options.create_launcher) {
        m_launcher = std::make_unique<GameLauncher>(m_server);
    }
}

AppController::~AppController() {
    // detach() runs in the body, before ~QObject deletes the children, so m_trust is still alive
    // for its own detach.
    detach();
}

void AppController::observe() {
    // Without a server nothing is observed and the icons stay in the not-connected state.
    if (m_server == nullptr) return;
    bm_server* server = m_server;
    using WeakBridge = GuiHooks<AppController>::WeakBridge;
    // The factory captures server, not this: the hooks reach the controller only through weak,
    // which fails to lock once detach() has cut the bridge.
    const WeakBridge weak = m_hooks.attach(server, this, [server](const WeakBridge& weak) {
        bm_shell_hooks hooks;
        // Strings are turned into QStrings before queueing, so the queued lambda owns copies and
        // does not refer to the hook's arguments after it returns.
        hooks.show_pairing_code = [weak, server](const std::string& code) {
            // The device is looked up here, on the loop thread, while it still waits.
            std::string name, address;
            bool elsewhere = false;
            server_pairing_device(server, code, &name, &address, &elsewhere);
            // A failed lock means the controller has detached, and the call is dropped.
            if (auto bridge = weak.lock()) {
                bridge->queue(
                    [code = QString::fromStdString(code), name = QString::fromStdString(name),
                     address = QString::fromStdString(address), elsewhere](AppController* c) {
                        c->showPanel(code, name, address, elsewhere);
                    });
            }
        };
        hooks.remove_pairing_screen = [weak] {
            if (auto bridge = weak.lock()) bridge->queue([](AppController* c) { c->hidePanel(); });
        };
        hooks.last_client_disconnected = [weak] {
            if (auto bridge = weak.lock())
                bridge->queue([](AppController* c) { c->setDisconnectedIcons(); });
        };
        // Name, address and the int are unused here, and only the icon changes; DeviceTrustMenu's
        // own client_connected hook shows the notice.
        hooks.client_connected = [weak](const std::string&, const std::string&, int) {
            if (auto bridge = weak.lock())
                bridge->queue([](AppController* c) { c->setConnectedIcons(); });
        };
        return hooks;
    });
    // Controllers that arrived between the listener opening and these hooks: catch
    // up on the loop thread, after which every change arrives through a hook.
    server_run_on_loop(server, [weak, server] {
        auto bridge = weak.lock();
        if (!bridge) return;
        const bm_server_summary summary = server_summary(server);
        // Only the connected state is pushed; not connected is what the icon already shows.
        if (summary.connected) bridge->queue([](AppController* c) { c->setConnectedIcons(); });
        // A code already on offer gets the panel, with its device looked up as in
        // show_pairing_code.
        if (!summary.pairing_code.empty()) {
            std::string name, address;
            bool elsewhere = false;
            server_pairing_device(server, summary.pairing_code, &name, &address, &elsewhere);
            bridge->queue(
                [code = QString::fromStdString(summary.pairing_code),
                 name = QString::fromStdString(name), address = QString::fromStdString(address),
                 elsewhere](AppController* c) { c->showPanel(code, name, address, elsewhere); });
        }
    });
}

void AppController::detach() {
    // The trust menu detaches first, then this object's hooks, and then the launcher is destroyed.
    if (m_trust != nullptr) m_trust->detach();
    m_hooks.detach();
    m_launcher.reset();
}

void AppController::setIcons(const QString& image, const QString& highlight, const QString& tip) {
    // Loaded anew on each call, like the status item's images.
    m_statusImage = image;
    m_statusHighlightImage = highlight;
    m_statusItem->setToolTip(tip);
    // Example: setConnectedIcons while the menu is open shows icondisc-alt; when the menu closes,
    // aboutToHide switches to icondisc, the stored plain image.
    m_statusItem->setIcon(
        QIcon(QStringLiteral(":/images/%1.png").arg(m_menuOpen ? highlight : image)));
}

void AppController::setConnectedIcons() {
    setIcons(QStringLiteral("icondisc"), QStringLiteral("icondisc-alt"),
             QStringLiteral("Brindlemarch Connected"));
}

void AppController::setDisconnectedIcons() {
    setIcons(QStringLiteral("icon"), QStringLiteral("icon-alt"),
             QStringLiteral("Brindlemarch Not Connected"));
}

void AppController::showPanel(const QString& code, const QString& name, const QString& address,
                              bool known_elsewhere) {
    m_windowToShow->setDevice(name, address, known_elsewhere);
    m_windowToShow->setCode(code);
    centre_on_main_screen(m_windowToShow.get());
    // Shown over the focused window without activating: the game keeps the keyboard.
    m_windowToShow->show();
    m_windowToShow->raise();
}

void AppController::hidePanel() {
    m_windowToShow->hide();
    // Digits are cleared after hiding, so the hidden panel keeps no old code.
    m_windowToShow->clearDigits();
}

void AppController::showAbout() {
    // Toggles only when the panel is both visible and active; a visible panel behind other windows
    // is brought forward instead.
    if (m_aboutPanel->isVisible() && m_aboutPanel->isActiveWindow()) {
        m_aboutPanel->hide();
        return;
    }
    centre_on_main_screen(m_aboutPanel.get());
    m_aboutPanel->show();
    m_aboutPanel->raise();
    m_aboutPanel->activateWindow();
}

void AppController::preferencesPane() {
    centre_on_main_screen(m_preferencesPane.get());
    // Centred even when already open; an active pane returns before its fields are reloaded.
    if (m_preferencesPane->isVisible() && m_preferencesPane->isActiveWindow()) {
        return;  // already key: the field keeps what the user typed
    }
    QString name;
    if (m_server != nullptr) {
        // The name changes on the loop thread (preferencesOK); the summary is read there.
        name = QString::fromStdString(server_summary(m_server).desktop_name);
    }
    m_preferencesPane->clientNameField()->setText(name);
    // Without a server both server-side boxes show unchecked; the two QSettings switches are read
    // either way.
    m_preferencesPane->alwaysPairBox()->setChecked(m_server != nullptr &&
                                                   server_always_pair_setting(m_server));
    m_preferencesPane->anyAddressBox()->setChecked(m_server != nullptr &&
                                                   server_known_any_address_setting(m_server));
    m_preferencesPane->webControllerBox()->setChecked(web_controller_preference());
    m_preferencesPane->gamepadsBox()->setChecked(gamepads_preference());
    m_preferencesPane->show();
    m_preferencesPane->raise();
    m_preferencesPane->activateWindow();
}

void AppController::preferencesOK() {
    if (m_server != nullptr) {
        // Server switches are written at once, whether or not the name below changes.
        server_set_always_pair(m_server, m_preferencesPane->alwaysPairBox()->isChecked());
        server_set_known_any_address(m_server, m_preferencesPane->anyAddressBox()->isChecked());
    }
    QString text = m_preferencesPane->clientNameField()->text().trimmed();
    // A blank or whitespace-only name leaves the current name as it is.
    if (m_server != nullptr && !text.isEmpty()) {
        // Stored as the clientname setting, so the name survives a restart, with
        // escaped_name rebuilt on the loop thread that reads it for discovery replies.
        std::string name = cut_utf8(text.toStdString(), 64);
        std::string escaped;
        bool stored =
            server_call_on_loop(m_server, [&] { escaped = server_rename(m_server, name.c_str()); });
        // The advertiser is renamed only when the call reports the name stored, and with the
        // escaped form that server_rename returned.
        if (stored && m_advertiser != nullptr) m_advertiser->rename(escaped);
    }
    const bool serve_page = m_preferencesPane->webControllerBox()->isChecked();
    // Written only on change, so an untouched box leaves QSettings alone.
    if (serve_page != web_controller_preference()) set_web_controller_preference(serve_page);
    const bool gamepads = m_preferencesPane->gamepadsBox()->isChecked();
    if (gamepads != gamepads_preference()) set_gamepads_preference(gamepads);
    prefencesCancel();
}

void AppController::prefencesCancel() {
    m_preferencesPane->hide();
}

void AppController::launchWebsite() {
    // Opening the URL goes through the server, so without one the item does nothing.
    if (m_server == nullptr) return;
    server_open_url(m_server, "http://" + server_website_host() + "/", "");
}

void AppController::showPagePanel() {
    centre_on_main_screen(m_pagePanel.get());
    m_pagePanel->show();
    m_pagePanel->raise();
    m_pagePanel->activateWindow();
}

void AppController::addLoginItem(bool enabled) {
    if (enabled) {
        // Options.program takes precedence; an empty one falls back to the path of the running
        // executable.
        std::string program = m_options.program;
        if (program.empty()) program = QCoreApplication::applicationFilePath().toStdString();
        AutostartResult result = autostart_add(program);
        // Only a Failed result is reported, to stderr with the entry's path; other results are
        // silent.
        if (result == AutostartResult::Failed) {
            std::fprintf(stderr, "Start at login: cannot write %s\n", autostart_path().c_str());
        }
    } else {
        autostart_remove();
    }
    // The blocker stops setChecked from firing toggled and re-entering this slot. The mark then
    // follows what autostart_enabled() reports, so after a failed autostart_add the item is
    // unchecked again.
    QSignalBlocker block(m_loginItem);
    m_loginItem->setChecked(autostart_enabled());
}
