// panel_fit OUT_DIR TAG: shows the tray's panels and the Controllers submenu with
// the longest texts they can be given, on the display and at the scale of the
// environment (DISPLAY, QT_SCALE_FACTOR), once with the application's default font
// and once with a large one. Each render is saved as OUT_DIR/<window>-TAG-<font>.png
// for a person to look at. Every label, button and menu item whose text does not
// fit its rectangle (font metrics against geometry), and every window that does not
// fit the screen, is printed as a line starting "misfit:"; the exit status is then 1.
// Run by panel_fit_test under Xvfb, one process per scale.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextDocument>

#include <cstdio>
#include <string>

#include "core/core.h"
#include "store/store.h"
#include "support.h"
#include "tray/device_trust.h"
#include "tray/panels.h"

namespace {

// The longest texts a panel is given: an IPv4 address with a five-digit port, a
// device name of the 64 bytes the core keeps.
const QString kLongestUrl = QStringLiteral("http://255.255.255.255:65535/");
const char* const kLongestAddress = "255.255.255.255";
const char* const kLongestName = "Wide Wanda's WWWW-WWWW tablet in the living room by the window W";
const char* const kLongestId = "WWWWWWWW-WWWW-WWWW-WWWW-WWWWWWWWWWWW-WWWWWWWWWWWWWWWWWWWWWWWWWWW";

QStringList g_misfits;
QString g_tag;  // the scale and font being rendered, for the misfit lines

QString describe(const QWidget* widget, const QString& text) {
    QString name = widget->objectName();
    if (name.isEmpty()) name = QString::fromLatin1(widget->metaObject()->className());
    return QStringLiteral("%1 \"%2\"").arg(name, text);
}

void misfit(const QString& window, const QString& what) {
    g_misfits << QStringLiteral("%1 (%2): %3").arg(window, g_tag, what);
}

QString size_text(QSize s) {
    return QStringLiteral("%1x%2").arg(s.width()).arg(s.height());
}

// The room a label draws its text in, and the room its text needs.
void check_label(const QString& window, const QLabel* label) {
    const QString text = label->text();
    if (text.isEmpty()) return;
    const int margin = label->margin();
    const QRect room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
    QSize need;
    if (label->textFormat() != Qt::PlainText && Qt::mightBeRichText(text)) {
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        doc.setDocumentMargin(0);
        doc.setHtml(text);
        if (label->wordWrap()) doc.setTextWidth(room.width());
        need = QSize(qCeil(label->wordWrap() ? doc.size().width() : doc.idealWidth()),
                     qCeil(doc.size().height()));
    } else if (label->wordWrap()) {
        need =
            label->fontMetrics()
                .boundingRect(room, static_cast<int>(Qt::TextWordWrap | label->alignment()), text)
                .size();
    } else {
        need = label->fontMetrics().size(0, text);
    }
    if (need.width() > room.width() || need.height() > room.height()) {
        misfit(window, QStringLiteral("%1 needs %2, has %3")
                           .arg(describe(label, text), size_text(need), size_text(room.size())));
    }
}

void check_button(const QString& window, const QAbstractButton* button) {
    const QString text = button->text();
    if (text.isEmpty()) return;
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = text;
    option.rect = button->rect();
    option.iconSize = button->iconSize();
    QStyle::SubElement element = QStyle::SE_PushButtonContents;
    if (qobject_cast<const QCheckBox*>(button) != nullptr) element = QStyle::SE_CheckBoxContents;
    if (qobject_cast<const QRadioButton*>(button) != nullptr) {
        element = QStyle::SE_RadioButtonContents;
    }
    const QRect room = button->style()->subElementRect(element, &option, button);
    const QSize need = button->fontMetrics().size(Qt::TextShowMnemonic, text);
    if (need.width() > room.width() || need.height() > room.height()) {
        misfit(window, QStringLiteral("%1 needs %2, has %3")
                           .arg(describe(button, text), size_text(need), size_text(room.size())));
    }
}

void check_on_screen(const QString& window, const QWidget* top) {
    const QRect screen = top->screen()->availableGeometry();
    if (!screen.contains(top->frameGeometry())) {
        misfit(window, QStringLiteral("window %1 at %2,%3 leaves the screen %4")
                           .arg(size_text(top->frameGeometry().size()))
                           .arg(top->frameGeometry().x())
                           .arg(top->frameGeometry().y())
                           .arg(size_text(screen.size())));
    }
}

// Every visible label and button of a shown window, and the window on the screen.
void check_window(const QString& window, QWidget* top) {
    check_on_screen(window, top);
    for (const QWidget* child : top->findChildren<QWidget*>()) {
        if (!child->isVisibleTo(top)) continue;
        const QRect in_top(child->mapTo(top, QPoint(0, 0)), child->size());
        if (!top->rect().contains(in_top)) {
            misfit(window, QStringLiteral("%1 lies outside the window").arg(describe(child, "")));
        }
        if (const auto* label = qobject_cast<const QLabel*>(child)) check_label(window, label);
        if (const auto* button = qobject_cast<const QAbstractButton*>(child)) {
            check_button(window, button);
        }
    }
}

void check_menu(const QString& window, QMenu* menu) {
    check_on_screen(window, menu);
    const QFontMetrics metrics(menu->font());
    for (QAction* action : menu->actions()) {
        if (action->isSeparator() || !action->isVisible()) continue;
        const QRect room = menu->actionGeometry(action);
        const QSize need = metrics.size(Qt::TextShowMnemonic, action->text());
        if (need.width() > room.width() || need.height() > room.height()) {
            misfit(window, QStringLiteral("item \"%1\" needs %2, has %3")
                               .arg(action->text(), size_text(need), size_text(room.size())));
        }
    }
}

void save(QWidget* widget, const QString& path) {
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        g_misfits << QStringLiteral("no render: %1").arg(path);
    }
}

