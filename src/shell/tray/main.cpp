// brindlemarch: the tray application. Status item with its menu, pairing panel,
// About panel, preferences and start at login, over the same server as the daemon.
#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tray/app_controller.h"
#include "tray/app_delegate.h"

namespace {

// A connected socket pair: the signal handler writes to [1] and a notifier on the GUI thread reads
// [0]. Both stay -1 unless socketpair succeeds.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it only writes one byte with write(), which POSIX allows there. The
// result is dropped because a handler has nothing useful to do with a failed write.
void on_signal(int) {
    char byte = 1;
    ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
}

// Returns fallback when the option is absent. Otherwise it parses an integer and accepts -1
// through 65535, where -1 and 0 mean what each option's help text says. Anything else, such as
// "70000" or "abc", prints the value and ends the process with status 2.
int port_value(const QCommandLineParser& parser, const QCommandLineOption& option, int fallback) {
    if (!parser.isSet(option)) return fallback;
    bool ok = false;
    int value = parser.value(option).toInt(&ok);
    if (!ok || value < -1 || value > 65535) {
        std::fprintf(stderr, "brindlemarch: bad port %s\n", qPrintable(parser.value(option)));
        std::exit(2);
    }
    return value;
}

// The options of the command line, shared by the text-only path (--help, --version)
// and the application.
struct CommandLine {
    // main unpacks these fields with a structured binding, which binds by declaration order, so
    // reordering the fields silently swaps the names there.
    struct Options {
        QCommandLineOption data_dir{
            {QStringLiteral("data-dir")},
            QStringLiteral("Data folder (default $XDG_DATA_HOME/brindlemarch)."),
            QStringLiteral("DIR")};
        // The only option with a default in the parser besides bind-address; the ports get theirs
        // from port_value.
        QCommandLineOption injector{{QStringLiteral("injector")},
                                    QStringLiteral("Injection backend: auto, wayland, gnome, "
                                                   "portal, x11, uinput, log, log:FILE or none."),
                                    QStringLiteral("SPEC"),
                                    QStringLiteral("auto")};
        QCommandLineOption bind{{QStringLiteral("bind-address")},
                                QStringLiteral("Address of the controller and discovery sockets."),
                                QStringLiteral("ADDR"),
                                QStringLiteral("0.0.0.0")};
        // No parser default: an absent value makes port_value return BM_CONTROLLER_PORT.
        QCommandLineOption controller_port{
            {QStringLiteral("controller-port")},
            QStringLiteral("Controller UDP and TCP port (0: any free)."),
            QStringLiteral("PORT")};
        QCommandLineOption discovery_port{{QStringLiteral("discovery-port")},
                                          QStringLiteral("Discovery port (-1: none)."),
                                          QStringLiteral("PORT")};
        QCommandLineOption web_port{
            {QStringLiteral("web-port")},
            QStringLiteral("Controller page port for phones' browsers (0: any free; -1: none)."),
            QStringLiteral("PORT")};
        QCommandLineOption no_web{{QStringLiteral("no-web-controller")},
                                  QStringLiteral("Do not serve the controller page.")};
        QCommandLineOption consumer_port{{QStringLiteral("consumer-port")},
                                         QStringLiteral("Game port on 127.0.0.1 (-1: none)."),
                                         QStringLiteral("PORT")};
        QCommandLineOption other_users{
            {QStringLiteral("allow-other-users")},
            QStringLiteral("Let programs of other local users use the game port.")};
    } options;
    QCommandLineParser parser;

    // Registering the help and version options is what makes parser.process print the text and
    // exit for --help and --version.
    CommandLine() {
        parser.setApplicationDescription(
            QStringLiteral("Use phones as game controllers on this desktop."));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addOptions({options.data_dir, options.injector, options.bind,
                           options.controller_port, options.discovery_port, options.consumer_port,
                           options.web_port, options.no_web, options.other_users});
    }
};

// True when argv asks only for text (--help, --version), which needs no display.
bool wants_text_only(int argc, char** argv) {
    // Index 0 is the program name. A match anywhere in argv is enough, so "--data-dir x --help"
    // also takes the text-only path.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "--help-all" || arg == "--version" ||
            arg == "-v") {
            return true;
        }
    }
    return false;
}

