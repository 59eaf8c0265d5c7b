// JSON controller protocols 4 and 5, inbound: the dispatcher of parsed objects
// (signature check, sequencing, handlers by "op") and the envelope scanner of
// the steady path.
//
// Once the client is connected, every frame is a signed envelope:
//   {"sig": sha1_hex(packet, cookie) as 40 lowercase hex, "packet": "<JSON text>"}
// Before that, objects arrive bare. Every message carries "op" (string), "type"
// (0 request/event, 1 reply), "seq" and "tstamp" (integers).
//
// Handshake messages go to handshake.cpp; replies leave through the client's
// protocol (protocol.h).
#include <array>
#include <cstring>
#include <string_view>

#include "consumers/consumers.h"
#include "controllers/binding.h"
#include "controllers/client.h"
#include "controllers/commands.h"
#include "controllers/handshake.h"
#include "controllers/inbound.h"
#include "controllers/json_protocol.h"
#include "controllers/page_axes.h"
#include "controllers/pad_pacing.h"
#include "controllers/page_layout.h"
#include "input/gamepad.h"
#include "input/pad.h"
#include "input/pointer.h"
#include "json/cson.h"
#include "util/strutil.h"

namespace {

// One PAD text is copied into a buffer of this size; only its first 64 bytes count.
constexpr std::size_t PAD_TEXT_SIZE = 65;

cson_value* member(const cson_value* obj, const char* key) {
    return cson_object_get(cson_value_get_object(obj), key);
}

const char* member_text(const cson_value* obj, const char* key) {
    return cson_value_get_cstr(member(obj, key));
}

std::int32_t member_int32(const cson_value* obj, const char* key) {
    return static_cast<std::int32_t>(cson_value_get_integer(member(obj, key)));
}

// sha1_hex counts its input in UTF-16 code units and hashes only that many bytes,
// so for a packet holding bytes from 0x80 up the digest leaves part of the cookie
// (or, for invalid UTF-8, everything) out and would not authenticate the sender.
// Such packets are refused; the writers on both sides keep their JSON ASCII.
bool signature_matches(std::string_view packet, std::string_view cookie, const char* sig) {
    for (unsigned char c : packet) {
        if (c >= 0x80) return false;
    }
    std::array<char, 41> digest{};
    sha1_hex(packet, cookie, digest);
    return digest_equal(digest.data(), sig);
}

// Splits one PAD text ("+up", "-a", "b|x") into buttons and state and hands it on.
// A tap (no state) from a packet already seen is acknowledged and not typed again;
// events with a state are checked against their key's own record by pad_event.
int pad_text_event(bm_client* client, std::int32_t seq, std::int32_t last, const char* text) {
    std::array<char, PAD_TEXT_SIZE> buffer{};
    copy_truncated(buffer, text);
    char* buttons = buffer.data();
    const char* state = nullptr;
    if (buttons[0] == '-') {
        ++buttons;
        state = "released";
    } else if (buttons[0] == '+') {
        ++buttons;
        state = "pressed";
    }
    if (state == nullptr && seq <= last) return pad_tap_seen(client, buttons);
    return client_pad_event(client, seq, buttons, state);
}

// Every element of one packet is carried out: they share the packet's seq, and
// only last (the seq before this packet) tells a packet already seen.
int handle_pad(bm_client* client, std::int32_t seq, std::int32_t last, const cson_value* msg) {
    const cson_value* value = member(msg, "value");
    if (const char* text = cson_value_get_cstr(value)) {
        return pad_text_event(client, seq, last, text);
    }
    const cson_array* items = cson_value_get_array(value);
    if (!items) return 0;
    int result = 0;
    unsigned count = cson_array_length(items);
    for (unsigned i = 0; i < count; ++i) {
        // Elements that are not strings carry no button names: skipped.
        const char* text = cson_value_get_cstr(cson_array_get(items, i));
        if (!text) continue;
        result += pad_text_event(client, seq, last, text);
        if (client->removed) break;
    }
    return result;
}

void handle_motion(bm_games* games, int cid, const cson_value* msg,
                   void (*notify)(bm_games*, int, float, float, float)) {
    const cson_value* x = member(msg, "x");
    const cson_value* y = member(msg, "y");
    const cson_value* z = member(msg, "z");
    if (!x || !y || !z) return;
    notify(games, cid, static_cast<float>(cson_value_get_double(x)),
           static_cast<float>(cson_value_get_double(y)),
           static_cast<float>(cson_value_get_double(z)));
}

// Runs the handler of a sequenced message; the result asks for an acknowledgement.
int handle_sequenced(bm_client* client, bm_controllers* controllers, std::string_view op,
                     std::int32_t seq, std::int32_t last, const cson_value* msg) {
    if (op == "MOU") {
        const char* event = member_text(msg, "event");
        if (!event) return 0;
        return mou_event(&client->pad.pointer, controllers->input, seq, last, event,
                         member_int32(msg, "x"), member_int32(msg, "y"),
                         member_text(msg, "action"));
    }
    if (op == "PUSH") {
        const char* id = member_text(msg, "id");
        const char* mode = member_text(msg, "mode");
        const char* url = member_text(msg, "url");
        if (!id || !mode || !url || last >= seq) return 1;
        return push_event(client, controllers, seq, last, id, mode, url,
                          member_text(msg, "browser"));
    }
    if (op == "PAD") return handle_pad(client, seq, last, msg);
    if (op == "KEY") {
        // A KEY already seen (resent after a lost OK, or replayed) is acknowledged
        // and not typed again.
        const char* name = member_text(msg, "value");
        if (name && seq > last) key_event(controllers->input, name);
        return 1;
    }
    if (op == "MOT") {
        handle_motion(controllers->games, client->cid, msg, notify_accelerometer);
        const cson_value* x = member(msg, "x");
        const cson_value* y = member(msg, "y");
        const cson_value* z = member(msg, "z");
        if (x && y && z) {
            gamepad_tilt(client->pad.gamepad, cson_value_get_double(x), cson_value_get_double(y),
                         cson_value_get_double(z));
        }
        return 0;
    }
    if (op == "AXIS") {
        axis_event(client, seq, last, msg);
        return 0;
    }
    if (op == "ORI") {
        handle_motion(controllers->games, client->cid, msg, notify_gyroscope);
        return 0;
    }
    if (op == "NOTIFY") {
        // The phone put its pad away or went to the background: a game's layout
        // is sent again when asked for.
        pad_shown_forget(client);
        if (const char* event = member_text(msg, "event"))
            notify_event(controllers->games, client->cid, event);
        return 1;
    }
    return 0;  // DLG, ROT and unknown ops: no effect, no acknowledgement
}

}  // namespace

