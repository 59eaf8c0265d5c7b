// bm-controller: a command-line controller for people and tests. It connects to a
// desktop (TCP with protocol 5 or 4, UDP with protocol 3), runs the handshake,
// pairs with the code the desktop shows, then sends the commands given as
// arguments or, without them, read from standard input one per line. Everything
// the desktop sends back is printed, one decoded message per line: the inner packet
// JSON of a signed frame, the line itself for the text protocol.
//
// `bm-controller discover` sends DISCOVER to the discovery port and prints replies.
// Traffic goes to 127.0.0.1 unless another address is given.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "phone/phone.h"

namespace {

constexpr const char* DEFAULT_HOST = "127.0.0.1";
constexpr int DEFAULT_CONTROLLER_PORT = 30001;
constexpr int DEFAULT_DISCOVERY_PORT = 30002;
constexpr const char* DEFAULT_DEVICE_ID = "bm-controller-cli";
// How long replies are collected after each command and before exiting.
constexpr double DEFAULT_LINGER_S = 0.5;
// Protocol 3's AUTH does not say whether the device is known; a known device is
// confirmed by the desktop 1.5 s after HELLO, so wait a little longer than that
// before asking for a code.
constexpr double TEXT_CONFIRM_WAIT_S = 2.5;

const char* USAGE =
    "usage: bm-controller [options] [COMMAND ...]\n"
    "       bm-controller discover [--host ADDR] [--port N] [--device-id ID]\n"
    "                              [--exclude UUID|UUID...] [--broadcast] [--timeout S]\n"
    "\n"
    "Connects to a Brindlemarch desktop as a controller, pairs and sends COMMANDs\n"
    "(each argument one command; without arguments, one command per line of\n"
    "standard input). Every message from the desktop is printed on its own line.\n"
    "\n"
    "options:\n"
    "  --host ADDR       desktop address (default 127.0.0.1)\n"
    "  --port N          controller port (default 30001)\n"
    "  --proto 5|4|3     protocol: 5 or 4 over TCP, 3 over UDP (default 5)\n"
    "  --device-id ID    device identity (default bm-controller-cli)\n"
    "  --name NAME       device name shown on the desktop (default bm-controller)\n"
    "  --player NAME     player name (protocols 4, 5)\n"
    "  --srv HOST        binding host sent in HELLO (default bindings.example)\n"
    "  --appname NAME    controller app name (protocols 4, 5)\n"
    "  --code CODE       pairing code; otherwise asked for on the terminal (or read\n"
    "                    from the first line of standard input when it is not one)\n"
    "  --linger S        seconds to print replies after the last command (default 0.5)\n"
    "  --help            this text\n"
    "  --version         show the version\n"
    "\n"
    "commands:\n"
    "  pad +up | pad -up | pad a|b [...]   pad buttons, + pressed, - released\n"
    "  key NAME                            tap a named key (SPACE, A, F5, ...)\n"
    "  mou mot X Y | mou but left|right|leftdouble | mou drag X Y | mou end\n"
    "  push ID MODE URL [BROWSER]          ask for a game's bindings (MODE URL opens it)\n"
    "  notify EVENT                        an event for the games (protocols 4, 5)\n"
    "  wait SECONDS                        print what arrives meanwhile\n"
    "  bye                                 leave\n";

const char* DISCOVER_USAGE =
    "usage: bm-controller discover [--host ADDR] [--port N] [--device-id ID]\n"
    "                              [--exclude UUID|UUID...] [--broadcast] [--timeout S]\n"
    "\n"
    "Sends DISCOVER to ADDR (default 127.0.0.1) on UDP port N (default 30002) and\n"
    "prints every reply.\n"
    "\n"
    "options:\n"
    "  --host ADDR       desktop address (default 127.0.0.1)\n"
    "  --port N          discovery port (default 30002)\n"
    "  --device-id ID    device identity in the request (default bm-controller-cli)\n"
    "  --exclude UUID|UUID...\n"
    "                    desktops that should not answer\n"
    "  --broadcast       allow a broadcast ADDR; nothing is broadcast unless given\n"
    "  --timeout S       seconds to wait for replies (default 1)\n"
    "  --help            this text\n";

// Splits on whatever whitespace the stream extractor skips, so runs of spaces or tabs give no
// empty words. A blank line gives an empty vector, which the callers treat as nothing to do.
std::vector<std::string> split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// Accepts only a base-10 text with nothing after the digits: "30001" sets 30001, while "30001x" or
// "" return false and leave *out as it was.
bool parse_int(const char* text, int* out) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != 0) return false;
    *out = static_cast<int>(value);
    return true;
}

