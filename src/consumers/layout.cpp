// Game-declared layouts: validation into a fresh object, the store kept while
// their games are connected, the "layout" command, the check of a "label"
// command's arguments and the AXIS notification. The rules are layout.h's.
#include "consumers/layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>

#include "consumers/consumers.h"
#include "json/cson.h"
#include "util/strutil.h"

namespace {

// Grid size used when a layout leaves out "columns" or "rows"; the validated copy always carries
// both.
constexpr int DEFAULT_COLUMNS = 12;
constexpr int DEFAULT_ROWS = 6;
// Dead zone written into every stick that gives none. Any given value must lie within
// 0..DEAD_ZONE_MAX.
constexpr double DEFAULT_DEAD_ZONE = 0.15;
constexpr double DEAD_ZONE_MAX = 0.9;
// A label update's text: the same bound as a label's.
constexpr std::size_t LABEL_TEXT_MAX = BM_LAYOUT_LABEL_MAX;

// The only accepted "type" values, matched byte for byte; the error text in check_control lists
// the same six.
constexpr const char* CONTROL_TYPES[] = {"button", "dpad", "stick", "trigger", "touchpad", "text"};

// Callers check cson_value_is_string first, so the pointer and length describe the value's own
// string bytes.
std::string_view text_of(const cson_value* value) {
    return {cson_value_get_cstr(value), cson_value_get_string_length(value)};
}

cson_value* new_text(std::string_view text) {
    return cson_value_new_string(text.data(), static_cast<unsigned>(text.size()));
}

// Accepts "#" plus three or six hex digits in either case, e.g. "#0af" or "#00AAFF"; "#00AAF" (six
// bytes) or "#0ag" fail.
bool colour_valid(std::string_view text) {
    if ((text.size() != 4 && text.size() != 7) || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Text shown as text: bounded, no control bytes (C0, DEL; an escaped zero too), and
// no character beyond U+FFFF, which the JSON writer cannot put on the wire.
bool label_valid(std::string_view text) {
    // Size counts bytes, not characters. A two-byte "é" (0xC3 0xA9) passes the byte test, while an
    // emoji's 0xF0 lead byte is refused.
    if (text.size() > BM_LAYOUT_LABEL_MAX) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || byte >= 0xf0;
    });
}

// The checks of one layout, writing the validated copy as they go.
class Checker {
  public:
    // Order matters: columns and rows are settled before any control is checked, because each
    // control's x, y, w and h bounds are taken from m_columns and m_rows.
    bool run(const cson_value* layout) {
        const cson_object* object = cson_value_get_object(layout);
        // The checks stop at the first failure, so m_error always names one problem.
        if (object == nullptr) return fail("", "not an object");
        m_out.reset(cson_value_object_alloc());
        if (!m_out) return fail("", "out of memory");
        if (!only_members(object, "", {"orientation", "columns", "rows", "background", "controls"}))
            return false;

        // Orientation is optional and defaults to "landscape", but the copy always gets one of the
        // two words.
        const cson_value* orientation = cson_object_get(object, "orientation");
        std::string_view facing = "landscape";
        if (orientation != nullptr) {
            if (!cson_value_is_string(orientation) ||
                (text_of(orientation) != "landscape" && text_of(orientation) != "portrait"))
                return fail("orientation", "\"landscape\" or \"portrait\"");
            facing = text_of(orientation);
        }
        set(m_out.get(), "orientation", new_text(facing));
        // A missing member takes its default, a present one must be an integer in
        // 1..BM_LAYOUT_GRID_MAX; e.g. "columns": 0 fails with "columns: outside 1..N".
        if (!whole(object, "", "columns", DEFAULT_COLUMNS, 1, BM_LAYOUT_GRID_MAX, &m_columns) ||
            !whole(object, "", "rows", DEFAULT_ROWS, 1, BM_LAYOUT_GRID_MAX, &m_rows))
            return false;
        set(m_out.get(), "columns", cson_value_new_integer(m_columns));
        set(m_out.get(), "rows", cson_value_new_integer(m_rows));
        // Background is optional and copied only when given.
        if (!colour(object, "", "background", m_out.get())) return false;

        const cson_array* controls = cson_value_get_array(cson_object_get(object, "controls"));
        // A missing "controls" member and one that is not an array both end here.
        if (controls == nullptr) return fail("controls", "a list of controls is needed");
        const unsigned count = cson_array_length(controls);
        // An empty list is refused as well, so an accepted layout has at least one control.
        if (count == 0) return fail("controls", "no controls");
        if (count > BM_LAYOUT_CONTROLS_MAX)
            return fail("controls", "more than " + std::to_string(BM_LAYOUT_CONTROLS_MAX) +
                                        " controls (" + std::to_string(count) + ")");
        cson_value* list = cson_value_array_alloc();
        set(m_out.get(), "controls", list);
        // The first bad control stops the run; its index goes into the path, e.g.
        // "controls[2].type: …".
        for (unsigned i = 0; i < count; ++i) {
            cson_value* control = nullptr;
            if (!check_control(cson_array_get(controls, i), "controls[" + std::to_string(i) + "]",
                               &control))
                return false;
            cson_array_append(cson_value_get_array(list), control);
        }
        return true;
    }

