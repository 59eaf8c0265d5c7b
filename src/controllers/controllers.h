// The controllers module as core sees it: opening and closing, and what the shells
// show. The module's record (bm_controllers) is record.h's; its layers are drawn in
// the README's Architecture section.
#pragma once

#include <cstddef>
#include <string>

#include "controllers/record.h"
#include "controllers/trust.h"
#include "controllers/web_controller.h"

// Opening, in the order core calls them on the creating thread. controllers_open
// binds the controller datagram socket (false, with errno, when it cannot: the
// server cannot run without it) and starts its watcher; controllers_arm_timers arms
// the disconnect poll; open_discovery (discovery.h) follows;
// controllers_listen opens the TCP listener (tcp_error says why not). On the loop
// thread at shutdown, controllers_close_listener closes the listener before the
// games go, and controllers_close the rest: timers, datagram socket, every client
// and every connection whose first frame never admitted one.
bool controllers_open(bm_controllers* controllers, bm_loop* loop, bm_store* store, bm_input* input,
                      bm_games* games, int udp_port);
void controllers_arm_timers(bm_controllers* controllers);
void controllers_listen(bm_controllers* controllers, int tcp_port);
void controllers_close_listener(bm_controllers* controllers);
void controllers_close(bm_controllers* controllers);

// Number of admitted controllers.
std::size_t controllers_count(const bm_controllers* controllers);

// What a shell shows: whether a controller is connected, and the pairing code of a
// device waiting for it with its code shown ("" when none).
struct bm_controllers_status {
    bool connected = false;
    std::string pairing_code;
};
bm_controllers_status controllers_status(const bm_controllers* controllers);

// The device waiting for pairing code: its name and address, and whether it is a
// known device asked for the code because it speaks from a new place (nullptr: not
// asked). false when none is.
bool controllers_pairing_device(const bm_controllers* controllers, const std::string& code,
                                std::string* name, std::string* address,
                                bool* known_elsewhere = nullptr);
