// Injection backends that need the platform's display server, and the factory
// behind the daemon's --injector flag.
#pragma once

#include <memory>
#include <string>

class Injector;

// spec: "auto", "wayland", "gnome", "portal", "x11", "uinput", "log", "log:FILE" or
// "none". nullptr when spec is unknown or the backend it names cannot be opened (why
// in *error). keymap: the uinput backend's layout, "LAYOUT[:VARIANT]" ("" lets it
// find the session's; see injector_create_uinput); the other backends follow their
// display server's keymap and do not use it (a line says so).
//
// auto takes, in order: wayland when WAYLAND_DISPLAY names a compositor that offers
// the virtual keyboard and pointer protocols; gnome when Mutter's remote desktop is
// on the session bus; portal when the RemoteDesktop portal is there and
// XDG_CURRENT_DESKTOP names KDE (on GNOME the portal asks at every start, so only
// --injector portal takes it there); x11 when DISPLAY reaches a server with XTest
// (on a Wayland session with one warning line: only XWayland windows receive that
// input); uinput when /dev/uinput opens for writing (with one line saying why no
// protocol was taken: its input reaches whichever session has the seat); otherwise
// none with one line saying why. The lines go to *error when
// error is given, else to standard error.
//
// *description, when given, says what was chosen ("wayland on wayland-1", "gnome
// (...)", "x11 on :0", "uinput (keys in layout de from --keymap)", "log to FILE",
// "log to standard error", "none"); after auto it also says why, in parentheses.
std::shared_ptr<Injector> injector_create(const std::string& spec, std::string* error,
                                          std::string* description, const std::string& keymap = {});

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

// Mutter's remote desktop interface (org.gnome.Mutter.RemoteDesktop) on the D-Bus
// session bus: GNOME's Wayland sessions, no dialog. nullptr when there is no
// session bus or the interface is not on it (why in *error). The session starts
// once the backend is attached to the server's loop; a lost one is made again
// when the service is back (one line on standard error each time).
std::shared_ptr<Injector> injector_create_gnome(std::string* error);

// The desktop portal's RemoteDesktop interface on the session bus (KDE Plasma
// without a dialog; GNOME with one at each session start), for keyboard and
// pointer. nullptr when there is no session bus or no such portal (why in
// *error). Keeps the portal's restore token in the store handed to attach.
std::shared_ptr<Injector> injector_create_portal(std::string* error);

// A virtual keyboard and pointer through the kernel's uinput (/dev/uinput), for
// sessions that offer no input protocol: every session that reads the seat's
// devices receives their input. keymap: "LAYOUT[:VARIANT]", or "" for the
// compositor's keymap (WAYLAND_DISPLAY), else /etc/default/keyboard's, else
// xkbcommon's default (uinput_keymap.h). nullptr when /dev/uinput does not open for
// writing, keymap does not compile or the kernel refuses the devices (why in
// *error). *keys, when given, says which layout names resolve on ("keys in layout
// us, xkbcommon's default"). The devices go with the backend.
std::shared_ptr<Injector> injector_create_uinput(const std::string& keymap, std::string* error,
                                                 std::string* keys);
