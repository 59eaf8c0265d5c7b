// --list-devices and --forget: the known devices of the database, for the user to
// see and to forget, from a process beside the daemon. The database runs in WAL
// mode, so reading never blocks the daemon; a forget waits for the daemon's short
// write transactions (busy timeout), and the daemon reads the rows anew at every
// HELLO, so a forgotten device pairs like a new one from its next connection on.
#include "shell/device_commands.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <string_view>

#include "util/strutil.h"

namespace {

// Characters, not bytes: UTF-8 continuation bytes do not count.
std::size_t width(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string local_minute(std::int64_t seconds) {
    if (seconds <= 0) return "-";
    const auto when = static_cast<std::time_t>(seconds);
    std::tm local{};
    char text[32];
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) {
        return "-";
    }
    return text;
}

std::string or_dash(std::string text) {
    return text.empty() ? "-" : text;
}

}  // namespace

std::string device_table(const std::vector<db_client_row>& rows) {
    constexpr std::size_t COLUMNS = 5;
    using Line = std::array<std::string, COLUMNS>;
    std::vector<Line> lines;
    lines.push_back({"DEVICE ID", "NAME", "LAST ADDRESS", "LAST LOGIN", "CONNECTIONS"});
    for (const db_client_row& row : rows) {
        lines.push_back({or_dash(printable_text(row.device)), or_dash(printable_text(row.name)),
                         or_dash(printable_text(row.location)), local_minute(row.lastlogin),
                         std::to_string(row.connections)});
    }
    std::array<std::size_t, COLUMNS> widths{};
    for (const Line& line : lines) {
        for (std::size_t i = 0; i < COLUMNS; ++i) widths[i] = std::max(widths[i], width(line[i]));
    }
    std::string out;
    for (const Line& line : lines) {
        for (std::size_t i = 0; i + 1 < COLUMNS; ++i) {
            out += line[i];
            out.append(widths[i] - width(line[i]) + 2, ' ');
        }
        // The count is right-aligned under its header.
        out.append(widths[COLUMNS - 1] - width(line[COLUMNS - 1]), ' ');
        out += line[COLUMNS - 1];
        out += '\n';
    }
    return out;
}

int list_devices_command(const std::string& data_dir, std::FILE* out, std::FILE* err) {
    bm_store store;
    store.data_dir = data_dir;
    switch (db_open_existing(&store, false)) {
        case db_existing::open:
            break;
        case db_existing::missing:
            std::fprintf(err, "brindlemarchd: %s\n", store.database_error.c_str());
            std::fputs("No known devices.\n", out);
            return 0;
        case db_existing::failed:
            std::fprintf(err, "brindlemarchd: %s\n", store.database_error.c_str());
            return 1;
    }
    const std::vector<db_client_row> rows = db_list_clients(&store);
    db_close(&store);
    if (rows.empty()) {
        std::fputs("No known devices.\n", out);
    } else {
        std::fputs(device_table(rows).c_str(), out);
    }
    return 0;
}

int forget_device_command(const std::string& data_dir, const std::string& device_id, std::FILE* out,
                          std::FILE* err) {
    const std::string shown_id = printable_text(device_id);
    bm_store store;
    store.data_dir = data_dir;
    switch (db_open_existing(&store, true)) {
        case db_existing::open:
            break;
        case db_existing::missing:
            std::fprintf(err, "no such device: %s\n", shown_id.c_str());
            std::fprintf(err, "brindlemarchd: %s\n", store.database_error.c_str());
            return 1;
        case db_existing::failed:
            std::fprintf(err, "brindlemarchd: %s\n", store.database_error.c_str());
            return 1;
    }
    const db_forget_result result = db_forget_client(&store, device_id.c_str());
    db_close(&store);
    switch (result.result) {
        case db_forget_result::outcome::forgotten:
            std::fprintf(out, "forgotten: %s (%s)\n", printable_text(result.name).c_str(),
                         shown_id.c_str());
            return 0;
        case db_forget_result::outcome::unknown:
            std::fprintf(err, "no such device: %s\n", shown_id.c_str());
            return 1;
        case db_forget_result::outcome::failed:
            std::fprintf(err, "brindlemarchd: cannot forget %s: %s\n", shown_id.c_str(),
                         result.error.c_str());
            return 1;
    }
    return 1;
}
