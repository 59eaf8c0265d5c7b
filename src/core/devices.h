// What the shells may do about device trust: list the known devices, forget one,
// ask known devices for the code every time, and allow pairing again after the
// pairing lock. Each call on a server runs its work on the loop thread and waits
// for it (or runs it here before the loop starts or after it ended), so it may be
// called from the GUI thread. The database_* calls work on a data folder without
// a server, beside a running one (the daemon's --list-devices and --forget).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controllers/trust.h"  // the pairing lock's limit
#include "store/store.h"        // db_existing, db_forget_result

struct bm_server;

struct bm_known_device {
    std::string device_id;
    std::string name;             // as the device named itself at its first connection
    std::string last_address;     // "a.b.c.d" of its latest connection
    std::int64_t last_login = 0;  // seconds since the epoch
    std::int64_t connections = 0;
    bool connected = false;  // a session of this device is connected now
};

// Latest login first; empty without a database.
std::vector<bm_known_device> server_known_devices(bm_server* server);

// Removes the device's row and ends its sessions at once (BYE). false when the
// database had no row for it (its sessions end all the same).
bool server_forget_device(bm_server* server, const std::string& device_id);

// "Ask for the code every time": the effective value (the stored setting, or the
// run's --always-pair), and the stored setting alone. The setter stores the
// setting and returns what is stored afterwards (unchanged when the database
// cannot be written).
bool server_always_pair(bm_server* server);
bool server_always_pair_setting(bm_server* server);
bool server_set_always_pair(bm_server* server, bool on);

// "Known phones may connect from any address", likewise: the effective value (the
// stored setting, or the run's --known-any-address), the stored setting alone, and
// its setter, which returns what is stored afterwards.
bool server_known_any_address(bm_server* server);
bool server_known_any_address_setting(bm_server* server);
bool server_set_known_any_address(bm_server* server, bool on);

// Whether pairing is locked after too many wrong codes; allowing it again clears
// the lock. Returns whether it was locked.
bool server_pairing_locked(bm_server* server);
bool server_allow_pairing(bm_server* server);

// The database of data_dir, never created, opened read-only: its known devices,
// latest login first, in *devices. Not open: *error says why.
db_existing database_known_devices(const std::string& data_dir,
                                   std::vector<bm_known_device>* devices, std::string* error);

// Removes device_id's row from the database of data_dir (never created); the
// outcome in *result when it opened, else why in *error.
db_existing database_forget_device(const std::string& data_dir, const std::string& device_id,
                                   db_forget_result* result, std::string* error);
