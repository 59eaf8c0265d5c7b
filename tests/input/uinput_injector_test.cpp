// The uinput backend's keymap: which key (evdev code) a key name means on several
// layouts, where the layout comes from, and the reading of --keymap and of the
// system's keyboard configuration; and the factory's answers where /dev/uinput does
// not open (the devices themselves are tested in a guest kernel, see
// gamepad_guest_serial_test).
#include <gtest/gtest.h>

// Before the kernel's headers, whose KEY_DOWN and KEY_UP macros would rename the
// injector's key actions.
#include "input/backends/backends.h"
#include "input/backends/uinput_keymap.h"
#include "input/keynames.h"
#include "input/simulator.h"

#include <linux/input-event-codes.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support.h"

namespace {

constexpr int NO_KEY = -1;

struct NameCase {
    const char* keymap;  // --keymap's value
    const char* name;    // as a binding names it
    int evdev;           // the key it means, NO_KEY when the layout has none
};

// A name is the label of a key in the layout: Z and Y trade places on German and
// Swiss boards, AZERTY moves four letters and keeps digits on the shifted level, a
// Cyrillic layout has no Latin letters. The fixed names mean the same key
// everywhere.
constexpr NameCase NAME_CASES[] = {
    {"us", "Z", KEY_Z},
    {"us", "y", KEY_Y},
    {"us", "'", KEY_APOSTROPHE},
    {"us", "Ü", NO_KEY},
    {"us", "Ф", NO_KEY},
    {"de", "Z", KEY_Y},
    {"de", "Y", KEY_Z},
    {"de", "ü", KEY_LEFTBRACE},
    {"de", "Ö", KEY_SEMICOLON},
    {"de", "Ä", KEY_APOSTROPHE},
    {"de", "-", KEY_SLASH},
    {"de", "#", KEY_BACKSLASH},
    {"de:nodeadkeys", "Z", KEY_Y},
    {"ch", "Z", KEY_Y},
    {"ch", "Ü", KEY_LEFTBRACE},
    {"fr", "A", KEY_Q},
    {"fr", "Q", KEY_A},
    {"fr", "W", KEY_Z},
    {"fr", "M", KEY_SEMICOLON},
    {"fr", "&", KEY_1},
    {"fr", "1", NO_KEY},
    {"gb", "#", KEY_BACKSLASH},
    {"gb", "\\", KEY_102ND},
    {"ru", "Ф", KEY_A},
    {"ru", "A", NO_KEY},
    {"us", "SPACE", KEY_SPACE},
    {"de", "ENTER", KEY_ENTER},
    {"fr", "CTRL", KEY_LEFTCTRL},
    {"ru", "F5", KEY_F5},
    {"de", "LEFT", KEY_LEFT},
};

class LayoutNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(LayoutNames, NameMeansTheKeyThatShowsIt) {
    const NameCase& c = GetParam();
    UinputKeymap keymap;
    std::string error;
    ASSERT_TRUE(uinput_keymap_choose(c.keymap, "", "", &keymap, &error)) << error;
    KeyNameTable names(keymap.layout);
    std::optional<std::uint16_t> code = names.lookup(c.name);
    int evdev = code ? int(*code) - 8 : NO_KEY;
    EXPECT_EQ(evdev, c.evdev) << c.name << " on " << c.keymap;
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutNames, ::testing::ValuesIn(NAME_CASES));

struct SpecCase {
    const char* spec;
    bool ok;
    const char* layout;
    const char* variant;
};

constexpr SpecCase SPEC_CASES[] = {
    {"de", true, "de", ""},
    {"de:nodeadkeys", true, "de", "nodeadkeys"},
    {"de,us:nodeadkeys,", true, "de,us", "nodeadkeys,"},
    {"", false, "", ""},
    {":nodeadkeys", false, "", ""},
    {"us(intl)", false, "", ""},
    {"de;reboot", false, "", ""},
    {"../../etc", false, "", ""},
};

TEST(UinputKeymap, ParsesLayoutAndVariant) {
    for (const SpecCase& c : SPEC_CASES) {
        KeymapNames names;
        std::string error;
        EXPECT_EQ(keymap_names_parse(c.spec, &names, &error), c.ok) << c.spec;
        if (c.ok) {
            EXPECT_EQ(names.layout, c.layout) << c.spec;
            EXPECT_EQ(names.variant, c.variant) << c.spec;
        } else {
            EXPECT_NE(error.find(std::string("--keymap ") + c.spec + " is not"), std::string::npos)
                << error;
        }
    }
}

TEST(UinputKeymap, ReadsDebiansKeyboardFile) {
    bmtest::TempDir dir;
    const std::string path = dir.file("keyboard");
    {
        std::ofstream out(path);
        out << "# KEYBOARD CONFIGURATION FILE\n"
               "\n"
               "XKBMODEL=\"pc105\"\n"
               "XKBLAYOUT='de,us'  # two layouts\n"
               "  XKBVARIANT=nodeadkeys,\n"
               "XKBOPTIONS=\"\"\n"
               "BACKSPACE=\"guess\"\n";
    }
    KeymapNames names;
    ASSERT_TRUE(keymap_names_from_file(path, &names));
    EXPECT_EQ(names.layout, "de,us");
    EXPECT_EQ(names.variant, "nodeadkeys,");
    EXPECT_EQ(names.model, "pc105");
    EXPECT_EQ(names.options, "");

    {
        std::ofstream out(path);
        out << "XKBMODEL=\"pc105\"\n";
    }
    EXPECT_FALSE(keymap_names_from_file(path, &names)) << "no layout";
    EXPECT_FALSE(keymap_names_from_file(dir.file("absent"), &names));
}

// The compositor's keymap as a Wayland client receives it.
std::string keymap_text(const char* layout) {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_rule_names names{};
    names.layout = layout;
    xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::string out = text;
    std::free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
    return out;
}

// Which source wins, what the summary says, and that a source that does not
// compile is passed over while a bad --keymap is an error.
TEST(UinputKeymap, ChoosesTheSourceInOrder) {
    unsetenv("XKB_DEFAULT_LAYOUT");
    unsetenv("XKB_DEFAULT_VARIANT");
    bmtest::TempDir dir;
    const std::string system = dir.file("keyboard");
    {
        std::ofstream out(system);
        out << "XKBLAYOUT=\"fr\"\n";
    }
    const std::string german = keymap_text("de");
    struct Case {
        const char* spec;
        std::string compositor;
        std::string system_file;
        std::string description;  // "" for an error
        int z_key;                // where Z is on the chosen layout
    } cases[] = {
        {"ru", german, system, "keys in layout ru from --keymap", NO_KEY},
        {"", german, system, "keys in the compositor's layout, German", KEY_Y},
        {"", "xkb_keymap { broken", system, "keys in layout fr from " + system, KEY_W},
        {"", "", system, "keys in layout fr from " + system, KEY_W},
        {"", "", dir.file("absent"), "keys in layout us, xkbcommon's default", KEY_Z},
        {"xx", german, system, "", 0},
        {"de:", german, system, "keys in layout de from --keymap", KEY_Y},
        {"de:nosuchvariant", "", "", "", 0},
    };
    for (const Case& c : cases) {
        UinputKeymap keymap;
        std::string error;
        bool ok = uinput_keymap_choose(c.spec, c.compositor, c.system_file, &keymap, &error);
        EXPECT_EQ(ok, !c.description.empty()) << c.spec << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find(std::string("--keymap ") + c.spec), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(keymap.description, c.description) << c.spec;
        auto z = KeyNameTable(keymap.layout).lookup("Z");
        EXPECT_EQ(z ? int(*z) - 8 : NO_KEY, c.z_key) << keymap.description;
    }
}

// Where /dev/uinput does not open (these machines): uinput is refused with the fix,
// auto passes it over to none and says why, and --keymap for another backend is
// pointed out rather than ignored.
TEST(UinputInjector, FactoryWithoutUinput) {
    if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "/dev/uinput opens here";
    const char* saved = std::getenv("DISPLAY");
    const std::string saved_value = saved ? saved : "";
    unsetenv("DISPLAY");
    std::string error, description;
    EXPECT_EQ(injector_create("uinput", &error, &description, "de"), nullptr);
    EXPECT_EQ(error.rfind("/dev/uinput: ", 0), 0u) << error;
    EXPECT_TRUE(error.find("; load the uinput module") != std::string::npos ||
                error.find("; install 70-brindlemarch-uinput.rules") != std::string::npos)
        << error;

    error.clear();
    auto fallback = injector_create("auto", &error, &description);
    ASSERT_NE(fallback, nullptr);
    EXPECT_STREQ(fallback->kind(), "none");
    EXPECT_NE(error.find("; /dev/uinput: "), std::string::npos) << error;
    EXPECT_NE(error.find("no input will be injected"), std::string::npos) << error;

    error.clear();
    auto none = injector_create("none", &error, &description, "de");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(error, "--keymap de is for the uinput injector only; none does not use it");
    if (saved) setenv("DISPLAY", saved_value.c_str(), 1);
}

}  // namespace
