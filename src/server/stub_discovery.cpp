// PLACEHOLDER until the discovery responder lands; its owner deletes this file.
#include "server/discovery.h"

void open_discovery(bm_server*) {}
void close_discovery(bm_server*) {}
void on_discovery_datagram(struct ev_loop*, ev_io*, int) {}
std::string discovery_reply(bm_server*, const char*, std::size_t) { return {}; }
