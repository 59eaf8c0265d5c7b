// brindlemarchd: the headless daemon. Creates the server, advertises it on the LAN,
// opens game pages and fetches binding documents through the launcher, prints what
// a person at a headless desktop needs (the pairing code above all), and serves
// until SIGINT or SIGTERM, after which it shuts down cleanly and exits 0.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/devices.h"
#include "shell/advertiser.h"
#include "shell/device_commands.h"
#include "shell/launcher.h"
#include "shell/paths.h"
#include "shell/qr.h"

namespace {

// Filled by parse_args from the command line, then copied into bm_server_options in main; an empty
// data_dir is replaced by default_data_dir there.
struct Options {
    std::string data_dir;
    std::string injector = "auto";
    std::string keymap;  // --keymap: the uinput injector's layout ("" finds the session's)
    bool advertise = true;
    std::vector<std::string> allowed_origins;
    bool always_pair = false;
    bool games_from_other_users = false;
    bool known_any_address = false;
    // Instead of serving: --list-devices, or --forget with its device id.
    bool list_devices = false;
    std::optional<std::string> forget_id;
    int web_port = BM_WEB_PORT;  // -1: no controller page
    bm_gamepad_options gamepads;
};

// What a handler returns: go on, stop with status 0 (--help, --version), or stop
// with status 2 (a bad value; the handler said why).
constexpr int GO_ON = 0;
// DONE is negative so it cannot be taken for an exit status; main turns it into status 0.
constexpr int DONE = -1;
constexpr int BAD = 2;

// One option: its name, the name of its value (nullptr for a switch), the lines
// --help shows for it, and what it does. An option with a value takes it as the
// next argument or after "=" (--data-dir=DIR).
struct OptionSpec {
    const char* name;
    const char* argument;
    const char* help;  // lines after the first are indented under it
    // A switch's handler gets an empty string; the handler returns GO_ON, DONE or BAD, and
    // parse_args stops at the first result other than GO_ON.
    int (*handle)(Options* out, const std::string& value);
};

// Declared here because the --help entry of OPTIONS calls it, while its body reads OPTIONS and so
// has to come after the table.
void print_usage();

int parse_port(const std::string& text, int* port_out) {
    char* end = nullptr;
    const long port = std::strtol(text.c_str(), &end, 10);
    // The empty check is needed because strtol of "" gives 0 with end at the terminator, which
    // would pass the other tests; "80x" fails on end, "70000" and "-1" on the range.
    if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "brindlemarchd: --web-port %s is not a port (0 to 65535)\n",
                     text.c_str());
        return BAD;
    }
    *port_out = static_cast<int>(port);
    return GO_ON;
}

