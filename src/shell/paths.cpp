/*
 * Works out the per-user data folder from the environment and creates a folder path one prefix at
 * a time, checking at the end that a folder stands there.
 */
#include "shell/paths.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>

std::string default_data_dir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // Relative or empty values are skipped, so XDG_DATA_HOME="data" falls through to HOME.
    if (data != nullptr && data[0] == '/') return std::string(data) + "/brindlemarch";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/brindlemarch";
    return {};
}

bool make_dirs(const std::string& path, mode_t mode) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // Position 1 skips the leading "/"; for "/a/b" this makes "/a", then "/a/b".
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        // EEXIST also covers an existing file, which the stat below then rejects with ENOTDIR.
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}
