// The local database: the file "info" in the data folder, its three tables, the
// migration to schema version 1, the desktop's settings and the records of known
// controllers and of their launch and binding requests.
//
// Schema (version 1; version 0 lacks info.modified):
//   info    (id INTEGER PRIMARY KEY, name TEXT, value TEXT, created NUMERIC, modified NUMERIC)
//   clients (id INTEGER PRIMARY KEY, device TEXT, name TEXT, created NUMERIC,
//            lastlogin NUMERIC, lastlocation TEXT, connectioncount NUMERIC)
//   history (id INTEGER PRIMARY KEY, device TEXT, location TEXT, serverurl TEXT,
//            mapping TEXT, commandtype TEXT, command TEXT, options TEXT, created NUMERIC)
// Times are seconds since the epoch as unsigned 32-bit decimals.
//
// Every statement is formatted by sqlite3_mprintf with each outside value through
// %Q, run at once and freed; row-returning statements are stepped exactly once and
// always finalised. Failures are silent by design: a read gives no value, a write is
// lost, and the server carries on. Only the reason the file could not be opened (or
// could be opened only for reading) is kept (bm_store::database_error), for the log.
//
// The file runs in WAL mode with synchronous=NORMAL: a commit appends to the log and
// does not wait for the disk, so a history row costs the loop thread no flush, and a
// process killed at any moment loses no committed row. Readers in other processes
// do not block the loop's writes; a writer of another process is waited for at
// most BUSY_TIMEOUT_MS. The history keeps the newest HISTORY_ROWS_KEPT rows.
#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "server/server.h"
#include "util/strutil.h"