// The handlers capture nothing, so each lambda converts to the plain function pointer of
// OptionSpec and the whole table can be constexpr; its order is the order --help prints.
constexpr OptionSpec OPTIONS[] = {
    {"--data-dir", "DIR",
     "where the database and binding cache live\n"
     "(default: $XDG_DATA_HOME/brindlemarch, ~/.local/share/brindlemarch)",
     [](Options* out, const std::string& value) {
         out->data_dir = value;
         return GO_ON;
     }},
    {"--injector", "KIND",
     "auto | wayland | gnome | portal | x11 | uinput | log[:FILE] | none\n"
     "(default: auto: wayland when $WAYLAND_DISPLAY names a compositor\n"
     "with the virtual keyboard and pointer protocols (sway, ...),\n"
     "else gnome when Mutter's remote desktop is on the session bus,\n"
     "else portal on KDE Plasma, else x11 when the display in\n"
     "$DISPLAY accepts XTest, else uinput when /dev/uinput opens\n"
     "for writing (its input reaches whichever session has the\n"
     "seat), else none)",
     [](Options* out, const std::string& value) {
         // The kind is not checked here; server_create_injector in main reports an unknown or
         // unusable kind.
         out->injector = value;
         return GO_ON;
     }},
    {"--keymap", "LAYOUT[:VARIANT]",
     "the keyboard layout the uinput injector types in, such as\n"
     "de or de:nodeadkeys (default: the compositor's, else\n"
     "/etc/default/keyboard's, else us)",
     [](Options* out, const std::string& value) {
         out->keymap = value;
         return GO_ON;
     }},
    {"--no-advertise", nullptr, "do not publish the DNS-SD service",
     [](Options* out, const std::string&) {
         out->advertise = false;
         return GO_ON;
     }},
    {"--no-gamepads", nullptr,
     "give controllers no virtual gamepads (default: one per\n"
     "controller when /dev/uinput opens for writing)",
     [](Options* out, const std::string&) {
         out->gamepads.enabled = false;
         return GO_ON;
     }},
    {"--gamepad-id", "ID",
     "wired-pad (default: 045e:028e, which games map without\n"
     "setup) or generic (a neutral id)",
     [](Options* out, const std::string& value) {
         // Only these two spellings are accepted; anything else, including an empty value, stops
         // with status 2.
         if (value == "generic") {
             out->gamepads.id = bm_gamepad_id::generic;
         } else if (value == "wired-pad") {
             out->gamepads.id = bm_gamepad_id::wired_pad;
         } else {
             std::fprintf(stderr, "brindlemarchd: --gamepad-id %s is not wired-pad or generic\n",
                          value.c_str());
             return BAD;
         }
         return GO_ON;
     }},
    {"--web-port", "N",
     "serve the controller page for phones' browsers on TCP port N\n"
     "(default 30004; 0 picks a free port)",
     [](Options* out, const std::string& value) { return parse_port(value, &out->web_port); }},
    {"--no-web-controller", nullptr, "do not serve the controller page",
     [](Options* out, const std::string&) {
         out->web_port = -1;
         return GO_ON;
     }},
    {"--allow-origin", "ORIGIN",
     "let web pages from ORIGIN (scheme://host[:port], or null)\n"
     "use the game port over WebSocket; repeatable. Allowed\n"
     "always: http://localhost, http://127.0.0.1 and https:// of\n"
     "the web site and its subdomains, any port; more from\n"
     "$BM_ALLOWED_ORIGINS (space-separated)",
     [](Options* out, const std::string& value) {
         // Checked here so a bad origin stops the program at start; each valid use of the option
         // appends one more origin.
         if (!server_valid_origin(value)) {
             std::fprintf(stderr,
                          "brindlemarchd: --allow-origin %s is not an origin "
                          "(scheme://host[:port], or null)\n",
                          value.c_str());
             return BAD;
         }
         out->allowed_origins.push_back(value);
         return GO_ON;
     }},
    {"--always-pair", nullptr,
     "ask every device for the pairing code, also known ones\n"
     "(this run; the tray's preferences store it)",
     [](Options* out, const std::string&) {
         out->always_pair = true;
         return GO_ON;
     }},
    {"--allow-other-users", nullptr,
     "let programs of other local users use the game port\n"
     "(by default only this user's games may)",
     [](Options* out, const std::string&) {
         out->games_from_other_users = true;
         return GO_ON;
     }},
    {"--known-any-address", nullptr,
     "admit known devices from any address, not only from the one\n"
     "they last connected from (this run; the tray's preferences store it)",
     [](Options* out, const std::string&) {
         out->known_any_address = true;
         return GO_ON;
     }},
    {"--list-devices", nullptr, "print the known devices and exit",
     [](Options* out, const std::string&) {
         out->list_devices = true;
         return GO_ON;
     }},
    {"--forget", "DEVICE-ID", "remove a known device and exit; it pairs anew next time",
     [](Options* out, const std::string& value) {
         // --forget= with nothing after the equals sign reaches here as an empty value.
         if (value.empty()) {
             std::fprintf(stderr, "brindlemarchd: --forget needs a device id\n");
             return BAD;
         }
         out->forget_id = value;
         return GO_ON;
     }},
    {"--help", nullptr, "show this text",
     [](Options*, const std::string&) {
         // Parsing stops at --help, so options after it are not checked and options before it have
         // already been applied.
         print_usage();
         return DONE;
     }},
    {"--version", nullptr, "show the version",
     [](Options*, const std::string&) {
         std::printf("brindlemarchd %s\n", BM_VERSION);
         return DONE;
     }},
};

