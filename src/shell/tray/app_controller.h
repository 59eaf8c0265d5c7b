// The status item with its menu, the pairing panel, the About panel and the
// preferences pane, driven by the server's hooks.
//
// The four hooks it fills (client_connected, last_client_disconnected,
// show_pairing_code, remove_pairing_screen) are called on the server's loop
// thread. Each only queues a call into the GUI thread (Qt::QueuedConnection) and
// returns; the loop thread never waits for the GUI. They reach this object through
// a small shared bridge that detach() cuts under its lock (GuiHooks), so a call in
// flight on the loop thread never touches a destroyed controller.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "tray/gui_bridge.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class AboutPanel;
class DeviceTrustMenu;
class PagePanel;
class PairingPanel;
class PreferencesPane;
class GameLauncher;
class ServiceAdvertiser;
struct bm_server;

// The preference "serve the controller page to phones' browsers" (QSettings of
// the application; on unless turned off). The tray reads it at start.
bool web_controller_preference();
void set_web_controller_preference(bool enabled);
// Whether controllers get virtual gamepads (applies from the next start; default on).
bool gamepads_preference();
void set_gamepads_preference(bool enabled);

class AppController : public QObject {
    Q_OBJECT
  public:
    struct Options {
        bool create_launcher = true;  // the game launcher (tests without browsers: false)
        std::string program;          // executable for the autostart entry ("" : this one)
    };

    // server may be nullptr (creation failed): the menu works, nothing else does.
    // advertiser may be nullptr (nothing is advertised).
    AppController(bm_server* server, ServiceAdvertiser* advertiser, Options options,
                  QObject* parent = nullptr);
    AppController(bm_server* server, ServiceAdvertiser* advertiser, QObject* parent = nullptr);
    ~AppController() override;

    // Stops observing the server and releases the launcher. Call before the server
    // is destroyed; the destructor calls it too.
    void detach();

    // Current state, for the shell's own checks.
    QSystemTrayIcon* statusItem() const { return m_statusItem.get(); }
    QMenu* statusMenu() const { return m_statusMenu.get(); }
    QString statusImage() const { return m_statusImage; }  // "icon" / "icondisc"
    QString statusHighlightImage() const { return m_statusHighlightImage; }
    PairingPanel* windowToShow() const { return m_windowToShow.get(); }
    AboutPanel* aboutPanel() const { return m_aboutPanel.get(); }
    PreferencesPane* preferencesWindow() const { return m_preferencesPane.get(); }
    QAction* loginItemAction() const { return m_loginItem; }
    DeviceTrustMenu* trustMenu() const { return m_trust; }
    PagePanel* pagePanel() const { return m_pagePanel.get(); }
    QAction* pageAction() const { return m_pageAction; }  // nullptr without a page

  public slots:
    void setConnectedIcons();
    void setDisconnectedIcons();
    // The code, and the name and address of the device it is for (as the device
    // sent them; "" when unknown), and whether it is a known phone asking from a
    // new place.
    void showPanel(const QString& code, const QString& name = QString(),
                   const QString& address = QString(), bool known_elsewhere = false);
    void hidePanel();
    void showAbout();  // the About command: shows the About panel, or hides it when key
    void preferencesPane();
    void preferencesOK();
    void prefencesCancel();
    void launchWebsite();
    void showPagePanel();
    // Checked: writes the autostart entry unless one exists; unchecked: removes it.
    void addLoginItem(bool enabled);

  private:
    void setIcons(const QString& image, const QString& highlight, const QString& tip);
    void observe();

    bm_server* m_server = nullptr;
    ServiceAdvertiser* m_advertiser = nullptr;
    Options m_options;
    // Top-level windows, which a QObject cannot parent. Members go in the reverse
    // order: the status item before its menu.
    std::unique_ptr<QMenu> m_statusMenu;
    std::unique_ptr<PagePanel> m_pagePanel;
    std::unique_ptr<PreferencesPane> m_preferencesPane;
    std::unique_ptr<AboutPanel> m_aboutPanel;
    std::unique_ptr<PairingPanel> m_windowToShow;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    QString m_statusImage;
    QString m_statusHighlightImage;
    bool m_menuOpen = false;
    QAction* m_loginItem = nullptr;
    DeviceTrustMenu* m_trust = nullptr;  // Controllers submenu, pairing lock, notices
    QAction* m_pageAction = nullptr;
    std::unique_ptr<GameLauncher> m_launcher;
    GuiHooks<AppController> m_hooks;
};
