// The local database on real SQLite files in a temporary folder: first and later
// starts, the migration, settings, client logins, history rows (and their limit),
// the journal settings, a data folder that cannot hold the file, a file that can
// only be read (tested as root too, on a read-only bind mount), and crash safety
// under SIGKILL. The file is inspected through a second, independent SQLite
// connection; writers that must be killed or must see a read-only mount are this
// test program run again as a child (see ChildMode).
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <random>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/server.h"
#include "support.h"
#include "util/strutil.h"

namespace {

namespace fs = std::filesystem;

using Row = std::vector<std::optional<std::string>>;

class Scratch {
  public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "bm-store-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// Rows of a query run on its own connection to the file.
std::vector<Row> query(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::vector<Row> rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const unsigned char* text = sqlite3_column_text(stmt, i);
            row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text))
                               : std::nullopt);
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

void run(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

std::string one(const std::string& file, const std::string& sql) {
    auto rows = query(file, sql);
    if (rows.size() != 1 || rows[0].empty() || !rows[0][0]) return "<none>";
    return *rows[0][0];
}

// A server record as creation leaves it just before the database step.
struct Desktop {
    bm_server server;
    explicit Desktop(const std::string& dir, const char* host = "host-box") {
        server.store.data_dir = dir;
        copy_truncated(server.store.desktop_name, host);
        db_open(&server.store);
    }
    ~Desktop() { db_close(&server.store); }
    bm_server* operator->() { return &server; }
    bm_server* get() { return &server; }
};

db_device make_client(const char* device_id, const char* name, const char* ip) {
    return {device_id, name, ip, "bindings.example.test"};
}

class StoreTest : public ::testing::Test {
  protected:
    Scratch dir;
    std::string db_file = dir.file("info");
};

TEST_F(StoreTest, FirstStartCreatesSchemaAndSettings) {
    ASSERT_FALSE(fs::exists(db_file));
    unsigned before = static_cast<unsigned>(std::time(nullptr));
    Desktop desk(dir.path());
    ASSERT_NE(desk->store.database, nullptr) << desk->store.database_error;
    EXPECT_EQ(desk->store.database_error, "");
    EXPECT_TRUE(fs::is_regular_file(db_file));

    EXPECT_EQ(query(db_file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<Row>{{"clients"}, {"history"}, {"info"}}));
    EXPECT_EQ(query(db_file, "SELECT name FROM pragma_table_info('info') ORDER BY cid"),
              (std::vector<Row>{{"id"}, {"name"}, {"value"}, {"created"}, {"modified"}}));
    EXPECT_EQ(one(db_file, "PRAGMA user_version"), "1");

    char buf[1024];
    EXPECT_EQ(db_get_pragma(&desk.get()->store, "user_version", buf, sizeof buf), 1u);
    EXPECT_STREQ(buf, "1");

    auto rows = query(db_file,
                      "SELECT name, value, typeof(created), created, modified "
                      "FROM info ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "version");
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[1][0], "uuid");
    ASSERT_TRUE(rows[1][1]);
    EXPECT_EQ(rows[1][1]->size(), 36u);
    EXPECT_EQ(*rows[1][1], desk->store.server_uid);
    EXPECT_STREQ(desk->store.announced_uid, desk->store.server_uid);
    for (const auto& row : rows) {
        EXPECT_EQ(row[2], "integer");
        EXPECT_GE(std::stoul(*row[3]), before);
        EXPECT_EQ(row[4], std::nullopt);
    }
    // No stored clientname: the host name stays.
    EXPECT_STREQ(desk->store.desktop_name, "host-box");
}

TEST_F(StoreTest, LaterStartsKeepTheUuidAndAddNoRows) {
    std::string first_uid;
    {
        Desktop desk(dir.path());
        first_uid = desk->store.server_uid;
    }
    // A non-zero version other than 1 proves that the migration step is skipped.
    run(db_file, "PRAGMA user_version = 7");
    Desktop again(dir.path());
    ASSERT_NE(again->store.database, nullptr);
    EXPECT_EQ(again->store.server_uid, first_uid);
    EXPECT_EQ(again->store.announced_uid, first_uid);
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM info"), "2");
    EXPECT_EQ(one(db_file, "PRAGMA user_version"), "7");
}

TEST_F(StoreTest, AnnouncedUidIsReusedWhenNoneIsStored) {
    bm_server server;
    server.store.data_dir = dir.path();
    copy_truncated(server.store.announced_uid, "11111111-2222-4333-8444-555555555555");
    db_open(&server.store);
    EXPECT_STREQ(server.store.server_uid, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(one(db_file, "SELECT value FROM info WHERE name = 'uuid'"),
              "11111111-2222-4333-8444-555555555555");
    db_close(&server.store);
}

TEST_F(StoreTest, VersionZeroFileThatAlreadyHasModifiedIsMigrated) {
    run(db_file,
        "CREATE TABLE info (id INTEGER PRIMARY KEY, name TEXT, value TEXT, created NUMERIC, "
        "modified NUMERIC);"
        "INSERT INTO info (name, value, created) VALUES ('uuid', "
        "'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', 5);");
    ASSERT_EQ(one(db_file, "PRAGMA user_version"), "0");
    Desktop desk(dir.path());
    ASSERT_NE(desk->store.database, nullptr);
    EXPECT_EQ(one(db_file, "PRAGMA user_version"), "1");
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM pragma_table_info('info')"), "5");
    EXPECT_STREQ(desk->store.server_uid, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    EXPECT_EQ(query(db_file, "SELECT name FROM info ORDER BY id"),
              (std::vector<Row>{{"uuid"}, {"version"}}));
    // The other tables were created alongside.
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "3");
}

TEST_F(StoreTest, StoredClientNameReplacesTheHostName) {
    {
        Desktop desk(dir.path());
        EXPECT_EQ(db_set_client_name(&desk.get()->store, "Den's PC"), "Den%27s%20PC");
        EXPECT_STREQ(desk->store.desktop_name, "Den's PC");
        EXPECT_EQ(desk->store.escaped_name, "Den%27s%20PC");
    }
    EXPECT_EQ(one(db_file, "SELECT value FROM info WHERE name = 'clientname'"), "Den's PC");
    Desktop again(dir.path(), "other-host");
    EXPECT_STREQ(again->store.desktop_name, "Den's PC");

    // A name longer than the field keeps its first 64 bytes.
    std::string long_name(80, 'n');
    db_set_client_name(&again.get()->store, long_name.c_str());
    EXPECT_EQ(std::string(again->store.desktop_name), long_name.substr(0, 64));
    EXPECT_EQ(again->store.escaped_name, long_name.substr(0, 64));
}

TEST_F(StoreTest, EmptyStoredClientNameCountsAsAbsent) {
    {
        Desktop desk(dir.path());
        db_set_client_name(&desk.get()->store, "");
    }
    Desktop again(dir.path(), "host-two");
    EXPECT_STREQ(again->store.desktop_name, "host-two");
}

TEST_F(StoreTest, SettingsUpdateInsertAndDelete) {
    Desktop desk(dir.path());
    bm_server* s = desk.get();
    char buf[1024];

    db_set_setting(&s->store, "theme", "dark");
    std::string created = one(db_file, "SELECT created FROM info WHERE name = 'theme'");
    db_set_setting(&s->store, "theme", "it's light");
    auto rows = query(db_file,
                      "SELECT value, created, typeof(modified) FROM info "
                      "WHERE name = 'theme'");
    EXPECT_EQ(rows, (std::vector<Row>{{"it's light", created, "integer"}}));
    EXPECT_EQ(db_get_setting(&s->store, "theme", buf, sizeof buf), 10u);
    EXPECT_STREQ(buf, "it's light");

    // A value longer than the buffer is cut to it.
    char small[4];
    EXPECT_EQ(db_get_setting(&s->store, "theme", small, sizeof small), 3u);
    EXPECT_STREQ(small, "it'");

    // An empty value reads as absent, so the next write adds a row instead of
    // updating, and reads keep finding the empty first row.
    db_set_setting(&s->store, "motd", "");
    EXPECT_EQ(db_get_setting(&s->store, "motd", buf, sizeof buf), 0u);
    db_set_setting(&s->store, "motd", "hello");
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM info WHERE name = 'motd'"), "2");
    EXPECT_EQ(db_get_setting(&s->store, "motd", buf, sizeof buf), 0u);

    EXPECT_EQ(db_get_setting(&s->store, "missing", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");

    db_delete_setting(&s->store, "motd");
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM info WHERE name = 'motd'"), "0");
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM info"), "3");
}

// A file whose clients table predates the link-layer column gets it, and keeps every
// row; logins then record where a device was, which db_client_last_place reads back.
TEST_F(StoreTest, LastPlaceColumnIsAddedKeepingEveryRow) {
    run(db_file,
        "CREATE TABLE clients (id INTEGER PRIMARY KEY, device TEXT, name TEXT, "
        "created NUMERIC, lastlogin NUMERIC, lastlocation TEXT, connectioncount NUMERIC);"
        "INSERT INTO clients (device, name, created, lastlogin, lastlocation, connectioncount) "
        "VALUES ('dev-a', 'A', 1, 2, '10.0.0.7', 3), ('dev-b', 'B', 4, 5, NULL, 6);"
        "PRAGMA user_version = 1;");
    Desktop desk(dir.path());
    bm_server* s = desk.get();
    EXPECT_EQ(query(db_file, "SELECT device, name, created, lastlogin, lastlocation, "
                             "connectioncount, lastlink FROM clients ORDER BY id"),
              (std::vector<Row>{{"dev-a", "A", "1", "2", "10.0.0.7", "3", std::nullopt},
                                {"dev-b", "B", "4", "5", std::nullopt, "6", std::nullopt}}));
    EXPECT_EQ(one(db_file, "PRAGMA user_version"), "1");

    auto place = db_client_last_place(&s->store, "dev-a");
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->location, "10.0.0.7");
    EXPECT_EQ(place->link, "");
    EXPECT_FALSE(db_client_last_place(&s->store, "dev-c").has_value());

    db_device moved = make_client("dev-a", "A", "10.0.0.8");
    moved.link = "aa:bb:cc:dd:ee:ff";
    db_record_client_login(&s->store, moved);
    place = db_client_last_place(&s->store, "dev-a");
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->location, "10.0.0.8");
    EXPECT_EQ(place->link, "aa:bb:cc:dd:ee:ff");
    // A login where the neighbour table had no entry: not seen, so NULL.
    db_record_client_login(&s->store, make_client("dev-a", "A", "10.0.0.9"));
    EXPECT_EQ(query(db_file, "SELECT lastlink FROM clients WHERE device = 'dev-a'"),
              (std::vector<Row>{{std::nullopt}}));
}

TEST_F(StoreTest, ClientLoginsInsertThenCount) {
    Desktop desk(dir.path());
    bm_server* s = desk.get();
    const char* device = "dev'1); DROP TABLE clients; --";
    EXPECT_EQ(db_client_known(&s->store, device), 0);

    db_device client = make_client(device, "Ann's phone", "10.0.0.5");
    db_record_client_login(&s->store, client);
    const std::string select =
        "SELECT device, name, created, lastlogin, lastlocation, connectioncount, "
        "typeof(connectioncount), typeof(lastlogin), id FROM clients";
    auto rows = query(db_file, select);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], device);
    EXPECT_EQ(rows[0][1], "Ann's phone");
    EXPECT_EQ(rows[0][2], rows[0][3]);
    EXPECT_EQ(rows[0][4], "10.0.0.5");
    EXPECT_EQ(rows[0][5], "1");
    EXPECT_EQ(rows[0][6], "integer");
    EXPECT_EQ(rows[0][7], "integer");
    const std::string id = *rows[0][8];
    EXPECT_EQ(db_client_known(&s->store, device), std::stoll(id));

    // Later logins move lastlogin and lastlocation, count up and keep name and created.
    run(db_file, "UPDATE clients SET created = 100, lastlogin = 100");
    db_device again = make_client(device, "Renamed", "10.0.0.6");
    db_record_client_login(&s->store, again);
    db_record_client_login(&s->store, again);
    rows = query(db_file, select);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "Ann's phone");
    EXPECT_EQ(rows[0][2], "100");
    EXPECT_NE(rows[0][3], "100");
    EXPECT_EQ(rows[0][4], "10.0.0.6");
    EXPECT_EQ(rows[0][5], "3");
    EXPECT_EQ(rows[0][6], "integer");
    EXPECT_EQ(rows[0][8], id);

    // A second device gets its own row; a similar but different id stays unknown.
    db_device other = make_client("dev-2", "Bo", "10.0.0.7");
    db_record_client_login(&s->store, other);
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM clients"), "2");
    EXPECT_NE(db_client_known(&s->store, "dev-2"), 0);
    EXPECT_EQ(db_client_known(&s->store, "dev'1"), 0);
}

