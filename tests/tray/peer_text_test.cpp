// Texts from peers as the tray shows them: control characters replaced, long ones
// elided within a width, '&' kept in menu items, markup kept out of tool tips.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QTextDocumentFragment>

#include <string>

#include "tray/peer_text.h"

namespace {

// Each case is one raw peer string and what the tray must show for it, with each replaced
// character becoming a single '?'.
TEST(PeerText, ControlCharactersAreReplacedAndTheRestKept) {
    struct Case {
        std::string in;
        const char* shown;  // UTF-8
    };
    const Case cases[] = {
        {"Pixel 7", "Pixel 7"},
        {std::string("a\0b", 3), "a?b"},          // NUL
        {"line\nforged\r\tx", "line?forged??x"},  // C0
        {"\x1b[31mred\x1b[0m", "?[31mred?[0m"},   // ESC sequences
        {"del\x7f", "del?"},                      // DEL
        {"\xc2\x80\xc2\x9b"
         "2J\xc2\x9f",
         "??2J?"},  // C1: U+0080, U+009B, U+009F
        {"\xc2\xa0nbsp \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
         "\xc2\xa0nbsp \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},  // not UTF-8: U+FFFD
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
         "a?b?c"},  // line, paragraph separator
        {"\xe2\x80\xaa\xe2\x80\xae"
         "gpj\xe2\x80\xac\xe2\x81\xa6x\xe2\x81\xa9",
         "??gpj??x?"},
        {"\xe2\x80\xa7\xe2\x81\xa5", "\xe2\x80\xa7\xe2\x81\xa5"},  // their neighbours stay
    };
    for (const Case& c : cases) {
        // Both overloads of peer_text must agree. The QString is built with an explicit length so
        // that the NUL in the second case stays inside the string.
        EXPECT_EQ(peer_text(c.in).toStdString(), c.shown) << c.shown;
        EXPECT_EQ(peer_text(QString::fromUtf8(c.in.data(), static_cast<qsizetype>(c.in.size())))
                      .toStdString(),
                  c.shown);
    }
}

TEST(PeerText, ElisionMenuItemsAndToolTipsShowTheTextAsItIs) {
    const QFontMetrics metrics{QFont()};
    const QString name = QStringLiteral("Wide Wanda's tablet in the living room by the window");
    // Half the name's full advance is too narrow for the whole name, so it must be elided.
    const int width = metrics.horizontalAdvance(name) / 2;
    const QString elided = elided_middle(name, metrics, width);
    EXPECT_LE(metrics.horizontalAdvance(elided), width);
    // Eliding in the middle keeps both ends, so the first and last words survive.
    EXPECT_TRUE(elided.startsWith(QStringLiteral("Wide"))) << elided.toStdString();
    EXPECT_TRUE(elided.endsWith(QStringLiteral("window"))) << elided.toStdString();
    // At exactly the name's own advance it fits and comes back unchanged.
    EXPECT_EQ(elided_middle(name, metrics, metrics.horizontalAdvance(name)), name);

    // In menu text Qt takes a single '&' as a mnemonic marker, so it is doubled to show literally.
    EXPECT_EQ(menu_item_text(QStringLiteral("Tom & Jerry")), QStringLiteral("Tom && Jerry"));

    for (const QString& text : {QStringLiteral("<b>bold</b> & <img src=x>"),
                                QStringLiteral("plain name"), QStringLiteral("a &lt; b")}) {
        // Parsing the tool tip as HTML gives back the input exactly, so markup in a name is
        // escaped and never acted on.
        EXPECT_EQ(QTextDocumentFragment::fromHtml(tool_tip_text(text)).toPlainText(), text);
        // The text must also look like rich text, so that Qt parses it as HTML and the escapes are
        // not shown raw.
        EXPECT_TRUE(Qt::mightBeRichText(tool_tip_text(text)));
    }
}

}  // namespace
