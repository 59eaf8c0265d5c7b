// Hostile datagrams against a desktop on 127.0.0.1: a table of inputs a stranger
// or a replaying peer can send to a protocol 3 session, each with what it may
// cause (answers, acknowledgements, keys typed, whether the session survives);
// a flood of one HELLO, which must leave memory where it was; and the bound of a
// phone's resend queue.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controllers/commands.h"
#include "protocol_fixture.h"

using namespace protocols_test;
using bmphone::Phone;

namespace {

constexpr const char* DEVICE = "dgram-phone";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Where the phone stands when the hostile lines arrive.
enum class Stage {
    Pairing,    // HELLO sent, AUTH received and not acknowledged
    Connected,  // paired, binding document loaded (taps type), everything acknowledged
};

struct datagram_case {
    const char* name;
    Stage stage;
    // The datagrams, built with the phone's cookie; fresh is a seq above any used.
    std::function<std::vector<std::string>(Phone& phone, std::int64_t fresh)> lines;
    std::size_t answers;  // datagrams back that are not OK lines
    std::size_t oks;      // OK lines back
    std::size_t taps;     // keys typed
    bool stays;           // the session is still there afterwards
    bool keeps_in_seq;    // in_seq is as it was (nothing accepted the line's seq)
};

std::string hello(const std::string& did, std::int64_t seq, const char* tag = "V3") {
    return "HELLO 1 " + std::to_string(seq) + " " + did + " " + tag + " x bind.example Phone";
}

const datagram_case DATAGRAM_CASES[] = {
    // The AUTH is repeated by the resend timer; answering each copy grew the queue.
    {"HelloFloodWhileAuthWaits", Stage::Pairing,
     [](Phone&, std::int64_t fresh) { return std::vector<std::string>(200, hello(DEVICE, fresh)); },
     0, 0, 0, true, true},
    {"RefusedHellosAreIgnored", Stage::Pairing,
     [](Phone&, std::int64_t fresh) {
         return std::vector<std::string>{hello(DEVICE, fresh, "V5"),
                                         hello(DEVICE, fresh) + " extra",
                                         "HELLO 1 " + std::to_string(fresh) + " " + DEVICE};
     },
     0, 0, 0, true, true},
    {"WrongDigestIsRefused", Stage::Pairing,
     [](Phone&, std::int64_t fresh) {
         return std::vector<std::string>{"CONNECT 0 " + std::to_string(fresh) + " " +
                                         std::string(40, '0') + " x"};
     },
     1, 0, 0, false, true},
    {"HelloFloodWhileConfirmWaits", Stage::Connected,
     [](Phone&, std::int64_t fresh) { return std::vector<std::string>(50, hello(DEVICE, fresh)); },
     1, 0, 0, true, false},
    {"ReplayedKeyIsNotTypedTwice", Stage::Connected,
     [](Phone& phone, std::int64_t fresh) {
         const std::string line = phone.text_line("KEY A", fresh);
         return std::vector<std::string>{line, line};
     },
     0, 2, 1, true, false},
    {"OlderKeyIsNotTyped", Stage::Connected,
     [](Phone& phone, std::int64_t fresh) {
         return std::vector<std::string>{phone.text_line("KEY A", fresh + 1),
                                         phone.text_line("KEY B", fresh)};
     },
     0, 2, 1, true, false},
    {"ReplayedPadTapIsNotTypedTwice", Stage::Connected,
     [](Phone& phone, std::int64_t fresh) {
         const std::string line = phone.text_line("PAD a", fresh);
         return std::vector<std::string>{line, line};
     },
     0, 2, 1, true, false},
    {"EveryTapOfOneLineIsTyped", Stage::Connected,
     [](Phone& phone, std::int64_t fresh) {
         return std::vector<std::string>{phone.text_line("PAD a|b|a", fresh)};
     },
     0, 1, 3, true, false},
    // A refused HELLO must not reset the sequence number a replay is judged by.
    {"RefusedHelloThenReplayedKey", Stage::Connected,
     [](Phone& phone, std::int64_t fresh) {
         const std::string key = phone.text_line("KEY A", fresh);
         return std::vector<std::string>{key, hello(DEVICE, 0, "V5"), hello(DEVICE, 0) + " x", key};
     },
     0, 2, 1, true, false},
    // An answered HELLO, unsigned and so forgeable with the phone's address as its
    // source, must not reset it either: the CONFIRM goes out again, the key is not
    // typed again.
    {"AnsweredHelloThenReplayedKey", Stage::Connected,
     [](Phone& phone, std::int64_t fresh) {
         const std::string key = phone.text_line("KEY A", fresh);
         return std::vector<std::string>{key, hello(DEVICE, 1), key};
     },
     1, 2, 1, true, false},
    {"ForgedSignaturesAreIgnored", Stage::Connected,
     [](Phone& phone, std::int64_t fresh) {
         std::string last_digit = phone.text_line("KEY A", fresh);
         last_digit[39] = last_digit[39] == '0' ? '1' : '0';
         const std::string body = "1 " + std::to_string(fresh + 1) + " KEY A";
         return std::vector<std::string>{last_digit,
                                         bmphone::sign_text_line(body, "not-the-cookie")};
     },
     0, 0, 0, true, true},
};

void PrintTo(const datagram_case& c, std::ostream* out) {
    *out << c.name;
}

class HostileDatagrams : public ::testing::TestWithParam<datagram_case> {};

TEST_P(HostileDatagrams, CauseOnlyWhatTheyMay) {
    const datagram_case& c = GetParam();
    // Shipped periods: no resend falls into the short windows below.
    std::unique_ptr<bmtest::TestServer> server(make_server(1.0));
    std::unique_ptr<Phone> phone;
    std::unique_ptr<Phone> fence_phone;  // Pairing: fences for a phone that cannot send them
    if (c.stage == Stage::Pairing) {
        fence_phone = pair_new(*server, 3, "dgram-fence");
        ASSERT_TRUE(fence_phone);
        phone = std::make_unique<Phone>(phone_options(*server, 3, DEVICE));
        phone->set_auto_ack(false);
        ASSERT_TRUE(phone->open() && phone->hello() && phone->read_auth(bmtest::PATIENCE_S));
    } else {
        phone = pair_new(*server, 3, DEVICE);
        ASSERT_TRUE(phone);
        give_document(*server, *phone);
        ASSERT_TRUE(phone->wait_op("SPD", bmtest::PATIENCE_S));
        until_fence(*phone);
    }
    std::uint32_t in_seq_before = 0;
    std::string nonce_before;
    ASSERT_TRUE(with_client(*server, DEVICE, [&](bm_client* client) {
        in_seq_before = client->in_seq;
        nonce_before = client->nonce;
    }));
    const std::size_t taps_before = count_of(server->injector_log(), "key tap");

    for (const std::string& line : c.lines(*phone, phone->peek_seq() + 100)) {
        ASSERT_TRUE(phone->send_raw(line));
    }
    // A flood may fill the desktop's receive buffer: the fence waits until it is read.
    ASSERT_TRUE(bmtest::wait_until([&] {
        int unread = 0;
        return ioctl(server->get()->controllers.udp_fd, FIONREAD, &unread) == 0 && unread == 0;
    }));
    std::vector<bmphone::Message> heard;
    if (c.stage == Stage::Pairing) {
        // All senders share the desktop's one socket: it handles the lines of both
        // phones in the order they were sent, and answers each before it reads the
        // next, so once the fence phone has its OK the answers to the lines above
        // wait in this phone's socket.
        until_fence(*fence_phone);
        heard = phone->drain(0.05);
    } else {
        heard = until_fence(*phone);
        // A second fence, sent after the OKs this phone gave while reading, shows
        // that the desktop has taken them (and sent whatever they let go out).
        for (auto& msg : until_fence(*phone)) heard.push_back(std::move(msg));
    }
    std::size_t answers = 0;
    std::size_t oks = 0;
    for (const auto& msg : heard) ++(msg.op == "OK" ? oks : answers);
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(oks, c.oks);
    EXPECT_EQ(count_of(server->injector_log(), "key tap") - taps_before, c.taps)
        << server->injector_log();

    bool found = with_client(*server, DEVICE, [&](bm_client* client) {
        // Only the AUTH of a pairing phone waits for its OK; nothing else piled up.
        EXPECT_EQ(client->pending.size(), c.stage == Stage::Pairing ? 1u : 0u);
        EXPECT_EQ(client->nonce, nonce_before);
        if (c.keeps_in_seq) {
            EXPECT_EQ(client->in_seq, in_seq_before);
        }
    });
    EXPECT_EQ(found, c.stays);
}

INSTANTIATE_TEST_SUITE_P(Lines, HostileDatagrams, ::testing::ValuesIn(DATAGRAM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Resident memory of this process (the desktop runs in it), in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            break;
        }
        status.ignore(1 << 12, '\n');
    }
    return value;
}

