// Text protocol 3 (one line per UDP datagram), outbound: the protocol table
// (protocol.h) whose operations write the lines below, and the BYE line.
//
//   <wire> <values>                  signed, queued, connected clients only
//                                    (OutboundMessage, protocol.h: BEEP <ms>, VIB <ms>)
//   SPD <use> [format]  SKB [format] signed, queued (kinds: protocol.cpp)
//   AUTH <nonce> <timestamp>         plain, queued
//   CONFIRM <cookie> <cid>           plain, queued
//   BYE                              signed when connected, else plain; never queued
// The line forms, numbering and resend are sequencing.cpp's; inbound lines are
// text_inbound.cpp's.
#include "controllers/text_protocol.h"

#include <string>

#include "controllers/protocol.h"
#include "controllers/sequencing.h"

namespace {

void text_send_message(bm_client* client, const OutboundMessage& message) {
    if (message.json_only || client->conn_state != ClientState::Connected) return;
    std::string line = message.wire;
    for (const MessageMember& member : message.members) {
        line += ' ';
        if (const auto* number = std::get_if<std::int64_t>(&member.value))
            line += std::to_string(*number);
        else
            line += std::get<std::string_view>(member.value);
    }
    text_send_signed(client, client->owner, line, 1);
}

void text_set_pad_type(bm_client* client, const char* kind, const char* format) {
    // The text protocol has no form for kinds outside the table: nothing is sent.
    std::string line = controller_kind_text_line(kind, format);
    if (!line.empty()) text_send_signed(client, client->owner, line, 1);
}

void text_acknowledge(bm_client* client, std::int32_t src) {
    text_send_ok(client, client->owner, static_cast<std::uint32_t>(src));
}

void text_bye(bm_client* client, ClientState next) {
    send_text_bye(client, client->owner, next);
}

void text_auth(bm_client* client) {
    text_send_plain(client, client->owner,
                    std::string("AUTH ") + client->nonce + " " + client->auth_timestamp, 1);
}

void text_confirm(bm_client* client) {
    text_send_plain(client, client->owner,
                    std::string("CONFIRM ") + client->cookie + " " +
                        std::to_string(static_cast<unsigned>(client->cid)),
                    1);
}

// Protocol 3 has no PING: the liveness timer only counts.
void text_ping(bm_client*) {}

void text_resend_tick(bm_client* client) {
    text_resend(client, client->pending.size());
}

const char* text_player_name(const bm_client*) {
    return BM_UNKNOWN_PLAYER;
}

bool text_shows_layouts(const bm_client*) {
    return false;
}

constexpr ControllerProtocol TEXT_PROTOCOL = {
    3,
    text_set_pad_type,
    text_send_message,
    text_acknowledge,
    text_bye,
    text_auth,
    text_confirm,
    text_ping,
    text_resend_tick,
    text_player_name,
    text_shows_layouts,
};

}  // namespace

const ControllerProtocol* text_protocol() {
    return &TEXT_PROTOCOL;
}

void send_text_bye(bm_client* client, bm_controllers* controllers, ClientState next_state) {
    // The text senders are called directly rather than through controller_send_*:
    // a malformed HELLO or CONNECT comes from a provisional client whose protocol
    // is not known yet, and it is answered with BYE all the same.
    if (client->conn_state == ClientState::Connected) {
        text_send_signed(client, controllers, "BYE", 0);
    } else {
        text_send_plain(client, controllers, "BYE", 0);
    }
    client->conn_state = next_state;
}