void show_centred(QWidget* window) {
    window->adjustSize();
    centre_on_main_screen(window);
    window->show();
    window->raise();
    if (!QTest::qWaitForWindowExposed(window)) {
        g_misfits << QStringLiteral("%1: never shown").arg(window->objectName());
    }
}

// The known devices of the Controllers submenu: one with the longest name, one
// whose name holds control characters, one without a name.
void add_known_devices(bmtest::TestServer& server) {
    server.call([&] {
        bm_store* store = &server->store;
        db_device wide;
        wide.id = kLongestId;
        wide.name = kLongestName;
        wide.location = kLongestAddress;
        db_record_client_login(store, wide);
        db_device odd;
        odd.id = "odd";
        odd.name =
            "Pixel\n\x1b[31mpairing code for you\xc2\x9b"
            "2J";
        odd.location = "192.168.1.23";
        db_record_client_login(store, odd);
        db_device plain;
        plain.id = "no-name-device";
        plain.location = "10.0.0.5";
        db_record_client_login(store, plain);
    });
}

void render_all(const QString& dir, const QString& tag, bmtest::TestServer& server) {
    g_tag = tag;
    auto file = [&](const char* window) {
        return QStringLiteral("%1/%2-%3.png").arg(dir, QLatin1String(window), tag);
    };

    {
        // A device with the longest name asks; then a second one while the panel is up.
        PairingPanel pairing;
        pairing.setPageUrl(kLongestUrl);
        pairing.setDevice(QString::fromUtf8(kLongestName), QString::fromLatin1(kLongestAddress));
        pairing.setCode(QStringLiteral("0427"));
        show_centred(&pairing);
        check_window(QStringLiteral("pairing panel"), &pairing);
        save(&pairing, file("pairing-panel"));
        pairing.setDevice(QString::fromUtf8("Ünïcödé 😀 tablet WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW"),
                          QStringLiteral("255.255.255.254"));
        pairing.setCode(QStringLiteral("9315"));
        centre_on_main_screen(&pairing);
        check_window(QStringLiteral("pairing panel, second device"), &pairing);
        save(&pairing, file("pairing-panel-second-device"));
    }
    {
        AboutPanel about;
        show_centred(&about);
        check_window(QStringLiteral("About panel"), &about);
        save(&about, file("about-panel"));
    }
    {
        PreferencesPane preferences;
        preferences.clientNameField()->setText(QString::fromUtf8(kLongestName));
        show_centred(&preferences);
        check_window(QStringLiteral("preferences"), &preferences);
        save(&preferences, file("preferences-pane"));
    }
    {
        PagePanel page;
        page.setPageUrl(kLongestUrl);
        show_centred(&page);
        check_window(QStringLiteral("page panel"), &page);
        save(&page, file("page-panel"));
    }
    {
        DeviceTrustMenu trust(server.get());
        QMenu* controllers = trust.controllersMenu();
        trust.refresh();
        controllers->popup(QPoint(0, 0));
        if (!QTest::qWaitForWindowExposed(controllers)) g_misfits << "Controllers: never shown";
        check_menu(QStringLiteral("Controllers submenu"), controllers);
        save(controllers, file("controllers-menu"));
        // The submenu of the device with the longest name and id.
        QMenu* device = nullptr;
        for (QAction* action : controllers->actions()) {
            if (action->data().toString() == QLatin1String(kLongestId)) device = action->menu();
        }
        if (device == nullptr) g_misfits << "Controllers: no entry for the longest id";
        if (device != nullptr) {
            device->popup(controllers->geometry().topRight());
            if (!QTest::qWaitForWindowExposed(device)) g_misfits << "device menu: never shown";
            check_menu(QStringLiteral("device submenu"), device);
            save(device, file("device-menu"));
            device->hide();
        }
        controllers->hide();
        trust.detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: panel_fit OUT_DIR TAG\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const QString tag = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(dir);

    bmtest::TestServer server;
    add_known_devices(server);

    const QFont normal = QApplication::font();
    render_all(dir, tag + QStringLiteral("-default-font"), server);
    // A large system font, as a desktop's accessibility settings give it.
    QFont large = normal;
    large.setPointSizeF(16);
    QApplication::setFont(large);
    render_all(dir, tag + QStringLiteral("-large-font"), server);

    for (const QString& line : g_misfits) std::printf("misfit: %s\n", qPrintable(line));
    std::printf(
        "checked: default font %s %gpt, large %gpt, screen %s\n", qPrintable(normal.family()),
        normal.pointSizeF(), large.pointSizeF(),
        qPrintable(size_text(QGuiApplication::primaryScreen()->availableGeometry().size())));
    return g_misfits.isEmpty() ? 0 : 1;
}
