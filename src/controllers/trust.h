// Device trust: whether a device the database knows may connect on its device id
// alone, the pairing lock that stops a code-guessing stranger for good, and
// forgetting a device.
//
// A device id is no secret (phones send it in every DISCOVER), so a known device
// is admitted on it only from where it last connected: the same address, and the
// same link-layer address where the kernel's neighbour table has one (a stranger
// who only listened cannot do that; one who takes over the phone's address can).
// From anywhere else it is asked for the code like a new device. The user decides
// how far it is trusted: "known_any_address" (the stored setting, or the run's
// option) admits known devices from any address, "always_pair" (likewise) asks
// them for the code as well, and wins; Forget removes a device's row and ends its
// session. Known-ness is read from the database at every HELLO and again when
// the connect timer fires, never cached across sessions, so a row removed by
// another process counts from the next HELLO on. Loop thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <string_view>

#include "controllers/record.h"
#include "store/store.h"

struct bm_controllers;
struct bm_client;

// Beyond the short pause of the handshake's guard: this many wrong codes within
// the window lock pairing for BM_PAIRING_LOCK_HOLD_S, or until the user allows it
// again, or the program restarts. While the window still holds that many, every
// further wrong code locks it for another hold, so a patient guesser gets the
// limit and then one guess an hour: about 73 a day, under a 1 in 130 chance of a
// four-digit code, where the pause alone would allow about 7000. A stranger can
// keep new devices out for an hour at a time, but not until a restart, and known
// devices connect throughout (unless "always pair" makes them pair).
constexpr int BM_PAIRING_LOCK_REFUSALS = 50;
constexpr double BM_PAIRING_LOCK_WINDOW_S = 24.0 * 3600.0;  // scaled like other periods
constexpr double BM_PAIRING_LOCK_HOLD_S = 3600.0;           // scaled like other periods


// True when known devices are asked for the code: the run's option or the setting.
bool trust_always_pair(bm_controllers* controllers);
// True when known devices are admitted from any address: the run's option or the
// setting.
bool trust_any_address(bm_controllers* controllers);

// How far the device of an admitted or provisional client is trusted.
enum class DeviceTrust {
    New,             // no row, or "always pair": it pairs with the code
    Known,           // it connects without the code
    KnownElsewhere,  // known, but speaking from a new place: it pairs with the code
};
// Reads the device's row (and, when its address matches, the neighbour table).
DeviceTrust trust_device(bm_controllers* controllers, bm_client* client);

// Counts one refused code at monotonic time now; locks pairing (one line on
// standard error, pairing_locked) when the lock window holds the limit.
void trust_record_refusal(bm_controllers* controllers, double now);

// Whether pairing is locked at monotonic time now. A lock whose hold has passed is
// lifted first (one line, PAIRINGALLOWED).
bool trust_pairing_locked(bm_controllers* controllers, double now);

// Allows pairing again: the lock and the refusals of both windows are cleared (one
// line and PAIRINGALLOWED when it was locked). Returns whether it was locked.
bool trust_allow_pairing(bm_controllers* controllers);

// Removes the device's rows and ends every session of that device at once (BYE,
// then removal). The outcome is the database's.
db_forget_result trust_forget_device(bm_controllers* controllers, const char* device_id);

// A known device about to be connected by its connect timer: true when it is still
// trusted; otherwise it has been sent BYE and removed.
bool trust_confirm_known(bm_client* client);