namespace {

// Values read at open go through buffers of this size (1023 bytes and a zero).
constexpr std::size_t VALUE_BUFFER_BYTES = 1024;

constexpr const char* DATABASE_FILE_NAME = "info";

constexpr int BUSY_TIMEOUT_MS = 200;
// A command run beside the daemon waits this long for the loop's transaction (a
// login or a history row: milliseconds) before it gives up.
constexpr int COMMAND_BUSY_TIMEOUT_MS = 5000;
constexpr int HISTORY_ROWS_KEPT = 1000;

constexpr const char* CREATE_INFO =
    "CREATE TABLE IF NOT EXISTS info (id INTEGER PRIMARY KEY, name TEXT, value TEXT, "
    "created NUMERIC)";
constexpr const char* CREATE_CLIENTS =
    "CREATE TABLE IF NOT EXISTS clients (id INTEGER PRIMARY KEY, device TEXT, name TEXT, "
    "created NUMERIC, lastlogin NUMERIC, lastlocation TEXT, connectioncount NUMERIC)";
constexpr const char* CREATE_HISTORY =
    "CREATE TABLE IF NOT EXISTS history (id INTEGER PRIMARY KEY, device TEXT, location TEXT, "
    "serverurl TEXT, mapping TEXT, commandtype TEXT, command TEXT, options TEXT, "
    "created NUMERIC)";

struct SqlTextFree {
    void operator()(char* text) const { sqlite3_free(text); }
};
using SqlText = std::unique_ptr<char, SqlTextFree>;

struct StatementFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// sqlite3_mprintf into an owned string; empty when out of memory.
SqlText format_sql(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SqlText text(sqlite3_vmprintf(format, args));
    va_end(args);
    return text;
}

// Runs a statement that returns nothing; its outcome is not examined.
void execute(sqlite3* db, const SqlText& sql) {
    if (db == nullptr || !sql) return;
    sqlite3_exec(db, sql.get(), nullptr, nullptr, nullptr);
}

void execute(sqlite3* db, const char* sql) {
    if (db == nullptr) return;
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Prepares a whole statement; empty when it does not prepare.
Statement prepare(sqlite3* db, const SqlText& sql) {
    if (db == nullptr || !sql) return nullptr;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.get(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return Statement(raw);
}

// Steps once and copies the first column of the row into buf (cut to size - 1).
// Returns the length written; 0 without a row, with a NULL or empty value, or on
// failure.
std::size_t read_first_text(const Statement& stmt, char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return 0;
    buf[0] = 0;
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    if (text == nullptr) return 0;
    std::size_t len = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0));
    copy_truncated(std::span<char>(buf, size),
                   std::string_view(reinterpret_cast<const char*>(text), len));
    return std::strlen(buf);
}

unsigned now_seconds() {
    return static_cast<unsigned>(std::time(nullptr));
}

// The platform hook that is told the server UUID whenever it changes. Nothing on
// this platform needs it.
void announce_uid(bm_store*, const char*) {}

// Creates an empty file at path unless something is there already; SQLite takes an
// empty file as an empty database. Returns false with the reason in error.
bool ensure_file(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return true;
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// Why the database file at path cannot be written ("" when it can): the file itself,
// or its folder, which must take the write-ahead log and its index beside it.
std::string write_refusal(const std::string& path, const std::string& folder) {
    if (::access(path.c_str(), W_OK) != 0) {
        return "cannot write " + path + ": " + std::strerror(errno);
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        return "cannot write in " + folder + ": " + std::strerror(errno);
    }
    return {};
}

// Opens path for reading only. A file in WAL mode needs its -shm index beside it;
// where that cannot be made (a read-only file system) the file is opened as
// immutable, which nobody can be writing there anyway. nullptr with the reason in
// error when neither works.
sqlite3* open_read_only(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
            SQLITE_OK) {
        return db;
    }
    sqlite3_close(db);
    db = nullptr;
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    uri += "?immutable=1";
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        error =
            "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

bool has_clients_table(sqlite3* db) {
    Statement stmt = prepare(
        db, format_sql("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'clients'"));
    return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW;
}

std::string column_text(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// The UUID settles in this order: the stored setting, else the UUID already handed
// to the hook, else a new one, which is then stored.
void settle_uid(bm_store* store) {
    char value[VALUE_BUFFER_BYTES];
    if (db_get_setting(store, "uuid", value, sizeof value) > 0) {
        copy_truncated(store->server_uid, value);
        if (store->announced_uid[0] == 0 ||
            std::strcmp(store->announced_uid, store->server_uid) != 0) {
            copy_truncated(store->announced_uid, store->server_uid);
            announce_uid(store, store->announced_uid);
        }
        return;
    }
    if (store->announced_uid[0] != 0) {
        copy_truncated(store->server_uid, store->announced_uid);
    } else {
        make_uuid(store->server_uid);
        copy_truncated(store->announced_uid, store->server_uid);
        announce_uid(store, store->announced_uid);
    }
    db_set_setting(store, "uuid", store->server_uid);
}

bool has_column(sqlite3* db, const char* table, const char* column) {
    Statement stmt = prepare(
        db, format_sql("SELECT 1 FROM pragma_table_info(%Q) WHERE name = %Q", table, column));
    return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW;
}

}  // namespace

void db_open(bm_store* store) {
    store->database = nullptr;
    store->database_error.clear();
    if (store->data_dir.empty()) {
        store->database_error = "no data folder";
        return;
    }
    const std::string path = store->data_dir + "/" + DATABASE_FILE_NAME;
    if (!ensure_file(path, store->database_error)) return;

    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        store->database_error =
            "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return;
    }
    // SQLite quietly falls back to reading a file it may not write; and a folder
    // that takes no new file leaves no room for the write-ahead log. Either way the
    // database is for reading only, and is opened as such.
    std::string read_only = write_refusal(path, store->data_dir);
    if (read_only.empty() && sqlite3_db_readonly(db, "main") == 1) {
        read_only = path + " was opened read-only";
    }
    if (!read_only.empty()) {
        sqlite3_close(db);
        db = open_read_only(path, store->database_error);
        if (db == nullptr) return;
        store->database_error = read_only;
    }
    store->database = db;
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    execute(db, "PRAGMA journal_mode = WAL");
    execute(db, "PRAGMA synchronous = NORMAL");

    execute(db, CREATE_INFO);
    execute(db, CREATE_CLIENTS);
    execute(db, CREATE_HISTORY);

    char value[VALUE_BUFFER_BYTES];
    if (db_get_pragma(store, "user_version", value, sizeof value) == 0 ||
        std::strcmp(value, "0") == 0) {
        // On a version-0 file that already has the column the ALTER fails; the
        // version still moves to 1.
        execute(db, "ALTER TABLE info ADD COLUMN modified NUMERIC");
        execute(db, "PRAGMA user_version = 1");
    }
    // The link-layer address of a device's latest connection, which the version
    // number does not cover (files of other versions keep theirs): the column is
    // added where it is missing, and every row keeps its values (NULL: not seen).
    if (!has_column(db, "clients", "lastlink")) {
        execute(db, "ALTER TABLE clients ADD COLUMN lastlink TEXT");
    }

    if (db_get_setting(store, "version", value, sizeof value) == 0) {
        db_set_setting(store, "version", "1");
    }
    if (db_get_setting(store, "clientname", value, sizeof value) > 0) {
        copy_truncated(store->desktop_name, value);
    }
    settle_uid(store);
}

bool db_read_only(const bm_store* store) {
    return store->database != nullptr && sqlite3_db_readonly(store->database, "main") == 1;
}

void db_close(bm_store* store) {
    if (store->database == nullptr) return;
    sqlite3_close(store->database);
    store->database = nullptr;
}

std::size_t db_get_pragma(bm_store* store, const char* name, char* buf, std::size_t size) {
    Statement stmt = prepare(store->database, format_sql("PRAGMA %Q", name));
    return read_first_text(stmt, buf, size);
}

std::size_t db_get_setting(bm_store* store, const char* name, char* buf, std::size_t size) {
    Statement stmt =
        prepare(store->database, format_sql("SELECT value FROM info WHERE name = %Q", name));
    return read_first_text(stmt, buf, size);
}

void db_set_setting(bm_store* store, const char* name, const char* value) {
    if (store->database == nullptr) return;
    char current[VALUE_BUFFER_BYTES];
    std::size_t found = db_get_setting(store, name, current, sizeof current);
    unsigned now = now_seconds();
    // An empty stored value reads as absent, so it gets a second row rather than
    // an update; readers keep seeing the first row.
    if (found > 0) {
        execute(store->database,
                format_sql("UPDATE info SET value = %Q, modified = %u WHERE name = %Q", value, now,
                           name));
    } else {
        execute(store->database,
                format_sql("INSERT INTO info (name, value, created) VALUES (%Q,%Q,%u)", name, value,
                           now));
    }
}

void db_delete_setting(bm_store* store, const char* name) {
    execute(store->database, format_sql("DELETE FROM info WHERE name = %Q", name));
}

std::string db_set_client_name(bm_store* store, const char* name) {
    const char* text = name != nullptr ? name : "";
    db_set_setting(store, "clientname", text);
    copy_truncated(store->desktop_name, text);
    store->escaped_name = url_escape(store->desktop_name);
    return store->escaped_name;
}

void db_record_client_login(bm_store* store, const db_device& device) {
    sqlite3* db = store->database;
    if (db == nullptr) return;
    unsigned now = now_seconds();
    sqlite3_int64 id = 0;
    std::uint32_t count = 1;
    {
        Statement stmt = prepare(
            db, format_sql("SELECT id, connectioncount FROM clients WHERE device = %Q", device.id));
        if (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
            id = sqlite3_column_int64(stmt.get(), 0);
            count = static_cast<std::uint32_t>(sqlite3_column_int(stmt.get(), 1)) + 1u;
        }
    }
    // An empty link-layer address is stored as NULL: not seen (a loopback or
    // routed peer, or one the neighbour table had forgotten).
    const char* link = device.link != nullptr && device.link[0] != '\0' ? device.link : nullptr;
    if (id != 0) {
        execute(db,
                format_sql("UPDATE clients SET lastlogin = '%u', lastlocation = %Q, "
                           "lastlink = %Q, connectioncount = '%u' WHERE id = %llu",
                           now, device.location, link, count, static_cast<unsigned long long>(id)));
    } else {
        execute(db, format_sql("INSERT INTO clients (device, name, created, lastlogin, "
                               "lastlocation, lastlink, connectioncount) "
                               "VALUES (%Q,%Q,'%u','%u',%Q,%Q,%u)",
                               device.id, device.name, now, now, device.location, link, count));
    }
}

std::optional<db_client_place> db_client_last_place(bm_store* store, const char* device_id) {
    Statement stmt = prepare(
        store->database,
        format_sql("SELECT lastlocation, lastlink FROM clients WHERE device = %Q", device_id));
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
    db_client_place place;
    for (int column : {0, 1}) {
        const unsigned char* text = sqlite3_column_text(stmt.get(), column);
        (column == 0 ? place.location : place.link) =
            text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    return place;
}

std::int64_t db_client_known(bm_store* store, const char* device_id) {
    Statement stmt =
        prepare(store->database, format_sql("SELECT id FROM clients WHERE device = %Q", device_id));
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;
    return sqlite3_column_int64(stmt.get(), 0);
}

void db_record_history(bm_store* store, const db_device& device, const char* mapping,
                       const char* command, const char* command_type, const char* options) {
    if (store->database == nullptr) return;
    // The row and the trimming of the oldest rows commit together. Ids only grow
    // (rows are removed from the low end), so the newest rows are the highest ids.
    execute(store->database,
            format_sql("BEGIN;"
                       "INSERT INTO history (device, location, serverurl, mapping, commandtype, "
                       "command, options, created) VALUES (%Q,%Q,%Q,%Q,%Q,%Q,%Q,%u);"
                       "DELETE FROM history WHERE id < (SELECT id FROM history ORDER BY id DESC "
                       "LIMIT 1 OFFSET %d);"
                       "COMMIT;",
                       device.id, device.location, device.server_url, mapping, command_type,
                       command, options, now_seconds(), HISTORY_ROWS_KEPT - 1));
    // A statement that failed inside the transaction leaves it open; end it so
    // that later statements are not swallowed by it.
    if (sqlite3_get_autocommit(store->database) == 0) execute(store->database, "ROLLBACK");
}

db_existing db_open_existing(bm_store* store, bool writable) {
    store->database = nullptr;
    store->database_error.clear();
    if (store->data_dir.empty()) {
        store->database_error = "no data folder";
        return db_existing::missing;
    }
    const std::string path = store->data_dir + "/" + DATABASE_FILE_NAME;
    // SQLite would create a missing file when opening for writing; this must not.
    if (::access(path.c_str(), F_OK) != 0) {
        store->database_error = "no database at " + path;
        return db_existing::missing;
    }
    sqlite3* db = nullptr;
    if (writable) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_db_readonly(db, "main") == 1) {
            store->database_error = "cannot write " + path + ": " +
                                    (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
            sqlite3_close(db);
            return db_existing::failed;
        }
    } else {
        db = open_read_only(path, store->database_error);
        if (db == nullptr) return db_existing::failed;
    }
    sqlite3_busy_timeout(db, COMMAND_BUSY_TIMEOUT_MS);
    // SQLite opens lazily: a file that is no database shows on the first read.
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        store->database_error = "cannot read " + path + ": " + sqlite3_errmsg(db);
        sqlite3_close(db);
        return db_existing::failed;
    }
    store->database = db;
    return db_existing::open;
}

