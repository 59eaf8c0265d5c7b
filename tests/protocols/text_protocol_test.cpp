// Text protocol 3 end to end over UDP on 127.0.0.1: pairing, which signed lines are
// acknowledged and in what form, the signature rule, sequencing, the desktop's BYE
// and pad-type lines, the resend schedule of queued lines and the silence timeout.
// Periods run at the fixture's time scale (resend 0.2 s, silence 2 s).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controllers/commands.h"
#include "controllers/text_protocol.h"
#include "protocol_fixture.h"

using namespace protocols_test;
using bmphone::Message;
using bmphone::Phone;

namespace {

class TextProtocol : public ::testing::Test {
  protected:
    void SetUp() override {
        server.reset(make_server());
        phone = pair_new(*server, 3, "text-phone");
        ASSERT_TRUE(phone);
        // The OK for the CONFIRM went out as it was read; after the fence the desktop
        // has taken it and its queue is empty.
        until_fence(*phone);
    }

    // Loads PAD_DOC; the desktop answers with its pad-type line.
    void load_pad_document() {
        give_document(*server, *phone);
        auto spd = phone->wait_op("SPD", bmtest::PATIENCE_S);
        ASSERT_TRUE(spd);
        EXPECT_TRUE(spd->sig_ok);
        EXPECT_EQ(spd->words.size(), 6u) << spd->text;  // sig time seq SPD NES stateevents
    }

    // The OK lines for the lines sent since the last fence, by acknowledged number.
    std::vector<std::int64_t> acknowledged(std::int64_t fence_seq = FENCE_SEQ) {
        return oks_in(until_fence(*phone, fence_seq));
    }

    std::uint32_t in_seq() {
        std::uint32_t value = 0;
        EXPECT_TRUE(with_client(*server, "text-phone", [&](bm_client* c) { value = c->in_seq; }));
        return value;
    }