TEST_F(StoreTest, HistoryRowsKeepValuesAndNullOptions) {
    Desktop desk(dir.path());
    db_device client = make_client("d'id", "Ann", "192.168.1.20");
    db_record_history(&desk.get()->store, client, "game'42", "http://games.test/play?a='b'", "URL",
                      nullptr);
    db_record_history(&desk.get()->store, client, "g2", "http://games.test/2", "BINDING", "chrome");
    auto rows = query(db_file,
                      "SELECT device, location, serverurl, mapping, commandtype, "
                      "command, options, typeof(created) FROM history ORDER BY id");
    EXPECT_EQ(rows, (std::vector<Row>{
                        {"d'id", "192.168.1.20", "bindings.example.test", "game'42", "URL",
                         "http://games.test/play?a='b'", std::nullopt, "integer"},
                        {"d'id", "192.168.1.20", "bindings.example.test", "g2", "BINDING",
                         "http://games.test/2", "chrome", "integer"},
                    }));
}

// Without a database every operation is a quiet no-op and the name still changes.
void expect_runs_without_database(bm_server* s) {
    char buf[16] = "x";
    EXPECT_EQ(db_get_setting(&s->store, "uuid", buf, sizeof buf), 0u);
    EXPECT_EQ(db_get_pragma(&s->store, "user_version", buf, sizeof buf), 0u);
    db_set_setting(&s->store, "a", "b");
    db_delete_setting(&s->store, "a");
    db_device client = make_client("d", "n", "127.0.0.1");
    db_record_client_login(&s->store, client);
    db_record_history(&s->store, client, "m", "c", "URL", nullptr);
    EXPECT_EQ(db_client_known(&s->store, "d"), 0);
    EXPECT_EQ(db_set_client_name(&s->store, "New Name"), "New%20Name");
    EXPECT_STREQ(s->store.desktop_name, "New Name");
    EXPECT_EQ(s->store.server_uid[0], '\0');
    db_close(&s->store);
}