    // Owned by the checker, so it must be written out before the checker goes away, as
    // layout_validate does.
    cson_value* result() const { return m_out.get(); }
    const std::string& error() const { return m_error; }

  private:
    bool fail(const std::string& where, const std::string& what) {
        // With where empty only the message remains; otherwise e.g. "controls[0].x: outside
        // 0..11".
        m_error = where.empty() ? what : where + ": " + what;
        return false;
    }

    static void set(cson_value* object, const char* key, cson_value* value) {
        cson_object_set(cson_value_get_object(object), key, value);
    }

    // Every key of the object must appear in known; the first unknown one is reported through
    // printable_text.
    bool only_members(const cson_object* object, const std::string& where,
                      std::initializer_list<std::string_view> known) {
        for (unsigned i = 0; i < cson_object_length(object); ++i) {
            const std::string_view key = cson_object_key_at(object, i);
            if (std::find(known.begin(), known.end(), key) == known.end())
                return fail(where, "unknown member \"" + printable_text(key) + "\"");
        }
        return true;
    }

    // Absent key: *out becomes fallback and the check passes. Present: it must be an integer in
    // low..high, else nothing is written to *out.
    bool whole(const cson_object* object, const std::string& where, const char* key, int fallback,
               int low, int high, int* out) {
        const cson_value* value = cson_object_get(object, key);
        // Path for errors, e.g. "controls[1].w" for a control, or just "columns" at the top.
        const std::string at = where.empty() ? key : where + "." + key;
        if (value == nullptr) {
            *out = fallback;
            return true;
        }
        if (!cson_value_is_integer(value)) return fail(at, "not a whole number");
        const std::int64_t n = cson_value_get_integer(value);
        if (n < low || n > high)
            return fail(at, "outside " + std::to_string(low) + ".." + std::to_string(high));
        *out = static_cast<int>(n);
        return true;
    }

    // An absent key is no error and adds nothing to out; a present one must be a valid colour and
    // is copied under the same key.
    bool colour(const cson_object* object, const std::string& where, const char* key,
                cson_value* out) {
        const cson_value* value = cson_object_get(object, key);
        if (value == nullptr) return true;
        const std::string at = where.empty() ? key : where + "." + key;
        if (!cson_value_is_string(value) || !colour_valid(text_of(value)))
            return fail(at, "not a colour (#rgb or #rrggbb)");
        set(out, key, new_text(text_of(value)));
        return true;
    }

