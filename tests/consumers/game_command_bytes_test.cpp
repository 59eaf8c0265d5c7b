// What a game's command puts on a controller's wire, per protocol: the exact
// packets (signature and time masked) that one command gives a protocol 3 datagram
// client, a protocol 4 stream client and a protocol 5 page client, connected or
// still pairing; a command that is dropped gives none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "game.h"

namespace bmtest {
namespace {

// A link that keeps what is sent instead of sending it.
class RecordingLink final : public ControllerLink {
  public:
    explicit RecordingLink(LinkKind kind) : m_kind(kind) {}
    LinkKind kind() const override { return m_kind; }
    bool send_frame(std::string_view packet) override {
        packets.emplace_back(packet);
        return true;
    }
    void close() override {}
    const sockaddr_in& peer() const override { return m_peer; }

    std::vector<std::string> packets;

  private:
    LinkKind m_kind;
    sockaddr_in m_peer{};
};

// Replaces the run of characters of set that starts at from with mark.
void mask_run(std::string& text, std::size_t from, const char* set, const char* mark) {
    if (from >= text.size()) return;
    const std::size_t end = std::min(text.find_first_not_of(set, from), text.size());
    text.replace(from, end - from, mark);
}

// The signature and the send time vary; everything else is pinned. A text line is
// "<sig> <time> <seq> ...", a JSON packet {"sig":"<sig>", "packet":"{... \"tstamp\":<time>}"}.
std::string masked(std::string packet) {
    constexpr std::string_view SIG_MEMBER = R"({"sig":")";
    constexpr std::string_view TSTAMP_MEMBER = R"(\"tstamp\":)";
    constexpr const char* HEX = "0123456789abcdef";
    constexpr const char* DIGITS = "0123456789";
    if (packet.starts_with(SIG_MEMBER)) {
        mask_run(packet, SIG_MEMBER.size(), HEX, "SIG");
        const std::size_t at = packet.find(TSTAMP_MEMBER);
        if (at != std::string::npos) mask_run(packet, at + TSTAMP_MEMBER.size(), DIGITS, "T");
    } else {
        mask_run(packet, 0, HEX, "SIG");
        mask_run(packet, std::strlen("SIG "), DIGITS, "T");
    }
    return packet;
}

const std::string SCORE_LAYOUT =
    R"({"columns":2,"rows":1,"controls":[{"type":"text","name":"score"}]})";

// Three controllers, one per protocol, on recording links; a game that declared
// the layout "board".
class GameCommandBytes : public ::testing::Test {
  protected:
    void SetUp() override {
        m_clients[0] = m_controllers.add(1, 3);
        m_clients[1] = m_controllers.add(2, 4);
        m_clients[2] = m_controllers.add(3, 5);
        // Sources that answered their AUTH: what an unproven datagram source may be
        // sent is bounded by what it sent, which has tests of its own.
        for (int i = 0; i < 3; ++i) {
            m_clients[i]->link = &m_links[i];
            m_clients[i]->address_proven = true;
        }
        m_game.send(R"({"op":"layout","name":"board","layout":)" + SCORE_LAYOUT + "}" + '\0');
        ASSERT_EQ(m_game.next(), R"({"op":"LAYOUT", "name":"board", "state":"accepted"})");
    }

    // The packets each controller (protocols 3, 4, 5) received for command, "" for
    // none; CID in command names each controller in turn.
    std::vector<std::string> run(std::string command, ClientState state) {
        std::vector<std::string> out;
        const std::size_t at = command.find("CID");
        for (int i = 0; i < 3; ++i) {
            m_server.call([&] {
                m_links[i].packets.clear();
                pad_pacing_reset(m_clients[i]);  // each case a first pad change
                m_clients[i]->pending.clear();
                m_clients[i]->out_seq = 0;
                m_clients[i]->conn_state = state;
            });
            std::string text = command;
            if (at != std::string::npos) text.replace(at, 3, std::to_string(m_clients[i]->cid));
            // The INFO answer shows that the command before it was carried out.
            m_game.send(text + '\0' + R"({"op":"info"})" + '\0');
            EXPECT_FALSE(m_game.next_with({"INFO"}).empty());
            std::string packets;
            m_server.call([&] {
                for (const std::string& packet : m_links[i].packets) packets += masked(packet);
            });
            out.push_back(packets);
        }
        return out;
    }