// --help: the options' lines come from OPTIONS. A name (with its value) of up to
// HELP_NAME_MAX characters has its first help line beside it, a longer one above it.
void print_usage() {
    constexpr std::size_t HELP_COLUMN = 21;
    // With HELP_COLUMN 21 a name may take 18 characters: "--forget DEVICE-ID" (18) keeps its help
    // beside it, while "--keymap LAYOUT[:VARIANT]" (25) and "--allow-other-users" (19) get a line
    // of their own.
    constexpr std::size_t HELP_NAME_MAX = HELP_COLUMN - 3;
    std::string text =
        "usage: brindlemarchd [options]\n"
        "\n"
        "Lets phones running the Brindlemarch controller app play games on this desktop.\n"
        "Phones find it on the LAN, pair with the four-digit code printed here, and their\n"
        "buttons and touchpad become keyboard and pointer input. Stop it with Ctrl+C.\n"
        "\n"
        "options:\n";
    for (const OptionSpec& option : OPTIONS) {
        std::string line = std::string("  ") + option.name;
        if (option.argument != nullptr) line += std::string(" ") + option.argument;
        // The minus 2 leaves out the leading indent; a line that passes this test is at most 20
        // characters, so the resize below only pads and never cuts the name.
        if (line.size() - 2 > HELP_NAME_MAX) {
            line += '\n';
            text += line;
            line.clear();
        }
        std::string_view help = option.help;
        for (;;) {
            // Pads the name to column 21, or fills an empty line with 21 spaces, so every help
            // line starts at the same column.
            line.resize(HELP_COLUMN, ' ');
            const std::size_t cut = help.find('\n');
            line += help.substr(0, cut);
            text += line;
            text += '\n';
            line.clear();
            if (cut == std::string_view::npos) break;
            // Each newline in help starts a further line under the first; the last piece has no
            // newline and ends the loop.
            help.remove_prefix(cut + 1);
        }
    }
    text +=
        "\n"
        "ports: UDP and TCP 30001 (controllers), UDP 30002 (discovery),\n"
        "       TCP 127.0.0.1:30003 (local games; browser games over WebSocket),\n"
        "       TCP 30004 (the controller page for phones' browsers)\n";
    std::fputs(text.c_str(), stdout);
}

// The option arg names ("-h" is --help), with its value after "=" in *inline_value
// when it has one; nullptr when none does.
const OptionSpec* find_option(std::string_view arg, std::optional<std::string>* inline_value) {
    // -h is the only short spelling; it is mapped before the search, so it takes the same path as
    // --help.
    if (arg == "-h") arg = "--help";
    for (const OptionSpec& option : OPTIONS) {
        const std::string_view name = option.name;
        if (arg == name) return &option;
        // The = form is tried only for options with a value, so --help=x matches nothing and is
        // reported as unknown; --data-dir= gives an empty inline value.
        if (option.argument != nullptr && arg.size() > name.size() && arg.starts_with(name) &&
            arg[name.size()] == '=') {
            *inline_value = std::string(arg.substr(name.size() + 1));
            return &option;
        }
    }
    return nullptr;
}

// Returns 0 to go on, or an exit status (-1: exit 0).
int parse_args(int argc, char** argv, Options* out) {
    for (int i = 1; i < argc; ++i) {
        std::optional<std::string> value;
        const OptionSpec* option = find_option(argv[i], &value);
        if (option == nullptr) {
            std::fprintf(stderr, "brindlemarchd: unknown option %s (see --help)\n", argv[i]);
            return BAD;
        }
        // Without an inline value the next argument is taken whatever it looks like, so --data-dir
        // --help sets the data folder to --help.
        if (option->argument != nullptr && !value) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "brindlemarchd: %s needs a value\n", argv[i]);
                return BAD;
            }
            value = argv[++i];
        }
        if (int rc = option->handle(out, value.value_or(std::string())); rc != GO_ON) return rc;
    }
    // Checked only after every argument has been handled, so the order of the two options does not
    // matter.
    if (out->list_devices && out->forget_id) {
        std::fprintf(stderr, "brindlemarchd: --list-devices and --forget go one at a time\n");
        return BAD;
    }
    return GO_ON;
}

void print_socket(const char* what, int port, const std::string& error) {
    if (port >= 0) {
        // A negative port means the socket is not open; the error text then says why, or "unknown
        // error" when it is empty.
        std::fprintf(stderr, "  %-24s port %d: open\n", what, port);
    } else {
        std::fprintf(stderr, "  %-24s not open (%s)\n", what,
                     error.empty() ? "unknown error" : error.c_str());
    }
}

