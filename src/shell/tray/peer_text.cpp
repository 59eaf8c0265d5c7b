/*
 * Makes peer-supplied text fit for display: control, line-breaking and bidi-reordering characters
 * become '?', long text is cut in the middle, menu text has '&' doubled, and tool tips are escaped
 * inside <qt> so Qt shows the characters literally.
 */
#include "tray/peer_text.h"

#include <QFontMetrics>

QString peer_text(std::string_view text) {
    return peer_text(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

QString peer_text(const QString& text) {
    QString out = text;
    // Works per UTF-16 code unit; surrogates lie outside every replaced range, so characters
    // outside the BMP pass through intact.
    for (QChar& c : out) {
        const char16_t code = c.unicode();
        if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029 ||
            (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069)) {
            c = QLatin1Char('?');
        }
    }
    return out;
}

QString elided_middle(const QString& text, const QFontMetrics& metrics, int width) {
    return metrics.elidedText(text, Qt::ElideMiddle, width < 0 ? 0 : width);
}

QString menu_item_text(const QString& text) {
    QString out = text;
    return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString tool_tip_text(const QString& text) {
    return QStringLiteral("<qt>%1</qt>").arg(text.toHtmlEscaped());
}
