// Outbound packets of both transports: sequence numbers, time stamps, signatures,
// stream frames and datagram lines; the OK acknowledgement; the stop-and-wait
// queue of protocol 3 lines with its resend step.
//
// Text datagram forms, as this side writes them (numbers unsigned decimal, time in
// seconds since 1970):
//   signed   "<sig> <time> <seq> <text>\n"   sig = sha1_hex("<time> <seq> <text>", cookie)
//   plain    "<WORD> <time> <seq> <words...>\n"   words re-joined by single spaces
//   OK       "<time> <seq> OK <src>"          no newline, never queued
//
// Every packet leaves through the client's link (link.h), which never blocks the
// loop. The resend timer is the queue's: started, restarted and stopped here.
#include "controllers/sequencing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "controllers/link.h"
#include "controllers/record.h"
#include "json/cson.h"
#include "server/server.h"
#include "util/strutil.h"

namespace {

constexpr std::size_t MAX_TEXT_BODY = 1023;

std::int32_t next_seq(std::int32_t seq) {
    // out_seq wraps as a signed 32-bit number.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(seq) + 1u);
}

std::string now_text() {
    return std::to_string(static_cast<long long>(std::time(nullptr)));
}

std::string seq_text(std::int32_t seq) {
    return std::to_string(static_cast<std::uint32_t>(seq));
}

// Adds "seq" and "tstamp" and writes msg; false when it could not be written.
bool stamp_and_write(bm_client* client, cson_value* msg, cson_buffer& out) {
    cson_object* obj = cson_value_get_object(msg);
    if (obj == nullptr) return false;
    cson_object_set(obj, "seq", cson_value_new_integer(client->out_seq));
    cson_object_set(obj, "tstamp",
                    cson_value_new_integer(static_cast<std::int64_t>(std::time(nullptr))));
    return cson_output_buffer(msg, &out, nullptr) == CSON_RC_OK;
}

// A source that has not completed a handshake may be a forged one: what it is
// sent stays within BM_UNPROVEN_REPLY_FACTOR times what it sent, and a line over
// that is dropped as the network may drop it (a queued one is resent in turn).
void send_datagram(bm_client* client, const std::string& line) {
    if (client->link == nullptr) return;
    if (!client->address_proven && client->link->kind() == LinkKind::Datagram) {
        if (client->bytes_answered + line.size() > BM_UNPROVEN_REPLY_FACTOR * client->bytes_heard) {
            return;
        }
        client->bytes_answered += line.size();
    }
    client->link->send_frame(line);
}

// Sends now or queues: only the head of pending is ever in flight. A line that
// would take the queue past BM_MAX_PENDING_LINES is not queued, and the client is
// dropped once its caller has returned.
void deliver_line(bm_client* client, std::string line, int queue) {
    if (client->removed) return;
    if (queue == 0) {
        send_datagram(client, line);
        return;
    }
    if (client->pending.size() >= BM_MAX_PENDING_LINES) {
        if (client->remove_soon != nullptr) client->remove_soon(client);
        return;
    }
    client->pending.push_back(pending_line{client->out_seq, std::move(line), 0});
    if (client->pending.size() == 1) {
        send_datagram(client, client->pending.front().line);
        if (client->resend_timer_prepared && !ev_is_active(&client->resend_timer)) {
            text_restart_resend_timer(client);
        }
    }
}

std::string_view cut_body(std::string_view text) {
    return text.substr(0, std::min(text.size(), MAX_TEXT_BODY));
}

// The message's words: the first up to its first space, the rest at any blank.
std::vector<std::string> plain_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t pos = text.find_first_not_of(' ');
    if (pos == std::string_view::npos) return words;
    std::size_t end = text.find(' ', pos);
    words.emplace_back(text.substr(pos, end == std::string_view::npos ? text.npos : end - pos));
    if (end == std::string_view::npos) return words;
    constexpr std::string_view blanks = " \t\r\n";
    pos = end;
    for (;;) {
        pos = text.find_first_not_of(blanks, pos);
        if (pos == std::string_view::npos) break;
        end = text.find_first_of(blanks, pos);
        words.emplace_back(text.substr(pos, end == std::string_view::npos ? text.npos : end - pos));
        if (end == std::string_view::npos) break;
        pos = end;
    }
    return words;
}

}  // namespace

// ---- JSON ---------------------------------------------------------------------------

void json_send_plain(bm_client* client, bm_controllers*, cson_value* msg) {
    cson_buffer out;
    if (stamp_and_write(client, msg, out)) {
        json_send_frame(client, std::string_view(out.data, out.used));
    }
    cson_buffer_reserve(&out, 0);
    client->out_seq = next_seq(client->out_seq);
}

