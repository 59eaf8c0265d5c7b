// Injection backends that need the platform's display server, and the factory
// behind the daemon's --injector flag.
#pragma once

#include <memory>
#include <string>

class Injector;

// spec: "auto", "x11", "log", "log:FILE" or "none". auto gives x11 when DISPLAY
// reaches a server with XTest, else none with one warning line (in *error when error
// is given, else on standard error). nullptr when spec is unknown or the backend it
// names cannot be opened (why in *error). *description, when given, says what was
// chosen ("x11 on :0", "log to FILE", "log to standard error", "none").
std::shared_ptr<Injector> injector_create(const std::string& spec, std::string* error,
                                          std::string* description);

// The XTest backend on display (empty: $DISPLAY). nullptr when the display cannot be
// opened or lacks XTest or XKB (why in *error). Once made, it outlives the display:
// while the display is gone it injects nothing, and it reconnects when it is back
// (one line on standard error each time).
std::shared_ptr<Injector> injector_create_x11(const std::string& display, std::string* error);
