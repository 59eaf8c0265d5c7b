// The local database: the file "info" in the data folder with the tables info,
// clients and history, the migration to user_version 1 (and the clients column
// lastlink, added to a file that lacks it), the settings (version,
// uuid, clientname, always_pair) and the known-controller and history records.
//
// Every statement is built with sqlite3_mprintf and every outside value goes in
// through %Q. Opened on the creating thread before the loop starts; used only on
// the loop thread afterwards. Failures are silent: reads give no value, writes are
// lost. The device commands (db_open_existing) open the same file from another
// process, beside a running daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// The store's record: the database and the desktop's identity that it settles
// (the uuid, and the name: the host name or the stored clientname). Embedded in the
// server; opened by core before the loop starts.
struct bm_store {
    sqlite3* database = nullptr;  // nullptr: running without persistence
    std::string data_dir;         // folder of "info" and the binding cache; "" without
    std::string database_error;   // why the database is unavailable or read-only
    char desktop_name[65] = {};   // display name (host name or stored clientname)
    std::string escaped_name;     // url_escape(desktop_name) as advertised
    char server_uid[65] = {};     // the server's UUID, 36 characters
    char announced_uid[65] = {};  // UUID last handed to the UID hook
    // Hands a usage report URL to the shells (core fills it; empty: reports go nowhere).
    std::function<void(const std::string& url)> send_report;
};

// A controller as the store records it: plain values the caller copies from its own
// record (the store knows no controller record). Any member may be nullptr (NULL).
struct db_device {
    const char* id = nullptr;          // the device id the phone sent
    const char* name = nullptr;        // the phone's display name
    const char* location = nullptr;    // "a.b.c.d" the phone connects from
    const char* server_url = nullptr;  // binding host the phone named (history rows)
    const char* link = nullptr;        // link-layer address at location; "" or nullptr: unknown
};

// Opens or creates <data_dir>/info, creates and migrates the tables, settles the
// version, clientname and uuid settings (desktop_name becomes the stored clientname
// when there is one). On failure store->database stays nullptr
// and store->database_error says why. A file that can only be read is opened
// read-only: reads work, writes are lost, and database_error says why.
void db_open(bm_store* store);
// True when the database is open but only for reading.
bool db_read_only(const bm_store* store);
void db_close(bm_store* store);

// Value readers: copy into buf (cut to size - 1) and return the length; 0 when there
// is no value, the value is empty or the statement failed.
std::size_t db_get_pragma(bm_store* store, const char* name, char* buf, std::size_t size);
std::size_t db_get_setting(bm_store* store, const char* name, char* buf, std::size_t size);
void db_set_setting(bm_store* store, const char* name, const char* value);
void db_delete_setting(bm_store* store, const char* name);
// Stores the "clientname" setting, sets desktop_name and escaped_name; returns the
// new escaped_name.
std::string db_set_client_name(bm_store* store, const char* name);

void db_record_client_login(bm_store* store, const db_device& device);
// The id of the device's clients row, 0 when there is none.
std::int64_t db_client_known(bm_store* store, const char* device_id);
// Where a known device last connected from: its address "a.b.c.d" and the
// link-layer address seen with it ("" when none was). nullopt: no row (or no
// database).
struct db_client_place {
    std::string location;
    std::string link;
};
std::optional<db_client_place> db_client_last_place(bm_store* store, const char* device_id);
// options may be nullptr (stored as NULL).
void db_record_history(bm_store* store, const db_device& device, const char* mapping,
                       const char* command, const char* command_type, const char* options);

// ---- Known devices, for the user to see and forget ----------------------------

// Opens the existing <data_dir>/info without creating, migrating or settling
// anything, for a command run beside the daemon: read-only (the file is never
// written), or for writing with a busy timeout long enough to wait out the loop's
// short transactions. Otherwise database_error says why: there is no data folder
// or no file (missing), or the file does not open (failed).
enum class db_existing { open, missing, failed };
db_existing db_open_existing(bm_store* store, bool writable);

// One clients row.
struct db_client_row {
    std::string device;          // device id
    std::string name;            // device name at its first connection
    std::string location;        // address of its latest connection
    std::int64_t lastlogin = 0;  // seconds since the epoch
    std::int64_t connections = 0;
};
// Every known device, latest login first. Empty without a database or table.
std::vector<db_client_row> db_list_clients(bm_store* store);

// Removes every clients row of device_id (the history stays). The outcome is
// reported, unlike the loop's writes: a command must say whether it worked.
struct db_forget_result {
    enum class outcome { forgotten, unknown, failed } result = outcome::failed;
    std::string name;   // forgotten: the device's name
    std::string error;  // failed: SQLite's reason
};
db_forget_result db_forget_client(bm_store* store, const char* device_id);

// The "always_pair" setting ("1" or "0"): known devices are asked for the code too.
// Read anew each time, so a change by another connection counts at once.
bool db_always_pair(bm_store* store);
void db_set_always_pair(bm_store* store, bool on);

// A flag setting: true when it holds "1". Read anew each time.
bool db_get_flag(bm_store* store, const char* name);
void db_set_flag(bm_store* store, const char* name, bool on);

// The "known_any_address" setting ("1" or "0"): a known device is admitted on its
// id from any address, not only from the one it last connected from.
bool db_known_any_address(bm_store* store);
void db_set_known_any_address(bm_store* store, bool on);
