// PLACEHOLDER until the store module lands; its owner deletes this file.
#include "store/store.h"
#include "server/server.h"

// Opens nothing and only sets database_error, so the server sees the store as failed. The db_
// functions below keep no data, report 0 bytes read and report 0 for a known client.
void db_open(bm_server* server) { server->database_error = "not built yet"; }
void db_close(bm_server*) {}
std::size_t db_get_pragma(bm_server*, const char*, char*, std::size_t) { return 0; }
std::size_t db_get_setting(bm_server*, const char*, char*, std::size_t) { return 0; }
void db_set_setting(bm_server*, const char*, const char*) {}
void db_delete_setting(bm_server*, const char*) {}
// Returns the server's escaped_name unchanged, whatever name is passed.
std::string db_set_client_name(bm_server* server, const char*) { return server->escaped_name; }
void db_record_client_login(bm_server*, const bm_client*) {}
std::int64_t db_client_known(bm_server*, const char*) { return 0; }
void db_record_history(bm_server*, const bm_client*, const char*, const char*, const char*, const char*) {}
