/*
 * Manages the program's XDG autostart entry: it finds the autostart folder from the environment,
 * builds the entry text with an Exec line quoted and escaped for the Desktop Entry format, and
 * adds, checks or removes that file. autostart_add is the only writer, and it creates the entry
 * through a private temporary file that is then linked to the final name, so an existing entry is
 * never replaced. autostart_enabled and autostart_remove work on the path from autostart_path. All
 * three give up when neither XDG_CONFIG_HOME nor HOME is an absolute path.
 */
#include "shell/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "shell/paths.h"

namespace {

// The file name inside the autostart folder; autostart_path and autostart_add both join it to
// autostart_dir, so they always agree on one path.
constexpr const char* kEntryName = "brindlemarch.desktop";

// Characters that make an Exec argument need quoting (the freedesktop.org Desktop Entry format).
bool needs_quotes(std::string_view arg) {
    // An empty argument is quoted so it still shows as "" in the Exec line rather than vanishing
    // between two spaces.
    if (arg.empty()) return true;
    for (char c : arg) {
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '"':
            case '\'':
            case '\\':
            case '>':
            case '<':
            case '~':
            case '|':
            case '&':
            case ';':
            case '$':
            case '*':
            case '?':
            case '#':
            case '(':
            case ')':
            case '`':
                return true;
            default:
                break;
        }
    }
    return false;
}

std::string quote_arg(std::string_view arg) {
    if (!needs_quotes(arg)) return std::string(arg);
    std::string out = "\"";
    for (char c : arg) {
        // Inside double quotes only these four characters keep a meaning, so each gets a
        // backslash: a\b becomes "a\\b" here, and escape_value then doubles both backslashes to
        // give "a\\\\b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The string-level escapes of a desktop-file value, applied after quoting.
std::string escape_value(std::string_view exec) {
    std::string out;
    for (char c : exec) {
        // Runs over the whole quoted line, so the backslashes that quote_arg added are doubled as
        // well; % becomes %% because a single % starts a field code in an Exec value.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and HOME is tried, the same as when it is unset.
    if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/autostart";
    return {};
}

std::string autostart_path() {
    std::string dir = autostart_dir();
    return dir.empty() ? std::string() : dir + "/" + kEntryName;
}

std::string autostart_exec_line(const std::string& program, const std::string& args) {
    std::string exec = quote_arg(program);
    // args is split on whitespace only and each word is quoted on its own, so quote characters in
    // args are kept literally; program /opt/My Games/bm with args --x 50% gives "/opt/My Games/bm"
    // --x 50%%.
    std::istringstream words(args);
    std::string word;
    // Two appends, not " " + quote_arg(): g++ 12 at -O3 warns (-Wrestrict) about the
    // insert at the front of a temporary.
    while (words >> word) {
        exec += ' ';
        exec += quote_arg(word);
    }
    return escape_value(exec);
}

std::string autostart_entry(const std::string& program, const std::string& args) {
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Brindlemarch\n";
    text += "Comment=Use phones as game controllers on this desktop\n";
    text += "Exec=" + autostart_exec_line(program, args) + "\n";
    text += "Icon=brindlemarch\n";
    text += "Terminal=false\n";
    text += "Hidden=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

AutostartResult autostart_add(const std::string& program, const std::string& args) {
    std::string dir = autostart_dir();
    // A missing folder is created first; when no folder is known, nothing is written.
    if (dir.empty() || !make_dirs(dir, 0755)) return AutostartResult::Failed;
    std::string path = dir + "/" + kEntryName;
    // This check answers the usual case early; link() below still decides when a file appears
    // between here and there.
    if (::access(path.c_str(), F_OK) == 0) return AutostartResult::AlreadyPresent;

    // Write a temporary file and link it into place: link() fails when the name
    // exists, so a concurrent writer's (or the user's) file is never replaced and no
    // reader ever sees a half-written entry.
    std::string tmp = dir + "/.brindlemarch.desktop.XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return AutostartResult::Failed;
    std::string text = autostart_entry(program, args);
    // mkstemp creates the file readable by its owner only; 0644 gives the entry its usual
    // permissions before it gets its real name.
    bool ok = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried, and a write of zero bytes counts as a failure, so the
        // loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // close runs even after a failed write, and its own error also fails the entry, since a write
    // error can first show at close.
    ok = ::close(fd) == 0 && ok;
    AutostartResult result = AutostartResult::Failed;
    if (ok) {
        if (::link(tmp.c_str(), path.c_str()) == 0) {
            result = AutostartResult::Written;
        } else if (errno == EEXIST) {
            result = AutostartResult::AlreadyPresent;
        }
    }
    ::unlink(tmp.c_str());
    return result;
}

bool autostart_enabled() {
    std::string path = autostart_path();
    if (path.empty()) return false;
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Only a line that starts with Hidden, then optional spaces, =, optional spaces and true
        // turns the entry off: Hidden = true does, HiddenX=true and Hidden=false do not.
        if (line.rfind("Hidden", 0) == 0) {
            std::string_view rest = std::string_view(line).substr(6);
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            if (rest.rfind("=", 0) == 0) {
                rest.remove_prefix(1);
                while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
                if (rest.rfind("true", 0) == 0) return false;
            }
        }
    }
    return true;
}

bool autostart_remove() {
    std::string path = autostart_path();
    if (path.empty()) return false;
    // errno is read only after unlink failed; an entry that is already gone counts as removed,
    // while any other error means the entry may still be there.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}
