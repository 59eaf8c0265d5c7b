// A game in a command loop against many controller pages, over real sockets: 64
// page phones paired over WebSocket, a game that declared two layouts of about
// 11 KB sends "pad custom:..." to every one of them as fast as it can write. The
// work each phone is caused is bounded: N identical commands show the layout once,
// alternating layouts reach a phone at most once per pad change window, and the
// last one asked for always arrives. Meanwhile another phone's key goes to a
// listening game; its round trip is printed (a figure, not a check).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../consumers/game.h"
#include "controllers/pad_pacing.h"
#include "phone/phone.h"
#include "support/support.h"
#include "util/strutil.h"
#include "ws_peer.h"

namespace bmtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t PHONES = 64;
constexpr int COMMANDS_PER_PHONE = 100;

// A layout of 64 buttons with 64-byte labels: about 11 KB as the page gets it.
std::string big_layout(char mark) {
    std::string controls;
    for (int i = 0; i < 64; ++i) {
        if (i > 0) controls += ",";
        controls += R"({"type":"button","name":"b)" + std::to_string(i) + R"(","x":)" +
                    std::to_string(i % 16) + R"(,"y":)" + std::to_string(i / 16) + R"(,"label":")" +
                    std::string(64, mark) + "\"}";
    }
    return R"({"columns":16,"rows":4,"controls":[)" + controls + "]}";
}

// A phone's browser page on the controller socket, paired with the code shown.
class PagePhone {
  public:
    PagePhone(const TestServer& server, const std::string& device_id, const std::string& source)
        : m_ws(server_web_port(server.get()), source) {
        const std::string port = std::to_string(server_web_port(server.get()));
        m_ws.send("GET /controller HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                  std::string(WS_KEY) +
                  "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:" + port + "\r\n\r\n");
        if (m_ws.read_head().substr(0, 12) != "HTTP/1.1 101") return;
        const std::size_t shown = server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
        m_ws.send(ws_frame(WS_TEXT, page_hello(device_id)));
        auto auth = m_ws.next_text();
        if (!auth ||
            !wait_until([&] { return server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) > shown; }))
            return;
        const std::string code = server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN)->args.at(0);
        char digest[41];
        sha1_hex(string_member(*auth, "nonce") + code + string_member(*auth, "timestamp"), {},
                 digest);
        m_ws.send(ws_frame(WS_TEXT, R"({"op":"CONNECT","type":0,"seq":2,"tstamp":1,"auth":")" +
                                        std::string(digest) + "\"}"));
        auto confirm = m_ws.next_text();
        if (!confirm) return;
        m_cookie = string_member(*confirm, "cookie");
        const auto at = confirm->find("\"cid\":");
        if (at != std::string::npos) m_cid = std::atoi(confirm->c_str() + at + 6);
    }

    bool paired() const { return m_cookie.size() == 64; }
    int cid() const { return m_cid; }
    int fd() { return m_ws.peer().fd(); }

    // Takes what has arrived; counts the SPDs that carry a layout and keeps the
    // kind of the latest.
    void take() {
        while (auto frame = m_ws.next(0.0)) {
            if (frame->opcode != WS_TEXT) continue;
            auto message = bmphone::decode_json_payload(frame->payload, m_cookie);
            if (!message || message->op != "SPD" || !message->has("layout")) continue;
            std::lock_guard lock(m_lock);
            ++m_layouts;
            m_last_kind = message->str("use");
        }
    }
    int layouts() {
        std::lock_guard lock(m_lock);
        return m_layouts;
    }
    std::string last_kind() {
        std::lock_guard lock(m_lock);
        return m_last_kind;
    }
    void reset_count() {
        std::lock_guard lock(m_lock);
        m_layouts = 0;
    }

  private:
    WsPeer m_ws;
    std::string m_cookie;
    int m_cid = -1;
    std::mutex m_lock;
    int m_layouts = 0;
    std::string m_last_kind;
};

// Reads every page phone while it lives, as their browsers would.
class PageReader {
  public:
    explicit PageReader(std::vector<std::unique_ptr<PagePhone>>& phones)
        : m_phones(phones), m_thread([this] { run(); }) {}
    ~PageReader() {
        m_stop = true;
        m_thread.join();
    }

  private:
    void run() {
        std::vector<pollfd> fds;
        for (auto& phone : m_phones) fds.push_back({phone->fd(), POLLIN, 0});
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents != 0) m_phones[i]->take();
        }
    }

    std::vector<std::unique_ptr<PagePhone>>& m_phones;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Round trips of a key: a protocol-5 phone presses, a listening game hears it.
class KeyProbe {
  public:
    KeyProbe(const TestServer& server, Game& listener) : m_listener(listener) {
        bmphone::PhoneOptions options;
        options.port = server.tcp_port();
        options.device_id = "probe-phone";
        m_phone = std::make_unique<bmphone::Phone>(options);
        const std::size_t shown = server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN);
        m_ok =
            m_phone->open() && m_phone->hello() && m_phone->read_auth() &&
            wait_until([&] { return server.count_notes(NOTE_DISPLAY_PAIRING_SCREEN) > shown; }) &&
            m_phone->send_connect(server.wait_note(NOTE_DISPLAY_PAIRING_SCREEN)->args.at(0)) &&
            m_phone->read_confirm();
        if (m_ok) m_ok = !m_listener.next_with({"CONTROLLERSTATUS", "connect"}).empty();
    }
    bool ok() const { return m_ok; }
    // One press and release; the milliseconds until the game heard the press.
    double round_trip_ms() {
        const auto sent = Clock::now();
        m_phone->send_op("PAD", R"("value":"+a")");
        m_listener.next_with({"PADSTATUS", R"("state":"pressed")"});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        m_phone->send_op("PAD", R"("value":"-a")");
        m_listener.next_with({"PADSTATUS", R"("state":"released")"});
        m_phone->drain(0.0);
        return ms;
    }

  private:
    Game& m_listener;
    std::unique_ptr<bmphone::Phone> m_phone;
    bool m_ok = false;
};