std::vector<db_client_row> db_list_clients(bm_store* store) {
    std::vector<db_client_row> rows;
    if (store->database == nullptr || !has_clients_table(store->database)) return rows;
    Statement stmt =
        prepare(store->database, format_sql("SELECT device, name, lastlocation, lastlogin, "
                                            "connectioncount FROM clients "
                                            "ORDER BY lastlogin DESC, id DESC"));
    while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
        db_client_row row;
        row.device = column_text(stmt.get(), 0);
        row.name = column_text(stmt.get(), 1);
        row.location = column_text(stmt.get(), 2);
        row.lastlogin = sqlite3_column_int64(stmt.get(), 3);
        row.connections = sqlite3_column_int64(stmt.get(), 4);
        rows.push_back(std::move(row));
    }
    return rows;
}

db_forget_result db_forget_client(bm_store* store, const char* device_id) {
    db_forget_result out;
    sqlite3* db = store->database;
    if (db == nullptr) {
        out.error = store->database_error.empty() ? "no database" : store->database_error;
        return out;
    }
    if (!has_clients_table(db)) {
        out.result = db_forget_result::outcome::unknown;
        return out;
    }
    Statement select = prepare(
        db,
        format_sql("SELECT name FROM clients WHERE device = %Q ORDER BY id LIMIT 1", device_id));
    const int step = select ? sqlite3_step(select.get()) : SQLITE_ERROR;
    if (step == SQLITE_DONE) {
        out.result = db_forget_result::outcome::unknown;
        return out;
    }
    if (step != SQLITE_ROW) {
        out.error = sqlite3_errmsg(db);
        return out;
    }
    out.name = column_text(select.get(), 0);
    select.reset();
    SqlText sql = format_sql("DELETE FROM clients WHERE device = %Q", device_id);
    if (!sql || sqlite3_exec(db, sql.get(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        out.error = sqlite3_errmsg(db);
        return out;
    }
    // Another connection may have removed the row in between: then it is gone anyway.
    out.result = db_forget_result::outcome::forgotten;
    return out;
}

bool db_get_flag(bm_store* store, const char* name) {
    char value[VALUE_BUFFER_BYTES];
    return db_get_setting(store, name, value, sizeof value) > 0 && std::strcmp(value, "1") == 0;
}

void db_set_flag(bm_store* store, const char* name, bool on) {
    db_set_setting(store, name, on ? "1" : "0");
}

bool db_always_pair(bm_store* store) {
    return db_get_flag(store, "always_pair");
}

void db_set_always_pair(bm_store* store, bool on) {
    db_set_flag(store, "always_pair", on);
}

bool db_known_any_address(bm_store* store) {
    return db_get_flag(store, "known_any_address");
}

void db_set_known_any_address(bm_store* store, bool on) {
    db_set_flag(store, "known_any_address", on);
}
