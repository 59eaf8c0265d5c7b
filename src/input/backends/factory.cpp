// The factory behind --injector: a backend by name, and the choice that auto makes
// between the display servers and desktops this machine may run.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "input/backends/backends.h"
#include "input/injector.h"
#include "input/simulator.h"

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// XDG_CURRENT_DESKTOP is a ':'-separated list ("KDE", "ubuntu:GNOME").
bool desktop_is(const std::string& name) {
    const std::string list = ":" + env("XDG_CURRENT_DESKTOP") + ":";
    return list.find(":" + name + ":") != std::string::npos;
}

// auto, in order: the wlroots protocols (native Wayland clients, browsers among
// them, see no X11 input); Mutter's remote desktop; the desktop portal on KDE
// (on GNOME it asks at each start, so it is taken there only by name); an X
// server; uinput, which reaches whichever session has the seat and so never
// comes before a protocol of the user's own session; nothing. *description names
// the choice and why it was made.
std::shared_ptr<Injector> choose(const std::string& keymap, std::string* notice,
                                 std::string* description) {
    const std::string wayland = env("WAYLAND_DISPLAY");
    std::string wayland_why;
    if (!wayland.empty()) {
        if (auto out = injector_create_wayland("", &wayland_why)) {
            *description = "wayland on " + wayland + " (the compositor offers virtual input)";
            return out;
        }
    }
    std::string gnome_why;
    if (auto out = injector_create_gnome(&gnome_why)) {
        *description = "gnome (org.gnome.Mutter.RemoteDesktop is on the session bus)";
        return out;
    }
    std::string portal_why;
    if (desktop_is("KDE")) {
        if (auto out = injector_create_portal(&portal_why)) {
            *description = "portal (the RemoteDesktop portal is there and the desktop is KDE)";
            return out;
        }
    }
    std::string x11_why;
    if (auto out = injector_create_x11("", &x11_why)) {
        *description = "x11 on " + env("DISPLAY") + " (an X server with XTest)";
        if (!wayland.empty())
            *notice = "injector: " + wayland_why + "; " + gnome_why +
                      "; injecting through X11 on " + env("DISPLAY") +
                      ": only XWayland windows receive input";
        return out;
    }
    const std::string reasons =
        "injector: " + (wayland.empty() ? std::string() : wayland_why + "; ") + gnome_why + "; " +
        (portal_why.empty() ? std::string() : portal_why + "; ") + x11_why;
    std::string uinput_why;
    std::string keys;
    if (auto out = injector_create_uinput(keymap, &uinput_why, &keys)) {
        *description = "uinput (no desktop protocol found; " + keys + ")";
        *notice =
            reasons + "; injecting through uinput: input goes to whichever session has the seat";
        return out;
    }
    *description = "none (no display server or desktop service to inject into)";
    *notice = reasons + "; " + uinput_why + "; no input will be injected";
    return injector_create_none();
}

}  // namespace

std::shared_ptr<Injector> injector_create(const std::string& spec, std::string* error,
                                          std::string* description, const std::string& keymap) {
    std::string why;
    std::string chosen;
    std::shared_ptr<Injector> out;
    if (spec == "none") {
        chosen = "none";
        out = injector_create_none();
    } else if (spec == "log" || spec.rfind("log:", 0) == 0) {
        std::string path = spec.size() > 4 ? spec.substr(4) : std::string();
        out = injector_create_log(path);
        if (out)
            chosen = path.empty() ? "log to standard error" : "log to " + path;
        else
            why = "cannot open injector log " + path;
    } else if (spec == "wayland") {
        out = injector_create_wayland("", &why);
        if (out) chosen = "wayland on " + env("WAYLAND_DISPLAY");
    } else if (spec == "gnome") {
        out = injector_create_gnome(&why);
        if (out) chosen = "gnome (Mutter's remote desktop)";
    } else if (spec == "portal") {
        out = injector_create_portal(&why);
        if (out) chosen = "portal (the desktop portal's remote desktop)";
    } else if (spec == "x11") {
        out = injector_create_x11("", &why);
        if (out) chosen = "x11 on " + env("DISPLAY");
    } else if (spec == "uinput") {
        std::string keys;
        out = injector_create_uinput(keymap, &why, &keys);
        if (out) chosen = "uinput (" + keys + ")";
    } else if (spec == "auto") {
        out = choose(keymap, &why, &chosen);
    } else {
        why = "unknown injector \"" + spec +
              "\" (auto, wayland, gnome, portal, x11, uinput, log[:FILE] or none)";
    }
    if (out && !keymap.empty() && std::string_view(out->kind()) != "uinput")
        why += std::string(why.empty() ? "" : "; ") + "--keymap " + keymap +
               " is for the uinput injector only; " + out->kind() + " does not use it";
    if (!why.empty()) {
        if (error)
            *error = why;
        else if (out)
            std::fprintf(stderr, "%s\n", why.c_str());
    }
    if (description && out) *description = chosen;
    return out;
}