    // On success *out receives an owned object; on failure it stays untouched and the partial copy
    // is freed by JsonPtr.
    bool check_control(const cson_value* value, const std::string& where, cson_value** out) {
        const cson_object* object = cson_value_get_object(value);
        if (object == nullptr) return fail(where, "not an object");
        JsonPtr control(cson_value_object_alloc());
        if (!control) return fail(where, "out of memory");
        if (!only_members(object, where,
                          {"type", "name", "x", "y", "w", "h", "label", "color", "deadzone"}))
            return false;

        const cson_value* type = cson_object_get(object, "type");
        if (!cson_value_is_string(type) ||
            std::none_of(std::begin(CONTROL_TYPES), std::end(CONTROL_TYPES),
                         [&](const char* known) { return text_of(type) == known; }))
            return fail(where + ".type", "one of button, dpad, stick, trigger, touchpad, text");
        const std::string_view kind = text_of(type);
        set(control.get(), "type", new_text(kind));

        const cson_value* name = cson_object_get(object, "name");
        // A name is required for every type except dpad and touchpad; those may still give one,
        // which then obeys the same rules.
        const bool named = kind != "dpad" && kind != "touchpad";
        if (name != nullptr || named) {
            if (!cson_value_is_string(name) || !layout_name_valid(text_of(name)))
                return fail(where + ".name", "1 to 32 of A-Z a-z 0-9 _ . -");
            // m_names spans the whole layout, so two controls with one name are refused, while a
            // fresh Checker per layout lets different layouts reuse names.
            if (!m_names.insert(std::string(text_of(name))).second)
                return fail(where + ".name",
                            "\"" + std::string(text_of(name)) + "\" is used twice");
            set(control.get(), "name", new_text(text_of(name)));
        }

        int x = 0, y = 0, w = 1, h = 1;
        // The bounds keep a control inside the grid: x and y in 0..columns-1 and 0..rows-1, w and
        // h no wider than what is left. With 12 columns and x = 10, w may be 1 or 2.
        if (!whole(object, where, "x", 0, 0, m_columns - 1, &x) ||
            !whole(object, where, "y", 0, 0, m_rows - 1, &y) ||
            !whole(object, where, "w", 1, 1, m_columns - x, &w) ||
            !whole(object, where, "h", 1, 1, m_rows - y, &h))
            return false;
        set(control.get(), "x", cson_value_new_integer(x));
        set(control.get(), "y", cson_value_new_integer(y));
        set(control.get(), "w", cson_value_new_integer(w));
        set(control.get(), "h", cson_value_new_integer(h));

        const cson_value* label = cson_object_get(object, "label");
        if (label != nullptr) {
            if (!cson_value_is_string(label) || !label_valid(text_of(label)))
                return fail(where + ".label",
                            "text of at most " + std::to_string(BM_LAYOUT_LABEL_MAX) +
                                " bytes, no control characters, none beyond U+FFFF");
            set(control.get(), "label", new_text(text_of(label)));
        }
        if (!colour(object, where, "color", control.get())) return false;

        const cson_value* dead = cson_object_get(object, "deadzone");
        // A dead zone on any other type is an error, not something ignored.
        if (dead != nullptr && kind != "stick") return fail(where + ".deadzone", "sticks only");
        if (kind == "stick") {
            double zone = DEFAULT_DEAD_ZONE;
            if (dead != nullptr) {
                if (!cson_value_is_number(dead)) return fail(where + ".deadzone", "not a number");
                zone = cson_value_get_double(dead);
                // Written as a negation so that NaN, which fails every comparison, is refused as
                // well.
                if (!(zone >= 0.0 && zone <= DEAD_ZONE_MAX))
                    return fail(where + ".deadzone", "outside 0..0.9");
            }
            set(control.get(), "deadzone", cson_value_new_double(zone));
        }
        *out = control.release();
        return true;
    }

    // The validated copy built during run; m_columns and m_rows hold the grid's values once run
    // has read them.
    JsonPtr m_out;
    std::string m_error;
    int m_columns = DEFAULT_COLUMNS, m_rows = DEFAULT_ROWS;
    // Names of the controls checked so far in this layout.
    std::set<std::string> m_names;
};

// Writes with default options; the buffer's memory is given back by reserving zero bytes, whether
// or not writing succeeded.
bool write_compact(const cson_value* value, std::string* out) {
    cson_buffer buffer;
    const bool ok = cson_output_buffer(value, &buffer, nullptr) == CSON_RC_OK;
    if (ok) out->assign(buffer.data, buffer.used);
    cson_buffer_reserve(&buffer, 0);
    return ok;
}

// Every path of layout_command ends in exactly one LAYOUT reply to the sender: state "accepted",
// or "refused" plus the error text.
void reply(bm_consumer* consumer, std::string_view name, const char* error) {
    JsonPtr message(cson_value_object_alloc());
    cson_object* object = cson_value_get_object(message.get());
    if (object == nullptr) return;
    cson_object_set(object, "op", new_text("LAYOUT"));
    cson_object_set(object, "name", new_text(name));
    cson_object_set(object, "state", new_text(error == nullptr ? "accepted" : "refused"));
    if (error != nullptr) cson_object_set(object, "error", new_text(error));
    consumer_send(consumer, message.get());
}

}  // namespace

bool layout_name_valid(std::string_view text) {
    // One to BM_LAYOUT_NAME_MAX bytes, each a letter, digit, "_", "." or "-"; "pad-1" passes, ""
    // or "pad 1" does not.
    if (text.empty() || text.size() > BM_LAYOUT_NAME_MAX) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
    });
}

