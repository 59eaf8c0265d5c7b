// The local database: the file "info" in the data folder with the tables info,
// clients and history, the migration to user_version 1, the settings (version,
// uuid, clientname) and the known-controller and history records.
//
// Every statement is built with sqlite3_mprintf and every outside value goes in
// through %Q. Opened on the creating thread before the loop starts; used only on
// the loop thread afterwards. Failures are silent: reads give no value, writes are lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct bm_server;

// A controller as the store records it: plain values the caller copies from its own
// record (the store knows no controller record). Any member may be nullptr (NULL).
struct db_device {
    const char* id = nullptr;          // the device id the phone sent
    const char* name = nullptr;        // the phone's display name
    const char* location = nullptr;    // "a.b.c.d" the phone connects from
    const char* server_url = nullptr;  // binding host the phone named (history rows)
};

// Opens or creates <data_dir>/info, creates and migrates the tables, settles the
// version, clientname and uuid settings. On failure server->database stays nullptr
// and server->database_error says why. A file that can only be read is opened
// read-only: reads work, writes are lost, and database_error says why.
void db_open(bm_server* server);
// True when the database is open but only for reading.
bool db_read_only(const bm_server* server);
void db_close(bm_server* server);

// Value readers: copy into buf (cut to size - 1) and return the length; 0 when there
// is no value, the value is empty or the statement failed.
std::size_t db_get_pragma(bm_server* server, const char* name, char* buf, std::size_t size);
std::size_t db_get_setting(bm_server* server, const char* name, char* buf, std::size_t size);
void db_set_setting(bm_server* server, const char* name, const char* value);
void db_delete_setting(bm_server* server, const char* name);
// Stores the "clientname" setting, sets desktop_name and escaped_name; returns the
// new escaped_name.
std::string db_set_client_name(bm_server* server, const char* name);

void db_record_client_login(bm_server* server, const db_device& device);
// The id of the device's clients row, 0 when there is none.
std::int64_t db_client_known(bm_server* server, const char* device_id);
// options may be nullptr (stored as NULL).
void db_record_history(bm_server* server, const db_device& device, const char* mapping,
                       const char* command, const char* command_type, const char* options);