struct Figures {
    double median_ms = 0, p99_ms = 0, max_ms = 0;
};
Figures figures(std::vector<double> ms) {
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

TEST(GamePacing, CommandLoopCausesBoundedWorkPerPagePhone) {
    TestServer server([](bm_server_options& o) { o.web_port = 0; });
    Game game(server);
    Game listener(server);
    for (char mark : {'a', 'b'}) {
        const std::string name(1, mark);
        game.send(R"({"op":"layout","name":")" + name + R"(","layout":)" + big_layout(mark) + "}" +
                  '\0');
        ASSERT_EQ(game.next_with({"LAYOUT"}),
                  R"({"op":"LAYOUT", "name":")" + name + R"(", "state":"accepted"})");
    }
    std::vector<std::unique_ptr<PagePhone>> phones;
    for (std::size_t i = 0; i < PHONES; ++i) {
        // Phones of eight addresses, as on a LAN; the page port limits each one's share.
        phones.push_back(std::make_unique<PagePhone>(server, "page-" + std::to_string(i),
                                                     "127.0.0." + std::to_string(10 + i % 8)));
        ASSERT_TRUE(phones.back()->paired()) << i;
    }
    KeyProbe probe(server, listener);
    ASSERT_TRUE(probe.ok());
    PageReader reader(phones);
    std::vector<double> quiet;
    for (int i = 0; i < 20; ++i) quiet.push_back(probe.round_trip_ms());

    // The game's loop, written by a thread of its own while the probe measures;
    // kind(round) is what it asks for in that round. The INFO answer shows that
    // the desktop has carried out every command before it.
    auto loop = [&](const std::function<std::string(int)>& kind, std::vector<double>* ms) {
        std::string commands;
        for (int round = 0; round < COMMANDS_PER_PHONE; ++round)
            for (auto& phone : phones)
                commands += R"({"op":"pad","cid":)" + std::to_string(phone->cid()) + R"(,"pad":")" +
                            kind(round) + "\"}" + '\0';
        const auto started = Clock::now();
        std::atomic<bool> answered{false};
        std::thread writer([&] {
            game.send(commands + R"({"op":"info"})" + '\0');
            answered = !game.next_with({"INFO"}).empty();
        });
        // Keys while the commands are carried out, and while the changes they
        // left pending go out.
        auto trailing = Clock::time_point::max();
        while (Clock::now() < trailing) {
            ms->push_back(probe.round_trip_ms());
            if (answered && trailing == Clock::time_point::max())
                trailing =
                    Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(2 * BM_PAD_CHANGE_WINDOW_S));
        }
        writer.join();
        EXPECT_TRUE(answered);
        return std::chrono::duration<double>(Clock::now() - started).count();
    };

    // N identical commands: the layout once.
    std::vector<double> busy;
    loop([](int) { return "custom:a"s; }, &busy);
    ASSERT_TRUE(wait_until([&] {
        return std::all_of(phones.begin(), phones.end(),
                           [](auto& phone) { return phone->layouts() >= 1; });
    }));
    // A change still waiting would arrive within a window.
    std::this_thread::sleep_for(std::chrono::duration<double>(3 * BM_PAD_CHANGE_WINDOW_S));
    for (std::size_t i = 0; i < PHONES; ++i)
        EXPECT_EQ(phones[i]->layouts(), 1)
            << "phone " << i << ": " << COMMANDS_PER_PHONE << " identical commands";

    // Alternating layouts, ending on the one not shown: at most one a window, and
    // the last asked for arrives.
    static_assert(COMMANDS_PER_PHONE % 2 == 0);
    for (auto& phone : phones) phone->reset_count();
    const double seconds =
        loop([](int round) { return round % 2 == 0 ? "custom:a"s : "custom:b"s; }, &busy);
    const std::string last = "custom:b";
    ASSERT_TRUE(wait_until([&] {
        return std::all_of(phones.begin(), phones.end(),
                           [&](auto& phone) { return phone->last_kind() == last; });
    }));

    const int most = static_cast<int>(seconds / BM_PAD_CHANGE_WINDOW_S) + 2;
    for (std::size_t i = 0; i < PHONES; ++i)
        EXPECT_LE(phones[i]->layouts(), most)
            << "phone " << i << ": " << COMMANDS_PER_PHONE << " changes in " << seconds << " s";
    EXPECT_EQ(server_client_count(server.get()), PHONES + 1) << "a phone was dropped";

    const Figures calm = figures(quiet), loaded = figures(busy);
    std::printf(
        "key round trip: idle median %.2f ms (max %.2f); during the game's loop median "
        "%.2f ms, 99th percentile %.2f ms, max %.2f ms over %zu presses\n",
        calm.median_ms, calm.max_ms, loaded.median_ms, loaded.p99_ms, loaded.max_ms, busy.size());
}

}  // namespace
}  // namespace bmtest
