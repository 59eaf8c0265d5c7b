// Texts that come from a peer (a phone's device name and id, a player or game
// name, a URL) as the tray shows them in its panels, menus and notifications.
#pragma once

#include <QString>

#include <string_view>

class QFontMetrics;

// text with every control character (C0, DEL and C1: U+0000-U+001F, U+007F-U+009F)
// and every format character that breaks or reorders a line (U+2028, U+2029, the
// bidirectional controls U+202A-U+202E and U+2066-U+2069) replaced by '?', so a
// name can neither break a line, start an escape sequence nor make the words
// around it read in another order; bytes that are not UTF-8 become U+FFFD.
QString peer_text(std::string_view text);
QString peer_text(const QString& text);

// text elided in the middle ("Wide Wan…window W") to at most width pixels of metrics.
QString elided_middle(const QString& text, const QFontMetrics& metrics, int width);

// text for a menu item: '&' doubled, so that it shows instead of marking a shortcut.
QString menu_item_text(const QString& text);

// text for a tool tip, which Qt would take as rich text if it looked like markup:
// escaped and marked as rich text, so it shows as it is.
QString tool_tip_text(const QString& text);
