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
// Stream writes go through conn_write, which never blocks the loop: a phone that
// stops reading has its connection closed by the reaper once its queue is full.
#include "controllers/sequencing.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "controllers/client.h"
#include "json/cson.h"
#include "server/connection.h"
#include "server/server.h"
#include "util/strutil.h"

namespace {

constexpr std::size_t FRAME_OVERHEAD = 4;  // END, two length bytes, END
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

void send_datagram(bm_client* client, const std::string& line) {
    const bm_controllers* controllers = client->owner;
    if (controllers->udp_fd < 0) return;
    // A full socket buffer drops the datagram instead of stalling the loop.
    net_send_to(controllers->udp_fd, line.data(), line.size(), MSG_DONTWAIT,
                reinterpret_cast<const sockaddr*>(&client->peer_addr),
                static_cast<socklen_t>(client->peer_addr_len));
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
        client_remove_soon(client);
        return;
    }
    client->pending.push_back(pending_line{client->out_seq, std::move(line), 0});
    if (client->pending.size() == 1) {
        send_datagram(client, client->pending.front().line);
        if (client->resend_timer_prepared && !ev_is_active(&client->resend_timer)) {
            client_restart_resend_timer(client);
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
    bm_tcp_connection* conn = client->tcp_conn;
    if (conn == nullptr) return;
    // A message transport (WebSocket) carries the payload as one message.
    if (conn->send_message != nullptr) {
        conn->send_message(conn, payload);
        return;
    }
    // The 16-bit length and the frame area bound a packet; no message of the
    // protocol comes near it, so a larger one is not sent at all.
    if (payload.size() + FRAME_OVERHEAD > static_cast<std::size_t>(BM_FRAME_AREA)) return;
    unsigned char frame[BM_FRAME_AREA];
    frame[0] = 0xC0;
    frame[1] = static_cast<unsigned char>(payload.size() >> 8);
    frame[2] = static_cast<unsigned char>(payload.size() & 0xFF);
    std::memcpy(frame + 3, payload.data(), payload.size());
    frame[3 + payload.size()] = 0xC0;
    conn_write(conn, frame, payload.size() + FRAME_OVERHEAD);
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
            client_stop_resend_timer(client);
        } else {
            send_datagram(client, pending.front().line);
            client_restart_resend_timer(client);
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
        client_restart_resend_timer(client);
        return;
    }
    client->pending.erase(client->pending.begin());
    // With nothing left the timer stays armed; its next expiry finds the queue
    // empty and stops it.
    if (client->pending.empty()) return;
    send_datagram(client, client->pending.front().line);
    client_restart_resend_timer(client);
}

bool digest_equal(std::string_view expected, const char* received) {
    if (received == nullptr) return false;
    // The length is no secret (a digest has 40 digits); the digits are.
    if (strnlen(received, expected.size() + 1) != expected.size()) return false;
    // Every digit is compared, whatever the first difference, so the time taken
    // does not tell a forger how many leading digits were right.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ received[i]);
    }
    return difference == 0;
}
