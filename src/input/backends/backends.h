// Injection backends that need the platform's display server, and the factory
// behind the daemon's --injector flag.
#pragma once

#include <memory>
#include <string>

class Injector;

// spec: "auto", "wayland", "x11", "log", "log:FILE" or "none". nullptr when spec is
// unknown or the backend it names cannot be opened (why in *error).
//
// auto gives wayland when WAYLAND_DISPLAY names a compositor that offers the
// virtual keyboard and pointer protocols; otherwise x11 when DISPLAY reaches a
// server with XTest (on a Wayland session with one warning line: only XWayland
// windows receive that input); otherwise none with one line saying why. The lines
// go to *error when error is given, else to standard error.
//
// *description, when given, says what was chosen ("wayland on wayland-1", "x11 on
// :0", "log to FILE", "log to standard error", "none").
std::shared_ptr<Injector> injector_create(const std::string& spec, std::string* error,
                                          std::string* description);

// The XTest backend on display (empty: $DISPLAY). nullptr when the display cannot be
// opened or lacks XTest or XKB (why in *error). Once made, it outlives the display:
// while the display is gone it injects nothing, and it reconnects when it is back
// (one line on standard error each time).
std::shared_ptr<Injector> injector_create_x11(const std::string& display, std::string* error);

// The virtual keyboard and pointer backend on a wlroots compositor: display is a
// socket name or absolute path (empty: $WAYLAND_DISPLAY). nullptr when there is no
// compositor there, it lacks either protocol or refuses the devices (why in
// *error). Once made, it outlives the compositor as the XTest backend outlives its
// display.
std::shared_ptr<Injector> injector_create_wayland(const std::string& display, std::string* error);
