// brindlemarchd --list-devices and --forget as processes, against real database
// files: the table and its order, an empty or missing database, an unknown id,
// and a server holding the same database meanwhile.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/devices.h"
#include "phone/phone.h"
#include "store/store.h"
#include "support.h"

namespace {

// status keeps -1 when wait() yields no exit status, because brindlemarchd() fills it with
// value_or(-1).
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the daemon binary with args after its path, waits for it to exit, then returns its status
// and both output streams.
Outcome brindlemarchd(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bmtest::bin_path("brindlemarchd")};
    argv.insert(argv.end(), args.begin(), args.end());
    // TZ=UTC makes the LAST LOGIN column fixed: 1700000000 prints as 2023-11-14 22:13.
    bmtest::Subprocess process(argv, {{"TZ", "UTC"}});
    Outcome run;
    run.status = process.wait().value_or(-1);
    run.out = process.out();
    run.err = process.err();
    return run;
}

// A database as the daemon makes it, with these clients rows.
void make_database(const std::string& dir, const std::string& inserts) {
    // The result of mkdir is ignored, so a folder that already exists is fine.
    mkdir(dir.c_str(), 0700);
    bm_store store;
    store.data_dir = dir;
    db_open(&store);
    // A failing ASSERT here returns only from this helper, so callers that must stop wrap the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(store.database, nullptr) << store.database_error;
    // sqlite3_exec runs every statement in inserts; passing "SELECT 1" leaves a database with no
    // client rows.
    ASSERT_EQ(sqlite3_exec(store.database, inserts.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    db_close(&store);
}

TEST(ListDevices, PrintsAnAlignedTableLatestLoginFirstWithoutWritingTheFile) {
    bmtest::TempDir dir;
    // 1700000000 is 2023-11-14 22:13 UTC.
    make_database(dir.path(),
                  "INSERT INTO clients (device, name, created, lastlogin, lastlocation, "
                  "connectioncount) VALUES "
                  "('pixel-7', 'Pixel', 1, 1700000000, '192.168.1.20', 3),"
                  "('ipad-42', 'Café iPad', 1, 1700086400, '192.168.1.31', 12),"
                  "('odd', 'Evil' || char(27) || '[31m' || char(155) || '2J', 1, 1600000000, "
                  "'10.0.0.9', 1),"
                  "('bare', NULL, 1, 0, NULL, 1);");
    // The info file is read before and compared after the run to show that listing never writes
    // it.
    const std::string before = bmtest::read_file(dir.file("info"));
    const Outcome run = brindlemarchd({"--list-devices", "--data-dir", dir.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    // Rows are ordered by lastlogin, newest first: 1700086400 (one day after 1700000000), then
    // 1700000000, then 1600000000, then 0. Each column is as wide as its widest cell plus two
    // spaces. NAME is 14 wide: "Evil?[31m?2J" is 12 characters, and "Café iPad" counts as 9
    // characters, not 10 bytes. Control characters print as '?', and NULL values or a zero login
    // print as '-'.
    EXPECT_EQ(run.out,
              "DEVICE ID  NAME          LAST ADDRESS  LAST LOGIN        CONNECTIONS\n"
              "ipad-42    Café iPad     192.168.1.31  2023-11-15 22:13           12\n"
              "pixel-7    Pixel         192.168.1.20  2023-11-14 22:13            3\n"
              "odd        Evil?[31m?2J  10.0.0.9      2020-09-13 12:26            1\n"
              "bare       -             -             -                           1\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(bmtest::read_file(dir.file("info")), before);
}

TEST(ListDevices, NoDevicesNoDatabaseNoFolder) {
    bmtest::TempDir dir;
    // The wrapper ends this test if make_database fails.
    ASSERT_NO_FATAL_FAILURE(make_database(dir.file("empty"), "SELECT 1"));
    // A file that is no database at all is an error, not an empty list.
    ASSERT_EQ(mkdir(dir.file("garbage").c_str(), 0700), 0);
    // Four kilobytes of 'x' make an info file that SQLite cannot read as a database.
    bmtest::write_file(dir.file("garbage/info"), std::string(4096, 'x'));
    struct Case {
        const char* folder;
        int status;
        const char* out;
        const char* err_has;
    };
    // A missing folder still exits 0 with the empty-list message but notes on stderr that there is
    // no database; the garbage folder exits 1.
    const Case cases[] = {
        {"empty", 0, "No known devices.\n", ""},
        {"missing/deeper", 0, "No known devices.\n", "no database at "},
        {"garbage", 1, "", "brindlemarchd: cannot read "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const Outcome run = brindlemarchd({"--list-devices", "--data-dir", dir.file(c.folder)});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        // An empty err_has always matches, because find("") returns 0.
        EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    }
    struct stat st {};
    EXPECT_NE(stat(dir.file("missing").c_str(), &st), 0) << "the folder is not created";
}

TEST(ForgetDevice, UnknownIdsAndMissingDatabasesFail) {
    bmtest::TempDir dir;
    make_database(dir.path(), "SELECT 1");
    // An existing database without the id and a folder that does not exist fail the same way.
    for (const std::string& folder : {dir.path(), dir.file("missing")}) {
        SCOPED_TRACE(folder);
        const Outcome run = brindlemarchd({"--forget", "no-such-phone", "--data-dir", folder});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // Only the first line of stderr is compared; anything after the first newline is ignored.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), "no such device: no-such-phone\n");
    }
    struct stat st {};
    EXPECT_NE(stat(dir.file("missing").c_str(), &st), 0) << "the folder is not created";
    // --forget with no value is a usage error and exits with status 2.
    const Outcome bare = brindlemarchd({"--forget"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_NE(bare.err.find("--forget needs a value"), std::string::npos) << bare.err;
}

// Both commands beside a running server that holds the database open (and writes
// to it while they run): listing sees its rows, forgetting takes effect at the
// device's next HELLO.
TEST(ForgetDevice, BesideARunningServerTheDevicePairsAnewNextTime) {
    bmtest::TestServer srv([](bm_server_options& o) { o.client_time_scale = 0.2; });
    // Pairs one device and returns whether the server admitted it without a code. If it did not,
    // the lambda waits for a pairing-screen note and sends that note's first argument as the code.
    auto pair = [&](const std::string& did) {
        bmphone::PhoneOptions options;
        options.port = srv.tcp_port();
        options.device_id = did;
        options.device_name = did == "dev-a" ? "Phone A" : "Phone B";
        bmphone::Phone phone(options);
        // The count taken before the HELLO makes the wait pick up the note for this phone, not one
        // from an earlier pairing.
        const std::size_t before = srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
        EXPECT_TRUE(phone.open() && phone.hello() && phone.read_auth()) << phone.last_error();
        if (!phone.auto_admitted()) {
            EXPECT_TRUE(bmtest::wait_until(
                [&] { return srv.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) > before; }));
            EXPECT_TRUE(phone.send_connect(srv.wait_note(NOTE_DISPLAY_PAIRING_SCREEN)->args.at(0)));
        }
        EXPECT_TRUE(phone.read_confirm()) << phone.last_error();
        return phone.auto_admitted();
    };
    EXPECT_FALSE(pair("dev-a"));
    EXPECT_FALSE(pair("dev-b"));
    // dev-a is now known, so it is admitted without a code, and its connection count becomes 2.
    EXPECT_TRUE(pair("dev-a"));
    // A device stays connected while the commands run.
    bmphone::PhoneOptions options;
    options.port = srv.tcp_port();
    options.device_id = "dev-b";
    bmphone::Phone connected(options);
    // This phone stays connected with its session unconfirmed while both commands run.
    ASSERT_TRUE(connected.open() && connected.hello() && connected.read_auth());

    const Outcome list = brindlemarchd({"--list-devices", "--data-dir", srv.data_dir()});
    EXPECT_EQ(list.status, 0) << list.err;
    const auto line_of = [&](const std::string& did) {
        // Searching for a newline, the id and a space skips the header and any id that merely
        // starts with did; the returned line keeps its newline.
        const auto at = list.out.find("\n" + did + " ");
        return at == std::string::npos ? std::string()
                                       : list.out.substr(at + 1, list.out.find('\n', at + 1) - at);
    };
    EXPECT_EQ(list.out.substr(0, 10), "DEVICE ID ") << list.out;
    EXPECT_NE(line_of("dev-a").find(" Phone A  127.0.0.1  "), std::string::npos) << list.out;
    // The last three characters are the right-aligned count 2 from dev-a's two pairings.
    EXPECT_EQ(line_of("dev-a").substr(line_of("dev-a").size() - 3), " 2\n") << list.out;
    EXPECT_NE(line_of("dev-b").find(" Phone B  127.0.0.1  "), std::string::npos) << list.out;

    const Outcome forget = brindlemarchd({"--forget", "dev-a", "--data-dir", srv.data_dir()});
    EXPECT_EQ(forget.status, 0) << forget.err;
    EXPECT_EQ(forget.out, "forgotten: Phone A (dev-a)\n");
    // Tests the --forget=id spelling; the id is already gone, so this second forget fails.
    const Outcome again = brindlemarchd({"--forget=dev-a", "--data-dir", srv.data_dir()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "no such device: dev-a\n");

    // The running server reports only dev-b, so it sees the row deleted by the other process.
    auto devices = server_known_devices(srv.get());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_id, "dev-b");
    // After being forgotten, dev-a has to pair with a code again.
    EXPECT_FALSE(pair("dev-a")) << "a forgotten device pairs with the code";
}

}  // namespace
