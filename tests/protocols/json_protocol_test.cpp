// The JSON controller protocols (4 and 5) end to end over TCP on 127.0.0.1: the
// signed-envelope rule, the handlers and which packets are acknowledged, inbound
// sequencing, CONNECT out of turn, BYE, and the builders' messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controllers/commands.h"
#include "controllers/json_protocol.h"
#include "protocol_fixture.h"

using namespace protocols_test;
using bmphone::Message;
using bmphone::Phone;

namespace {

// The OK that acknowledges seq, or a failure.
void expect_ok(Phone& phone, std::int64_t seq) {
    auto ok = phone.wait_op("OK", bmtest::PATIENCE_S);
    ASSERT_TRUE(ok) << "no OK for seq " << seq;
    EXPECT_EQ(ok->src, seq) << ok->text;
    EXPECT_EQ(ok->num("type"), 1);
    EXPECT_TRUE(ok->is_signed && ok->sig_ok) << "a connected controller's OK is signed";
}

// No OK for what was sent since the last fence.
void expect_no_ok(Phone& phone) {
    for (const auto& msg : until_fence(phone)) EXPECT_NE(msg.op, "OK") << msg.text;
}

std::size_t count_lines(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

class JsonProtocol : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        server.reset(make_server());
        phone = pair_new(*server, GetParam(), "json-phone");
        ASSERT_TRUE(phone);
    }

    // Loads PAD_DOC so that pad events type and are acknowledged.
    void load_pad_document() {
        give_document(*server, *phone);
        ASSERT_TRUE(phone->wait_op("SPD", bmtest::PATIENCE_S));
    }

    std::uint32_t in_seq() {
        std::uint32_t value = 0;
        EXPECT_TRUE(with_client(*server, "json-phone", [&](bm_client* c) { value = c->in_seq; }));
        return value;
    }

    std::unique_ptr<bmtest::TestServer> server;
    std::unique_ptr<Phone> phone;
};

INSTANTIATE_TEST_SUITE_P(Versions, JsonProtocol, ::testing::Values(4, 5),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST_P(JsonProtocol, ConnectedClientAcceptsOnlyCorrectlySignedFrames) {
    load_pad_document();
    std::string log_before = server->injector_log();

    // A bare frame from a connected controller is ignored.
    phone->send_bare(phone->packet("PAD", R"("value":"+up")"));
    expect_no_ok(*phone);
    EXPECT_EQ(server->injector_log(), log_before);

    // The signature in upper-case hexadecimal is refused.
    std::string packet = phone->packet("PAD", R"("value":"+up")");
    std::string sig = bmphone::sha1(packet, phone->cookie());
    for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    phone->send_bare(R"({"sig":")" + sig + R"(","packet":")" + bmphone::json_escape(packet) +
                     "\"}");
    expect_no_ok(*phone);

    // A packet signed with another cookie, and a packet whose text is not an object.
    phone->send_raw(bmphone::build_frame(bmphone::sign_envelope(packet, "not-the-cookie")));
    phone->send_signed("[1,2]");
    expect_no_ok(*phone);
    EXPECT_EQ(server->injector_log(), log_before);
    EXPECT_EQ(server_client_count(server->get()), 1u) << "a dropped frame keeps the client";

    // The same message wrapped with the right signature is handled and acknowledged.
    std::int64_t seq = phone->peek_seq();
    phone->send_op("PAD", R"("value":"+up")");
    expect_ok(*phone, seq);
    EXPECT_TRUE(bmtest::wait_until([&] { return server->injector_log() != log_before; }));
}

TEST_P(JsonProtocol, PacketWithBytesTheDigestWouldNotCoverIsRefused) {
    // sha1_hex stops counting at invalid UTF-8, so the digest of such a packet would
    // not depend on the cookie; the dispatcher refuses the packet outright.
    std::string packet = phone->packet("KEY", "\"value\":\"A\xff\"");
    phone->send_bare(R"({"sig":")" + bmphone::sha1("", "") + R"(","packet":")" +
                     bmphone::json_escape(packet) + "\"}");
    phone->send_raw(bmphone::build_frame(bmphone::sign_envelope(packet, phone->cookie())));
    expect_no_ok(*phone);
}

TEST_P(JsonProtocol, LongSignedPacketIsVerifiedOverItsWholeText) {
    // Packet and cookie together far beyond 511 bytes; a change near the end
    // must still break the signature.
    std::string event(1500, 'e');
    std::int64_t seq = phone->peek_seq();
    std::string packet = phone->packet("NOTIFY", "\"event\":\"" + event + "\"");
    phone->send_signed(packet);
    expect_ok(*phone, seq);

    std::string forged = packet;
    forged[forged.size() - 3] = 'f';
    phone->send_bare(R"({"sig":")" + bmphone::sha1(packet, phone->cookie()) + R"(","packet":")" +
                     bmphone::json_escape(forged) + "\"}");
    expect_no_ok(*phone);
}

