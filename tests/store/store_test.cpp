// The local database on real SQLite files in a temporary folder: first and later
// starts, the migration, settings, client logins, history rows and a data folder
// that cannot hold the file. The file is inspected through a second, independent
// SQLite connection.
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "controllers/client.h"
#include "server/server.h"
#include "server/strutil.h"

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
        server.data_dir = dir;
        copy_truncated(server.desktop_name, host);
        db_open(&server);
    }
    ~Desktop() { db_close(&server); }
    bm_server* operator->() { return &server; }
    bm_server* get() { return &server; }
};

bm_client make_client(const char* device_id, const char* name, const char* ip) {
    bm_client client;
    copy_truncated(client.device_id, device_id);
    copy_truncated(client.device_name, name);
    copy_truncated(client.ip_text, ip);
    copy_truncated(client.server_url, "bindings.example.test");
    return client;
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
    ASSERT_NE(desk->database, nullptr) << desk->database_error;
    EXPECT_EQ(desk->database_error, "");
    EXPECT_TRUE(fs::is_regular_file(db_file));

    EXPECT_EQ(query(db_file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<Row>{{"clients"}, {"history"}, {"info"}}));
    EXPECT_EQ(query(db_file, "SELECT name FROM pragma_table_info('info') ORDER BY cid"),
              (std::vector<Row>{{"id"}, {"name"}, {"value"}, {"created"}, {"modified"}}));
    EXPECT_EQ(one(db_file, "PRAGMA user_version"), "1");

    char buf[1024];
    EXPECT_EQ(db_get_pragma(desk.get(), "user_version", buf, sizeof buf), 1u);
    EXPECT_STREQ(buf, "1");

    auto rows = query(db_file, "SELECT name, value, typeof(created), created, modified "
                               "FROM info ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "version");
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[1][0], "uuid");
    ASSERT_TRUE(rows[1][1]);
    EXPECT_EQ(rows[1][1]->size(), 36u);
    EXPECT_EQ(*rows[1][1], desk->server_uid);
    EXPECT_STREQ(desk->announced_uid, desk->server_uid);
    for (const auto& row : rows) {
        EXPECT_EQ(row[2], "integer");
        EXPECT_GE(std::stoul(*row[3]), before);
        EXPECT_EQ(row[4], std::nullopt);
    }
    // No stored clientname: the host name stays.
    EXPECT_STREQ(desk->desktop_name, "host-box");
}

TEST_F(StoreTest, LaterStartsKeepTheUuidAndAddNoRows) {
    std::string first_uid;
    {
        Desktop desk(dir.path());
        first_uid = desk->server_uid;
    }
    // A non-zero version other than 1 proves that the migration step is skipped.
    run(db_file, "PRAGMA user_version = 7");
    Desktop again(dir.path());
    ASSERT_NE(again->database, nullptr);
    EXPECT_EQ(again->server_uid, first_uid);
    EXPECT_EQ(again->announced_uid, first_uid);
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM info"), "2");
    EXPECT_EQ(one(db_file, "PRAGMA user_version"), "7");
}

