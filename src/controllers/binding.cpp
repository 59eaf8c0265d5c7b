// Controller binding configuration: the PUSH request of a controller that starts a
// game, the hand-off through which the launcher's download threads bring binding
// documents back, and the application of a loaded document (pad type, tilt, the
// StartGame report).
//
// The key lookups that use a document are the pad module's; opening URLs and
// fetching documents are the shell's, reached only through the launch_game and
// download_binding events.
#include "controllers/binding.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "controllers/client.h"
#include "controllers/commands.h"
#include "input/injector.h"
#include "json/cson.h"
#include "server/server.h"
#include "store/store.h"
#include "store/usage.h"

namespace {

constexpr std::size_t URL_MAX = 1023;         // download URL, as cut by the 1024-byte buffer
constexpr std::size_t CACHE_PATH_MAX = 1023;  // longer cache paths are not opened
constexpr std::size_t RESULT_TYPE_MAX = 32;   // binding_result::type
constexpr std::size_t RESULT_KEY_MAX = 21;    // binding_result::key, an address key
constexpr const char* SKYLET_APP = "skylet";  // controller apps that keep a local cache
constexpr const char* SHARE_ID = "share";     // the screen-sharing pseudo game

// Writes "parse_error: <parser's error name>" for a document that did not parse.
void report_parse_error(int rc) {
    std::fprintf(stderr, "parse_error: %s\n", cson_rc_string(rc));
}

// Replaces the controller's document with the parse of text; false (and no
// document) when the text does not parse.
bool load_document(bm_client* client, const char* text, std::size_t length) {
    cson_value_free(client->pad.config_doc);
    client->pad.config_doc = nullptr;
    cson_value* doc = nullptr;
    int rc = cson_parse_string(&doc, text, static_cast<unsigned>(length), nullptr, nullptr);
    if (rc != CSON_RC_OK) {
        report_parse_error(rc);
        return false;
    }
    client->pad.config_doc = doc;
    return true;
}

// The first line of the file (at most BM_CACHE_LINE_MAX bytes, its newline
// included); false when the file cannot be opened.
bool read_first_line(const std::string& path, std::string* line) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    line->clear();
    char chunk[4096];
    while (line->size() < BM_CACHE_LINE_MAX) {
        std::size_t want = std::min(sizeof chunk, BM_CACHE_LINE_MAX - line->size());
        std::size_t got = std::fread(chunk, 1, want, file);
        if (got == 0) break;
        const char* newline = static_cast<const char*>(std::memchr(chunk, '\n', got));
        if (newline != nullptr) {
            line->append(chunk, static_cast<std::size_t>(newline - chunk) + 1);
            break;
        }
        line->append(chunk, got);
    }
    std::fclose(file);
    return true;
}

// The mode as a log line: bytes outside printable ASCII become '.'.
void log_mode(const char* mode) {
    std::string shown(mode);
    for (char& c : shown) {
        if (c < 0x20 || c > 0x7e) c = '.';
    }
    std::fprintf(stderr, "type is %s\n", shown.c_str());
}

// The member's value; nullptr when absent or when there is no object.
const cson_value* member(const cson_object* obj, const char* key) {
    return obj != nullptr ? cson_object_get(obj, key) : nullptr;
}

const char* string_member(const cson_object* obj, const char* key) {
    return cson_value_get_cstr(member(obj, key));
}

}  // namespace

// ---------------------------------------------------------------------------
// PUSH
// ---------------------------------------------------------------------------

int push_event(bm_client* client, bm_controllers* controllers, std::int32_t seq,
               std::int32_t last_seq, const char* id, const char* mode, const char* url,
               const char* browser) {
    // A resent request must not close a window or start a game twice.
    if (seq <= last_seq) return 1;
    if (client == nullptr || controllers == nullptr || id == nullptr || mode == nullptr ||
        url == nullptr) {
        return 1;
    }

    const bool opens_browser = std::strcmp(mode, "URL") == 0;
    if (opens_browser) {
        // A controller (or someone posing as one) repeating URL PUSHes must not flood
        // the desktop with browser windows. The request is dropped whole, so that the
        // window of the game being played is not closed for nothing either.
        double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        if (client->browser_started_at >= 0 &&
            now - client->browser_started_at < BM_BROWSER_START_PERIOD_S) {
            return 1;
        }
        client->browser_started_at = now;
    }

    if ((client->flags & BM_FLAG_PUSHED) != 0 && std::strcmp(mode, "native") != 0) {
        inject_close_window(controllers->input);
    }
    client->flags |= BM_FLAG_PUSHED;

    if (opens_browser) {
        controllers->events.launch_game(url, browser != nullptr ? browser : "");
    }
    log_mode(mode);

    std::string line;
    std::string cache_path;
    if (std::strcmp(client->app_name, SKYLET_APP) == 0)
        cache_path = binding_cache_path(controllers, id);
    if (!cache_path.empty() && read_first_line(cache_path, &line)) {
        if (load_document(client, line.data(), line.size())) {
            apply_binding_document(client, "skyletcontroller");
        }
    } else if (std::strcmp(id, SHARE_ID) != 0) {
        // The current document stays in force until the download is applied.
        std::string download = "http://";
        download += client->server_url;
        download += "/api/binding/";
        download += id;
        if (download.size() > URL_MAX) download.resize(URL_MAX);
        controllers->events.download_binding(download, client->addr_key);
    } else {
        controller_set_pad_type(client, "mouse", "stateevents");
    }

    db_record_history(controllers->store, client_device(client), id, url, mode, browser);
    return 1;
}

