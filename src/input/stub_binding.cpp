// PLACEHOLDER until the binding configuration lands; its owner deletes this file.
#include "input/binding.h"

int push_event(bm_client*, bm_server*, std::int32_t, std::int32_t, const char*, const char*, const char*, const char*) { return 1; }
void binding_result_post(bm_server*, const char*, const char*, const std::string&) {}
void binding_result_poll(bm_server*) {}
void apply_binding_document(bm_client*, const char*) {}
std::string binding_cache_path(const bm_server*, const char*) { return {}; }