TEST_F(StoreTest, AnnouncedUidIsReusedWhenNoneIsStored) {
    bm_server server;
    server.data_dir = dir.path();
    copy_truncated(server.announced_uid, "11111111-2222-4333-8444-555555555555");
    db_open(&server);
    EXPECT_STREQ(server.server_uid, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(one(db_file, "SELECT value FROM info WHERE name = 'uuid'"),
              "11111111-2222-4333-8444-555555555555");
    db_close(&server);
}

TEST_F(StoreTest, VersionZeroFileThatAlreadyHasModifiedIsMigrated) {
    run(db_file,
        "CREATE TABLE info (id INTEGER PRIMARY KEY, name TEXT, value TEXT, created NUMERIC, "
        "modified NUMERIC);"
        "INSERT INTO info (name, value, created) VALUES ('uuid', "
        "'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', 5);");
    ASSERT_EQ(one(db_file, "PRAGMA user_version"), "0");
    Desktop desk(dir.path());
    ASSERT_NE(desk->database, nullptr);
    EXPECT_EQ(one(db_file, "PRAGMA user_version"), "1");
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM pragma_table_info('info')"), "5");
    EXPECT_STREQ(desk->server_uid, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    EXPECT_EQ(query(db_file, "SELECT name FROM info ORDER BY id"),
              (std::vector<Row>{{"uuid"}, {"version"}}));
    // The other tables were created alongside.
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "3");
}

TEST_F(StoreTest, StoredClientNameReplacesTheHostName) {
    {
        Desktop desk(dir.path());
        EXPECT_EQ(db_set_client_name(desk.get(), "Den's PC"), "Den%27s%20PC");
        EXPECT_STREQ(desk->desktop_name, "Den's PC");
        EXPECT_EQ(desk->escaped_name, "Den%27s%20PC");
    }
    EXPECT_EQ(one(db_file, "SELECT value FROM info WHERE name = 'clientname'"), "Den's PC");
    Desktop again(dir.path(), "other-host");
    EXPECT_STREQ(again->desktop_name, "Den's PC");

    // A name longer than the field keeps its first 64 bytes.
    std::string long_name(80, 'n');
    db_set_client_name(again.get(), long_name.c_str());
    EXPECT_EQ(std::string(again->desktop_name), long_name.substr(0, 64));
    EXPECT_EQ(again->escaped_name, long_name.substr(0, 64));
}

TEST_F(StoreTest, EmptyStoredClientNameCountsAsAbsent) {
    {
        Desktop desk(dir.path());
        db_set_client_name(desk.get(), "");
    }
    Desktop again(dir.path(), "host-two");
    EXPECT_STREQ(again->desktop_name, "host-two");
}

TEST_F(StoreTest, SettingsUpdateInsertAndDelete) {
    Desktop desk(dir.path());
    bm_server* s = desk.get();
    char buf[1024];

    db_set_setting(s, "theme", "dark");
    std::string created = one(db_file, "SELECT created FROM info WHERE name = 'theme'");
    db_set_setting(s, "theme", "it's light");
    auto rows = query(db_file, "SELECT value, created, typeof(modified) FROM info "
                               "WHERE name = 'theme'");
    EXPECT_EQ(rows, (std::vector<Row>{{"it's light", created, "integer"}}));
    EXPECT_EQ(db_get_setting(s, "theme", buf, sizeof buf), 10u);
    EXPECT_STREQ(buf, "it's light");

    // A value longer than the buffer is cut to it.
    char small[4];
    EXPECT_EQ(db_get_setting(s, "theme", small, sizeof small), 3u);
    EXPECT_STREQ(small, "it'");

    // An empty value reads as absent, so the next write adds a row instead of
    // updating, and reads keep finding the empty first row.
    db_set_setting(s, "motd", "");
    EXPECT_EQ(db_get_setting(s, "motd", buf, sizeof buf), 0u);
    db_set_setting(s, "motd", "hello");
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM info WHERE name = 'motd'"), "2");
    EXPECT_EQ(db_get_setting(s, "motd", buf, sizeof buf), 0u);

    EXPECT_EQ(db_get_setting(s, "missing", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");

    db_delete_setting(s, "motd");
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM info WHERE name = 'motd'"), "0");
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM info"), "3");
}

TEST_F(StoreTest, ClientLoginsInsertThenCount) {
    Desktop desk(dir.path());
    bm_server* s = desk.get();
    const char* device = "dev'1); DROP TABLE clients; --";
    EXPECT_EQ(db_client_known(s, device), 0);

    bm_client client = make_client(device, "Ann's phone", "10.0.0.5");
    db_record_client_login(s, &client);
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
    EXPECT_EQ(db_client_known(s, device), std::stoll(id));

    // Later logins move lastlogin and lastlocation, count up and keep name and created.
    run(db_file, "UPDATE clients SET created = 100, lastlogin = 100");
    bm_client again = make_client(device, "Renamed", "10.0.0.6");
    db_record_client_login(s, &again);
    db_record_client_login(s, &again);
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
    bm_client other = make_client("dev-2", "Bo", "10.0.0.7");
    db_record_client_login(s, &other);
    EXPECT_EQ(one(db_file, "SELECT count(*) FROM clients"), "2");
    EXPECT_NE(db_client_known(s, "dev-2"), 0);
    EXPECT_EQ(db_client_known(s, "dev'1"), 0);
}

TEST_F(StoreTest, HistoryRowsKeepValuesAndNullOptions) {
    Desktop desk(dir.path());
    bm_client client = make_client("d'id", "Ann", "192.168.1.20");
    db_record_history(desk.get(), &client, "game'42", "http://games.test/play?a='b'", "URL",
                      nullptr);
    db_record_history(desk.get(), &client, "g2", "http://games.test/2", "BINDING", "chrome");
    auto rows = query(db_file, "SELECT device, location, serverurl, mapping, commandtype, "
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
    EXPECT_EQ(db_get_setting(s, "uuid", buf, sizeof buf), 0u);
    EXPECT_EQ(db_get_pragma(s, "user_version", buf, sizeof buf), 0u);
    db_set_setting(s, "a", "b");
    db_delete_setting(s, "a");
    bm_client client = make_client("d", "n", "127.0.0.1");
    db_record_client_login(s, &client);
    db_record_history(s, &client, "m", "c", "URL", nullptr);
    EXPECT_EQ(db_client_known(s, "d"), 0);
    EXPECT_EQ(db_set_client_name(s, "New Name"), "New%20Name");
    EXPECT_STREQ(s->desktop_name, "New Name");
    EXPECT_EQ(s->server_uid[0], '\0');
    db_close(s);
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
        {dir.file("missing"), "cannot create " + dir.file("missing") + "/info: No such file or directory"},
    };
    for (const auto& c : cases) {
        bm_server server;
        server.data_dir = c.data_dir;
        db_open(&server);
        EXPECT_EQ(server.database, nullptr) << c.data_dir;
        EXPECT_EQ(server.database_error, c.reason);
        expect_runs_without_database(&server);
    }

    // "info" exists but SQLite cannot open it as a file.
    fs::create_directory(db_file);
    bm_server server;
    server.data_dir = dir.path();
    db_open(&server);
    EXPECT_EQ(server.database, nullptr);
    EXPECT_EQ(server.database_error.rfind("cannot open " + db_file + ": ", 0), 0u)
        << server.database_error;
    expect_runs_without_database(&server);
}

TEST_F(StoreTest, ReadOnlyDataFolderLeavesNoDatabase) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    bm_server server;
    server.data_dir = dir.path();
    db_open(&server);
    EXPECT_EQ(server.database, nullptr);
    EXPECT_EQ(server.database_error, "cannot create " + db_file + ": Permission denied");
    expect_runs_without_database(&server);
}

}  // namespace
