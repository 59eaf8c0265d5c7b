// QR codes of the controller page's URL, made with libqrencode, for the shells:
// the daemon prints one on its terminal, the tray draws one in its panel.
#pragma once

#include <string>
#include <vector>

// The modules of text's QR code (error correction level M), rows of columns, true
// for dark; empty when text cannot be encoded. No quiet zone is included.
std::vector<std::vector<bool>> qr_modules(const std::string& text);

// The code as terminal lines of Unicode half blocks, two module rows per line, in
// explicit black and white (ANSI colours, each line ending with a reset) with a
// quiet zone of two modules, so that it reads in light and dark themes alike.
// Empty when text cannot be encoded.
std::vector<std::string> qr_terminal_lines(const std::string& text);