namespace {

void dispatch_message(bm_client* client, bm_controllers* controllers, const cson_value* msg);

// A connected client's signed packet: checked, parsed and handled.
void dispatch_signed(bm_client* client, bm_controllers* controllers, const char* sig,
                     std::string_view packet) {
    if (!signature_matches(packet, client->cookie, sig)) return;
    cson_value* parsed = nullptr;
    if (cson_parse_string(&parsed, packet.data(), static_cast<unsigned>(packet.size()), nullptr,
                          nullptr) != CSON_RC_OK) {
        return;
    }
    JsonPtr inner(parsed);
    if (!cson_value_is_object(parsed)) return;
    dispatch_message(client, controllers, parsed);
}

// ---- The envelope without a tree ----------------------------------------------------
//
// Every packet of a connected client arrives in the same two-member envelope, and
// building a tree for it (an object, two keys, two strings) cost as much as the
// packet's own parse. This scanner accepts only a subset of the frames that the
// parser accepts, and gives the same two texts for them; anything else (an escape
// beyond \" \\ \/, a control or non-ASCII byte, another member) goes the long way.

class EnvelopeScanner {
  public:
    explicit EnvelopeScanner(std::string_view text) : m_text(text) {}

    // sig and packet (unescaped into packet_buffer) of a frame of the plain shape.
    bool scan(std::string& sig, std::string& packet_buffer) {
        skip_blanks();
        if (!take('{')) return false;
        bool have_sig = false, have_packet = false;
        for (int member = 0; member < 2; ++member) {
            if (member == 1 && !take(',')) return false;
            std::string key;
            if (!string(key) || !take(':')) return false;
            if (key == "sig" && !have_sig) {
                have_sig = string(sig);
                if (!have_sig) return false;
            } else if (key == "packet" && !have_packet) {
                have_packet = string(packet_buffer);
                if (!have_packet) return false;
            } else {
                return false;
            }
        }
        return take('}') && m_at == m_text.size();
    }

