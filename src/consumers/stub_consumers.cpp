// PLACEHOLDER until the consumer link lands; its owner deletes this file.
#include "consumers/consumers.h"

// Each function here takes its arguments and returns at once, so no socket is listened on, no
// connection is closed or read, no JSON value is sent or broadcast, and no info, pad, connect,
// sensor or event notification reaches a game.
void consumer_listen(bm_server*) {}
void consumer_shutdown(bm_server*) {}
void consumer_close_connection(bm_server*, bm_tcp_connection*) {}
void consumer_receive(bm_server*, bm_tcp_connection*, const char*, std::size_t) {}
void consumer_send(bm_consumer*, const cson_value*) {}
void consumer_broadcast(bm_server*, const cson_value*) {}
void notify_info(bm_consumer*) {}
void notify_pad_status(bm_server*, int, const char*, const char*) {}
void notify_controller_connect(bm_server*, int) {}
void notify_controller_disconnect(bm_server*, int) {}
void notify_pad_dismiss(bm_server*, int) {}
void notify_background(bm_server*, int) {}
void notify_accelerometer(bm_server*, int, float, float, float) {}
void notify_gyroscope(bm_server*, int, float, float, float) {}
void notify_event(bm_client*, bm_server*, const char*) {}