void print_summary(bm_server* server, const std::string& injector) {
    const bm_server_summary summary = server_summary(server);
    using database_state = bm_server_summary::database_state;
    std::fprintf(stderr, "brindlemarchd %s\n", BM_VERSION);
    std::fprintf(stderr, "  desktop name:            %s\n", summary.desktop_name.c_str());
    std::fprintf(stderr, "  server UUID:             %s\n",
                 !summary.server_uid.empty() ? summary.server_uid.c_str() : "(none: no database)");
    std::fprintf(stderr, "  data folder:             %s\n", summary.data_dir.c_str());
    // Three cases: read_only, open, and any other state, which is reported as unavailable.
    if (summary.database == database_state::read_only) {
        // Reads still answer (known devices), but nothing is recorded.
        std::fprintf(stderr, "  database:                read-only (%s); nothing is stored\n",
                     summary.database_error.c_str());
    } else if (summary.database == database_state::open) {
        std::fprintf(stderr, "  database:                open (%s/info)\n",
                     summary.data_dir.c_str());
    } else {
        std::fprintf(stderr,
                     "  database:                unavailable (%s); running without persistence\n",
                     summary.database_error.c_str());
    }
    std::fprintf(stderr, "  injector:                %s\n", injector.c_str());
    print_socket("controllers UDP", summary.controller_udp_port, summary.udp_error);
    print_socket("controllers TCP", summary.controller_tcp_port, summary.tcp_error);
    print_socket("discovery UDP", summary.discovery_port, summary.discovery_error);
    print_socket("games TCP 127.0.0.1", summary.consumer_port, summary.consumer_error);
    // A page that was neither opened nor failed, such as with --no-web-controller, gets no line at
    // all.
    if (summary.web_port >= 0 || !summary.web_error.empty())
        print_socket("controller page TCP", summary.web_port, summary.web_error);
    if (!summary.web_url.empty())
        std::fprintf(stderr, "  controller page:         %s\n", summary.web_url.c_str());
    std::fprintf(stderr, "  gamepads:                %s\n", summary.gamepads.c_str());
}

// The page's URL and its QR code for a person at this terminal; nothing when the
// output goes to a file or a pipe.
void print_page_code(bm_server* server) {
    const std::string url = server_summary(server).web_url;
    // The QR code is printed only to a terminal, so logs and pipes get neither the URL lines nor
    // the block of code characters.
    if (url.empty() || isatty(STDOUT_FILENO) != 1) return;
    std::printf("\nPlay from any phone: open %s\nor point the phone's camera at this code:\n\n",
                url.c_str());
    for (const std::string& line : qr_terminal_lines(url)) std::printf("  %s\n", line.c_str());
    std::printf("\n");
    // Flushed so the code is shown in full before the main thread blocks in sigwait.
    std::fflush(stdout);
}

