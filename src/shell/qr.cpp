// QR codes through libqrencode; this file only lays its modules out.
#include "shell/qr.h"

#include <qrencode.h>

namespace {

constexpr int QUIET_ZONE = 2;  // modules of light margin around the code on a terminal

constexpr const char* UPPER_HALF = "\u2580";  // the upper half of a character cell
// SGR colours of the terminal: black and bright white, foreground and background.
constexpr const char* FG_BLACK = "\x1b[30m";
constexpr const char* FG_WHITE = "\x1b[97m";
constexpr const char* BG_BLACK = "\x1b[40m";
constexpr const char* BG_WHITE = "\x1b[107m";
constexpr const char* RESET = "\x1b[0m";

}  // namespace

std::vector<std::vector<bool>> qr_modules(const std::string& text) {
    std::vector<std::vector<bool>> rows;
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (code == nullptr) return rows;
    const int width = code->width;
    rows.assign(static_cast<std::size_t>(width),
                std::vector<bool>(static_cast<std::size_t>(width)));
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x)
            rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
                (code->data[y * width + x] & 1) != 0;
    QRcode_free(code);
    return rows;
}

std::vector<std::string> qr_terminal_lines(const std::string& text) {
    const std::vector<std::vector<bool>> modules = qr_modules(text);
    std::vector<std::string> lines;
    if (modules.empty()) return lines;
    const int width = static_cast<int>(modules.size());
    const int size = width + 2 * QUIET_ZONE;
    auto dark = [&](int x, int y) {
        x -= QUIET_ZONE;
        y -= QUIET_ZONE;
        if (x < 0 || y < 0 || x >= width || y >= width) return false;
        return static_cast<bool>(modules[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]);
    };
    // Each cell is an upper half block: its foreground is the upper module, its
    // background the lower one, both set explicitly (black and bright white), so the
    // code reads the same in light and dark terminal themes.
    for (int y = 0; y < size; y += 2) {
        std::string line;
        for (int x = 0; x < size; ++x) {
            const bool top = dark(x, y);
            const bool bottom = y + 1 < size ? dark(x, y + 1) : false;
            line += top ? FG_BLACK : FG_WHITE;
            line += bottom ? BG_BLACK : BG_WHITE;
            line += UPPER_HALF;
        }
        line += RESET;
        lines.push_back(std::move(line));
    }
    return lines;
}
