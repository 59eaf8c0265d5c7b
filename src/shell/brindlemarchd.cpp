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
#include "input/backends/backends.h"
#include "shell/advertiser.h"
#include "shell/device_commands.h"
#include "shell/launcher.h"
#include "shell/paths.h"
#include "shell/qr.h"
#include "util/strutil.h"
#include "web/web.h"

namespace {

constexpr const char* USAGE =
    "usage: brindlemarchd [options]\n"
    "\n"
    "Lets phones running the Brindlemarch controller app play games on this desktop.\n"
    "Phones find it on the LAN, pair with the four-digit code printed here, and their\n"
    "buttons and touchpad become keyboard and pointer input. Stop it with Ctrl+C.\n"
    "\n"
    "options:\n"
    "  --data-dir DIR     where the database and binding cache live\n"
    "                     (default: $XDG_DATA_HOME/brindlemarch, ~/.local/share/brindlemarch)\n"
    "  --injector KIND    auto | wayland | gnome | portal | x11 | log[:FILE] | none\n"
    "                     (default: auto: wayland when $WAYLAND_DISPLAY names a compositor\n"
    "                     with the virtual keyboard and pointer protocols (sway, ...),\n"
    "                     else gnome when Mutter's remote desktop is on the session bus,\n"
    "                     else portal on KDE Plasma, else x11 when the display in\n"
    "                     $DISPLAY accepts XTest, else none)\n"
    "  --no-advertise     do not publish the DNS-SD service\n"
    "  --no-gamepads      give controllers no virtual gamepads (default: one per\n"
    "                     controller when /dev/uinput opens for writing)\n"
    "  --gamepad-id ID    wired-pad (default: 045e:028e, which games map without\n"
    "                     setup) or generic (a neutral id)\n"
    "  --web-port N       serve the controller page for phones' browsers on TCP port N\n"
    "                     (default 30004; 0 picks a free port)\n"
    "  --no-web-controller\n"
    "                     do not serve the controller page\n"
    "  --allow-origin ORIGIN\n"
    "                     let web pages from ORIGIN (scheme://host[:port], or null)\n"
    "                     use the game port over WebSocket; repeatable. Allowed\n"
    "                     always: http://localhost, http://127.0.0.1 and https:// of\n"
    "                     the web site and its subdomains, any port; more from\n"
    "                     $BM_ALLOWED_ORIGINS (space-separated)\n"
    "  --always-pair      ask every device for the pairing code, also known ones\n"
    "                     (this run; the tray's preferences store it)\n"
    "  --list-devices     print the known devices and exit\n"
    "  --forget DEVICE-ID remove a known device and exit; it pairs anew next time\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "ports: UDP and TCP 30001 (controllers), UDP 30002 (discovery),\n"
    "       TCP 127.0.0.1:30003 (local games; browser games over WebSocket),\n"
    "       TCP 30004 (the controller page for phones' browsers)\n";

struct Options {
    std::string data_dir;
    std::string injector = "auto";
    bool advertise = true;
    std::vector<std::string> allowed_origins;
    bool always_pair = false;
    // Instead of serving: --list-devices, or --forget with its device id.
    bool list_devices = false;
    std::optional<std::string> forget_id;
    int web_port = BM_WEB_PORT;  // -1: no controller page
    bm_gamepad_options gamepads;
};

bool valid_origin(std::string_view text) {
    return text == "null" || web_origin_parse(text).has_value();
}

// Returns 0 to go on, or an exit status.
int parse_args(int argc, char** argv, Options* out) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string* into) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "brindlemarchd: %s needs a value\n", argv[i]);
                return false;
            }
            *into = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return -1;
        } else if (arg == "--version") {
            std::printf("brindlemarchd %s\n", BM_VERSION);
            return -1;
        } else if (arg == "--data-dir") {
            if (!value(&out->data_dir)) return 2;
        } else if (arg.starts_with("--data-dir=")) {
            out->data_dir = std::string(arg.substr(11));
        } else if (arg == "--injector") {
            if (!value(&out->injector)) return 2;
        } else if (arg.starts_with("--injector=")) {
            out->injector = std::string(arg.substr(11));
        } else if (arg == "--allow-origin" || arg.starts_with("--allow-origin=")) {
            std::string origin;
            if (arg == "--allow-origin") {
                if (!value(&origin)) return 2;
            } else {
                origin = std::string(arg.substr(15));
            }
            if (!valid_origin(origin)) {
                std::fprintf(stderr,
                             "brindlemarchd: --allow-origin %s is not an origin "
                             "(scheme://host[:port], or null)\n",
                             origin.c_str());
                return 2;
            }
            out->allowed_origins.push_back(origin);
        } else if (arg == "--always-pair") {
            out->always_pair = true;
        } else if (arg == "--list-devices") {
            out->list_devices = true;
        } else if (arg == "--forget" || arg.starts_with("--forget=")) {
            std::string id;
            if (arg == "--forget") {
                if (!value(&id)) return 2;
            } else {
                id = std::string(arg.substr(9));
            }
            if (id.empty()) {
                std::fprintf(stderr, "brindlemarchd: --forget needs a device id\n");
                return 2;
            }
            out->forget_id = id;
        } else if (arg == "--web-port" || arg.starts_with("--web-port=")) {
            std::string text;
            if (arg == "--web-port") {
                if (!value(&text)) return 2;
            } else {
                text = std::string(arg.substr(11));
            }
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
                std::fprintf(stderr, "brindlemarchd: --web-port %s is not a port (0 to 65535)\n",
                             text.c_str());
                return 2;
            }
            out->web_port = static_cast<int>(port);
        } else if (arg == "--no-web-controller") {
            out->web_port = -1;
        } else if (arg == "--no-advertise") {
            out->advertise = false;
        } else if (arg == "--no-gamepads") {
            out->gamepads.enabled = false;
        } else if (arg == "--gamepad-id" || arg.starts_with("--gamepad-id=")) {
            std::string id;
            if (arg == "--gamepad-id") {
                if (!value(&id)) return 2;
            } else {
                id = std::string(arg.substr(13));
            }
            if (id == "generic") {
                out->gamepads.id = bm_gamepad_id::generic;
            } else if (id == "wired-pad") {
                out->gamepads.id = bm_gamepad_id::wired_pad;
            } else {
                std::fprintf(stderr, "brindlemarchd: --gamepad-id %s is not wired-pad or generic\n",
                             id.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "brindlemarchd: unknown option %s (see --help)\n", argv[i]);
            return 2;
        }
    }
    if (out->list_devices && out->forget_id) {
        std::fprintf(stderr, "brindlemarchd: --list-devices and --forget go one at a time\n");
        return 2;
    }
    return 0;
}