// On failure *json is left as it was and *error holds the checker's message with its path.
bool layout_validate(const cson_value* layout, std::string* json, std::string* error) {
    Checker checker;
    if (!checker.run(layout)) {
        *error = checker.error();
        return false;
    }
    if (!write_compact(checker.result(), json)) {
        *error = "cannot be written";
        return false;
    }
    return true;
}

// Checks run in this order: name, presence of "layout", size as sent, then validation; each
// failure answers at once and nothing is stored.
void layout_command(bm_consumer* consumer, const cson_object* command, std::size_t sent_bytes) {
    const cson_value* name = cson_object_get(command, "name");
    const std::string shown = cson_value_is_string(name) ? printable_text(text_of(name)) : "";
    if (!cson_value_is_string(name) || !layout_name_valid(text_of(name)))
        return reply(consumer, shown, "name: 1 to 32 of A-Z a-z 0-9 _ . -");
    std::string json, error;
    const cson_value* layout = cson_object_get(command, "layout");
    if (layout == nullptr) return reply(consumer, shown, "layout: missing");
    // The figure a game can check against its own text; the desktop's compact
    // form (", " between members) would count more than was sent.
    if (sent_bytes > BM_LAYOUT_BYTES_MAX) {
        error = "layout: the command is " + std::to_string(sent_bytes) +
                " bytes as sent, larger than " + std::to_string(BM_LAYOUT_BYTES_MAX) + " bytes";
        return reply(consumer, shown, error.c_str());
    }
    if (!layout_validate(layout, &json, &error)) {
        error = "layout: " + error;
        return reply(consumer, shown, error.c_str());
    }
    std::vector<bm_layout>& layouts = consumer->owner->layouts.layouts;
    auto same = std::find_if(layouts.begin(), layouts.end(),
                             [&](const bm_layout& item) { return item.name == shown; });
    // The BM_LAYOUTS_MAX limit only counts new names; redeclaring an existing name always succeeds
    // once valid.
    if (same == layouts.end()) {
        if (layouts.size() >= BM_LAYOUTS_MAX)
            return reply(consumer, shown,
                         ("more than " + std::to_string(BM_LAYOUTS_MAX) + " layouts").c_str());
        same = layouts.insert(layouts.end(), bm_layout{shown, nullptr, {}});
    }
    // Redeclaring a name replaces its JSON and moves the layout to the declaring consumer, even
    // when another game declared it first.
    same->owner = consumer;
    same->json = std::move(json);
    reply(consumer, shown, nullptr);
}

// False leaves *out untouched; the control must be a valid name and the text a valid label.
bool label_update_parse(const cson_object* command, bm_label_update* out) {
    const cson_value* control = cson_object_get(command, "control");
    const cson_value* text = cson_object_get(command, "text");
    if (!cson_value_is_string(control) || !layout_name_valid(text_of(control)) ||
        !cson_value_is_string(text))
        return false;
    const std::string_view value = text_of(text);
    if (value.size() > LABEL_TEXT_MAX || !label_valid(value)) return false;
    // Neither holds a zero byte (names and label texts have no control bytes), so
    // their C strings are all of them.
    out->control = cson_value_get_cstr(control);
    // out borrows the command's own strings, so it must not be used after command is freed.
    out->text = cson_value_get_cstr(text);
    return true;
}

// Removes every layout whose latest declarer is owner; a layout taken over by another game stays.
void layouts_forget_owner(bm_games* games, const bm_consumer* owner) {
    std::erase_if(games->layouts.layouts,
                  [owner](const bm_layout& item) { return item.owner == owner; });
}

// The pointer points into the store's vector; any later insert or erase in the store may
// invalidate it.
const std::string* layout_find(const bm_games* games, std::string_view name) {
    for (const bm_layout& item : games->layouts.layouts)
        if (item.name == name) return &item.json;
    return nullptr;
}

// Returns before building when no game is connected; y null leaves out "y", giving a one-value
// message.
void notify_axis(bm_games* games, int cid, const char* name, double x, const double* y) {
    if (games->consumer_connections.empty()) return;
    JsonPtr message(cson_value_object_alloc());
    cson_object* object = cson_value_get_object(message.get());
    if (object == nullptr) return;
    cson_object_set(object, "op", new_text("AXIS"));
    cson_object_set(object, "cid", cson_value_new_integer(cid));
    cson_object_set(object, "name", new_text(name));
    cson_object_set(object, "x", cson_value_new_double(x));
    if (y != nullptr) cson_object_set(object, "y", cson_value_new_double(*y));
    consumer_broadcast(games, message.get());
}
