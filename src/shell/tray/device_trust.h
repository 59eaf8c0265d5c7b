// The tray's side of device trust: the "Controllers" submenu of known devices
// (connected ones marked), each with Forget; the "Allow new pairings" item that
// lifts the pairing lock; and the desktop notices for a controller that connects
// and for pairing that is paused or locked.
//
// Its hooks are called on the server's loop thread; each only queues a call into
// the GUI thread through a bridge that detach() cuts under its lock (GuiHooks), as
// AppController's do.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "tray/gui_bridge.h"

class QAction;
class QMenu;
struct bm_server;

class DeviceTrustMenu : public QObject {
    Q_OBJECT
  public:
    // server may be nullptr: the submenu then only says that nothing is known.
    explicit DeviceTrustMenu(bm_server* server, QObject* parent = nullptr);
    ~DeviceTrustMenu() override;

    // Stops observing the server. Call before the server is destroyed.
    void detach();

    QMenu* controllersMenu() const { return m_controllers.get(); }
    QAction* allowPairingAction() const { return m_allow; }
    // The latest notice, for the shell's own checks ("" before the first).
    QString lastNoticeTitle() const { return m_noticeTitle; }
    QString lastNoticeText() const { return m_noticeText; }

  public slots:
    // Rebuilds the submenu from the database (also done each time it opens).
    void refresh();
    void forget(const QString& device_id);
    void allowPairing();

  signals:
    // A desktop notification to show.
    void notice(const QString& title, const QString& text);

  private:
    void observe();
    void showNotice(const QString& title, const QString& text);
    void setLocked(bool locked);

    bm_server* m_server = nullptr;
    std::unique_ptr<QMenu> m_controllers;  // a submenu: its owner's menu takes no ownership
    QAction* m_allow = nullptr;
    QString m_noticeTitle;
    QString m_noticeText;
    GuiHooks<DeviceTrustMenu> m_hooks;
};
