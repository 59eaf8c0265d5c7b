/*
 * Builds and sizes the tray's windows. PairingPanel keeps the current and previous asking device;
 * setDevice, setPageUrl and clearDigits each end in relayout, which rewrites the device lines
 * through showDevice and fixes the window size from contentWidth plus the layout's height.
 * qr_pixmap turns qr_modules output into a scaled monochrome image for the pairing panel and
 * PagePanel. The small helpers scaled_font, plain_label and fit_to_layout size text and windows
 * from the desktop's font, so About and Preferences grow with it instead of clipping.
 */
#include "tray/panels.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

#include "shell/qr.h"
#include "tray/peer_text.h"

namespace {

// Each digit place is fixed at this size, so the digit row alone is 4 × 60 + 3 × 12 = 276 pixels
// wide.
constexpr int kDigitWidth = 60;
constexpr int kDigitHeight = 80;
constexpr int kDigitSpacing = 12;
constexpr int kShortestName = 16;  // characters of a name the pairing panel always has room for
constexpr int kQrModulePx = 4;     // a phone's camera reads it from across a desk
// Modules of blank border on each side: a 21-module symbol becomes a 29-module image, 116 pixels
// at 4 pixels a module.
constexpr int kQrQuietModules = 4;

const QString kQuietColour = QStringLiteral("#9aa6b2");
// The pairing panel's device lines; %1 is "<name> at <address>".
const QString kAsks = QStringLiteral("%1 asks to pair");
const QString kCodeFor = QStringLiteral("This code is for %1");
const QString kAskedToo = QStringLiteral("%1 asked too");
const QString kKnownElsewhere = QStringLiteral("%1: a known phone asking from a new place");

// Any character is formatted, not only digits, e.g. '4' gives ":/images/4.png".
QString digit_resource(QChar c) {
    return QStringLiteral(":/images/%1.png").arg(c);
}

// Scales the point size when the font has one, otherwise the pixel size rounded to nearest: 12 px
// × 1.3 = 15.6, plus 0.5 gives 16.
QFont scaled_font(QFont font, double factor) {
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * factor);
    } else {
        font.setPixelSize(static_cast<int>(font.pixelSize() * factor + 0.5));
    }
    return font;
}

// Fixes window to its layout's size (every line of it a single line), at least
// least_size, so that a large font makes a larger window instead of cut-off text.
void fit_to_layout(QWidget* window, QSize least_size) {
    // Invalidating first makes sizeHint reflect the current texts and fonts. expandedTo takes the
    // larger value in each dimension, so a hint of 260×180 with least_size 300×0 gives 300×180.
    window->layout()->invalidate();
    window->setFixedSize(window->sizeHint().expandedTo(least_size));
}

// A centred single line of plain text: a peer's name is never taken as markup.
QLabel* plain_label(const QString& text, const QString& colour, QWidget* parent) {
    // The label is a child of parent, which owns and deletes it.
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    return label;
}

}  // namespace

// The result is negative when the window is larger than the screen, e.g. an 800-wide screen and a
// 1000-wide window give x = 400 − 500 = −100.
QPointF centred_origin(const QSizeF& screen, const QSizeF& window) {
    int half_w = static_cast<int>(screen.width()) / 2;
    int half_h = static_cast<int>(screen.height()) / 2;
    return {half_w - window.width() / 2.0, half_h - window.height() / 2.0};
}

void centre_on_main_screen(QWidget* window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Returns without moving anything when there is no primary screen or no window.
    if (screen == nullptr || window == nullptr) return;
    QRect geometry = screen->geometry();
    // Uses the window's current size, so it must run after the panel has fixed its size.
    QPointF origin = centred_origin(QSizeF(geometry.size()), QSizeF(window->size()));
    // The screen's own position is added so a primary screen right of another still
    // gets the window; on a single screen it is 0,0.
    window->move(geometry.topLeft() +
                 QPoint(static_cast<int>(origin.x()), static_cast<int>(origin.y())));
}

CustomWindow::CustomWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                          Qt::WindowDoesNotAcceptFocus) {
    // A stranger's HELLO shows this panel over whatever the user is doing, often a
    // game played with the keyboard: it must never take the keyboard away.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
}