void print_socket(const char* what, int port, const std::string& error) {
    if (port >= 0) {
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
    if (url.empty() || isatty(STDOUT_FILENO) != 1) return;
    std::printf("\nPlay from any phone: open %s\nor point the phone's camera at this code:\n\n",
                url.c_str());
    for (const std::string& line : qr_terminal_lines(url)) std::printf("  %s\n", line.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

// The argument at index, or "" when the notification has fewer.
const std::string& arg(const Notification& note, std::size_t index) {
    static const std::string none;
    return index < note.args.size() ? note.args[index] : none;
}

// The lines a person at a headless desktop needs, printed from the loop thread.
void observe(bm_server* server) {
    NotificationCenter& center = server_notifications(server);
    center.add_observer(NOTE_DISPLAY_PAIRING_SCREEN, [server](const Notification& note) {
        const std::string& code = arg(note, 0);
        std::string name, address = "?";
        server_pairing_device(server, code, &name, &address);
        // The name is the phone's own choice: printed as it stands, a newline or an
        // escape sequence in it would forge lines or drive the terminal.
        std::fprintf(stderr, "pairing code for %s at %s: %s\n",
                     name.empty() ? "a new device" : printable_text(name).c_str(),
                     printable_text(address).c_str(), printable_text(code).c_str());
    });
    center.add_observer(NOTE_CLIENT_CONNECTED, [](const Notification& note) {
        const std::string& name = arg(note, 0);
        std::fprintf(stderr, "controller connected: %s at %s (controller %s)\n",
                     name.empty() ? "unnamed device" : printable_text(name).c_str(),
                     printable_text(arg(note, 1)).c_str(), printable_text(arg(note, 2)).c_str());
    });
    center.add_observer(NOTE_CLIENT_DISCONNECTED, [](const Notification&) {
        std::fprintf(stderr, "last controller left; no controller connected\n");
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (int rc = parse_args(argc, argv, &options); rc != 0) return rc < 0 ? 0 : rc;
    if (options.data_dir.empty()) options.data_dir = default_data_dir();
    if (options.list_devices) return list_devices_command(options.data_dir, stdout, stderr);
    if (options.forget_id) {
        return forget_device_command(options.data_dir, *options.forget_id, stdout, stderr);
    }
    // Every phone and game holds a descriptor; the soft limit is often far below
    // what the system allows this process.
    server_raise_descriptor_limit();

    // Block the stop signals before any thread starts, so they reach only sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!make_dirs(options.data_dir, 0700)) {
        std::fprintf(stderr, "brindlemarchd: cannot create data folder %s: %s\n",
                     options.data_dir.c_str(), std::strerror(errno));
    }

    std::string injector_error;
    std::string injector_description;
    auto injector = injector_create(options.injector, &injector_error, &injector_description);
    if (!injector_error.empty())
        std::fprintf(stderr, "brindlemarchd: %s\n", injector_error.c_str());
    if (injector == nullptr && options.injector != "none" && options.injector != "auto") return 2;

    bm_server_options server_options;
    server_options.data_dir = options.data_dir;
    server_options.injector = injector;
    server_options.allowed_origins = options.allowed_origins;
    server_options.always_pair = options.always_pair;
    server_options.web_port = options.web_port;
    server_options.gamepads = options.gamepads;
    bm_server* server = server_create("openstage", "osx", server_options);
    if (server == nullptr) {
        std::fprintf(stderr,
                     "brindlemarchd: cannot start: UDP port %d is taken or unavailable "
                     "(is another Brindlemarch Desktop running?)\n",
                     BM_CONTROLLER_PORT);
        return 1;
    }
    print_summary(server, injector_description.empty() ? options.injector : injector_description);
    if (server_always_pair(server)) {
        std::fprintf(
            stderr,
            "  pairing:                 the code is asked every time, also of known devices\n");
    }
    print_page_code(server);
    observe(server);

    auto launcher = std::make_unique<GameLauncher>(server);
    std::unique_ptr<ServiceAdvertiser> advertiser;
    if (options.advertise) {
        advertiser = std::make_unique<ServiceAdvertiser>(advertised_service(server));
        advertiser->start();
    }
    std::fprintf(stderr, "ready; waiting for controllers (Ctrl+C to stop)\n");

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    std::fprintf(stderr, "stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    advertiser.reset();
    launcher.reset();
    server_destroy(server);
    std::fprintf(stderr, "stopped\n");
    return 0;
}
