// The table of controller kinds, shared by the protocol tables.
#include "controllers/protocol.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// Controller kinds with their wire names. The JSON message is SPD for every kind
// (the keyboard included); protocol 3 has its own command word for the keyboard.
//   kind text      JSON "use"     protocol 3 line (" <format>" appended when given)
struct kind_entry {
    const char* kind;
    const char* json_use;
    const char* text_command;
};

constexpr kind_entry KINDS[] = {
    {"2button", "NES", "SPD NES"},   {"4button", "SNES", "SPD SNES"},
    {"mouse", "mouse", "SPD mouse"}, {"accmouse", "accmouse", "SPD accmouse"},
    {"tilt", "TILT", "SPD TILT"},    {"keyboard", "SKB", "SKB"},
    {"1button", "1BTN", "SPD 1BTN"}, {"3button", "3BTN", "SPD 3BTN"},
    {"race", "RACE", "SPD RACE"},    {"dpadmouse", "DPADMOUSE", "SPD DPADMOUSE"},
};

// Protocol 4 passes kinds with this prefix through as they stand.
constexpr std::string_view CUSTOM_PREFIX = "custom:";

const kind_entry* find_kind(const char* kind) {
    if (!kind) return nullptr;
    for (const auto& entry : KINDS) {
        if (std::strcmp(entry.kind, kind) == 0) return &entry;
    }
    return nullptr;
}

}  // namespace

const char* controller_kind_json_name(const char* kind, int version) {
    if (const kind_entry* entry = find_kind(kind)) return entry->json_use;
    if (kind && version == 4 && std::string_view(kind).starts_with(CUSTOM_PREFIX)) return kind;
    return nullptr;
}

std::string controller_kind_text_line(const char* kind, const char* format) {
    const kind_entry* entry = find_kind(kind);
    if (!entry) return {};
    std::string line = entry->text_command;
    if (format) {
        line += ' ';
        line += format;
    }
    return line;
}