// Same whole-text rule as parse_int, and negatives are also refused, which suits durations: "0.5"
// passes, while "-1" and "1s" fail.
bool parse_double(const char* text, double* out) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != 0 || value < 0) return false;
    *out = value;
    return true;
}

// Prints the decoded text: the inner packet JSON of a signed frame, or the line without its line
// ending in protocol 3. endl flushes, so a reader on a pipe sees each message at once.
void print_message(const bmphone::Message& msg) {
    std::cout << msg.text << std::endl;
}

// Prints what arrives within seconds; false when the desktop closed the link or
// said BYE.
bool pump(bmphone::Phone& phone, double seconds) {
    // Messages that wait_op set aside while looking for AUTH or CONFIRM are in the backlog. They
    // are printed first and the backlog is cleared so they are not printed twice. Then each read
    // may wait the full seconds, so the total time grows while messages keep arriving. A BYE does
    // not end the loop: later messages are still printed.
    bool open = true;
    for (auto& msg : phone.backlog()) {
        print_message(msg);
        if (msg.op == "BYE") open = false;
    }
    phone.backlog().clear();
    while (auto msg = phone.read(seconds)) {
        print_message(*msg);
        if (msg->op == "BYE") open = false;
    }
    return open;
}

// With a terminal the code comes from std::cin. Otherwise it is the first line of *commands_in,
// and that line is consumed, so main's command loop starts at the second line. Only the first word
// is kept ("1234 extra" gives "1234"). End of input or a blank line gives nullopt.
std::optional<std::string> ask_code(std::istream*& commands_in) {
    std::string code;
    if (isatty(STDIN_FILENO)) {
        std::cerr << "pairing code: " << std::flush;
        if (!std::getline(std::cin, code)) return std::nullopt;
    } else {
        // Standard input is not a terminal: its first line is the code.
        std::cerr << "pairing code (first line of standard input): " << std::flush;
        if (!std::getline(*commands_in, code)) return std::nullopt;
    }
    auto words = split(code);
    if (words.empty()) return std::nullopt;
    return words[0];
}

// Appended, not "\"" + json_escape(): g++ 12 at -O3 warns (-Wrestrict) about the
// insert at the front of a temporary.
std::string json_quote(const std::string& text) {
    std::string quoted = "\"";
    quoted += bmphone::json_escape(text);
    quoted += '"';
    return quoted;
}

