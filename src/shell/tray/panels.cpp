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

#include "shell/qr.h"

namespace {

constexpr int kDigitWidth = 60;
constexpr int kDigitHeight = 80;
constexpr int kPanelHeight = 208;  // the panel with the code alone
constexpr int kPageHeight = 200;   // added under it for the page's QR code and address
constexpr int kQrModulePx = 4;     // a phone's camera reads it from across a desk
constexpr int kQrQuietModules = 4;

QString digit_resource(QChar c) {
    return QStringLiteral(":/images/%1.png").arg(c);
}

}  // namespace

QPointF centred_origin(const QSizeF& screen, const QSizeF& window) {
    int half_w = static_cast<int>(screen.width()) / 2;
    int half_h = static_cast<int>(screen.height()) / 2;
    return {half_w - window.width() / 2.0, half_h - window.height() / 2.0};
}

void centre_on_main_screen(QWidget* window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || window == nullptr) return;
    QRect geometry = screen->geometry();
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
    const std::vector<std::vector<bool>> modules = qr_modules(text.toStdString());
    if (modules.empty()) return {};
    const int width = static_cast<int>(modules.size()) + 2 * kQrQuietModules;
    QImage image(width, width, QImage::Format_Mono);
    image.setColor(0, qRgb(0, 0, 0));
    image.setColor(1, qRgb(255, 255, 255));
    image.fill(1);
    for (std::size_t y = 0; y < modules.size(); ++y)
        for (std::size_t x = 0; x < modules.size(); ++x)
            if (modules[y][x])
                image.setPixel(static_cast<int>(x) + kQrQuietModules,
                               static_cast<int>(y) + kQrQuietModules, 0);
    return QPixmap::fromImage(image.scaled(width * module_px, width * module_px));
}

PairingPanel::PairingPanel(QWidget* parent) : CustomWindow(parent) {
    setObjectName(QStringLiteral("pairingPanel"));
    setWindowTitle(QStringLiteral("Brindlemarch Pairing"));

    auto* title = new QLabel(QStringLiteral("Pairing code"), this);
    QFont title_font = title->font();
    title_font.setPixelSize(17);
    title_font.setBold(true);
    title->setFont(title_font);
    title->setStyleSheet(QStringLiteral("color: #e6edf3;"));
    title->setAlignment(Qt::AlignCenter);

    auto* digits = new QHBoxLayout;
    digits->setSpacing(12);
    for (int i = 0; i < kPlaces; ++i) {
        auto* place = new QLabel(this);
        place->setObjectName(QStringLiteral("code%1").arg(i));
        place->setFixedSize(kDigitWidth, kDigitHeight);
        place->setAlignment(Qt::AlignCenter);
        m_places[static_cast<std::size_t>(i)] = place;
        digits->addWidget(place);
    }

    auto* hint = new QLabel(QStringLiteral("Enter this code on your phone"), this);
    QFont hint_font = hint->font();
    hint_font.setPixelSize(13);
    hint->setFont(hint_font);
    hint->setStyleSheet(QStringLiteral("color: #9aa6b2;"));
    hint->setAlignment(Qt::AlignCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(14);
    layout->addWidget(title);
    layout->addLayout(digits);
    layout->addWidget(hint);

    m_pageQr = new QLabel(this);
    m_pageQr->setObjectName(QStringLiteral("pageQr"));
    m_pageQr->setAlignment(Qt::AlignCenter);
    m_pageLabel = new QLabel(this);
    m_pageLabel->setObjectName(QStringLiteral("pageUrl"));
    m_pageLabel->setStyleSheet(QStringLiteral("color: #9aa6b2;"));
    m_pageLabel->setAlignment(Qt::AlignCenter);
    m_pageLabel->setFont(hint_font);
    layout->addWidget(m_pageQr);
    layout->addWidget(m_pageLabel);
    setPageUrl(QString());
}

void PairingPanel::setPageUrl(const QString& url) {
    m_pageUrl = url;
    const bool shown = !url.isEmpty();
    m_pageQr->setVisible(shown);
    m_pageLabel->setVisible(shown);
    if (shown) {
        m_pageQr->setPixmap(qr_pixmap(url, kQrModulePx));
        m_pageLabel->setText(QStringLiteral("or, without the app, open %1").arg(url));
    }
    setFixedSize(4 * kDigitWidth + 3 * 12 + 48, kPanelHeight + (shown ? kPageHeight : 0));
}

PagePanel::PagePanel(QWidget* parent) : QWidget(parent, Qt::Dialog) {
    setObjectName(QStringLiteral("pagePanel"));
    setWindowTitle(QStringLiteral("Play from a phone's browser"));
    auto* text = new QLabel(
        QStringLiteral("Point the phone's camera at this code, or open the address in its "
                       "browser, then type the pairing code."),
        this);
    text->setWordWrap(true);
    m_qr = new QLabel(this);
    m_qr->setAlignment(Qt::AlignCenter);
    m_label = new QLabel(this);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(m_qr);
    layout->addWidget(m_label);
    layout->addWidget(close, 0, Qt::AlignCenter);
}

void PagePanel::setPageUrl(const QString& url) {
    m_url = url;
    m_qr->setPixmap(qr_pixmap(url, kQrModulePx + 2));
    m_label->setText(url);
}

void PairingPanel::clearDigits() {
    for (std::size_t i = 0; i < m_places.size(); ++i) {
        m_places[i]->clear();
        m_names[i].clear();
    }
}

void PairingPanel::setCode(const QString& code) {
    clearDigits();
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

QString PairingPanel::digitImage(int place) const {
    return m_names.at(static_cast<std::size_t>(place));
}

AboutPanel::AboutPanel(QWidget* parent) : QWidget(parent, Qt::Dialog) {
    setObjectName(QStringLiteral("aboutPanel"));
    setWindowTitle(QStringLiteral("About Brindlemarch"));
    auto* icon = new QLabel(this);
    icon->setPixmap(QIcon(QStringLiteral(":/images/brindlemarch.png"))
                        .pixmap(QSize(64, 64), devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    auto* name = new QLabel(QStringLiteral("<b>Brindlemarch</b>"), this);
    QFont name_font = name->font();
    name_font.setPixelSize(18);
    name->setFont(name_font);
    name->setAlignment(Qt::AlignCenter);
    auto* version = new QLabel(QStringLiteral("Version %1").arg(QStringLiteral(BM_VERSION)), this);
    version->setAlignment(Qt::AlignCenter);
    auto* text =
        new QLabel(QStringLiteral("Use phones as game controllers on this desktop."), this);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->addWidget(icon);
    layout->addWidget(name);
    layout->addWidget(version);
    layout->addWidget(text);
    layout->addWidget(close, 0, Qt::AlignCenter);
    setFixedSize(300, 250);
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
    m_webController =
        new QCheckBox(QStringLiteral("Serve the controller page to phones' browsers"), this);
    m_webController->setToolTip(QStringLiteral("TCP port 30004; takes effect at the next start"));
    m_webController->setObjectName(QStringLiteral("webControllerBox"));
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // An empty name cannot be advertised; OK waits for one.
    connect(m_field, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_ok->setEnabled(!text.trimmed().isEmpty()); });
    connect(m_field, &QLineEdit::returnPressed, this, [this] {
        if (m_ok->isEnabled()) emit okClicked();
    });
    connect(m_ok, &QPushButton::clicked, this, &PreferencesPane::okClicked);
    connect(m_cancel, &QPushButton::clicked, this, &PreferencesPane::cancelClicked);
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
    layout->addWidget(m_webController);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    setFixedSize(380, 200);
}
