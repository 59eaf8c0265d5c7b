// Controller binding configuration: PUSH requests (close the previous game's
// window, open the game's page, load the binding document from the cache file or
// hand its download to the shell, record the request), the hand-off that brings
// downloaded documents back to the loop thread, and the application of a document.
#pragma once

#include <cstdint>
#include <string>

struct bm_controllers;
struct bm_client;

constexpr std::size_t BM_CACHE_LINE_MAX = 32767;  // bytes of a cache file's first line
// Downloaded documents waiting for the loop thread; a further one is dropped.
constexpr std::size_t BM_BINDING_RESULTS_MAX = 16;
// A controller starts at most one browser in this period; URL PUSHes in between are
// acknowledged and ignored.
constexpr double BM_BROWSER_START_PERIOD_S = 2.0;

// Handles one PUSH. browser may be nullptr. Returns 1 (acknowledge). A URL PUSH
// within BM_BROWSER_START_PERIOD_S of the controller's last browser start does
// nothing at all.
int push_event(bm_client* client, bm_controllers* controllers, std::int32_t seq,
               std::int32_t last_seq, const char* id, const char* mode, const char* url,
               const char* browser);

// Any thread: stores a copy of a downloaded result and hands binding_results_apply
// to the loop thread (server_run_on_loop). type is "config"; key the controller's
// addr_key. With BM_BINDING_RESULTS_MAX results already waiting, the result is
// dropped with a line on standard error.
void binding_result_post(bm_controllers* controllers, const char* type, const char* key,
                         const std::string& body);

// Loop thread: applies the stored results, oldest first. They wait while no
// controller is registered (one still connecting would lose its document), until
// binding_results_wake is called as the first one is.
void binding_results_apply(bm_controllers* controllers);

// Any thread: hands binding_results_apply to the loop thread when results wait.
void binding_results_wake(bm_controllers* controllers);

// After a successful load: pad type (and tilt) from kind_member
// ("skyletcontroller" or "defaultcontroller"), then the StartGame report.
void apply_binding_document(bm_client* client, const char* kind_member);

// The cache file of id inside the data folder, or "" when id may not name a file
// (contains "/" or "\", starts with ".", or is empty) or there is no data folder.
std::string binding_cache_path(const bm_controllers* controllers, const char* id);