// Fills the whole rectangle first, then draws a one-pixel border on a rectangle inset by half a
// pixel, so the antialiased line lands on pixel centres instead of spreading over two. The accent
// is drawn inside the border, rows 1 to 3.
void CustomWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.fillRect(rect(), QColor(0x14, 0x19, 0x20));
    painter.setPen(QPen(QColor(0x3a, 0x44, 0x52), 1.0));
    painter.drawRect(frame);
    // A thin accent along the top edge, the colour of the connected icon.
    painter.fillRect(QRect(1, 1, width() - 2, 3), QColor(0x23, 0xa5, 0x67));
}

QPixmap qr_pixmap(const QString& text, int module_px) {
    // An empty result means the text could not be encoded, and a null pixmap is returned.
    const std::vector<std::vector<bool>> modules = qr_modules(text.toStdString());
    if (modules.empty()) return {};
    const int width = static_cast<int>(modules.size()) + 2 * kQrQuietModules;
    // In Format_Mono, index 0 is set to black and 1 to white. fill(1) whitens everything, and each
    // dark module is set to 0, shifted by the quiet zone.
    QImage image(width, width, QImage::Format_Mono);
    image.setColor(0, qRgb(0, 0, 0));
    image.setColor(1, qRgb(255, 255, 255));
    image.fill(1);
    for (std::size_t y = 0; y < modules.size(); ++y)
        for (std::size_t x = 0; x < modules.size(); ++x)
            if (modules[y][x])
                image.setPixel(static_cast<int>(x) + kQrQuietModules,
                               static_cast<int>(y) + kQrQuietModules, 0);
    // QImage::scaled uses fast transformation by default and the factor is a whole number, so each
    // module becomes a sharp module_px square.
    return QPixmap::fromImage(image.scaled(width * module_px, width * module_px));
}