constexpr bool MEASURES_MEMORY = bmtest::RESIDENT_MEMORY_IS_MEANINGFUL;

TEST(DatagramFlood, OneHelloRepeatedLeavesMemoryWhereItWas) {
    constexpr int FLOOD = 400000;
    constexpr int BURST = 150;  // well inside the socket's receive buffer
    bmtest::TestServer server;
    bmtest::UdpPeer sender;
    // Long enough that its AUTH is within three times its bytes.
    const std::string line = "HELLO 1 1 flood V3 x srv.example name";
    ASSERT_EQ(line.size(), 37u);
    sender.send_to(server.udp_port(), line);
    ASSERT_TRUE(sender.recv().has_value());

    const long before = resident_kib();
    const int udp_fd = server->controllers.udp_fd;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    for (int sent = 0; sent < FLOOD;) {
        for (int i = 0; i < BURST; ++i, ++sent) sender.send_to(server.udp_port(), line);
        // The desktop reads every burst before the next, so none is dropped by a
        // full receive buffer.
        int unread = 1;
        while (ioctl(udp_fd, FIONREAD, &unread) == 0 && unread > 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "after " << sent;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    const long after = resident_kib();

    std::size_t pending = 0;
    server.call([&] {
        for (const auto& item : server->controllers.client_registry)
            pending += item.second->pending.size();
    });
    EXPECT_EQ(pending, 1u);
    EXPECT_EQ(server_client_count(server.get()), 1u);
    if (MEASURES_MEMORY) {
        EXPECT_LT(after - before, 8 * 1024) << before << " KiB -> " << after << " KiB";
    }
}

// A phone that never acknowledges is dropped once its queue would pass 32 lines,
// as a stream phone whose output queue overflows.
TEST(DatagramQueue, PhoneThatNeverAcknowledgesIsDroppedPastTheBound) {
    std::unique_ptr<bmtest::TestServer> server(make_server(1.0));
    auto phone = pair_new(*server, 3, DEVICE);
    ASSERT_TRUE(phone);
    // The OK for the CONFIRM went out as it was read: the fence shows the desktop has
    // taken it, so the queue below starts empty.
    until_fence(*phone);
    phone->set_auto_ack(false);
    ASSERT_TRUE(with_client(*server, DEVICE, [](bm_client* client) {
        for (std::size_t i = 0; i < BM_MAX_PENDING_LINES; ++i) {
            controller_beep(client, static_cast<std::int32_t>(i));
        }
    }));
    server->call([] {});  // a loop pass: a removal would have happened by now
    EXPECT_EQ(server_client_count(server->get()), 1u);
    const std::size_t gone_before = server->count_notes(NOTE_CLIENT_DISCONNECTED);

    ASSERT_TRUE(with_client(*server, DEVICE, [](bm_client* client) {
        controller_beep(client, 99);
        EXPECT_FALSE(client->removed) << "removed after its caller returned";
    }));
    // The registry empties before the removal posts its notification: wait for both.
    EXPECT_TRUE(bmtest::wait_until([&] {
        std::size_t clients = 1;
        server->call([&] { clients = server_client_count(server->get()); });
        return clients == 0 && server->count_notes(NOTE_CLIENT_DISCONNECTED) > gone_before;
    }));
    // Stop-and-wait: only the head line ever went out.
    std::vector<std::string> beeps;
    for (const auto& msg : phone->drain(0.3))
        beeps.push_back(msg.text.substr(msg.text.rfind(' ') + 1));
    EXPECT_EQ(beeps, std::vector<std::string>{"0"});
}

}  // namespace