TEST_P(JsonProtocol, PadValueFormsAndTheirAcknowledgement) {
    load_pad_document();
    struct pad_case {
        const char* value;
        bool acknowledged;
    };
    const pad_case cases[] = {
        {R"("+up")", true}, {R"("-up")", true},    {R"(["-a","b"])", true}, {R"([])", false},
        {R"(17)", false},   {R"([5, "a"])", true},  // the non-string element is skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::int64_t seq = phone->peek_seq();
        phone->send_op("PAD", std::string("\"value\":") + c.value);
        if (c.acknowledged) {
            expect_ok(*phone, seq);
        } else {
            expect_no_ok(*phone);
        }
    }
    EXPECT_TRUE(bmtest::wait_until([&] {
        return count_lines(server->injector_log(), "key down") >= 1;
    })) << server->injector_log();
}

TEST_P(JsonProtocol, PadWithoutDocumentIsNotAcknowledged) {
    phone->send_op("PAD", R"("value":"+up")");
    expect_no_ok(*phone);
}

TEST_P(JsonProtocol, KeyIsAlwaysAcknowledgedAndTapsOnlyWithAValue) {
    std::int64_t seq = phone->peek_seq();
    phone->send_op("KEY");
    expect_ok(*phone, seq);
    EXPECT_EQ(count_lines(server->injector_log(), "key tap"), 0u);

    seq = phone->peek_seq();
    phone->send_op("KEY", R"("value":"SPACE")");
    expect_ok(*phone, seq);
    EXPECT_TRUE(
        bmtest::wait_until([&] { return count_lines(server->injector_log(), "key tap") == 1; }));
}

TEST_P(JsonProtocol, PushAlreadySeenIsAcknowledgedButNotPassedOn) {
    auto push = [&](std::int64_t seq) {
        phone->send_signed(phone->packet(
            "PUSH", R"("id":"g1","mode":"URL","url":"http://game.example/g1")", 0, seq));
        expect_ok(*phone, seq);
    };
    push(100);
    ASSERT_TRUE(
        bmtest::wait_until([&] { return server->count_notes(NOTE_LAUNCH_GAME_AT_URL) == 1; }));
    push(100);  // resent
    push(50);   // older
    // A PUSH missing a member is acknowledged without effect, too.
    std::int64_t seq = 200;
    phone->send_signed(phone->packet("PUSH", R"("id":"g1","mode":"URL")", 0, seq));
    expect_ok(*phone, seq);  // the pushes before it have been handled too
    EXPECT_EQ(server->count_notes(NOTE_LAUNCH_GAME_AT_URL), 1u);
}

TEST_P(JsonProtocol, SeqZeroOrNegativeNeverRaisesInSeq) {
    std::uint32_t before = in_seq();
    for (std::int64_t seq : {0LL, -5LL, -2147483647LL}) {
        phone->send_signed(phone->packet("KEY", {}, 0, seq));
        expect_ok(*phone, seq);
        EXPECT_EQ(in_seq(), before) << "seq " << seq;
    }
    // A value above 2^31 reads as negative and does not raise it either.
    phone->send_signed(phone->packet("KEY", {}, 0, 3000000000LL));
    until_fence(*phone);  // its number, 0, leaves in_seq alone too
    EXPECT_EQ(in_seq(), before);

    phone->send_signed(phone->packet("KEY", {}, 0, before + 10));
    expect_ok(*phone, before + 10);
    EXPECT_EQ(in_seq(), before + 10);
}

TEST_P(JsonProtocol, OnlyTheAcknowledgedOpsGetAnOk) {
    phone->send_op("MOT", R"("x":0.5,"y":1,"z":-2)");
    phone->send_op("ORI", R"("x":1,"y":2,"z":3)");
    phone->send_op("DLG");
    phone->send_op("ROT");
    phone->send_op("WHATEVER");
    phone->send_op("MOU");  // without "event"
    phone->send_op("OK", R"("src":3)", 1);
    std::int64_t notify_seq = phone->peek_seq();
    phone->send_op("NOTIFY");  // without "event": still acknowledged
    EXPECT_EQ(oks_in(until_fence(*phone)), std::vector<std::int64_t>{notify_seq});
}

TEST_P(JsonProtocol, MessagesFromAClientNotYetConnectedAreIgnored) {
    Phone pending(phone_options(*server, GetParam(), "json-pending"));
    ASSERT_TRUE(pending.open() && pending.hello() && pending.read_auth(bmtest::PATIENCE_S));
    pending.send_bare(pending.packet("KEY", R"("value":"SPACE")"));
    pending.send_bare(pending.packet("NOTIFY", R"("event":"x")"));
    // Fence: a repeated HELLO of a controller still pairing is answered with AUTH.
    pending.hello();
    for (;;) {
        auto msg = pending.read(bmtest::PATIENCE_S);
        ASSERT_TRUE(msg) << "no second AUTH";
        if (msg->op == "AUTH") break;
        EXPECT_NE(msg->op, "OK") << msg->text;
    }
    EXPECT_EQ(count_lines(server->injector_log(), "key tap"), 0u);
}

TEST_P(JsonProtocol, ConnectOutOfTurnIsAnsweredWithByeAndEndsTheSession) {
    phone->send_op("CONNECT", R"("auth":"0000")");
    auto bye = phone->wait_op("BYE", bmtest::PATIENCE_S);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->num("type"), 1);
    EXPECT_TRUE(bye->is_signed && bye->sig_ok) << "BYE is judged signed before the state change";
    EXPECT_TRUE(phone->wait_closed(bmtest::PATIENCE_S));
    EXPECT_TRUE(bmtest::wait_until([&] { return server_client_count(server->get()) == 0; }));
}

TEST_P(JsonProtocol, ByeFromTheControllerRemovesIt) {
    phone->send_op("BYE", {}, 1);
    EXPECT_TRUE(phone->wait_closed(bmtest::PATIENCE_S));
    EXPECT_TRUE(bmtest::wait_until([&] { return server_client_count(server->get()) == 0; }));
    EXPECT_TRUE(server->wait_note(NOTE_CLIENT_DISCONNECTED));
}

TEST_P(JsonProtocol, BuildersSendSignedMessagesOnlyWhenConnected) {
    with_client(*server, "json-phone", [](bm_client* c) {
        controller_beep(c, 500);
        controller_vibrate(c, 250);
        controller_enable_gyro(c, true);
        controller_enable_accel(c, false);
        controller_enable_tilt(c, true);
    });
    auto beep = phone->wait_op("BEEP", bmtest::PATIENCE_S);
    ASSERT_TRUE(beep);
    EXPECT_TRUE(beep->sig_ok);
    EXPECT_EQ(beep->num("duration"), 500);
    EXPECT_EQ(beep->text.substr(0, 40), R"({"op":"BEEP", "type":0, "duration":500, )");
    auto vib = phone->wait_op("VIB", bmtest::PATIENCE_S);
    ASSERT_TRUE(vib);
    EXPECT_EQ(vib->num("duration"), 250);
    EXPECT_EQ(vib->seq, beep->seq + 1);
    auto sen1 = phone->wait_op("SEN", bmtest::PATIENCE_S);
    auto sen2 = phone->wait_op("SEN", bmtest::PATIENCE_S);
    ASSERT_TRUE(sen1 && sen2);
    EXPECT_EQ(sen1->str("sensor") + sen1->str("state"), "ORIon");
    EXPECT_EQ(sen2->str("sensor") + sen2->str("state"), "ACCoff");
    auto tilt = phone->wait_op("TILT", bmtest::PATIENCE_S);
    ASSERT_TRUE(tilt);
    EXPECT_EQ(tilt->str("state"), "on");

    // A controller still pairing hears none of them.
    Phone pending(phone_options(*server, GetParam(), "json-pending"));
    ASSERT_TRUE(pending.open() && pending.hello() && pending.read_auth(bmtest::PATIENCE_S));
    with_client(*server, "json-pending", [](bm_client* c) {
        controller_beep(c, 500);
        controller_vibrate(c, 500);
        controller_enable_tilt(c, true);
        send_ping_message(c, c->owner);  // PING goes out in any state, plain
    });
    auto first = pending.read(bmtest::PATIENCE_S);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->op, "PING");
    EXPECT_FALSE(first->is_signed);
}