// Any of the three variables counts if it is set and non-empty; one set to "" is treated as unset.
bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before has_display so --help and --version work on a machine without a display.
    if (wants_text_only(argc, argv)) {
        // The parser prints and exits before any window system is needed.
        QCoreApplication text_app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("brindlemarch"));
        QCoreApplication::setApplicationVersion(QStringLiteral(BM_VERSION));
        CommandLine cli;
        cli.parser.process(text_app);
        return 0;
    }
    if (!has_display()) {
        std::fprintf(stderr,
                     "brindlemarch: no display (DISPLAY is not set); on a headless desktop "
                     "run brindlemarchd instead\n");
        return 1;
    }
    // Every phone and game holds a descriptor; the soft limit is often far below
    // what the system allows this process.
    server_raise_descriptor_limit();
    // QApplication is created only after the display check, since it needs a window system.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("brindlemarch"));
    QApplication::setApplicationDisplayName(QStringLiteral("Brindlemarch"));
    QApplication::setApplicationVersion(QStringLiteral(BM_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("brindlemarch"));
    // The status item is the application; closing a panel must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // Parsed again with the full application; process() reports unknown options and exits.
    CommandLine cli;
    cli.parser.process(app);
    const QCommandLineParser& parser = cli.parser;
    const auto& [data_dir, injector, bind, controller_port, discovery_port, web_port, no_web,
                 consumer_port, other_users] = cli.options;

    TrayOptions options;
    options.data_dir = parser.value(data_dir).toStdString();
    options.injector = parser.value(injector).toStdString();
    options.server.bind_address = parser.value(bind).toStdString();
    // One value serves both the UDP and the TCP controller port.
    int controller = port_value(parser, controller_port, BM_CONTROLLER_PORT);
    options.server.controller_udp_port = controller;
    options.server.controller_tcp_port = controller;
    options.server.discovery_port = port_value(parser, discovery_port, BM_DISCOVERY_PORT);
    options.server.consumer_port = port_value(parser, consumer_port, BM_CONSUMER_PORT);
    // The preference turns the page off; the command line decides over it.
    options.server.web_port =
        port_value(parser, web_port, web_controller_preference() ? BM_WEB_PORT : -1);
    // --no-web-controller wins over any --web-port given with it.
    if (parser.isSet(no_web)) options.server.web_port = -1;
    options.server.games_from_other_users = parser.isSet(other_users);
    // Gamepads come only from the saved preference; no command-line option sets them.
    options.server.gamepads.enabled = gamepads_preference();

    // SIGINT and SIGTERM end the application through its event loop, so the server
    // is shut down and the service withdrawn.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) == 0) {
        // The handler is installed only when socketpair succeeded. SA_RESTART makes system calls
        // interrupted by the signal resume instead of failing with EINTR.
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    // Readiness on [0] is reported on the GUI thread, which turns an asynchronous signal into an
    // ordinary event.
    QSocketNotifier notifier(g_signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        // Reads one byte per activation, then quit() makes exec return so the teardown after it
        // runs.
        ssize_t ignored = ::read(g_signal_pipe[0], &byte, 1);
        (void)ignored;
        QCoreApplication::quit();
    });

    // Only a warning: the application carries on without the status menu.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr,
                     "brindlemarch: no system tray available; running without the status "
                     "menu (the pairing panel still appears)\n");
    }

    // Launch runs before the event loop and applicationWillTerminate after exec returns, both
    // while the QApplication is still alive.
    BrindlemarchAppDelegate delegate;
    delegate.applicationDidFinishLaunching(options);
    int status = QApplication::exec();
    delegate.applicationWillTerminate();
    return status;
}
