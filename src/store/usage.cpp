// Usage events: the DeviceConnect and StartGame report URLs, and their hand-off to
// the launcher, which fetches each on a thread of its own and drops the answer.
// Nothing is queued, retried or stored here.
//
// Report URL (plain HTTP, everything in the query; %s filled in order):
//   DeviceConnect  /desktop/a/?token=%s&event=DeviceConnect&deviceuid=%s&mobile=%s
//   StartGame      /desktop/a/?token=%s&event=StartGame&deviceuid=%s&mobile=%s
//                              &name=%s&guid=%s&url=%s
//   token      the report token, unescaped (a secret: never printed)
//   deviceuid  the store's announced_uid, url_escape'd
//   mobile     the controller's device_id, url_escape'd
//   name, guid, url  the binding document's members, url_escape'd, "" when absent
#include "store/usage.h"

#include <cstdlib>
#include <string>

#include "server/notification_center.h"
#include "server/server.h"
#include "store/store.h"
#include "util/strutil.h"

#ifndef BM_USAGE_HOST_DEFAULT
#define BM_USAGE_HOST_DEFAULT ""
#endif
#ifndef BM_USAGE_TOKEN_DEFAULT
#define BM_USAGE_TOKEN_DEFAULT ""
#endif
#ifndef BM_WEBSITE_HOST_DEFAULT
#define BM_WEBSITE_HOST_DEFAULT ""
#endif

namespace {

constexpr std::size_t REPORT_URL_MAX = 1023;  // the 1024-byte buffer of the report URL

// The build value, unless the environment variable of that name is set (an empty
// variable counts: BM_USAGE_HOST= turns reports off in a build that has a host).
std::string setting(const char* variable, const char* build_value) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::string(value) : std::string(build_value);
}

// http://<host>/desktop/a/?token=<token>&event=<event>&deviceuid=..&mobile=..
std::string report_url_head(const bm_store* store, const char* device_id, const char* event) {
    std::string url = "http://";
    url += usage_host();
    url += "/desktop/a/?token=";
    url += usage_token();
    url += "&event=";
    url += event;
    url += "&deviceuid=";
    url += url_escape(store != nullptr ? store->announced_uid : "");
    url += "&mobile=";
    url += url_escape(device_id != nullptr ? device_id : "");
    return url;
}

std::string cut(std::string url) {
    if (url.size() > REPORT_URL_MAX) url.resize(REPORT_URL_MAX);
    return url;
}

}  // namespace

std::string usage_host() {
    return setting("BM_USAGE_HOST", BM_USAGE_HOST_DEFAULT);
}
std::string usage_token() {
    return setting("BM_USAGE_TOKEN", BM_USAGE_TOKEN_DEFAULT);
}
std::string website_host() {
    return setting("BM_WEBSITE_HOST", BM_WEBSITE_HOST_DEFAULT);
}

std::string report_device_connect_url(const bm_store* store, const char* device_id) {
    return cut(report_url_head(store, device_id, "DeviceConnect"));
}

std::string report_start_game_url(const bm_store* store, const char* device_id, const char* name,
                                  const char* guid, const char* url) {
    std::string out = report_url_head(store, device_id, "StartGame");
    out += "&name=";
    out += url_escape(name != nullptr ? name : "");
    out += "&guid=";
    out += url_escape(guid != nullptr ? guid : "");
    out += "&url=";
    out += url_escape(url != nullptr ? url : "");
    return cut(std::move(out));
}

void report_device_connect(bm_store* store, const char* device_id) {
    if (store == nullptr) return;
    report_send(store, report_device_connect_url(store, device_id));
}

void report_start_game(bm_store* store, const char* device_id, const char* name, const char* guid,
                       const char* url) {
    if (store == nullptr) return;
    report_send(store, report_start_game_url(store, device_id, name, guid, url));
}

void report_send(bm_store* store, const std::string& url) {
    if (store == nullptr || usage_host().empty()) return;
    store->loop->notifications.post(NOTE_DOWNLOAD_URL_MAPPING, {"0", url, ""});
}
