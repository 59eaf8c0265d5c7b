// Usage events: DeviceConnect and StartGame, each one HTTP GET whose query carries
// everything. The URL is built on the loop thread and handed to the shell's
// launcher (the send_usage_report hook), which fetches it on a thread of its own
// and drops the answer.
//
// The service host, the report token and the web-site host are build settings
// (BM_USAGE_HOST, BM_USAGE_TOKEN, BM_WEBSITE_HOST) that an environment variable of
// the same name overrides. An empty service host sends nothing. The token is a
// secret of the service's operator: it is never printed.
#pragma once

#include <string>

struct bm_store;

// device_id is the controller's; nothing is sent when store is nullptr.
void report_device_connect(bm_store* store, const char* device_id);
void report_start_game(bm_store* store, const char* device_id, const char* name, const char* guid,
                       const char* url);
// Hands url to store->send_report unless the service host is empty.
void report_send(bm_store* store, const std::string& url);

// The report URLs (http://<host>/desktop/a/?token=...), cut at 1023 bytes. deviceuid
// is the store's announced_uid ("" when store is nullptr).
std::string report_device_connect_url(const bm_store* store, const char* device_id);
std::string report_start_game_url(const bm_store* store, const char* device_id, const char* name,
                                  const char* guid, const char* url);

// Settings: build value, overridden by the environment variable of the same name.
std::string usage_host();
std::string usage_token();
std::string website_host();