    TestServer m_server;
    RecordingLink m_links[3] = {RecordingLink(LinkKind::Datagram), RecordingLink(LinkKind::Stream),
                                RecordingLink(LinkKind::Page)};
    FakeControllers m_controllers{m_server};  // goes before the links
    Game m_game{m_server};
    bm_client* m_clients[3] = {};
};

struct bytes_case {
    std::string command;  // CID: the controller's index
    std::string text;     // protocol 3 datagram
    std::string v4;       // protocol 4 stream payload
    std::string v5;       // protocol 5 page message
};

// A signed JSON packet of members (after "op" and "type") with seq 0.
std::string json_signed(const std::string& op, const std::string& members) {
    std::string packet = R"({\"op\":\")" + op + R"(\", \"type\":0, )" + members +
                         (members.empty() ? "" : ", ") + R"(\"seq\":0, \"tstamp\":T})";
    return R"({"sig":"SIG", "packet":")" + packet + R"("})";
}

TEST_F(GameCommandBytes, ConnectedControllersGetEachCommandInTheirProtocol) {
    const std::string beep = json_signed("BEEP", R"(\"duration\":200)");
    const std::string beep_max = json_signed("BEEP", R"(\"duration\":10000)");
    const std::string vib_max = json_signed("VIB", R"(\"duration\":10000)");
    const std::string sen_acc = json_signed("SEN", R"(\"sensor\":\"ACC\", \"state\":\"off\")");
    const std::string sen_ori = json_signed("SEN", R"(\"sensor\":\"ORI\", \"state\":\"on\")");
    const std::string tilt = json_signed("TILT", R"(\"state\":\"on\")");
    const std::string nes = json_signed("SPD", R"(\"use\":\"NES\", \"format\":\"stateevents\")");
    const std::string skb = json_signed("SPD", R"(\"use\":\"SKB\", \"format\":\"stateevents\")");
    const std::string board =
        json_signed("SPD", R"(\"use\":\"custom:board\", \"format\":\"stateevents\", )"
                           R"(\"layout\":{\"orientation\":\"landscape\", \"columns\":2, )"
                           R"(\"rows\":1, \"controls\":[{\"type\":\"text\", \"name\":\"score\", )"
                           R"(\"x\":0, \"y\":0, \"w\":1, \"h\":1}]})");
    const std::string label =
        json_signed("LABEL", R"(\"control\":\"score\", \"text\":\"12 \\u00e9\")");
    const std::vector<bytes_case> cases = {
        {R"({"op":"beep","cid":CID,"duration":200})", "SIG T 0 BEEP 200\n", beep, beep},
        // Durations are held to 0..10 s before anything is narrowed.
        {R"({"op":"vib","cid":CID,"duration":-1})", "SIG T 0 VIB 0\n",
         json_signed("VIB", R"(\"duration\":0)"), json_signed("VIB", R"(\"duration\":0)")},
        {R"({"op":"vib","cid":CID,"duration":2000000000})", "SIG T 0 VIB 10000\n", vib_max,
         vib_max},
        {R"({"op":"beep","cid":CID,"duration":60000})", "SIG T 0 BEEP 10000\n", beep_max, beep_max},
        {R"({"op":"beep","cid":CID,"duration":3000000000})", "SIG T 0 BEEP 10000\n", beep_max,
         beep_max},
        {R"({"op":"vib","cid":CID,"duration":10000})", "SIG T 0 VIB 10000\n", vib_max, vib_max},
        {R"({"op":"enabletilt","cid":CID,"value":true})", "", tilt, tilt},
        {R"({"op":"enableaccel","cid":CID,"value":false})", "", sen_acc, sen_acc},
        {R"({"op":"enablegyro","cid":CID,"value":true})", "", sen_ori, sen_ori},
        {R"({"op":"pad","cid":CID,"pad":"2button"})", "SIG T 0 SPD NES stateevents\n", nes, nes},
        {R"({"op":"pad","cid":CID,"pad":"keyboard"})", "SIG T 0 SKB stateevents\n", skb, skb},
        // A layout is drawn by the page alone; protocol 4 passes the kind through.
        {R"({"op":"pad","cid":CID,"pad":"custom:board"})", "",
         json_signed("SPD", R"(\"use\":\"custom:board\", \"format\":\"stateevents\")"), board},
        {R"({"op":"pad","cid":CID,"pad":"custom:none"})", "",
         json_signed("SPD", R"(\"use\":\"custom:none\", \"format\":\"stateevents\")"),
         json_signed("SPD", "")},
        {R"({"op":"pad","cid":CID,"pad":"chess"})", "", json_signed("SPD", ""),
         json_signed("SPD", "")},
        {R"({"op":"label","cid":CID,"control":"score","text":"12 \u00e9"})", "", "", label},
        // Dropped: arguments missing or of another type, names not exactly an op,
        // an index no controller has.
        {R"({"op":"beep","cid":CID})", "", "", ""},
        {R"({"op":"beep","cid":CID,"duration":"200"})", "", "", ""},
        {R"({"op":"vib","cid":CID,"duration":2.5})", "", "", ""},
        {R"({"op":"enabletilt","cid":CID,"value":1})", "", "", ""},
        {R"({"op":"pad","cid":CID,"pad":7})", "", "", ""},
        {R"({"op":"label","cid":CID,"control":"no name","text":"1"})", "", "", ""},
        {R"({"op":"label","cid":CID,"control":"score","text":"1\u0001"})", "", "", ""},
        {R"({"op":"label","cid":CID,"control":"score"})", "", "", ""},
        {R"({"op":"save","cid":CID,"type":"score","value":1})", "", "", ""},
        {R"({"op":"BEEP","cid":CID,"duration":200})", "", "", ""},
        {R"({"op":"beep\u0000","cid":CID,"duration":200})", "", "", ""},
        {R"({"op":"flash","cid":CID,"duration":200})", "", "", ""},
        {R"({"op":"beep","cid":"CID","duration":200})", "", "", ""},
        {R"({"op":"beep","cid":9,"duration":200})", "", "", ""},
    };
    for (const auto& [command, text, v4, v5] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(run(command, ClientState::Connected), (std::vector<std::string>{text, v4, v5}));
    }
}

// A controller still pairing hears only its pad type (no layout), as before it
// was connected.
TEST_F(GameCommandBytes, PairingControllersGetOnlyThePadType) {
    const std::string nes = json_signed("SPD", R"(\"use\":\"NES\", \"format\":\"stateevents\")");
    const std::vector<bytes_case> cases = {
        {R"({"op":"beep","cid":CID,"duration":200})", "", "", ""},
        {R"({"op":"vib","cid":CID,"duration":200})", "", "", ""},
        {R"({"op":"enabletilt","cid":CID,"value":true})", "", "", ""},
        {R"({"op":"enableaccel","cid":CID,"value":true})", "", "", ""},
        {R"({"op":"enablegyro","cid":CID,"value":true})", "", "", ""},
        {R"({"op":"label","cid":CID,"control":"score","text":"1"})", "", "", ""},
        {R"({"op":"pad","cid":CID,"pad":"2button"})", "SIG T 0 SPD NES stateevents\n", nes, nes},
        {R"({"op":"pad","cid":CID,"pad":"custom:board"})", "",
         json_signed("SPD", R"(\"use\":\"custom:board\", \"format\":\"stateevents\")"),
         json_signed("SPD", "")},
    };
    for (const auto& [command, text, v4, v5] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(run(command, ClientState::Authenticating),
                  (std::vector<std::string>{text, v4, v5}));
    }
}

}  // namespace
}  // namespace bmtest
