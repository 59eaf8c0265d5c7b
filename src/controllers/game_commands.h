// The commands games send to one controller ("pad", "beep", "label", ...): one
// table in game_commands.cpp, whose rows the game link reaches through
// bm_controller_ops (consumers/consumers.h).
#pragma once

struct bm_controller_ops;

// The controller functions the game link may call (see consumer_open); their
// first argument is the bm_controllers record.
const bm_controller_ops* controller_game_ops();