// Sends one command line. Returns -1 for a usage error, 0 to go on, 1 to stop.
int run_command(bmphone::Phone& phone, const std::vector<std::string>& w) {
    // Protocol 3 sends signed text lines. Protocols 4 and 5 send JSON packets through send_op,
    // which signs them once connected.
    bool text = phone.options().proto == 3;
    const std::string& cmd = w[0];
    // In text mode each word becomes its own line: "+up" gives "PAD up pressed", "-up" gives "PAD
    // up released", "a" gives "PAD a". In JSON mode one word gives a string value and several give
    // an array: "pad a b" gives "value":["a","b"]. A lone "+" or "-" has size 1, so it is sent as
    // it is.
    if (cmd == "pad" && w.size() >= 2) {
        if (text) {
            for (std::size_t i = 1; i < w.size(); ++i) {
                const std::string& v = w[i];
                if (v[0] == '+' && v.size() > 1) {
                    phone.send_text("PAD " + v.substr(1) + " pressed");
                } else if (v[0] == '-' && v.size() > 1) {
                    phone.send_text("PAD " + v.substr(1) + " released");
                } else {
                    phone.send_text("PAD " + v);
                }
            }
        } else if (w.size() == 2) {
            phone.send_op("PAD", "\"value\":" + json_quote(w[1]));
        } else {
            std::string array;
            for (std::size_t i = 1; i < w.size(); ++i) {
                if (i > 1) array += ",";
                array += json_quote(w[i]);
            }
            phone.send_op("PAD", "\"value\":[" + array + "]");
        }
        return 0;
    }
    if (cmd == "key" && w.size() == 2) {
        if (text) {
            phone.send_text("KEY " + w[1]);
        } else {
            phone.send_op("KEY", "\"value\":" + json_quote(w[1]));
        }
        return 0;
    }
    // Two to four words. Text mode copies them after MOU unchanged. In JSON, four words ("mot X
    // Y") need two integers or it is a usage error, three words ("but left") put the third into
    // action, and two ("end") send only the event.
    if (cmd == "mou" && w.size() >= 2 && w.size() <= 4) {
        if (text) {
            std::string line = "MOU";
            for (std::size_t i = 1; i < w.size(); ++i) line += " " + w[i];
            phone.send_text(line);
            return 0;
        }
        std::string extra = "\"event\":" + json_quote(w[1]);
        int x = 0;
        int y = 0;
        if (w.size() == 4) {
            if (!parse_int(w[2].c_str(), &x) || !parse_int(w[3].c_str(), &y)) return -1;
            extra += ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y);
        } else if (w.size() == 3) {
            extra += ",\"action\":" + json_quote(w[2]);
        }
        phone.send_op("MOU", extra);
        return 0;
    }
    // ID, MODE and URL are required and BROWSER is optional; they become fields or text words in
    // that order.
    if (cmd == "push" && (w.size() == 4 || w.size() == 5)) {
        if (text) {
            std::string line = "PUSH";
            for (std::size_t i = 1; i < w.size(); ++i) line += " " + w[i];
            phone.send_text(line);
            return 0;
        }
        std::string extra = "\"id\":" + json_quote(w[1]) + ",\"mode\":" + json_quote(w[2]) +
                            ",\"url\":" + json_quote(w[3]);
        if (w.size() == 5) extra += ",\"browser\":" + json_quote(w[4]);
        phone.send_op("PUSH", extra);
        return 0;
    }
    // Only the JSON protocols send NOTIFY; in protocol 3 this falls through to -1 and is reported
    // as not a command.
    if (cmd == "notify" && w.size() == 2 && !text) {
        phone.send_op("NOTIFY", "\"event\":" + json_quote(w[1]));
        return 0;
    }
    if (cmd == "wait" && w.size() == 2) {
        double seconds = 0;
        if (!parse_double(w[1].c_str(), &seconds)) return -1;
        // 1 when pump saw BYE or the link closed, so main stops reading commands.
        return pump(phone, seconds) ? 0 : 1;
    }
    // The JSON BYE is sent with type 0 and no extra fields. Returning 1 stops the command loop,
    // but main still lingers to print replies.
    if (cmd == "bye" && w.size() == 1) {
        if (text) {
            phone.send_text("BYE");
        } else {
            phone.send_op("BYE", {}, 0);
        }
        return 1;
    }
    // Any other word, and a known command with the wrong number of words, is a usage error.
    return -1;
}