TEST_F(StoreTest, UnusableDataFolderLeavesNoDatabaseAndAReason) {
    // A data folder whose parent is a regular file (unwritable even for root).
    std::ofstream(dir.file("plain")) << "not a folder";
    struct Case {
        std::string data_dir;
        std::string reason;
    } cases[] = {
        {"", "no data folder"},
        {dir.file("plain"), "cannot create " + dir.file("plain") + "/info: Not a directory"},
        {dir.file("missing"),
         "cannot create " + dir.file("missing") + "/info: No such file or directory"},
    };
    for (const auto& c : cases) {
        bm_server server;
        server.store.data_dir = c.data_dir;
        db_open(&server.store);
        EXPECT_EQ(server.store.database, nullptr) << c.data_dir;
        EXPECT_EQ(server.store.database_error, c.reason);
        expect_runs_without_database(&server);
    }

    // "info" exists but SQLite cannot open it as a file.
    fs::create_directory(db_file);
    bm_server server;
    server.store.data_dir = dir.path();
    db_open(&server.store);
    EXPECT_EQ(server.store.database, nullptr);
    EXPECT_EQ(server.store.database_error.rfind("cannot open " + db_file + ": ", 0), 0u)
        << server.store.database_error;
    expect_runs_without_database(&server);
}

