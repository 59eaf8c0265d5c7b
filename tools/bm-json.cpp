// bm-json: parses one JSON text with the system's parser and prints it in the
// system's compact form, so a message or binding document can be checked by hand
// exactly as the desktop would read and write it.
//
//   bm-json [FILE]     read FILE (or standard input when absent or "-")
//   bm-json --version  print the version
//
// Exit status: 0 and the compact text with a newline on standard output; 1 and the
// result code's name (for example Parse_EXPECTED_COLON) on standard error when the
// text is refused or cannot be written; 2 for a usage error or an unreadable file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "json/cson.h"

namespace {

constexpr const char* USAGE =
    "usage: bm-json [FILE]\n"
    "Parses FILE (or standard input) and prints it in compact form.\n"
    "On a refused text prints the result code's name on standard error and exits 1.\n"
    "  --help      this text\n"
    "  --version   show the version\n";

int file_source(void* state, void* dest, unsigned* n) {
    auto* f = static_cast<std::FILE*>(state);
    *n = static_cast<unsigned>(std::fread(dest, 1, *n, f));
    return std::ferror(f) ? CSON_RC_IOError : CSON_RC_OK;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("bm-json %s\n", BM_VERSION);
            return 0;
        }
        if (path || (arg.size() > 1 && arg[0] == '-')) {
            std::fputs(USAGE, stderr);
            return 2;
        }
        path = argv[i];
    }

    std::FILE* in = stdin;
    if (path && std::string_view(path) != "-") {
        in = std::fopen(path, "rb");
        if (!in) {
            std::fprintf(stderr, "bm-json: %s: %s\n", path, std::strerror(errno));
            return 2;
        }
    }
    cson_value* root = nullptr;
    int rc = cson_parse(&root, file_source, in, nullptr, nullptr);
    if (in != stdin) std::fclose(in);
    if (rc == CSON_RC_IOError) {
        std::fprintf(stderr, "bm-json: %s: read error\n", path ? path : "standard input");
        return 2;
    }
    if (rc != CSON_RC_OK) {
        std::fprintf(stderr, "%s\n", cson_rc_string(rc));
        return 1;
    }
    JsonPtr hold(root);
    cson_buffer buf;
    rc = cson_output_buffer(root, &buf, nullptr);
    if (rc == CSON_RC_OK) {
        std::fwrite(buf.data, 1, buf.used, stdout);
        std::fputc('\n', stdout);
    } else {
        std::fprintf(stderr, "%s\n", cson_rc_string(rc));
    }
    cson_buffer_reserve(&buf, 0);
    if (std::fflush(stdout) != 0) return 2;
    return rc == CSON_RC_OK ? 0 : 1;
}
