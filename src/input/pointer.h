// Pointer events (MOU): motion, clicks and drags from a controller's touchpad.
#pragma once

#include <cstdint>

struct bm_server;
struct bm_client;

constexpr int BM_DRAG_LENGTH = 5;  // motion events that keep a drag open

// event "mot", "but", "drag", "end"; action for "but" ("left", "leftdouble",
// "right") or nullptr. 1 for a button event with an action (acknowledge), else 0.
int mou_event(bm_client* client, bm_server* server, std::int32_t seq, std::int32_t last_seq,
              const char* event, std::int32_t x, std::int32_t y, const char* action);