  private:
    void skip_blanks() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' ||
                                        m_text[m_at] == '\n' || m_text[m_at] == '\r')) {
            ++m_at;
        }
    }

    // c, with the blanks after it.
    bool take(char c) {
        if (m_at >= m_text.size() || m_text[m_at] != c) return false;
        ++m_at;
        skip_blanks();
        return true;
    }

    // A string of printable ASCII, with the blanks after it.
    bool string(std::string& out) {
        out.clear();
        if (m_at >= m_text.size() || m_text[m_at] != '"') return false;
        for (++m_at; m_at < m_text.size(); ++m_at) {
            auto c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                ++m_at;
                skip_blanks();
                return true;
            }
            if (c < 0x20 || c >= 0x7F) return false;
            if (c == '\\') {
                if (++m_at >= m_text.size()) return false;
                c = static_cast<unsigned char>(m_text[m_at]);
                if (c != '"' && c != '\\' && c != '/') return false;
            }
            out += static_cast<char>(c);
        }
        return false;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

}  // namespace

bool dispatch_json_envelope(bm_client* client, bm_controllers* controllers,
                            std::string_view frame) {
    if (client->conn_state != ClientState::Connected) return false;
    // Reused: no allocation per packet once they have grown to a packet's size.
    thread_local std::string sig, packet;
    if (!EnvelopeScanner(frame).scan(sig, packet)) return false;
    if (!client->display_name) client->display_name = BM_UNKNOWN_PLAYER;
    dispatch_signed(client, controllers, sig.c_str(), packet);
    return true;
}

void dispatch_json_message(bm_client* client, bm_controllers* controllers, cson_value* msg) {
    if (!client->display_name) client->display_name = BM_UNKNOWN_PLAYER;
    if (client->conn_state == ClientState::Connected) {
        const char* sig = member_text(msg, "sig");
        const char* packet = member_text(msg, "packet");
        if (!sig || !packet) return;
        dispatch_signed(client, controllers, sig, packet);
        return;
    }
    dispatch_message(client, controllers, msg);
}

namespace {

void dispatch_message(bm_client* client, bm_controllers* controllers, const cson_value* msg) {
    const char* op_text = member_text(msg, "op");
    const cson_value* type_value = member(msg, "type");
    const cson_value* seq_value = member(msg, "seq");
    if (!op_text || !type_value || !seq_value || !member(msg, "tstamp")) return;
    std::string_view op = op_text;
    auto type = static_cast<std::int32_t>(cson_value_get_integer(type_value));
    auto seq = static_cast<std::int32_t>(cson_value_get_integer(seq_value));

    if (op == "HELLO" && type == 0) {
        json_hello(client, controllers, msg, seq);
        return;
    }
    if (op == "CONNECT" && type == 0) {
        // in_seq takes the CONNECT's seq once the digest is accepted (json_connect).
        if (client->conn_state == ClientState::Authenticating) {
            json_connect(client, controllers, msg, seq);
        } else {
            send_bye_message(client, controllers, ClientState::New);
        }
        return;
    }
    if (op == "BYE") {
        client_remove(client);
        return;
    }
    if (op == "OK" && type == 1) {
        // Nothing is ever queued for a JSON controller: an OK (with its "src") has
        // nothing to release.
        return;
    }
    if (client->conn_state != ClientState::Connected) return;

    auto last = static_cast<std::int32_t>(client->in_seq);
    if (seq > last && seq > 0) client->in_seq = static_cast<std::uint32_t>(seq);

    int result = handle_sequenced(client, controllers, op, seq, last, msg);
    if (client->removed) return;
    if (result != 0) controller_send_ack(client, seq);
}

}  // namespace