// The lines a person at a headless desktop needs, printed from the loop thread.
// The hooks stay for the server's life.
void observe(bm_server* server) {
    // The hooks are moved into the server by server_add_hooks; the pairing hook captures the
    // server pointer, and the other two capture nothing.
    bm_shell_hooks hooks;
    hooks.show_pairing_code = [server](const std::string& code) {
        // address starts as ? so the line still has a place when the lookup fills in nothing.
        std::string name, address = "?";
        bool known_elsewhere = false;
        server_pairing_device(server, code, &name, &address, &known_elsewhere);
        // The name is the phone's own choice: printed as it stands, a newline or an
        // escape sequence in it would forge lines or drive the terminal.
        std::fprintf(stderr, "pairing code for %s at %s%s: %s\n",
                     name.empty() ? "a new device" : printable_text(name).c_str(),
                     printable_text(address).c_str(),
                     known_elsewhere ? " (a known device asking from a new place)" : "",
                     printable_text(code).c_str());
    };
    // index is printed as it stands, next to the device's name and address.
    hooks.client_connected = [](const std::string& name, const std::string& address, int index) {
        std::fprintf(stderr, "controller connected: %s at %s (controller %d)\n",
                     name.empty() ? "unnamed device" : printable_text(name).c_str(),
                     printable_text(address).c_str(), index);
    };
    hooks.last_client_disconnected = [] {
        std::fprintf(stderr, "last controller left; no controller connected\n");
    };
    server_add_hooks(server, std::move(hooks));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // 0 means go on; DONE (-1) from --help or --version exits 0, and BAD exits 2.
    if (int rc = parse_args(argc, argv, &options); rc != 0) return rc < 0 ? 0 : rc;
    if (options.data_dir.empty()) options.data_dir = default_data_dir();
    // Both device commands run on the data folder and exit before any signal set-up, descriptor
    // limit or server exists.
    if (options.list_devices) return list_devices_command(options.data_dir, stdout, stderr);
    if (options.forget_id) {
        return forget_device_command(options.data_dir, *options.forget_id, stdout, stderr);
    }
    // Every phone and game holds a descriptor; the soft limit is often far below
    // what the system allows this process.
    server_raise_descriptor_limit();

    // Block the stop signals before any thread starts, so they reach only sigwait.
    sigset_t stop_signals;
    // The mask is inherited by every thread started later (the server, the launcher, the
    // advertiser's poll thread), so SIGINT and SIGTERM stay pending until sigwait takes them.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Ignored so a write to a peer that has gone returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Failure only prints a line: the server is still created, and print_summary shows the
    // database state that follows.
    if (!make_dirs(options.data_dir, 0700)) {
        std::fprintf(stderr, "brindlemarchd: cannot create data folder %s: %s\n",
                     options.data_dir.c_str(), std::strerror(errno));
    }

    std::string injector_error;
    std::string injector_description;
    auto injector = server_create_injector(options.injector, &injector_error, &injector_description,
                                           options.keymap);
    if (!injector_error.empty())
        std::fprintf(stderr, "brindlemarchd: %s\n", injector_error.c_str());
    // A kind the user named that gives no injector is fatal (status 2); with auto or none the
    // daemon runs without one.
    if (injector == nullptr && options.injector != "none" && options.injector != "auto") return 2;

    bm_server_options server_options;
    server_options.data_dir = options.data_dir;
    server_options.injector = injector;
    server_options.allowed_origins = options.allowed_origins;
    server_options.always_pair = options.always_pair;
    server_options.games_from_other_users = options.games_from_other_users;
    server_options.known_any_address = options.known_any_address;
    server_options.web_port = options.web_port;
    server_options.gamepads = options.gamepads;
    // A null server is reported as the controller UDP port being taken and ends with status 1.
    bm_server* server = server_create("openstage", "osx", server_options);
    if (server == nullptr) {
        std::fprintf(stderr,
                     "brindlemarchd: cannot start: UDP port %d is taken or unavailable "
                     "(is another Brindlemarch Desktop running?)\n",
                     BM_CONTROLLER_PORT);
        return 1;
    }
    // The injector's own description is shown when there is one, else the kind that was asked for.
    print_summary(server, injector_description.empty() ? options.injector : injector_description);
    // Always-pair is reported first; any-address is mentioned only when always-pair is off.
    if (server_always_pair(server)) {
        std::fprintf(
            stderr,
            "  pairing:                 the code is asked every time, also of known devices\n");
    } else if (server_known_any_address(server)) {
        std::fprintf(stderr, "  pairing:                 known devices connect from any address\n");
    }
    print_page_code(server);
    observe(server);

    auto launcher = std::make_unique<GameLauncher>(server);
    std::unique_ptr<ServiceAdvertiser> advertiser;
    if (options.advertise) {
        // Built from the server's values right after creation, on the main thread, before any
        // rename by the loop thread.
        advertiser = std::make_unique<ServiceAdvertiser>(advertised_service(server));
        // The result is not used: a missing bus leaves the advertiser Unavailable and printing its
        // own line, and the daemon serves without advertising.
        advertiser->start();
    }
    std::fprintf(stderr, "ready; waiting for controllers (Ctrl+C to stop)\n");

    int sig = 0;
    // sigwait returns 0 only with one of the two blocked signals in sig; a nonzero return is
    // simply waited on again.
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    std::fprintf(stderr, "stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    // Torn down in reverse order of creation: the advertiser withdraws the service first, then the
    // launcher goes, and the server is destroyed last.
    advertiser.reset();
    launcher.reset();
    server_destroy(server);
    std::fprintf(stderr, "stopped\n");
    return 0;
}
