// Two tables that pin down, over real sockets, what the most entangled paths do
// to the bytes and the injected input, so that moving code between modules can be
// checked against them:
// - pad routing: a protocol 5 PAD with a binding document that binds its buttons,
//   one that does not, or none at all, and four shapes of "value": what the
//   injector types, what a game receives as PADSTATUS, and whether the phone
//   gets an OK;
// - the signed envelope: a KEY in a good envelope and in four broken ones: whether
//   it is acknowledged and whether it is typed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "phone/phone.h"
#include "session_fixture.h"

namespace {

using bmphone::Message;
using bmphone::Phone;
using bmtest::TcpPeer;
using bmtest::TestServer;

// Keycodes of xkbcommon's default "us" keymap, as the log injector writes them.
constexpr const char* KEY_A = "38";
constexpr const char* KEY_B = "56";

enum class Document { Binds, Unrelated, None };

const char* document_text(Document document) {
    switch (document) {
        case Document::Binds:
            return R"({"keybindings": {"a": {"key": "A"}, "b": {"key": "B"}}})";
        case Document::Unrelated:
            return R"({"keybindings": {"x": {"key": "X"}}})";
        case Document::None:
            return nullptr;
    }
    return nullptr;
}

// A paired protocol 5 phone of the "skylet" app (whose documents come from the
// cache file), a game on the consumer port, and the injector's log.
class Rig {
  public:
    explicit Rig(Document document) {
        if (const char* text = document_text(document)) {
            bmtest::write_file(server.data_dir() + "/cache.lockgame", std::string(text) + "\n");
        }
        game = std::make_unique<TcpPeer>(server.consumer_port());
        bmphone::PhoneOptions options =
            session_test::phone_options(server.tcp_port(), 5, "lock-device");
        options.appname = "skylet";
        phone = std::make_unique<Phone>(options);
        paired = session_test::pair(server, *phone);
        if (paired && document != Document::None) {
            phone->send_op("PUSH", R"("id":"lockgame","mode":"native","url":"http://g.test/")");
            ok_for(phone->peek_seq() - 1);
        }
        phone->drain(0.2);
        game_bytes();  // CONTROLLERSTATUS "connect" and whatever came with it
        m_log_seen = server.injector_log().size();
    }

    // Waits for the OK of seq; false when none arrives.
    bool ok_for(std::int64_t seq, double timeout_s = bmtest::PATIENCE_S) {
        for (;;) {
            auto msg = phone->read(timeout_s);
            if (!msg) return false;
            if (msg->op == "OK" && msg->src == seq) return true;
        }
    }

    // Sends a NOTIFY, which is always acknowledged, and reads up to its OK: what the
    // desktop does for the packets before it has then been done. Whether seq got an
    // OK on the way; nullopt when the NOTIFY's own OK never came.
    std::optional<bool> acknowledged_before_fence(std::int64_t seq) {
        const std::int64_t fence = phone->peek_seq();
        phone->send_op("NOTIFY", R"("event":"ping")");
        bool acknowledged = false;
        for (;;) {
            auto msg = phone->read(bmtest::PATIENCE_S);
            if (!msg) return std::nullopt;
            if (msg->op != "OK") continue;
            if (msg->src == seq) acknowledged = true;
            if (msg->src == fence) return acknowledged;
        }
    }

    // Everything the game received since the last call.
    std::string game_bytes(double quiet_s = 0.3) {
        std::string all;
        for (std::string more; !(more = game->recv_some(quiet_s)).empty();) all += more;
        return all;
    }

    // The injector's lines since the last call.
    std::vector<std::string> injected() {
        std::string text = server.injector_log();
        std::vector<std::string> lines;
        std::istringstream in(text.substr(std::min(m_log_seen, text.size())));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        m_log_seen = text.size();
        return lines;
    }

    TestServer server;
    std::unique_ptr<TcpPeer> game;
    std::unique_ptr<Phone> phone;
    bool paired = false;

  private:
    std::size_t m_log_seen = 0;
};

// ---- Pad routing -------------------------------------------------------------

struct pad_case {
    const char* name;
    Document document;
    const char* value;                  // the PAD's "value" member as JSON text
    std::vector<std::string> injected;  // the injector's lines
    std::string padstatus;              // the game's bytes ("" for none)
    bool acknowledged;                  // an OK for the packet
};

std::ostream& operator<<(std::ostream& out, const pad_case& c) {
    return out << c.name;
}

std::string padstatus(const char* value, const char* state) {
    return std::string(R"({"op":"PADSTATUS", "cid":1, "value":")") + value + R"(", "state":")" +
           state + "\"}" + std::string(1, '\0');
}

const std::string KEY_DOWN_A = std::string("key down ") + KEY_A;
const std::string KEY_UP_B = std::string("key up ") + KEY_B;
const std::string KEY_TAP_A = std::string("key tap ") + KEY_A;

const pad_case PAD_CASES[] = {
    {"BoundPress", Document::Binds, R"("+a")", {KEY_DOWN_A}, "", true},
    {"BoundTap", Document::Binds, R"("a")", {KEY_TAP_A}, "", true},
    // The release of b has no press before it: the rule still sends its key-up.
    {"BoundArray", Document::Binds, R"(["+a","-b"])", {KEY_DOWN_A, KEY_UP_B}, "", true},
    {"BoundNotAString", Document::Binds, "5", {}, "", false},
    // A document that binds none of the buttons: nothing typed, nothing told, but
    // the packet counts as handled.
    {"UnboundPress", Document::Unrelated, R"("+a")", {}, "", true},
    {"UnboundTap", Document::Unrelated, R"("a")", {}, "", true},
    {"UnboundArray", Document::Unrelated, R"(["+a","-b"])", {}, "", true},
    {"UnboundNotAString", Document::Unrelated, "5", {}, "", false},
    {"NoDocumentPress", Document::None, R"("+a")", {}, padstatus("a", "pressed"), false},
    // Without a state text there is nothing to tell the games.
    {"NoDocumentTap", Document::None, R"("a")", {}, "", false},
    {"NoDocumentArray",
     Document::None,
     R"(["+a","-b"])",
     {},
     padstatus("a", "pressed") + padstatus("b", "released"),
     false},
    {"NoDocumentNotAString", Document::None, "5", {}, "", false},
};

class PadRouting : public ::testing::TestWithParam<pad_case> {};

TEST_P(PadRouting, InjectsOrTellsTheGamesAndAcknowledgesOnlyWhatItTyped) {
    const pad_case& c = GetParam();
    Rig rig(c.document);
    ASSERT_TRUE(rig.paired);

    const std::int64_t seq = rig.phone->peek_seq();
    rig.phone->send_op("PAD", std::string("\"value\":") + c.value);
    const auto acknowledged = rig.acknowledged_before_fence(seq);
    ASSERT_TRUE(acknowledged.has_value()) << "no OK for the fence";
    EXPECT_EQ(*acknowledged, c.acknowledged);
    EXPECT_EQ(rig.game_bytes(), c.padstatus);
    EXPECT_EQ(rig.injected(), c.injected);
}

INSTANTIATE_TEST_SUITE_P(Table, PadRouting, ::testing::ValuesIn(PAD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The signed envelope -------------------------------------------------------

struct envelope_case {
    const char* name;
    // The frame's payload, made from the phone's KEY packet and its cookie.
    std::string (*payload)(const std::string& packet, const std::string& cookie);
    bool acknowledged;
    bool typed;
};

std::ostream& operator<<(std::ostream& out, const envelope_case& c) {
    return out << c.name;
}

std::string json_string(const std::string& text) {
    return "\"" + bmphone::json_escape(text) + "\"";
}

const envelope_case ENVELOPE_CASES[] = {
    {"Good",
     [](const std::string& p, const std::string& k) { return bmphone::sign_envelope(p, k); }, true,
     true},
    {"WrongSignature",
     [](const std::string& p, const std::string& k) {
         return "{\"sig\":" + json_string(bmphone::sha1(p, k + "x")) +
                ", \"packet\":" + json_string(p) + "}";
     },
     false, false},
    {"PacketMissing",
     [](const std::string& p, const std::string& k) {
         return "{\"sig\":" + json_string(bmphone::sha1(p, k)) + "}";
     },
     false, false},
    // The digest covers as many bytes as the text has UTF-16 units, so text
    // beyond ASCII could be changed without changing the signature.
    {"NonAsciiPacket",
     [](const std::string& p, const std::string& k) {
         std::string packet = p;
         packet.insert(packet.size() - 1, ", \"note\":\"\xC3\xA9\"");
         return "{\"sig\":" + json_string(bmphone::sha1(packet, k)) +
                ", \"packet\":" + json_string(packet) + "}";
     },
     false, false},
    {"PacketNotAnObject",
     [](const std::string&, const std::string& k) {
         const std::string packet = "[1,2,3]";
         return "{\"sig\":" + json_string(bmphone::sha1(packet, k)) +
                ", \"packet\":" + json_string(packet) + "}";
     },
     false, false},
};

class SignedEnvelope : public ::testing::TestWithParam<envelope_case> {};

TEST_P(SignedEnvelope, OnlyAGoodSignatureIsCarriedOut) {
    const envelope_case& c = GetParam();
    Rig rig(Document::None);
    ASSERT_TRUE(rig.paired);

    const std::int64_t seq = rig.phone->peek_seq();
    const std::string packet = rig.phone->packet("KEY", R"("value":"A")");
    ASSERT_TRUE(rig.phone->send_raw(bmphone::build_frame(c.payload(packet, rig.phone->cookie()))));
    const auto acknowledged = rig.acknowledged_before_fence(seq);
    ASSERT_TRUE(acknowledged.has_value()) << "no OK for the fence";
    EXPECT_EQ(*acknowledged, c.acknowledged);
    const std::vector<std::string> typed = {KEY_TAP_A};
    EXPECT_EQ(rig.injected(), c.typed ? typed : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, SignedEnvelope, ::testing::ValuesIn(ENVELOPE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