PairingPanel::PairingPanel(QWidget* parent) : CustomWindow(parent) {
    setObjectName(QStringLiteral("pairingPanel"));
    setWindowTitle(QStringLiteral("Brindlemarch Pairing"));

    // Sizes follow the desktop's font, so a large font makes a larger panel.
    m_title = plain_label(QStringLiteral("Pairing code"), QStringLiteral("#e6edf3"), this);
    QFont title_font = scaled_font(font(), 1.3);
    title_font.setBold(true);
    m_title->setFont(title_font);

    m_device = plain_label(QString(), QStringLiteral("#e6edf3"), this);
    m_device->setObjectName(QStringLiteral("pairingDevice"));
    m_device->setFont(scaled_font(font(), 1.1));
    m_note = plain_label(QString(), QStringLiteral("#e3b341"), this);
    m_note->setObjectName(QStringLiteral("pairingNote"));
    // Hidden until a second device asks while a code is shown.
    m_note->hide();

    // Side by side in the middle, however wide the panel's lines make it.
    auto* digits = new QHBoxLayout;
    digits->setSpacing(kDigitSpacing);
    // A stretch on each side keeps the fixed-width digits centred however wide the panel becomes.
    digits->addStretch();
    for (int i = 0; i < kPlaces; ++i) {
        auto* place = new QLabel(this);
        place->setObjectName(QStringLiteral("code%1").arg(i));
        place->setFixedSize(kDigitWidth, kDigitHeight);
        place->setAlignment(Qt::AlignCenter);
        // m_names runs parallel to m_places and holds the resource shown at each place.
        m_places[static_cast<std::size_t>(i)] = place;
        digits->addWidget(place);
    }
    digits->addStretch();

    m_hint = plain_label(QStringLiteral("Enter this code on your phone"), kQuietColour, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(12);
    layout->addWidget(m_title);
    layout->addWidget(m_device);
    layout->addWidget(m_note);
    layout->addSpacing(2);
    layout->addLayout(digits);
    layout->addWidget(m_hint);

    // The page widgets come after the hint. setPageUrl with an empty string hides them and runs
    // the first relayout, giving the panel its starting size.
    m_pageQr = new QLabel(this);
    m_pageQr->setObjectName(QStringLiteral("pageQr"));
    m_pageQr->setAlignment(Qt::AlignCenter);
    // The address on a line of its own: it has no space to wrap at.
    m_pageLead = plain_label(QStringLiteral("or, without the app, open"), kQuietColour, this);
    m_pageLabel = plain_label(QString(), kQuietColour, this);
    m_pageLabel->setObjectName(QStringLiteral("pageUrl"));
    layout->addWidget(m_pageQr);
    layout->addWidget(m_pageLead);
    layout->addWidget(m_pageLabel);
    setPageUrl(QString());
}

// relayout is needed because contentWidth counts the page lines and QR only while the URL is
// non-empty.
void PairingPanel::setPageUrl(const QString& url) {
    m_pageUrl = url;
    const bool shown = !url.isEmpty();
    m_pageQr->setVisible(shown);
    m_pageLead->setVisible(shown);
    m_pageLabel->setVisible(shown);
    if (shown) {
        m_pageQr->setPixmap(qr_pixmap(url, kQrModulePx));
        m_pageLabel->setText(url);
    } else {
        m_pageQr->clear();
        m_pageLabel->clear();
    }
    relayout();
}

// The width is the largest of the digit row (276 px), the title, the hint, the page lines while
// shown, and every device line built from a placeholder device. It does not depend on the real
// device, so the width stays the same from one request to the next.
int PairingPanel::contentWidth() const {
    int width = kPlaces * kDigitWidth + (kPlaces - 1) * kDigitSpacing;
    auto fit = [&width](const QLabel* label, const QString& text) {
        width = std::max(width, label->fontMetrics().horizontalAdvance(text));
    };
    fit(m_title, m_title->text());
    fit(m_hint, m_hint->text());
    if (!m_pageUrl.isEmpty()) {
        fit(m_pageLead, m_pageLead->text());
        fit(m_pageLabel, m_pageUrl);
        width = std::max(width, m_pageQr->sizeHint().width());
    }
    // Room for each device line with the longest address and a name of sixteen
    // characters, so that the panel keeps its width from one device to the next.
    const QString device =
        QString(kShortestName, QLatin1Char('n')) + QStringLiteral(" at 255.255.255.255");
    for (const QString& pattern : {kAsks, kCodeFor, kKnownElsewhere}) {
        fit(m_device, pattern.arg(device));
    }
    // The note line is measured with the note label's own font, which differs from the device
    // line's.
    fit(m_note, kAskedToo.arg(device));
    return width;
}

// taken is the width of the line with an empty name. The name is then elided in the middle to
// width − taken, e.g. 400 − 220 leaves 180 pixels. An empty address drops " at …". An empty name
// becomes "A new device" at the start of a line and "a new device" inside one.
QString PairingPanel::deviceLine(const QString& pattern, const Device& device, int width) const {
    const QFontMetrics metrics =
        pattern == kAskedToo ? m_note->fontMetrics() : m_device->fontMetrics();
    const QString where =
        device.address.isEmpty() ? QString() : QStringLiteral(" at %1").arg(device.address);
    QString name = device.name;
    if (name.isEmpty()) {
        name = pattern.startsWith(QLatin1String("%1")) ? QStringLiteral("A new device")
                                                       : QStringLiteral("a new device");
    }
    const int taken = metrics.horizontalAdvance(pattern.arg(where));
    return pattern.arg(elided_middle(name, metrics, width - taken) + where);
}

// Picks kCodeFor after a second device has asked, otherwise kKnownElsewhere or kAsks. The tooltip
// carries the whole name, since the line may show it elided.
void PairingPanel::showDevice() {
    const int width = contentWidth();
    const QString& pattern =
        m_another ? kCodeFor : (m_current.known_elsewhere ? kKnownElsewhere : kAsks);
    m_device->setText(deviceLine(pattern, m_current, width));
    m_device->setToolTip(m_current.name.isEmpty() ? QString() : tool_tip_text(m_current.name));
    m_note->setVisible(m_another);
    m_note->setText(m_another ? deviceLine(kAskedToo, m_before, width) : QString());
}

// showDevice runs first so the labels hold their final text before the height is measured. The
// width is contentWidth plus the left and right margins (24 + 24).
void PairingPanel::relayout() {
    showDevice();
    const QMargins margins = layout()->contentsMargins();
    // Every line is a single line, so the height does not depend on the width.
    layout()->invalidate();
    setFixedSize(contentWidth() + margins.left() + margins.right(), sizeHint().height());
}

// Name and address are cleaned by peer_text before comparing. The same device asking again does
// not count as another. A different one while shown moves the current device into m_before, which
// keeps only the latest one: a third device replaces the second.
void PairingPanel::setDevice(const QString& name, const QString& address, bool known_elsewhere) {
    const Device device{peer_text(name), peer_text(address), known_elsewhere};
    if (m_shown && device != m_current) {
        m_before = m_current;
        m_another = true;
    }
    m_current = device;
    m_shown = true;
    relayout();
}

QString PairingPanel::deviceText() const {
    return m_device->text();
}

QString PairingPanel::noteText() const {
    return m_note->text();
}

// An ordinary framed dialog, unlike the borderless pairing panel.
PagePanel::PagePanel(QWidget* parent) : QWidget(parent, Qt::Dialog) {
    setObjectName(QStringLiteral("pagePanel"));
    setWindowTitle(QStringLiteral("Play from a phone's browser"));
    m_text = new QLabel(
        QStringLiteral("Point the phone's camera at this code, or open the address in its "
                       "browser, then type the pairing code."),
        this);
    m_text->setWordWrap(true);
    m_qr = new QLabel(this);
    m_qr->setAlignment(Qt::AlignCenter);
    m_label = new QLabel(this);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setAlignment(Qt::AlignCenter);
    // The address can be selected with the mouse and copied.
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    // Close only hides the panel, so it can be shown again with its content intact.
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(m_qr);
    layout->addWidget(m_label);
    layout->addWidget(close, 0, Qt::AlignCenter);
    fitToContents();
}

// The width is the largest of about 36 average characters, the QR code and the address. The
// sentence is fixed to that width at the height heightForWidth gives, and the panel takes its
// layout's size.
void PagePanel::fitToContents() {
    // The sentence wraps at a width of its own; the panel is as wide as that or as
    // the address, and exactly as tall as its lines.
    const QFontMetrics metrics = m_text->fontMetrics();
    const int width = std::max(
        {metrics.averageCharWidth() * 36, m_qr->sizeHint().width(), m_label->sizeHint().width()});
    m_text->setFixedSize(width, m_text->heightForWidth(width));
    layout()->invalidate();
    setFixedSize(sizeHint());
}

void PagePanel::setPageUrl(const QString& url) {
    m_url = url;
    // Modules are two pixels larger here than on the pairing panel (6 instead of 4).
    m_qr->setPixmap(qr_pixmap(url, kQrModulePx + 2));
    m_label->setText(url);
    fitToContents();
}

// Clears the image and the resource name together, so digitImage returns "" for every place.
void PairingPanel::clearPlaces() {
    for (std::size_t i = 0; i < m_places.size(); ++i) {
        m_places[i]->clear();
        m_names[i].clear();
    }
}

// Resetting m_shown and m_another means the next setDevice is not treated as another device, and
// relayout hides the note.
void PairingPanel::clearDigits() {
    clearPlaces();
    m_shown = false;
    m_another = false;
    m_current = {};
    m_before = {};
    relayout();
}

// Places beyond the code's length stay cleared. A character without an image (a null icon or no
// sizes) is skipped while the loop goes on, so "4x21" fills places 0, 2 and 3.
void PairingPanel::setCode(const QString& code) {
    clearPlaces();
    for (int i = 0; i < kPlaces && i < code.size(); ++i) {
        QString name = digit_resource(code.at(i));
        // QIcon picks the @2x image on a high-density screen.
        QIcon image(name);
        if (image.isNull() || image.availableSizes().isEmpty()) continue;
        auto index = static_cast<std::size_t>(i);
        m_places[index]->setPixmap(
            image.pixmap(QSize(kDigitWidth, kDigitHeight), devicePixelRatioF()));
        m_names[index] = name;
    }
}

// at() throws std::out_of_range for a place outside 0 to 3.
QString PairingPanel::digitImage(int place) const {
    return m_names.at(static_cast<std::size_t>(place));
}

AboutPanel::AboutPanel(QWidget* parent) : QWidget(parent, Qt::Dialog) {
    setObjectName(QStringLiteral("aboutPanel"));
    setWindowTitle(QStringLiteral("About Brindlemarch"));
    auto* icon = new QLabel(this);
    // A 64-pixel icon at the widget's device pixel ratio.
    icon->setPixmap(QIcon(QStringLiteral(":/images/brindlemarch.png"))
                        .pixmap(QSize(64, 64), devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    auto* name = new QLabel(QStringLiteral("Brindlemarch"), this);
    QFont name_font = scaled_font(font(), 1.4);
    name_font.setBold(true);
    name->setFont(name_font);
    name->setAlignment(Qt::AlignCenter);
    auto* version = new QLabel(QStringLiteral("Version %1").arg(QStringLiteral(BM_VERSION)), this);
    version->setAlignment(Qt::AlignCenter);
    auto* text =
        new QLabel(QStringLiteral("Use phones as game controllers on this desktop."), this);
    text->setAlignment(Qt::AlignCenter);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->addWidget(icon);
    layout->addWidget(name);
    layout->addWidget(version);
    layout->addWidget(text);
    layout->addWidget(close, 0, Qt::AlignCenter);
    // At least 300 pixels wide; the height comes from the layout.
    fit_to_layout(this, QSize(300, 0));
}

PreferencesPane::PreferencesPane(QWidget* parent) : QWidget(parent, Qt::Dialog) {
    setObjectName(QStringLiteral("preferencesPane"));
    setWindowTitle(QStringLiteral("Brindlemarch Preferences"));
    auto* label = new QLabel(QStringLiteral("Desktop name, as controllers see it:"), this);
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("clientNameField"));
    m_alwaysPair = new QCheckBox(QStringLiteral("Ask for the code every time"), this);
    m_alwaysPair->setObjectName(QStringLiteral("alwaysPairBox"));
    m_alwaysPair->setToolTip(
        QStringLiteral("Controllers that paired before must type the code too"));
    m_anyAddress = new QCheckBox(QStringLiteral("Known phones may connect from any address"), this);
    m_anyAddress->setObjectName(QStringLiteral("anyAddressBox"));
    m_anyAddress->setToolTip(
        QStringLiteral("Otherwise a phone that paired before connects without the code only "
                       "from the address it last connected from"));
    m_webController =
        new QCheckBox(QStringLiteral("Serve the controller page to phones' browsers"), this);
    m_webController->setToolTip(QStringLiteral("TCP port 30004; takes effect at the next start"));
    m_webController->setObjectName(QStringLiteral("webControllerBox"));
    m_gamepads = new QCheckBox(QStringLiteral("Phones are gamepads for native games"), this);
    m_gamepads->setToolTip(
        QStringLiteral("One virtual gamepad per phone (needs /dev/uinput); "
                       "takes effect at the next start"));
    m_gamepads->setObjectName(QStringLiteral("gamepadsBox"));
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // An empty name cannot be advertised; OK waits for one.
    connect(m_field, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_ok->setEnabled(!text.trimmed().isEmpty()); });
    // Return emits okClicked only while OK is enabled, so a blank or whitespace-only name is not
    // accepted this way.
    connect(m_field, &QLineEdit::returnPressed, this, [this] {
        if (m_ok->isEnabled()) emit okClicked();
    });
    connect(m_ok, &QPushButton::clicked, this, &PreferencesPane::okClicked);
    connect(m_cancel, &QPushButton::clicked, this, &PreferencesPane::cancelClicked);
    // Escape emits the same cancelClicked as the button; the pane only signals and leaves hiding
    // and restoring to whoever connects it.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &PreferencesPane::cancelClicked);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_ok);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->addWidget(label);
    layout->addWidget(m_field);
    layout->addWidget(m_alwaysPair);
    layout->addWidget(m_anyAddress);
    layout->addWidget(m_webController);
    layout->addWidget(m_gamepads);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    // At least 380 pixels wide, taller or wider as the font requires.
    fit_to_layout(this, QSize(380, 0));
}