// ---------------------------------------------------------------------------
// Hand-off from the download threads
// ---------------------------------------------------------------------------

void binding_result_post(bm_controllers* controllers, const char* type, const char* key,
                         const std::string& body) {
    if (controllers == nullptr || type == nullptr || key == nullptr) return;
    bm_controllers::binding_result result;
    result.type.assign(type, strnlen(type, RESULT_TYPE_MAX));
    result.key.assign(key, strnlen(key, RESULT_KEY_MAX));
    result.body = body;
    {
        std::lock_guard<std::mutex> guard(controllers->binding_lock);
        // Results wait while no controller is registered; binding hosts that answer
        // meanwhile must not grow the queue without bound.
        if (controllers->binding_results.size() >= BM_BINDING_RESULTS_MAX) {
            std::fprintf(stderr, "binding: %zu downloaded documents waiting; one dropped\n",
                         controllers->binding_results.size());
            return;
        }
        controllers->binding_results.push_back(std::move(result));
    }
    server_run_on_loop(controllers->loop, [controllers] { binding_results_apply(controllers); });
}

void binding_results_apply(bm_controllers* controllers) {
    for (;;) {
        // Results wait while no controller is registered: a controller that is still
        // connecting would otherwise lose its document.
        if (controllers->client_registry.empty()) return;
        bm_controllers::binding_result result;
        {
            std::lock_guard<std::mutex> guard(controllers->binding_lock);
            if (controllers->binding_results.empty()) return;
            result = std::move(controllers->binding_results.front());
            controllers->binding_results.pop_front();
        }
        if (result.type != "config") continue;
        bm_client* client = controllers->client_registry.find(result.key);
        if (client == nullptr || client->removed) continue;  // the controller has left
        if (load_document(client, result.body.data(), result.body.size())) {
            apply_binding_document(client, "defaultcontroller");
        }
    }
}

void binding_results_wake(bm_controllers* controllers) {
    {
        std::lock_guard<std::mutex> guard(controllers->binding_lock);
        if (controllers->binding_results.empty()) return;
    }
    server_run_on_loop(controllers->loop, [controllers] { binding_results_apply(controllers); });
}

// ---------------------------------------------------------------------------
// Applying a document
// ---------------------------------------------------------------------------

void apply_binding_document(bm_client* client, const char* kind_member) {
    const cson_object* doc = cson_value_get_object(client->pad.config_doc);
    const cson_value* kind = member(doc, kind_member);
    if (kind != nullptr) {
        // Only the JSON value true asks for state events; 1 or "true" do not.
        const cson_value* changes = member(doc, "sendcontrollerchangesonly");
        bool state_events = cson_value_is_bool(changes) && cson_value_get_bool(changes);
        // A kind member that is not a string names no pad type, but still counts as
        // present for tilt.
        if (const char* kind_text = cson_value_get_cstr(kind)) {
            controller_set_pad_type(client, kind_text, state_events ? "stateevents" : nullptr);
        }
        // Present with any value, false included, switches tilt on.
        if (member(doc, "enabletilt") != nullptr) controller_enable_tilt(client, true);
    }
    report_start_game(client->owner->store, client->device_id, string_member(doc, "name"),
                      string_member(doc, "guid"), string_member(doc, "url"));
}

std::string binding_cache_path(const bm_controllers* controllers, const char* id) {
    if (controllers == nullptr || controllers->store->data_dir.empty() || id == nullptr ||
        id[0] == '\0')
        return {};
    std::string_view name(id);
    // The id names a file inside the data folder and nothing else: no separators
    // (either kind), and no dot files, "." or "..".
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.front() == '.') {
        return {};
    }
    std::string path = controllers->store->data_dir;
    path += "/cache.";
    path += name;
    if (path.size() > CACHE_PATH_MAX) return {};
    return path;
}