    std::unique_ptr<bmtest::TestServer> server;
    std::unique_ptr<Phone> phone;
};

TEST_F(TextProtocol, PairsAndAKnownDeviceIsConfirmedWithoutCode) {
    EXPECT_EQ(phone->cid(), 1);
    EXPECT_EQ(phone->cookie().size(), 64u);
    phone->send_text("BYE");
    ASSERT_TRUE(bmtest::wait_until([&] { return server_client_count(server->get()) == 0; }));

    Phone again(phone_options(*server, 3, "text-phone"));
    ASSERT_TRUE(again.open() && again.hello() && again.read_auth());
    ASSERT_TRUE(again.read_confirm(bmtest::PATIENCE_S)) << again.last_error();
    EXPECT_EQ(again.cookie().size(), 64u);
    EXPECT_NE(again.cookie(), phone->cookie());
}

TEST_F(TextProtocol, CommandsAndTheirAcknowledgement) {
    load_pad_document();
    struct line_case {
        const char* command;
        bool acknowledged;
    };
    const line_case cases[] = {
        {"PAD up pressed", true},
        {"PAD up released", true},
        {"PAD a|b", true},
        {"PAD up pressed extra", true},  // no call, still acknowledged
        {"KEY SPACE", true},
        {"KEY", true},  // no tap, acknowledged
        {"KEY A B", true},
        {"MOU but left", true},
        {"MOU mot 5 -3", false},
        {"MOU end", false},
        {"MOU mot 1 2 3", false},  // too many words: no call, no OK
        {"PUSH g1 native http://game.example/g1", true},
        {"NOSUCH thing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::int64_t seq = phone->peek_seq();
        phone->send_text(c.command);
        if (c.acknowledged) {
            auto ok = phone->wait_op("OK", bmtest::PATIENCE_S);
            ASSERT_TRUE(ok);
            EXPECT_EQ(ok->src, seq);
            EXPECT_TRUE(acknowledged().empty()) << "one OK per line";
        } else {
            EXPECT_TRUE(acknowledged().empty());
        }
    }
    std::string log = server->injector_log();
    EXPECT_NE(log.find("key down"), std::string::npos) << log;
    EXPECT_NE(log.find("key tap"), std::string::npos) << log;
    EXPECT_NE(log.find("button down left"), std::string::npos) << log;
}

TEST_F(TextProtocol, OkLineHasTheExactForm) {
    std::int64_t seq = phone->peek_seq();
    phone->send_text("KEY SPACE");
    auto ok = phone->wait_op("OK", bmtest::PATIENCE_S);
    ASSERT_TRUE(ok);
    // time, desktop seq, OK, the acknowledged number; no signature, no newline.
    EXPECT_THAT(ok->raw, ::testing::MatchesRegex("[0-9]+ [0-9]+ OK " + std::to_string(seq)))
        << "[" << ok->raw << "]";
}

TEST_F(TextProtocol, RepeatedPushIsAcknowledgedAndNotPassedOn) {
    auto push = [&](std::int64_t seq) {
        phone->send_text("PUSH g1 URL http://game.example/g1 firefox", seq);
        EXPECT_EQ(acknowledged(), std::vector<std::int64_t>{seq});
    };
    push(40);
    ASSERT_TRUE(
        bmtest::wait_until([&] { return server->count_notes(NOTE_LAUNCH_GAME_AT_URL) == 1; }));
    auto note = server->wait_note(NOTE_LAUNCH_GAME_AT_URL);
    EXPECT_EQ(note->args, (std::vector<std::string>{"http://game.example/g1", "firefox"}));
    push(40);
    push(39);
    EXPECT_EQ(server->count_notes(NOTE_LAUNCH_GAME_AT_URL), 1u);
}

TEST_F(TextProtocol, SignatureCoversTheWordsJoinedBySingleSpaces) {
    std::string body = std::to_string(bmphone::now_seconds()) + " 77 KEY SPACE";
    std::string sig = bmphone::sha1(body, phone->cookie());
    // Doubled separators and a tab between the words still verify.
    phone->send_raw(sig + "  " + std::to_string(bmphone::now_seconds()) + "  77\tKEY   SPACE");
    EXPECT_EQ(acknowledged(), std::vector<std::int64_t>{77});

    // A line far beyond 511 bytes is verified over all of it.
    std::string url = "http://game.example/" + std::string(900, 'u');
    std::string long_body = std::to_string(bmphone::now_seconds()) + " 79 PUSH g2 native " + url;
    phone->send_raw(bmphone::sign_text_line(long_body, phone->cookie()));
    EXPECT_EQ(acknowledged(), std::vector<std::int64_t>{79});
    std::string tampered = bmphone::sign_text_line(long_body, phone->cookie());
    tampered.back() = 'v';
    phone->send_raw(tampered);

    std::string upper = sig;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    phone->send_raw(upper + " " + body);
    phone->send_raw(bmphone::sign_text_line(body, "another-cookie"));
    // Bytes from 0x80 up: the digest would not cover the cookie, so never accepted.
    std::string odd = std::to_string(bmphone::now_seconds()) + " 78 KEY \xff";
    phone->send_raw(bmphone::sha1(odd, "") + " " + odd);
    phone->send_raw(bmphone::sign_text_line(odd, phone->cookie()));
    EXPECT_TRUE(acknowledged().empty());
}

TEST_F(TextProtocol, LinesOfAControllerNotYetConnectedAreIgnored) {
    Phone pending(phone_options(*server, 3, "text-pending"));
    ASSERT_TRUE(pending.open() && pending.hello());
    auto auth = pending.wait_op("AUTH", bmtest::PATIENCE_S);  // acknowledged as it is read
    ASSERT_TRUE(auth);
    pending.send_text("KEY SPACE");  // signed with an empty cookie
    // Fence: a repeated HELLO, once the first AUTH is acknowledged, is answered with
    // AUTH again under a new number; copies of the first AUTH resent meanwhile keep
    // its number.
    pending.hello();
    for (;;) {
        auto msg = pending.read(bmtest::PATIENCE_S);
        ASSERT_TRUE(msg) << "no second AUTH";
        if (msg->op == "AUTH" && msg->seq != auth->seq) break;
        EXPECT_NE(msg->op, "OK") << msg->text;
    }
    EXPECT_EQ(server->injector_log().find("key tap"), std::string::npos);
}

TEST_F(TextProtocol, SequenceNumbersCompareUnsigned) {
    std::uint32_t before = in_seq();
    ASSERT_GT(before, 0u);  // the CONNECT's number
    phone->send_text("KEY", 0);
    // The line under test is numbered like the usual fence: this fence takes a
    // number at the controller's own, which leaves it as it is too.
    EXPECT_EQ(acknowledged(before), std::vector<std::int64_t>{0});
    EXPECT_EQ(in_seq(), before);

    // Three words: raises the number, carries no command, no OK.
    std::string body = std::to_string(bmphone::now_seconds()) + " " + std::to_string(before + 5);
    phone->send_raw(bmphone::sign_text_line(body, phone->cookie()));
    EXPECT_TRUE(acknowledged().empty());
    EXPECT_EQ(in_seq(), before + 5);

    // Above 2^31: a JSON controller's number would read negative, this one rises.
    phone->send_text("KEY", 3000000000LL);
    EXPECT_EQ(acknowledged().size(), 1u);
    EXPECT_EQ(in_seq(), 3000000000u);
    phone->send_text("KEY", 12);
    acknowledged();
    EXPECT_EQ(in_seq(), 3000000000u);
}

TEST_F(TextProtocol, DesktopLinesBeepVibPadTypeAndBye) {
    with_client(*server, "text-phone", [](bm_client* c) {
        controller_enable_tilt(c, true);                  // nothing in protocol 3
        controller_set_pad_type(c, "custom:x", nullptr);  // no text form: nothing
        controller_set_pad_type(c, "2button", nullptr);
        controller_set_pad_type(c, "keyboard", "stateevents");
        controller_beep(c, 300);
        controller_vibrate(c, -1);
    });
    // The lines go out one at a time, each after the OK for the one before (sent as
    // it is read); a copy the resend timer sent before that OK arrived carries the
    // number already seen and is not another line.
    std::vector<std::string> commands;
    std::int64_t last_seq = -1;
    auto take = [&](const Message& msg) {
        if (msg.op == "OK" || msg.seq == last_seq) return;
        last_seq = msg.seq;
        EXPECT_TRUE(msg.is_signed && msg.sig_ok) << msg.raw;
        EXPECT_EQ(msg.raw.back(), '\n');
        commands.push_back(msg.text.substr(msg.text.find(' ', msg.text.find(' ', 41) + 1) + 1));
    };
    while (commands.size() < 4) {
        auto msg = phone->read(bmtest::PATIENCE_S);
        ASSERT_TRUE(msg) << "line " << commands.size();
        take(*msg);
    }
    // A fifth line would go out when the OK for the fourth arrives, before the
    // fence is handled.
    for (const auto& msg : until_fence(*phone)) take(msg);
    EXPECT_EQ(commands,
              (std::vector<std::string>{"SPD NES", "SKB stateevents", "BEEP 300", "VIB -1"}));

    // BYE from the desktop: signed while connected, and the state it is given.
    ClientState state = ClientState::New;
    with_client(*server, "text-phone", [&](bm_client* c) {
        send_text_bye(c, c->owner, ClientState::Authenticating);
        state = c->conn_state;
    });
    EXPECT_EQ(state, ClientState::Authenticating);
    auto bye = phone->wait_op("BYE", bmtest::PATIENCE_S);
    ASSERT_TRUE(bye);
    EXPECT_TRUE(bye->is_signed && bye->sig_ok) << bye->raw;
}

TEST_F(TextProtocol, MalformedHelloIsAnsweredWithPlainBye) {
    bmtest::UdpPeer peer;
    peer.send_to(server->udp_port(), "HELLO 1");
    auto line = peer.recv();
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, ::testing::MatchesRegex("BYE [0-9]+ [0-9]+\n")) << *line;
    EXPECT_EQ(server_client_count(server->get()), 1u);
}

TEST_F(TextProtocol, QueuedLineIsSentSixTimesThenDropped) {
    phone->set_auto_ack(false);
    with_client(*server, "text-phone", [](bm_client* c) {
        controller_beep(c, 100);
        controller_beep(c, 200);  // waits behind the first
    });
    // Six transmissions 0.2 s apart (2 s shipped), the drop 0.2 s after the sixth,
    // then the second line goes out.
    std::vector<std::string> lines;
    while (lines.size() < 7) {
        auto msg = phone->read(bmtest::PATIENCE_S);
        ASSERT_TRUE(msg) << "after " << lines.size() << " lines";
        lines.push_back(msg->text);
    }
    for (int i = 1; i < 6; ++i) EXPECT_EQ(lines[i], lines[0]);
    EXPECT_NE(lines[0].find(" BEEP 100"), std::string::npos) << lines[0];
    EXPECT_NE(lines[6].find(" BEEP 200"), std::string::npos) << lines[6];
    // An OK for the line in flight stops its resends. Copies sent before the desktop
    // handled the OK may still arrive up to the fence; none may come after it, and
    // 0.5 s spans more than two resend periods.
    auto head = bmphone::decode_text_line(lines[6], phone->cookie());
    phone->send_text_ok(head.seq);
    until_fence(*phone);
    for (const auto& msg : phone->drain(0.5)) EXPECT_NE(msg.text, lines[6]);
}

TEST_F(TextProtocol, DatagramsKeepTheControllerAliveAndSilenceRemovesIt) {
    // Keep talking for longer than the silence limit (2 s scaled): it stays.
    for (int i = 0; i < 8; ++i) {
        phone->send_text("NOP");
        phone->drain(0.4);
    }
    EXPECT_EQ(server_client_count(server->get()), 1u);
    // Silence: removed, with nothing sent to it meanwhile.
    std::size_t heard = 0;
    ASSERT_TRUE(bmtest::wait_until(
        [&] {
            heard += phone->drain(0.05).size();
            return server_client_count(server->get()) == 0;
        },
        10.0));
    EXPECT_EQ(heard, 0u);
    EXPECT_TRUE(server->wait_note(NOTE_CLIENT_DISCONNECTED));
}

}  // namespace
