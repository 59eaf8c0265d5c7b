/*
 * Lists the server's known devices in the Controllers submenu, rebuilt each time it opens, with a
 * Forget item for each. It keeps the Allow new pairings action enabled only while pairing is
 * locked, and turns server events into desktop notices through the notice signal. Hooks run on the
 * loop thread and queue their calls here through a weak bridge, while a one-off catch-up on the
 * loop sets a lock that came before them. Text a phone supplied passes through peer_text before
 * display. detach() clears m_server, after which refresh lists nothing and Forget and Allow skip
 * the server.
 */
#include "tray/device_trust.h"

#include <QAction>
#include <QDateTime>
#include <QFontMetrics>
#include <QMenu>
#include <QMetaObject>

#include <mutex>

#include "core/core.h"
#include "core/devices.h"
#include "tray/peer_text.h"

namespace {

// A menu item shows at most this many average characters of a phone's name or id
// (the core keeps 64 bytes of each); the whole text is the item's tool tip.
constexpr int kMenuNameChars = 32;

// A phone chooses its own name and id: made safe, elided in the middle to the
// menu's width, and with '&' shown rather than taken as a shortcut mark.
QString menu_text(const QString& safe, const QFontMetrics& metrics) {
    // Example: with an average character width of 7 pixels, the text is elided in the middle to
    // 224 pixels.
    return menu_item_text(
        elided_middle(safe, metrics, metrics.averageCharWidth() * kMenuNameChars));
}

QString local_minute(std::int64_t seconds) {
    // Zero or negative seconds show as a dash; other values show as local time to the minute.
    if (seconds <= 0) return QStringLiteral("-");
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace

DeviceTrustMenu::DeviceTrustMenu(bm_server* server, QObject* parent)
    : QObject(parent), m_server(server) {
    m_controllers = std::make_unique<QMenu>(QStringLiteral("Controllers"));
    // Long names are elided in the items; the tool tips hold them whole.
    m_controllers->setToolTipsVisible(true);
    // Tied to aboutToShow so that each opening lists the current database.
    connect(m_controllers.get(), &QMenu::aboutToShow, this, &DeviceTrustMenu::refresh);
    m_allow = new QAction(QStringLiteral("Allow new pairings"), this);
    m_allow->setToolTip(
        QStringLiteral("Pairing is locked after too many wrong codes; allow it again"));
    connect(m_allow, &QAction::triggered, this, &DeviceTrustMenu::allowPairing);
    // Starts disabled without a server or while pairing is not locked.
    setLocked(m_server != nullptr && server_pairing_locked(m_server));
    // Fills the submenu now, before it is first opened.
    refresh();
    observe();
}

DeviceTrustMenu::~DeviceTrustMenu() {
    detach();
}

void DeviceTrustMenu::observe() {
    if (m_server == nullptr) return;
    using WeakBridge = GuiHooks<DeviceTrustMenu>::WeakBridge;
    const WeakBridge weak = m_hooks.attach(m_server, this, [](const WeakBridge& weak) {
        bm_shell_hooks hooks;
        // Made safe with peer_text on the loop thread and copied into QStrings before queueing; an
        // empty name is replaced.
        hooks.client_connected = [weak](const std::string& device_name,
                                        const std::string& device_address, int) {
            const QString name =
                !device_name.empty() ? peer_text(device_name) : QStringLiteral("An unnamed device");
            const QString address = peer_text(device_address);
            if (auto bridge = weak.lock()) {
                bridge->queue([name, address](DeviceTrustMenu* m) {
                    m->showNotice(QStringLiteral("Controller connected"),
                                  QStringLiteral("%1 at %2").arg(name, address));
                });
            }
        };
        // Only a notice: the Allow item is left as it is.
        hooks.pairing_paused = [weak] {
            if (auto bridge = weak.lock()) {
                bridge->queue([](DeviceTrustMenu* m) {
                    m->showNotice(QStringLiteral("Pairing paused"),
                                  QStringLiteral("Too many wrong pairing codes. New controllers "
                                                 "can pair again in a minute."));
                });
            }
        };
        // The count argument is ignored; the text uses BM_PAIRING_LOCK_REFUSALS.
        hooks.pairing_locked = [weak](std::size_t) {
            if (auto bridge = weak.lock()) {
                bridge->queue([](DeviceTrustMenu* m) {
                    m->setLocked(true);
                    m->showNotice(QStringLiteral("Pairing locked"),
                                  QStringLiteral("%1 wrong pairing codes: someone may be "
                                                 "guessing. New controllers cannot pair for an "
                                                 "hour, or until you choose \"Allow new "
                                                 "pairings\".")
                                      .arg(BM_PAIRING_LOCK_REFUSALS));
                });
            }
        };
        // Disables the Allow item whichever caller lifted the lock, allowPairing here included.
        hooks.pairing_allowed = [weak] {
            if (auto bridge = weak.lock())
                bridge->queue([](DeviceTrustMenu* m) { m->setLocked(false); });
        };
        return hooks;
    });
    // A lock that came before these hooks.
    bm_server* server = m_server;
    server_run_on_loop(server, [weak, server] {
        // An unlocked server needs nothing sent.
        if (!server_pairing_locked(server)) return;
        if (auto bridge = weak.lock())
            bridge->queue([](DeviceTrustMenu* m) { m->setLocked(true); });
    });
}

void DeviceTrustMenu::detach() {
    m_hooks.detach();
    // Nulled so that later refreshes, Forget and Allow no longer reach the server.
    m_server = nullptr;
}

void DeviceTrustMenu::refresh() {
    // Cleared and rebuilt in full on every call, so entries for forgotten devices disappear.
    m_controllers->clear();
    const std::vector<bm_known_device> devices =
        m_server != nullptr ? server_known_devices(m_server) : std::vector<bm_known_device>{};
    if (devices.empty()) {
        m_controllers->addAction(QStringLiteral("No known controllers"))->setEnabled(false);
        return;
    }
    const QFontMetrics metrics(m_controllers->font());
    for (const bm_known_device& device : devices) {
        // A device without a name is listed by its id.
        const QString name = peer_text(device.name.empty() ? device.device_id : device.name);
        const QString shown_id = peer_text(device.device_id);
        QString title = menu_text(name, metrics);
        if (device.connected) title += QStringLiteral(" (connected)");
        QMenu* entry = m_controllers->addMenu(title);
        // The action data keeps the raw device id, unlike the made-safe text shown.
        entry->menuAction()->setData(QString::fromStdString(device.device_id));
        entry->menuAction()->setToolTip(tool_tip_text(name));
        entry->setToolTipsVisible(true);
        QAction* id_item =
            entry->addAction(QStringLiteral("Device id: %1").arg(menu_text(shown_id, metrics)));
        id_item->setEnabled(false);
        id_item->setToolTip(tool_tip_text(shown_id));
        // An empty last address shows as a dash.
        entry
            ->addAction(QStringLiteral("Last connected %1 from %2")
                            .arg(local_minute(device.last_login),
                                 menu_item_text(peer_text(
                                     device.last_address.empty() ? "-" : device.last_address))))
            ->setEnabled(false);
        entry->addAction(QStringLiteral("Connections: %1").arg(device.connections))
            ->setEnabled(false);
        entry->addSeparator();
        // Forget gets the raw id, captured by value, so the server matches the exact stored id
        // rather than the made-safe display text.
        const QString id = QString::fromStdString(device.device_id);
        QAction* forget_item = entry->addAction(QStringLiteral("Forget"));
        forget_item->setToolTip(
            QStringLiteral("Disconnect it now; it must pair with the code again"));
        connect(forget_item, &QAction::triggered, this, [this, id] { forget(id); });
    }
}

void DeviceTrustMenu::forget(const QString& device_id) {
    if (m_server != nullptr) server_forget_device(m_server, device_id.toStdString());
    // Rebuilt once the menu has closed: the triggered action belongs to it.
    QMetaObject::invokeMethod(this, &DeviceTrustMenu::refresh, Qt::QueuedConnection);
}

void DeviceTrustMenu::allowPairing() {
    // The item is disabled at once, without waiting for the pairing_allowed hook.
    if (m_server != nullptr) server_allow_pairing(m_server);
    setLocked(false);
}

void DeviceTrustMenu::setLocked(bool locked) {
    // Enabled only while locked: otherwise there is nothing to allow.
    m_allow->setEnabled(locked);
}

void DeviceTrustMenu::showNotice(const QString& title, const QString& text) {
    // Stored before the signal goes out, so lastNoticeTitle and lastNoticeText already hold it
    // when receivers run.
    m_noticeTitle = title;
    m_noticeText = text;
    emit notice(title, text);
}