// ---------------------------------------------------------------------------
// Journal, history limit
// ---------------------------------------------------------------------------

TEST_F(StoreTest, WriteAheadLogWithNormalSyncAndAReaderDoesNotBlockWrites) {
    Desktop desk(dir.path());
    ASSERT_NE(desk->store.database, nullptr);
    char buf[64];
    ASSERT_GT(db_get_pragma(&desk.get()->store, "journal_mode", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "wal");
    ASSERT_GT(db_get_pragma(&desk.get()->store, "synchronous", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "1") << "NORMAL";
    EXPECT_EQ(one(db_file, "PRAGMA journal_mode"), "wal") << "kept in the file";

    // Another process in the middle of reading (a device list, say).
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT name FROM info", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);

    db_device client = make_client("dev-r", "Reader's neighbour", "10.0.0.9");
    db_record_client_login(&desk.get()->store, client);
    db_record_history(&desk.get()->store, client, "g", "http://g.test/", "URL", nullptr);
    EXPECT_NE(db_client_known(&desk.get()->store, "dev-r"), 0);
    sqlite3_finalize(stmt);
    sqlite3_close(reader);
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM history"), "1");
}

TEST_F(StoreTest, HistoryKeepsTheNewestThousandRows) {
    { Desktop desk(dir.path()); }
    // A file from before the limit, with more rows than it allows.
    run(db_file,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
        "INSERT INTO history (mapping) SELECT 'old-' || i FROM n");
    Desktop desk(dir.path());
    db_device client = make_client("d", "n", "10.0.0.1");
    db_record_history(&desk.get()->store, client, "new-1", "c", "URL", nullptr);
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM history"), "1000");
    EXPECT_EQ(one(db_file, "SELECT mapping FROM history ORDER BY id LIMIT 1"), "old-502");
    for (int i = 2; i <= 1001; ++i) {
        db_record_history(&desk.get()->store, client, ("new-" + std::to_string(i)).c_str(), "c",
                          "URL", nullptr);
    }
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM history"), "1000");
    EXPECT_EQ(one(db_file, "SELECT mapping FROM history ORDER BY id LIMIT 1"), "new-2");
    EXPECT_EQ(one(db_file, "SELECT mapping FROM history ORDER BY id DESC LIMIT 1"), "new-1001");
}

// ---------------------------------------------------------------------------
// Child processes: a read-only data folder and SIGKILL in a write flood
// ---------------------------------------------------------------------------

// This program, run again with BM_STORE_CHILD set, does the child's part before any
// test runs and exits:
//   open   opens BM_STORE_DIR and prints "state=<open|read-only|none>", "error=...",
//          "uid=...", "known=<id of device dev-0>", then tries to write a login and
//          a history row;
//   flood  opens BM_STORE_DIR and writes logins of devices "dev-<i>" and history
//          rows "<i>" from i = BM_STORE_FROM on, printing "<i>\n" once both are
//          committed (seen by its own connection), until killed.
class ChildMode : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* mode = std::getenv("BM_STORE_CHILD");
        if (mode == nullptr) return;
        bm_server server;
        server.store.data_dir = std::getenv("BM_STORE_DIR");
        db_open(&server.store);
        if (std::string(mode) == "open") {
            std::printf("state=%s\nerror=%s\nuid=%s\nknown=%lld\n",
                        db_read_only(&server.store) ? "read-only"
                        : server.store.database     ? "open"
                                                    : "none",
                        server.store.database_error.c_str(), server.store.server_uid,
                        static_cast<long long>(db_client_known(&server.store, "dev-0")));
            db_device client = make_client("dev-ro", "n", "10.0.0.1");
            db_record_client_login(&server.store, client);
            db_record_history(&server.store, client, "ro", "c", "URL", nullptr);
        } else {
            for (long i = std::atol(std::getenv("BM_STORE_FROM"));; ++i) {
                std::string device = "dev-" + std::to_string(i);
                db_device client = make_client(device.c_str(), "flood", "10.0.0.1");
                db_record_client_login(&server.store, client);
                db_record_history(&server.store, client, std::to_string(i).c_str(), "c", "URL",
                                  nullptr);
                if (db_client_known(&server.store, device.c_str()) == 0) continue;
                std::string line = std::to_string(i) + "\n";
                if (::write(1, line.data(), line.size()) < 0) break;
            }
        }
        std::fflush(stdout);
        db_close(&server.store);
        std::_Exit(0);
    }
};

