// PLACEHOLDER until the usage module lands; its owner deletes this file.
#include "store/usage.h"

void report_device_connect(bm_client*) {}
void report_start_game(bm_client*, const char*, const char*, const char*) {}
void report_send(bm_server*, const std::string&) {}
std::string report_device_connect_url(const bm_client*) { return {}; }
std::string report_start_game_url(const bm_client*, const char*, const char*, const char*) { return {}; }
std::string usage_host() { return {}; }
std::string usage_token() { return {}; }
std::string website_host() { return {}; }