// Pad types from a binding document: the kinds the two versions know.
struct kind_case {
    int proto;
    const char* kind;
    bool state_events;
    const char* use;     // nullptr: no "use" member
    const char* format;  // nullptr: no "format" member
};

void PrintTo(const kind_case& c, std::ostream* os) {
    *os << "v" << c.proto << " " << c.kind;
}

class PadTypes : public ::testing::TestWithParam<kind_case> {};

TEST_P(PadTypes, SpdCarriesTheKindOfTheVersion) {
    const kind_case& c = GetParam();
    std::unique_ptr<bmtest::TestServer> server(make_server());
    auto phone = pair_new(*server, c.proto, "kind-phone");
    ASSERT_TRUE(phone);
    std::string doc = std::string(R"({"defaultcontroller":")") + c.kind +
                      R"(","sendcontrollerchangesonly":)" + (c.state_events ? "true" : "false") +
                      "}";
    give_document(*server, *phone, doc.c_str());
    auto spd = phone->wait_op("SPD", bmtest::PATIENCE_S);
    ASSERT_TRUE(spd);
    EXPECT_TRUE(spd->is_signed && spd->sig_ok);
    EXPECT_EQ(spd->num("type"), 0);
    EXPECT_EQ(spd->has("use"), c.use != nullptr) << spd->text;
    if (c.use) {
        EXPECT_EQ(spd->str("use"), c.use);
    }
    EXPECT_EQ(spd->has("format"), c.format != nullptr) << spd->text;
    if (c.format) {
        EXPECT_EQ(spd->str("format"), c.format);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PadTypes,
                         ::testing::Values(kind_case{5, "keyboard", true, "SKB", "stateevents"},
                                           kind_case{4, "2button", false, "NES", nullptr},
                                           kind_case{4, "custom:abc", true, "custom:abc",
                                                     "stateevents"},
                                           kind_case{5, "custom:abc", true, nullptr, nullptr},
                                           kind_case{5, "2Button", true, nullptr, nullptr}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