void json_send_signed(bm_client* client, bm_controllers*, cson_value* msg) {
    cson_buffer packet;
    if (stamp_and_write(client, msg, packet)) {
        const std::string_view text(packet.data, packet.used);
        char sig[41];
        sha1_hex(text, client->cookie, sig);
        JsonPtr envelope(cson_value_object_alloc());
        cson_object* obj = cson_value_get_object(envelope.get());
        if (obj != nullptr) {
            cson_object_set(obj, "sig", cson_value_new_string(sig, 40));
            cson_object_set(obj, "packet", cson_value_new_string(packet.data, packet.used));
            cson_buffer out;
            if (cson_output_buffer(envelope.get(), &out, nullptr) == CSON_RC_OK) {
                json_send_frame(client, std::string_view(out.data, out.used));
            }
            cson_buffer_reserve(&out, 0);
        }
    }
    cson_buffer_reserve(&packet, 0);
    client->out_seq = next_seq(client->out_seq);
}

void json_send_signed_ok(bm_client* client, std::int32_t src) {
    // The writer's text of the stamped OK: ", " between members, integers as
    // "%lld". None of its bytes needs escaping except the quotes, so the envelope
    // holds it with every '"' written as '\"'.
    char packet[128];
    const int length = std::snprintf(
        packet, sizeof packet, R"({"op":"OK", "type":1, "src":%lld, "seq":%lld, "tstamp":%lld})",
        static_cast<long long>(src), static_cast<long long>(client->out_seq),
        static_cast<long long>(std::time(nullptr)));
    const std::string_view text(packet, static_cast<std::size_t>(length));
    char sig[41];
    sha1_hex(text, client->cookie, sig);

    char envelope[2 * sizeof packet + 64];
    std::size_t used = 0;
    auto put = [&](std::string_view piece) {
        std::memcpy(envelope + used, piece.data(), piece.size());
        used += piece.size();
    };
    put(R"({"sig":")");
    put(std::string_view(sig, 40));
    put(R"(", "packet":")");
    for (char c : text) {
        if (c == '"') envelope[used++] = '\\';
        envelope[used++] = c;
    }
    put(R"("})");
    json_send_frame(client, std::string_view(envelope, used));
    client->out_seq = next_seq(client->out_seq);
}

void json_send_frame(bm_client* client, std::string_view payload) {
    if (client->link != nullptr) client->link->send_frame(payload);
}

// ---- Text ---------------------------------------------------------------------------

void text_send_signed(bm_client* client, bm_controllers*, std::string_view text, int queue) {
    const std::string body =
        now_text() + " " + seq_text(client->out_seq) + " " + std::string(cut_body(text));
    char sig[41];
    sha1_hex(body, client->cookie, sig);
    deliver_line(client, std::string(sig) + " " + body + "\n", queue);
    client->out_seq = next_seq(client->out_seq);
}

void text_send_plain(bm_client* client, bm_controllers*, std::string_view text, int queue) {
    const std::vector<std::string> words = plain_words(cut_body(text));
    std::string line = words.empty() ? std::string() : words.front();
    // Appended piece by piece: g++ 12 at -O3 takes " " + std::string&& (an insert at
    // the front) for an overlapping copy and warns (-Wrestrict).
    line += ' ';
    line += now_text();
    line += ' ';
    line += seq_text(client->out_seq);
    for (std::size_t i = 1; i < words.size(); ++i) line += " " + words[i];
    line += "\n";
    deliver_line(client, std::move(line), queue);
    client->out_seq = next_seq(client->out_seq);
}

void text_send_ok(bm_client* client, bm_controllers*, std::uint32_t src) {
    send_datagram(client,
                  now_text() + " " + seq_text(client->out_seq) + " OK " + std::to_string(src));
    client->out_seq = next_seq(client->out_seq);
}

void text_handle_ok(bm_client* client, bm_controllers*, char** words, int n) {
    if (n != 4) return;
    const auto src = static_cast<std::int32_t>(std::strtoul(words[3], nullptr, 10));
    auto& pending = client->pending;
    for (std::size_t i = pending.size(); i-- > 0;) {
        if (pending[i].seq != src) continue;
        const bool was_only = pending.size() == 1;
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        if (was_only) {
            text_stop_resend_timer(client);
        } else {
            send_datagram(client, pending.front().line);
            text_restart_resend_timer(client);
        }
        return;
    }
}

void text_resend(bm_client* client, std::size_t pending_count) {
    if (pending_count == 0 || client->pending.empty()) return;
    pending_line& head = client->pending.front();
    if (head.tries < BM_RESEND_TRIES) {
        ++head.tries;
        send_datagram(client, head.line);
        text_restart_resend_timer(client);
        return;
    }
    client->pending.erase(client->pending.begin());
    // With nothing left the timer stays armed; its next expiry finds the queue
    // empty and stops it.
    if (client->pending.empty()) return;
    send_datagram(client, client->pending.front().line);
    text_restart_resend_timer(client);
}

void text_restart_resend_timer(bm_client* client) {
    if (client->resend_timer_prepared)
        ev_timer_again(client->owner->loop->event_loop, &client->resend_timer);
}

void text_stop_resend_timer(bm_client* client) {
    if (client->resend_timer_prepared)
        ev_timer_stop(client->owner->loop->event_loop, &client->resend_timer);
}
