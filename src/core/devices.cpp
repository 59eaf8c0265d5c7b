// Device trust for the shells: thin hops onto the loop thread, which alone uses the
// database and the registry while the server runs.
#include "core/devices.h"

#include <functional>

#include "controllers/client.h"
#include "controllers/trust.h"
#include "core/core.h"
#include "store/store.h"

namespace {

// Moves the row's strings into the device, so the row is spent afterwards; the row's location
// becomes last_address, and connected stays false for the caller to set.
bm_known_device known_device(db_client_row&& row) {
    bm_known_device device;
    device.device_id = std::move(row.device);
    device.name = std::move(row.name);
    device.last_address = std::move(row.location);
    device.last_login = row.lastlogin;
    device.connections = row.connections;
    return device;
}

// Runs fn on the loop thread (or here when the loop is not running). During
// shutdown fn does not run and the caller returns its defaults.
void on_loop(bm_server* server, const std::function<void()>& fn) {
    server_call_on_loop(&server->loop, fn);
}

// A yes-or-no value read on the loop thread.
bool read_on_loop(bm_server* server, const std::function<bool()>& read) {
    bool on = false;
    on_loop(server, [&] { on = read(); });
    return on;
}

// Stores a flag setting and returns what is stored afterwards (unchanged when the
// database cannot be written).
bool store_flag(bm_server* server, void (*write)(bm_store*, bool), bool (*read)(bm_store*),
                bool on) {
    // Write and read-back run in one loop task, so no other loop work can change the setting
    // between them; a skipped hop returns false.
    return read_on_loop(server, [&] {
        write(&server->store, on);
        return read(&server->store);
    });
}

}  // namespace

// The list keeps db_list_clients' order; when the hop is skipped during shutdown, the empty vector
// is returned.
std::vector<bm_known_device> server_known_devices(bm_server* server) {
    std::vector<bm_known_device> devices;
    on_loop(server, [&] {
        for (db_client_row& row : db_list_clients(&server->store)) {
            bm_known_device device = known_device(std::move(row));
            // Scans the whole registry for each row, so a device with several connected sessions
            // still gives one entry, marked connected once any of them matches.
            for (const auto& item : server->controllers.client_registry) {
                const bm_client* client = item.second;
                // Clients marked removed but still in the registry, and those not yet or no longer
                // Connected, do not count.
                if (!client->removed && client->conn_state == ClientState::Connected &&
                    device.device_id == client->device_id) {
                    device.connected = true;
                }
            }
            devices.push_back(std::move(device));
        }
    });
    return devices;
}

bool server_forget_device(bm_server* server, const std::string& device_id) {
    bool forgotten = false;
    on_loop(server, [&] {
        // Only the forgotten outcome gives true; every other outcome, and a hop skipped during
        // shutdown, gives false, though trust_forget_device may still have ended the sessions.
        forgotten = trust_forget_device(&server->controllers, device_id.c_str()).result ==
                    db_forget_result::outcome::forgotten;
    });
    return forgotten;
}

bool server_always_pair(bm_server* server) {
    // Asks the controllers' trust state, which combines the stored setting with the run's flag,
    // unlike the _setting reader below that reads the store alone.
    return read_on_loop(server, [server] { return trust_always_pair(&server->controllers); });
}

bool server_always_pair_setting(bm_server* server) {
    return read_on_loop(server, [server] { return db_always_pair(&server->store); });
}

bool server_set_always_pair(bm_server* server, bool on) {
    return store_flag(server, db_set_always_pair, db_always_pair, on);
}

bool server_known_any_address(bm_server* server) {
    return read_on_loop(server, [server] { return trust_any_address(&server->controllers); });
}

bool server_known_any_address_setting(bm_server* server) {
    return read_on_loop(server, [server] { return db_known_any_address(&server->store); });
}

bool server_set_known_any_address(bm_server* server, bool on) {
    return store_flag(server, db_set_known_any_address, db_known_any_address, on);
}

bool server_pairing_locked(bm_server* server) {
    bool locked = false;
    // Reads the trust record's lock flag directly; false when the hop is skipped.
    on_loop(server, [&] { locked = server->controllers.trust.locked; });
    return locked;
}

bool server_allow_pairing(bm_server* server) {
    bool was_locked = false;
    // Passes on trust_allow_pairing's answer, which is whether a lock was there to clear.
    on_loop(server, [&] { was_locked = trust_allow_pairing(&server->controllers); });
    return was_locked;
}

db_existing database_known_devices(const std::string& data_dir,
                                   std::vector<bm_known_device>* devices, std::string* error) {
    // A store of its own holding only data_dir, apart from any running server's store; false opens
    // it read-only.
    bm_store store;
    store.data_dir = data_dir;
    const db_existing state = db_open_existing(&store, false);
    *error = store.database_error;
    // When the database did not open, *devices is untouched and there is nothing to close.
    if (state != db_existing::open) return state;
    for (db_client_row& row : db_list_clients(&store))
        devices->push_back(known_device(std::move(row)));
    db_close(&store);
    return state;
}

db_existing database_forget_device(const std::string& data_dir, const std::string& device_id,
                                   db_forget_result* result, std::string* error) {
    bm_store store;
    store.data_dir = data_dir;
    // Opened writable, since a row is removed; *result is set only when it opened.
    const db_existing state = db_open_existing(&store, true);
    *error = store.database_error;
    if (state != db_existing::open) return state;
    *result = db_forget_client(&store, device_id.c_str());
    db_close(&store);
    return state;
}
