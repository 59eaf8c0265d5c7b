// The uinput injector's scenario in the guest: a daemon with --injector uinput (and
// auto, which takes it in a guest without a desktop), a phone typing through a
// binding document and moving the pointer, seen through libinput, as every
// compositor reads input, for a US and a German layout.
#pragma once

#include <string>

// daemon: the daemon's path; libinput: libinput's debug-events tool ("" when the
// guest has none: one failed check). udevd must be running: libinput takes only
// the devices that udev has classified.
void uinput_scenario(const std::string& daemon, const std::string& libinput);
