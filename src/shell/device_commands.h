// The daemon's commands about known devices, run instead of the daemon and beside
// a running one: --list-devices prints the table of known devices, --forget
// removes one. Both open the existing database only (never creating the file or
// its folder); listing opens it read-only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/devices.h"

// The table that --list-devices prints: a header line, then one line per device in
// the given order, columns aligned (widths counted in characters). Times are local,
// "YYYY-MM-DD HH:MM". Control characters in names and ids print as '?'.
std::string device_table(const std::vector<bm_known_device>& devices);

// --list-devices: the table on out, or "No known devices." when there are none (also
// when there is no database yet, which err then says). Exit status: 0, or 1 when
// the database cannot be read.
int list_devices_command(const std::string& data_dir, std::FILE* out, std::FILE* err);

// --forget DEVICE-ID: "forgotten: NAME (DEVICE-ID)" on out and 0, or
// "no such device: DEVICE-ID" on err and 1 (also 1, with the reason, when the
// database cannot be written).
int forget_device_command(const std::string& data_dir, const std::string& device_id, std::FILE* out,
                          std::FILE* err);
