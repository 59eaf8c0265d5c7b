// The start-at-login entry: its folder, its Exec quoting, written only once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/autostart.h"
#include "support.h"

namespace {

// Sets (or unsets) an environment variable for one scope.
class EnvVar {
  public:
    EnvVar(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

  private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(Autostart, FolderFollowsXdgConfigHomeThenHome) {
    struct Case {
        std::optional<std::string> config, home;
        std::string dir;
    };
    const Case cases[] = {
        {"/cfg", "/home/u", "/cfg/autostart"},
        {std::nullopt, "/home/u", "/home/u/.config/autostart"},
        {"relative/cfg", "/home/u", "/home/u/.config/autostart"},  // not absolute: ignored
        {"", "/home/u", "/home/u/.config/autostart"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        EnvVar config("XDG_CONFIG_HOME", c.config);
        EnvVar home("HOME", c.home);
        EXPECT_EQ(autostart_dir(), c.dir) << c.config.value_or("(unset)");
    }
}

TEST(Autostart, ExecLineQuotesAndEscapesByTheDesktopEntryRules) {
    struct Case {
        std::string program, args, exec;
    };
    const Case cases[] = {
        {"/usr/bin/brindlemarch", "", "/usr/bin/brindlemarch"},
        {"/opt/my apps/brindlemarch", "", "\"/opt/my apps/brindlemarch\""},
        {"/opt/$HOME/b", "", "\"/opt/\\\\$HOME/b\""},  // \$ quoted, then \ doubled
        {"/opt/a\"b/b", "", "\"/opt/a\\\\\"b/b\""},
        {"/opt/100%/b", "", "/opt/100%%/b"},  // % is the field-code escape
        {"/usr/bin/brindlemarch", "--data-dir /srv/bm", "/usr/bin/brindlemarch --data-dir /srv/bm"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(autostart_exec_line(c.program, c.args), c.exec) << c.program;
}

TEST(Autostart, EntryIsWrittenOnceAndNeverReplaced) {
    bmtest::TempDir dir;
    EnvVar config("XDG_CONFIG_HOME", dir.path() + "/config");  // autostart folder made on demand
    std::string path = dir.path() + "/config/autostart/brindlemarch.desktop";
    EXPECT_FALSE(autostart_enabled());

    ASSERT_EQ(autostart_add("/usr/local/bin/brindlemarch"), AutostartResult::Written);
    std::string text = bmtest::read_file(path);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/usr/local/bin/brindlemarch\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nHidden=false\n"), std::string::npos);
    EXPECT_TRUE(autostart_enabled());

    // A second request, for another path, leaves the file as the user may have edited it.
    bmtest::write_file(path, text + "X-Edited=yes\n");
    EXPECT_EQ(autostart_add("/elsewhere/brindlemarch"), AutostartResult::AlreadyPresent);
    EXPECT_EQ(bmtest::read_file(path), text + "X-Edited=yes\n");

    // Hidden=true is how a user turns an entry off.
    bmtest::write_file(path, "[Desktop Entry]\nExec=/x\nHidden = true\n");
    EXPECT_FALSE(autostart_enabled());

    EXPECT_TRUE(autostart_remove());
    EXPECT_FALSE(autostart_enabled());
    EXPECT_TRUE(autostart_remove());  // nothing left is success
}

TEST(Autostart, UnwritableFolderFails) {
    bmtest::TempDir dir;
    bmtest::write_file(dir.file("file"), "");
    EnvVar config("XDG_CONFIG_HOME", dir.file("file"));  // a file where the folder should be
    EXPECT_EQ(autostart_add("/usr/bin/brindlemarch"), AutostartResult::Failed);
}

}  // namespace
