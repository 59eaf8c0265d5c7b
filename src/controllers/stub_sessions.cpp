// PLACEHOLDER until the controller sessions land; their owner deletes this file.
#include "controllers/client.h"
#include "controllers/handshake.h"
#include "controllers/sequencing.h"
#include "controllers/transport.h"

// Gives the session, transport, handshake and send functions of the controllers module bodies that
// do nothing or return a fixed value. Watchers that call them consume no socket data, no client
// record is ever created or removed, and no handshake or packet goes out, so every client-facing
// path ends at the first call.
void on_controller_accept(struct ev_loop*, ev_io*, int) {}
void on_controller_readable(struct ev_loop*, ev_io*, int) {}
void on_controller_datagram(struct ev_loop*, ev_io*, int) {}
void parse_controller_stream(bm_server*, bm_tcp_connection*) {}
void handle_controller_datagram(bm_server*, const char*, std::size_t, const sockaddr_in&, int) {}
void remove_connection(bm_server*, bm_tcp_connection*) {}
void controller_connection_closed(bm_server*, bm_tcp_connection*) {}
// Always answers nullptr, so no provisional client is made for any datagram or connection, and a
// caller has no record to admit or register.
bm_client* client_create_provisional(bm_server*, const char*, const sockaddr_in&, int, bm_tcp_connection*) { return nullptr; }
void client_on_connected(bm_client*) {}
void client_remove(bm_client*) {}
// Answers BM_UNKNOWN_PLAYER for every client, whatever its device or display name.
std::string client_player_name(const bm_client*) { return BM_UNKNOWN_PLAYER; }
void on_disconnect_poll(bm_server*) {}
// Answers 1 on every call, so each caller is handed the same controller index however many clients
// are already admitted.
int client_next_cid(const bm_server*) { return 1; }
void text_hello(bm_client*, bm_server*, char**, int) {}
void text_connect(bm_client*, bm_server*, char**, int) {}
void json_hello(bm_client*, bm_server*, const cson_value*, std::int32_t) {}
void json_connect(bm_client*, bm_server*, const cson_value*) {}
void send_auth(bm_client*) {}
void send_confirm(bm_client*) {}
void handshake_pairing_ended(bm_client*) {}
void json_send_signed(bm_client*, bm_server*, cson_value*) {}
void json_send_plain(bm_client*, bm_server*, cson_value*) {}
void json_send_frame(bm_client*, std::string_view) {}
void text_send_signed(bm_client*, bm_server*, std::string_view, int) {}
void text_send_plain(bm_client*, bm_server*, std::string_view, int) {}
void text_send_ok(bm_client*, bm_server*, std::uint32_t) {}
void text_handle_ok(bm_client*, bm_server*, char**, int) {}
void text_resend(bm_client*, std::size_t) {}
