// Text protocol 3, inbound: the dispatcher of signed lines from connected
// controllers (MOU, PUSH, PAD, KEY, BYE) and the constant-time digest
// comparison of every signature and digest. HELLO, CONNECT, BYE from
// unconnected senders and OK lines are routed elsewhere by the datagram handler
// (transport.cpp); the line forms, numbering and resend are sequencing.cpp's.
//
// Inbound signed line, as words (the first split at a space, the rest at space,
// tab, CR and LF):
//   1  sig      sha1_hex(words 2..n joined by single spaces, cookie), lowercase hex
//   2  time     the controller's clock, not used
//   3  seq      decimal, compared as unsigned 32-bit
//   4  command  MOU | PUSH | PAD | KEY | BYE
//   5… arguments
//   MOU event [action | x y]     PUSH id mode url [browser]
//   PAD buttons [state]          KEY name
#include "controllers/inbound.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "controllers/binding.h"
#include "controllers/client.h"
#include "controllers/commands.h"
#include "controllers/sequencing.h"
#include "controllers/text_protocol.h"
#include "input/pad.h"
#include "input/pointer.h"
#include "util/strutil.h"

namespace {

// The decimal value of word cut to 32 bits, as the controller's number wraps.
std::uint32_t word_u32(const char* word) {
    return static_cast<std::uint32_t>(std::strtoull(word, nullptr, 10));
}

std::int32_t word_i32(const char* word) {
    return static_cast<std::int32_t>(std::strtoll(word, nullptr, 10));
}

// The signature covers the words after it joined by single spaces, so separators
// a controller doubled do not matter. sha1_hex hashes only as many bytes as the
// text has UTF-16 code units: a line with bytes from 0x80 up would leave part of
// the cookie (for invalid UTF-8 all of it) out of the digest, so such lines are
// refused.
bool line_signature_matches(char** words, int n, const char* cookie) {
    std::string joined;
    for (int i = 1; i < n; ++i) {
        if (i > 1) joined += ' ';
        joined += words[i];
    }
    joined.push_back('\0');
    str_trim(joined.data());
    std::string_view body(joined.c_str());
    for (unsigned char c : body) {
        if (c >= 0x80) return false;
    }
    std::array<char, 41> digest{};
    sha1_hex(body, cookie, digest);
    return digest_equal(digest.data(), words[0]);
}

}  // namespace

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

void dispatch_text_line(bm_client* client, bm_controllers* controllers, char** words, int n) {
    if (client->conn_state != ClientState::Connected || n < 1) return;
    if (!line_signature_matches(words, n, client->cookie)) return;
    if (n < 3) return;

    std::uint32_t seq = word_u32(words[2]);
    std::uint32_t last = client->in_seq;
    if (seq > client->in_seq && seq != 0) client->in_seq = seq;
    if (n < 4) return;  // raised the sequence number, carries no command

    char** args = words + 3;  // args[0] is the command
    int m = n - 3;
    std::string_view command = args[0];
    auto seq32 = static_cast<std::int32_t>(seq);
    auto last32 = static_cast<std::int32_t>(last);
    int result = 0;

    if (command == "MOU") {
        if (m == 4) {
            result = mou_event(&client->pad.pointer, controllers->input, seq32, last32, args[1],
                               word_i32(args[2]), word_i32(args[3]), nullptr);
        } else if (m == 3) {
            result = mou_event(&client->pad.pointer, controllers->input, seq32, last32, args[1], 0,
                               0, args[2]);
        } else if (m == 2) {
            result = mou_event(&client->pad.pointer, controllers->input, seq32, last32, args[1], 0,
                               0, nullptr);
        }
    } else if (command == "PUSH") {
        if (m >= 4 && seq32 > last32) {
            result = push_event(client, controllers, seq32, last32, args[1], args[2], args[3],
                                m > 4 ? args[4] : nullptr);
        } else {
            result = 1;
        }
    } else if (command == "PAD") {
        // Like PUSH, KEY and clicks, a tap from a line already seen (resent after a
        // lost OK, or replayed) is acknowledged and not typed again; an event with
        // a state is checked against its key's own record by pad_event.
        if (m == 2 && seq32 <= last32) {
            result = pad_tap_seen(client, args[1]);
        } else if (m == 2 || m == 3) {
            result = client_pad_event(client, seq32, args[1], m == 3 ? args[2] : nullptr);
        } else {
            result = 1;
        }
    } else if (command == "KEY") {
        if (m == 2) {
            if (seq32 > last32) key_event(controllers->input, args[1]);
            result = 1;
        } else {
            result = m;  // still acknowledged, without a key tap
        }
    } else if (command == "BYE") {
        client_remove(client);
        return;
    }

    if (client->removed || result == 0) return;
    controller_send_ack(client, seq32);
}