const auto* child_mode = ::testing::AddGlobalTestEnvironment(new ChildMode);

std::string self_exe() {
    return fs::read_symlink("/proc/self/exe").string();
}

// The child's argv for a data folder that must be read-only. As root, permissions
// do not hold: the folder is bind-mounted read-only in a private mount namespace
// (and, with own_network, the child gets its own network namespace too, so that
// the daemon's fixed ports are free). Otherwise the folder (and the file in it) lose
// their write permission.
std::vector<std::string> read_only_argv(const std::string& folder,
                                        const std::vector<std::string>& argv,
                                        bool own_network = false) {
    if (geteuid() != 0) {
        chmod((folder + "/info").c_str(), 0400);
        chmod(folder.c_str(), 0500);
        return argv;
    }
    std::vector<std::string> wrapped = {"unshare", "-m"};
    if (own_network) wrapped.push_back("-n");
    std::vector<std::string> rest = {
        "sh", "-c",
        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" \"$1\" && shift && "
        "{ ip link set lo up 2>/dev/null; exec \"$@\"; }",
        "read-only-child", folder};
    wrapped.insert(wrapped.end(), rest.begin(), rest.end());
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

std::string reason_text() {
    return geteuid() == 0 ? "Read-only file system" : "Permission denied";
}

TEST_F(StoreTest, ReadOnlyDataFolderLeavesNoDatabase) {
    bmtest::Subprocess child(read_only_argv(dir.path(), {self_exe()}),
                             {{"BM_STORE_CHILD", "open"}, {"BM_STORE_DIR", dir.path()}});
    ASSERT_EQ(child.wait(30.0), 0) << child.err();
    EXPECT_NE(child.out().find("state=none\nerror=cannot create " + db_file + ": " + reason_text() +
                               "\n"),
              std::string::npos)
        << child.out() << child.err();
    EXPECT_FALSE(fs::exists(db_file));
}

TEST_F(StoreTest, DatabaseThatOpensOnlyForReadingIsReadOnlyNotOpen) {
    std::string uid;
    {
        Desktop desk(dir.path());
        uid = desk->store.server_uid;
        db_device client = make_client("dev-0", "n", "10.0.0.1");
        db_record_client_login(&desk.get()->store, client);
    }
    bmtest::Subprocess child(read_only_argv(dir.path(), {self_exe()}),
                             {{"BM_STORE_CHILD", "open"}, {"BM_STORE_DIR", dir.path()}});
    ASSERT_EQ(child.wait(30.0), 0) << child.err();
    const std::string out = child.out();
    EXPECT_NE(out.find("state=read-only\nerror=cannot write "), std::string::npos) << out;
    EXPECT_NE(out.find(": " + reason_text() + "\n"), std::string::npos) << out;
    // Reads still answer; writes are lost.
    EXPECT_NE(out.find("uid=" + uid + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("known=0\n"), std::string::npos) << out;
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(db_file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM clients"), "1");
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM history"), "0");
    EXPECT_EQ(one(db_file, "PRAGMA integrity_check"), "ok");

    // The tray says so (offscreen, on ephemeral ports).
    {
        bmtest::Subprocess tray(
            read_only_argv(dir.path(), {bmtest::bin_path("brindlemarch"), "--data-dir", dir.path(),
                                        "--injector", "none", "--bind-address", "127.0.0.1",
                                        "--controller-port", "0", "--discovery-port", "-1",
                                        "--consumer-port", "-1", "--no-web-controller"}),
            {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", dir.path()}});
        EXPECT_TRUE(tray.wait_err("database: read-only (cannot write ", 20.0)) << tray.err();
        tray.signal(SIGTERM);
        EXPECT_EQ(tray.wait(15.0), 0) << tray.err();
    }

    // So does the daemon's summary. It needs the fixed ports, so a network namespace
    // of its own, which only root can make.
    if (geteuid() != 0) GTEST_SKIP() << "the daemon's fixed ports need a network namespace";
    bmtest::Subprocess app(read_only_argv(dir.path(),
                                          {bmtest::bin_path("brindlemarchd"), "--data-dir",
                                           dir.path(), "--injector", "none", "--no-advertise"},
                                          true));
    ASSERT_TRUE(app.wait_err("ready", 20.0)) << app.err();
    EXPECT_NE(app.err().find("database:                read-only (cannot write " + db_file + ": " +
                             reason_text() + "); nothing is stored\n"),
              std::string::npos)
        << app.err();
    EXPECT_EQ(app.err().find("database:                open"), std::string::npos) << app.err();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(15.0), 0) << app.err();
}

TEST_F(StoreTest, SigkillDuringAWriteFloodLosesNoCommittedRow) {
    { Desktop desk(dir.path()); }
    std::mt19937 random(std::random_device{}());
    long next = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bmtest::Subprocess writer({self_exe()}, {{"BM_STORE_CHILD", "flood"},
                                                 {"BM_STORE_DIR", dir.path()},
                                                 {"BM_STORE_FROM", std::to_string(next)}});
        // A random moment: after some number of committed rows and a few microseconds.
        long rows = std::uniform_int_distribution<long>(5, 400)(random);
        auto lines = [&] {
            std::string out = writer.out();
            return std::count(out.begin(), out.end(), '\n');
        };
        ASSERT_TRUE(bmtest::wait_until([&] { return lines() >= rows; }, 60.0)) << writer.err();
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        writer.signal(SIGKILL);
        ASSERT_EQ(writer.wait(10.0), 128 + SIGKILL);

        // Every row the writer saw committed is there, and the file is sound.
        std::string out = writer.out();
        out.erase(out.rfind('\n') + 1);  // whole lines only
        std::vector<std::string> acked;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            // Digits only: the test framework prints its own lines first.
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                acked.push_back(line);
            }
        }
        ASSERT_FALSE(acked.empty());
        EXPECT_EQ(one(db_file, "PRAGMA integrity_check"), "ok");
        std::set<std::optional<std::string>> devices, mappings;
        for (auto& row : query(db_file, "SELECT device FROM clients")) devices.insert(row[0]);
        for (auto& row : query(db_file, "SELECT mapping FROM history")) mappings.insert(row[0]);
        int lost = 0;
        for (const auto& i : acked) {
            lost += devices.count("dev-" + i) == 0;
            lost += mappings.count(i) == 0;
        }
        EXPECT_EQ(lost, 0) << "rows " << acked.front() << ".." << acked.back();
        EXPECT_LT(acked.size(), 1000u) << "all of them still fit the history";
        next = std::stol(acked.back()) + 1000;  // it may have committed more than it told
    }
}

}  // namespace
