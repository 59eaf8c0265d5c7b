// Pad events and key bindings: pad buttons looked up in the controller's binding
// document become key taps, downs and ups; without a document, pad events with a
// state go to the games as PADSTATUS. KEY events tap a named key directly.
#pragma once

#include <cstdint>

struct bm_server;
struct bm_client;

// buttons: writable, names separated by "|"; state: "pressed", "released", any
// text, or nullptr. 1 when the controller has a binding document and buttons held
// at least one name; the caller acknowledges the packet when non-zero.
int pad_event(bm_client* client, bm_server* server, std::int32_t seq, char* buttons,
              const char* state);

// A plain tap of the named key. Returns 1.
int key_event(bm_client* client, bm_server* server, const char* name);