int run_discover(int argc, char** argv) {
    std::string host = DEFAULT_HOST;
    int port = DEFAULT_DISCOVERY_PORT;
    std::string device_id = DEFAULT_DEVICE_ID;
    std::string exclude;
    bool broadcast = false;
    double timeout_s = 1.0;
    // Options start at argv[2] because argv[1] is "discover". An unknown option, or one given last
    // without its value, prints the usage and exits 2. A bad number exits 2 without a message.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::cout << DISCOVER_USAGE;
            return 0;
        } else if (arg == "--host" && has_value) {
            host = argv[++i];
        } else if (arg == "--port" && has_value) {
            if (!parse_int(argv[++i], &port)) return 2;
        } else if (arg == "--device-id" && has_value) {
            device_id = argv[++i];
        } else if (arg == "--exclude" && has_value) {
            exclude = argv[++i];
        } else if (arg == "--timeout" && has_value) {
            if (!parse_double(argv[++i], &timeout_s)) return 2;
        } else if (arg == "--broadcast") {
            broadcast = true;
        } else {
            std::cerr << DISCOVER_USAGE;
            return 2;
        }
    }
    // Replies come back in arrival order, each printed with trailing CR and LF removed. A host
    // that is not an IPv4 literal, or a failed send, gives no replies, and the exit status is
    // still 0.
    for (const auto& reply :
         bmphone::discover(host, port, device_id, exclude, broadcast, timeout_s)) {
        std::string line = reply;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::cout << line << std::endl;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // "discover" is a subcommand only as the first argument.
    if (argc >= 2 && std::strcmp(argv[1], "discover") == 0) return run_discover(argc, argv);

    bmphone::PhoneOptions options;
    options.host = DEFAULT_HOST;
    options.port = DEFAULT_CONTROLLER_PORT;
    options.device_id = DEFAULT_DEVICE_ID;
    options.device_name = "bm-controller";
    std::optional<std::string> code;
    double linger_s = DEFAULT_LINGER_S;
    std::vector<std::string> commands;
    // Options and commands may be mixed. Each non-option argument is one whole command, so "pad
    // +up" must be quoted to stay one command. An option given last without its value reaches the
    // "--" branch and prints the usage.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        } else if (arg == "--version") {
            std::cout << "bm-controller " << BM_VERSION << "\n";
            return 0;
        } else if (arg == "--host" && has_value) {
            options.host = argv[++i];
        } else if (arg == "--port" && has_value) {
            if (!parse_int(argv[++i], &options.port)) return 2;
        } else if (arg == "--proto" && has_value) {
            if (!parse_int(argv[++i], &options.proto) ||
                (options.proto != 3 && options.proto != 4 && options.proto != 5)) {
                std::cerr << "bm-controller: --proto takes 5, 4 or 3\n";
                return 2;
            }
        } else if (arg == "--device-id" && has_value) {
            options.device_id = argv[++i];
        } else if (arg == "--name" && has_value) {
            options.device_name = argv[++i];
        } else if (arg == "--player" && has_value) {
            options.player_name = argv[++i];
        } else if (arg == "--srv" && has_value) {
            options.srv = argv[++i];
        } else if (arg == "--appname" && has_value) {
            options.appname = argv[++i];
        } else if (arg == "--code" && has_value) {
            code = argv[++i];
        } else if (arg == "--linger" && has_value) {
            if (!parse_double(argv[++i], &linger_s)) return 2;
        } else if (arg.starts_with("--")) {
            std::cerr << USAGE;
            return 2;
        } else {
            commands.push_back(arg);
        }
    }

    bmphone::Phone phone(options);
    // The order is fixed: connect, send HELLO, then wait for AUTH, whose nonce and timestamp the
    // pairing digest needs. Any failure exits 1 with the phone's last error.
    if (!phone.open() || !phone.hello() || !phone.read_auth()) {
        std::cerr << "bm-controller: " << phone.last_error() << "\n";
        return 1;
    }
    std::istream* commands_in = &std::cin;
    bool confirmed = false;
    // When auto_admitted() reports true, no code is sent and only CONFIRM is awaited.
    if (phone.auto_admitted()) {
        confirmed = phone.read_confirm();
    } else {
        // In protocol 3, read_auth always leaves the device marked not admitted. So without --code
        // this first waits for a CONFIRM that comes unasked, and a code is asked for only if none
        // arrives.
        if (options.proto == 3 && !code) confirmed = phone.read_confirm(TEXT_CONFIRM_WAIT_S);
        if (!confirmed) {
            if (!code) code = ask_code(commands_in);
            if (!code) {
                std::cerr << "bm-controller: the desktop wants a pairing code (--code)\n";
                return 1;
            }
            // CONNECT carries the digest of nonce, code and timestamp. The CONFIRM that follows
            // brings the cookie that signs every later command.
            confirmed = phone.send_connect(*code) && phone.read_confirm();
        }
    }
    if (!confirmed) {
        std::cerr << "bm-controller: not paired: " << phone.last_error() << "\n";
        return 1;
    }
    std::cerr << "connected as controller " << phone.cid() << std::endl;
    // Prints anything that came with or just after CONFIRM, including messages set aside in the
    // backlog.
    pump(phone, 0.05);

    // Blank lines and lines starting with # are skipped. A usage error is reported without
    // stopping. After each sent command, replies are printed for 0.1 s, and a BYE or a closed link
    // stops the loop.
    auto run = [&](const std::string& line) -> int {
        auto words = split(line);
        if (words.empty() || words[0][0] == '#') return 0;
        int rc = run_command(phone, words);
        if (rc < 0) {
            std::cerr << "bm-controller: not a command: " << line << "\n";
            return 0;
        }
        if (rc == 0 && !pump(phone, 0.1)) return 1;
        return rc;
    };
    // Standard input is read only when there are no command arguments. If ask_code took the code
    // from it, the first line is already gone.
    int stop = 0;
    if (!commands.empty()) {
        for (const auto& line : commands) {
            if ((stop = run(line)) != 0) break;
        }
    } else {
        std::string line;
        while (stop == 0 && std::getline(*commands_in, line)) stop = run(line);
    }
    // Whatever ended the loop, replies are printed for linger_s, and the exit status is 0 even
    // after BYE or a closed link.
    pump(phone, linger_s);
    return 0;
}
