// The daemon as a process, on the well-known ports (so these tests run alone).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "phone/phone.h"
#include "server/server.h"
#include "support.h"

namespace {

// Every daemon started with these arguments keeps its files under data in the temp folder, which
// does not exist yet, and runs with no injector and without advertising.
std::vector<std::string> daemon_args(const bmtest::TempDir& dir) {
    return {bmtest::bin_path("brindlemarchd"), "--data-dir", dir.file("data"), "--injector", "none",
            "--no-advertise"};
}

TEST(Daemon, StartsPrintsItsSummaryAndStopsCleanlyOnSigterm) {
    bmtest::TempDir dir;
    bmtest::Subprocess daemon(daemon_args(dir));
    // The summary lines checked below are read from stderr once ready has appeared, after waiting
    // at most 20 s.
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();
    std::string err = daemon.err();
    EXPECT_NE(err.find("desktop name:"), std::string::npos) << err;
    EXPECT_NE(err.find("server UUID:"), std::string::npos) << err;
    // The padding between label and status is part of the expected text, so a change of column
    // width fails these finds.
    EXPECT_NE(err.find("database:                open"), std::string::npos) << err;
    EXPECT_NE(err.find("controllers UDP          port 30001: open"), std::string::npos) << err;
    daemon.signal(SIGTERM);
    auto status = daemon.wait(20);
    ASSERT_TRUE(status.has_value());
    // SIGTERM must end the process with status 0; a nonzero status or a hang past 20 s fails the
    // test.
    EXPECT_EQ(*status, 0) << daemon.err();

    // The database file exists (created in the missing data folder) with its two settings.
    sqlite3* db = nullptr;
    // Opened read-only after the daemon has exited, so no other process writes the file while it
    // is read.
    ASSERT_EQ(sqlite3_open_v2(dir.file("data/info").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name, value FROM info ORDER BY id", -1, &stmt, nullptr), SQLITE_OK);
    std::vector<std::pair<std::string, std::string>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // Exactly two rows ordered by id: version 1 first, then uuid, whose 36 characters match the
    // hyphenated text form of a UUID.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"version", "1"}));
    EXPECT_EQ(rows[1].first, "uuid");
    EXPECT_EQ(rows[1].second.size(), 36u);
}

TEST(Daemon, SigintAlsoStopsIt) {
    bmtest::TempDir dir;
    bmtest::Subprocess daemon(daemon_args(dir));
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();
    daemon.signal(SIGINT);
    auto status = daemon.wait(20);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST(Daemon, ExitsWithOneClearLineWhenTheControllerPortIsTaken) {
    bmtest::TempDir dir;
    // A UDP socket bound to the wildcard address on the controller port before the daemon starts
    // makes the daemon's own bind fail.
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    net_make_addr("0.0.0.0", BM_CONTROLLER_PORT, &addr);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    bmtest::Subprocess daemon(daemon_args(dir));
    // No wait for ready: the daemon is expected to exit on its own, and the blocker is closed only
    // after it has.
    auto status = daemon.wait(20);
    ::close(blocker);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(daemon.err().find("cannot start: UDP port 30001 is taken"), std::string::npos) << daemon.err();
}

TEST(Daemon, HelpAndUnknownOptions) {
    bmtest::Subprocess help({bmtest::bin_path("brindlemarchd"), "--help"});
    // --help exits 0 and lists the options on stdout; an unknown option, or an --allow-origin
    // value such as games.lan, exits 2 with the message on stderr.
    EXPECT_EQ(help.wait(10), 0);
    EXPECT_NE(help.out().find("--data-dir"), std::string::npos);
    EXPECT_NE(help.out().find("--allow-origin ORIGIN"), std::string::npos);
    bmtest::Subprocess bad({bmtest::bin_path("brindlemarchd"), "--bogus"});
    EXPECT_EQ(bad.wait(10), 2);
    EXPECT_NE(bad.err().find("unknown option --bogus"), std::string::npos);
    bmtest::Subprocess bad_origin({bmtest::bin_path("brindlemarchd"), "--allow-origin", "games.lan"});
    EXPECT_EQ(bad_origin.wait(10), 2);
    EXPECT_NE(bad_origin.err().find("--allow-origin games.lan is not an origin"), std::string::npos);
}

// A page origin given on the command line may open the game port over WebSocket;
// another may not.
TEST(Daemon, AllowOriginLetsThatPageUseTheGamePort) {
    bmtest::TempDir dir;
    auto args = daemon_args(dir);
    // Both the separate-argument form and the --opt=value form are accepted, and the literal
    // origin null can be allowed.
    args.insert(args.end(), {"--allow-origin", "http://games.lan:8080", "--allow-origin=null"});
    bmtest::Subprocess daemon(args);
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();
    auto answer = [](const char* origin) {
        bmtest::TcpPeer page(BM_CONSUMER_PORT);
        // A minimal WebSocket upgrade request to the game port with a fixed key; only the Origin
        // header differs between calls.
        page.send(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\nOrigin: ") +
                  origin + "\r\n\r\n");
        // The first 12 characters are the status line's protocol and code: 101 accepts the
        // upgrade, 403 refuses it.
        return page.recv_some().substr(0, 12);
    };
    EXPECT_EQ(answer("http://games.lan:8080"), "HTTP/1.1 101");
    EXPECT_EQ(answer("null"), "HTTP/1.1 101");
    // The same host on another port is refused, so the comparison includes the port.
    EXPECT_EQ(answer("http://games.lan:9090"), "HTTP/1.1 403");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0) << daemon.err();
}

}  // namespace

namespace {

TEST(Daemon, PairsANewControllerThenTakesItBackAsAKnownOne) {
    bmtest::TempDir dir;
    std::string log = dir.file("injected.log");
    bmtest::Subprocess daemon({bmtest::bin_path("brindlemarchd"), "--data-dir", dir.file("data"),
                               "--injector", "log:" + log, "--no-advertise"});
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();

    // A new device: the daemon prints the code, the person types it at the controller.
    {
        // stdin is kept open so that the code can be written to the controller once the daemon has
        // printed it.
        bmtest::Subprocess phone({bmtest::bin_path("bm-controller"), "--proto", "5", "--device-id",
                                  "phone-7", "--name", "Pixel", "key A", "bye"},
                                 {}, /*with_stdin=*/true);
        ASSERT_TRUE(daemon.wait_err("pairing code for Pixel at 127.0.0.1: ", 10)) << daemon.err();
        // The newest code in the daemon's output; it must be four characters long.
        std::string code = bmtest::latest_pairing_code(daemon.err());
        ASSERT_EQ(code.size(), 4u) << daemon.err();
        phone.write_stdin(code + "\n");
        EXPECT_EQ(phone.wait(20), 0) << phone.err();
        EXPECT_TRUE(daemon.wait_err("controller connected: Pixel at 127.0.0.1 (controller 1)", 5));
        EXPECT_TRUE(daemon.wait_err("last controller left", 5));
    }
    // Waits until the log injector's file holds the line expected for the key the controller sent.
    EXPECT_TRUE(bmtest::wait_until([&] { return bmtest::read_file(log).find("key tap 38") != std::string::npos; }));

    // The same device again: admitted without a code.
    std::string before = daemon.err();
    bmtest::Subprocess phone({bmtest::bin_path("bm-controller"), "--proto", "5", "--device-id", "phone-7",
                              "--name", "Pixel", "bye"});
    EXPECT_EQ(phone.wait(20), 0) << phone.err();
    std::string after = daemon.err().substr(before.size());
    EXPECT_EQ(after.find("pairing code"), std::string::npos) << after;
    EXPECT_NE(after.find("controller connected: Pixel"), std::string::npos) << after;

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0);

    // The connections this daemon closed linger in TIME_WAIT; a restart listens anyway.
    bmtest::Subprocess again({bmtest::bin_path("brindlemarchd"), "--data-dir", dir.file("data"),
                              "--injector", "none", "--no-advertise"});
    ASSERT_TRUE(again.wait_err("ready", 20)) << again.err();
    EXPECT_NE(again.err().find("controllers TCP          port 30001: open"), std::string::npos)
        << again.err();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(20), 0);
}

// A phone chooses its own name: printed as it came, a newline and escape sequences
// in it would forge a line of the daemon's output (another device's pairing code)
// or drive the terminal; a line separator starts a new line for many readers, and
// bidirectional controls reorder the rest of the line. Neither the daemon's lines
// nor --list-devices let any of them through, C1 ones included.
TEST(Daemon, PrintsPeerNamesWithoutControlCharacters) {
    bmtest::TempDir dir;
    bmtest::Subprocess daemon(daemon_args(dir));
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();

    bmphone::PhoneOptions options;
    options.port = BM_CONTROLLER_PORT;
    // A separate loopback address keeps this phone's lines apart from anything else shown at
    // 127.0.0.1.
    options.bind_host = "127.0.0.2";
    options.device_id = "phone-evil";
    // 62 bytes: the name fits the 64 a device name keeps.
    options.device_name =
        "Evil\npairing code for P at 127.0.0.1: 1234\n\x1B[31m\xC2\x9B"
        "\xE2\x80\xA8\xE2\x80\xAEgip\xE2\x81\xA6";
    bmphone::Phone phone(options);
    // Each step must succeed in turn: open, hello, then the authentication reply within 20 s.
    ASSERT_TRUE(phone.open() && phone.hello() && phone.read_auth(20)) << phone.last_error();
    ASSERT_TRUE(daemon.wait_err(" at 127.0.0.2: ", 10)) << daemon.err();
    // The code comes from the daemon's own output, the way a person would read it.
    ASSERT_TRUE(phone.send_connect(bmtest::latest_pairing_code(daemon.err())));
    ASSERT_TRUE(phone.read_confirm(20)) << phone.last_error();
    ASSERT_TRUE(daemon.wait_err("controller connected: ", 10)) << daemon.err();
    phone.close();
    ASSERT_TRUE(daemon.wait_err("last controller left", 10)) << daemon.err();

    // Each control character becomes one '?', whatever its byte length: the newline, ESC, the
    // two-byte C2 9B and each three-byte UTF-8 sequence all show as a single '?'.
    const std::string shown = "Evil?pairing code for P at 127.0.0.1: 1234??[31m???gip?";
    const char* const controls[] = {"\x1B", "\xC2\x9B", "\xE2\x80\xA8", "\xE2\x80\xAE",
                                    "\xE2\x81\xA6"};
    const std::string err = daemon.err();
    EXPECT_NE(err.find("pairing code for " + shown + " at 127.0.0.2: "), std::string::npos) << err;
    EXPECT_NE(err.find("controller connected: " + shown + " at 127.0.0.2 (controller 1)"),
              std::string::npos)
        << err;
    // No output line may begin with the text embedded in the name, which would mean its newline
    // got through.
    EXPECT_EQ(err.find("\npairing code for P "), std::string::npos) << err;
    for (const char* control : controls) {
        EXPECT_EQ(err.find(control), std::string::npos) << err;
    }

    // A separate process on the same data folder, run while the daemon is still up.
    bmtest::Subprocess list({bmtest::bin_path("brindlemarchd"), "--list-devices", "--data-dir",
                             dir.file("data")});
    EXPECT_EQ(list.wait(20), 0) << list.err();
    // Listed as device id, name and address separated by two spaces, with the name filtered the
    // same way as in the daemon's lines.
    EXPECT_NE(list.out().find("phone-evil  " + shown + "  127.0.0.2"), std::string::npos)
        << list.out();
    for (const char* control : controls) {
        EXPECT_EQ(list.out().find(control), std::string::npos) << list.out();
    }

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0) << daemon.err();
}

}  // namespace
