// The daemon as a process under a descriptor limit (prlimit), on the well-known
// ports (so these tests run alone): many local connections neither spin its loop
// nor lock phones and games out, and it raises its soft limit to the hard one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "consumers/consumers.h"
#include "controllers/web_controller.h"
#include "server/server.h"
#include "support.h"

namespace {

using namespace std::string_literals;

std::vector<std::string> limited_daemon(const std::string& nofile, const bmtest::TempDir& dir) {
    return {"prlimit", "--nofile=" + nofile, "--", bmtest::bin_path("brindlemarchd"), "--data-dir",
            dir.file("data"), "--injector", "none", "--no-advertise"};
}

// CPU time (user + system) the process has used, in seconds.
double cpu_seconds(pid_t pid) {
    std::string stat = bmtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the parenthesised command name: state is field 3, utime 14, stime 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 13) return -1;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Share of one core the process uses over the next period_s.
double cpu_share(pid_t pid, double period_s) {
    double before = cpu_seconds(pid);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(period_s));
    double after = cpu_seconds(pid);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (after - before) / elapsed;
}

// TCP connections to 127.0.0.1, opened without waiting: past a listener's backlog
// the handshakes complete only as the daemon accepts (dropped SYNs are resent).
class HeldConnections {
public:
    HeldConnections() = default;
    ~HeldConnections() { release(); }
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // Each connection comes from another loopback address (127.0.0.2 and up, in
    // turn), so that the limit of unadmitted controller connections per address
    // does not close them before the descriptors run out.
    void open(int port) {
        sockaddr_in to{};
        net_make_addr("127.0.0.1", port, &to);
        sockaddr_in from{};
        net_make_addr(("127.0.0." + std::to_string(2 + m_fds.size() % 200)).c_str(), 0, &from);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return;
        }
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        m_fds.push_back(fd);
    }
    // Waits until every handshake has completed; the count that did.
    std::size_t wait_connected(double timeout_s) const {
        std::vector<pollfd> waiting;
        for (int fd : m_fds) waiting.push_back({fd, POLLOUT, 0});
        std::size_t connected = 0;
        bmtest::wait_until(
            [&] {
                if (::poll(waiting.data(), waiting.size(), 0) > 0) {
                    for (pollfd& p : waiting) {
                        if (p.fd >= 0 && (p.revents & POLLOUT)) {
                            p.fd = -1;  // poll skips it from now on
                            ++connected;
                        }
                    }
                }
                return connected == waiting.size();
            },
            timeout_s);
        return connected;
    }
    void release() {
        for (int fd : m_fds) ::close(fd);
        m_fds.clear();
    }

private:
    std::vector<int> m_fds;
};

// A game asks for INFO on a fresh connection and gets it.
bool game_is_answered() {
    bmtest::TcpPeer game(BM_CONSUMER_PORT);
    if (!game.connected()) return false;
    game.send(R"({"op":"info"})"s + '\0');
    return game.recv_some(5.0).starts_with(R"({"op":"INFO")");
}

// A browser loads the controller page on a fresh connection.
bool page_is_answered() {
    bmtest::TcpPeer browser(BM_WEB_PORT);
    if (!browser.connected()) return false;
    browser.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(BM_WEB_PORT) +
                 "\r\nConnection: close\r\n\r\n");
    return browser.recv_some(5.0).starts_with("HTTP/1.1 200");
}

void pair_phone(bmtest::Subprocess& daemon, const std::string& device_id) {
    bmtest::Subprocess phone({bmtest::bin_path("bm-controller"), "--proto", "5", "--device-id", device_id,
                              "--name", "Pixel", "bye"},
                             {}, /*with_stdin=*/true);
    ASSERT_TRUE(daemon.wait_err("pairing code for Pixel", 10)) << daemon.err();
    std::string code = bmtest::latest_pairing_code(daemon.err());
    ASSERT_EQ(code.size(), 4u) << daemon.err();
    phone.write_stdin(code + "\n");
    ASSERT_EQ(phone.wait(20), 0) << phone.err();
}

// A loop that retried a failing accept at once would use a whole core.
constexpr double IDLE_CPU_SHARE = 0.2;

TEST(DescriptorLimit, ThreeHundredGamesUnderALimitOf256LeaveTheDaemonIdleAndAKnownPhoneConnects) {
    bmtest::TempDir dir;
    bmtest::Subprocess daemon(limited_daemon("256:256", dir));
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();
    pair_phone(daemon, "phone-9");

    // Past the game limit each one is closed as it is accepted, so all get through.
    HeldConnections games;
    for (int i = 0; i < 300; ++i) games.open(BM_CONSUMER_PORT);
    EXPECT_EQ(games.wait_connected(30), 300u);
    EXPECT_LT(cpu_share(daemon.pid(), 1.5), IDLE_CPU_SHARE);

    std::string before = daemon.err();
    bmtest::Subprocess phone({bmtest::bin_path("bm-controller"), "--proto", "5", "--device-id", "phone-9",
                              "--name", "Pixel", "bye"});
    EXPECT_EQ(phone.wait(20), 0) << phone.err();
    std::string after = daemon.err().substr(before.size());
    EXPECT_EQ(after.find("pairing code"), std::string::npos) << after;
    EXPECT_NE(after.find("controller connected: Pixel"), std::string::npos) << after;

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0) << daemon.err();
}

struct exhaustion_case {
    const char* name;
    int port;  // the listener that runs out of descriptors
};

void PrintTo(const exhaustion_case& c, std::ostream* os) { *os << c.name; }

class Exhaustion : public ::testing::TestWithParam<exhaustion_case> {};

// Under a limit of 40 descriptors (about a dozen in use at start) each listener
// runs out: it pauses instead of spinning, and serves again once descriptors are
// free.
TEST_P(Exhaustion, ListenerPausesAndServesAgainOnceDescriptorsAreFree) {
    const exhaustion_case& c = GetParam();
    bmtest::TempDir dir;
    bmtest::Subprocess daemon(limited_daemon("40:40", dir));
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();

    const std::string exhausted = "accept() failed: Too many open files";
    HeldConnections held;
    for (int i = 0; i < 100 && !daemon.wait_err(exhausted, 0.05); ++i) held.open(c.port);
    ASSERT_TRUE(daemon.wait_err(exhausted, 10)) << daemon.err();
    // Well inside the 5 s that an unadmitted controller connection may stay.
    EXPECT_LT(cpu_share(daemon.pid(), 1.5), IDLE_CPU_SHARE);
    held.release();

    if (c.port == BM_CONSUMER_PORT) {
        EXPECT_TRUE(bmtest::wait_until(game_is_answered, 10));
    } else if (c.port == BM_WEB_PORT) {
        EXPECT_TRUE(bmtest::wait_until(page_is_answered, 10));
    } else {
        bmtest::Subprocess phone({bmtest::bin_path("bm-controller"), "--proto", "5", "--device-id",
                                  "phone-after", "--name", "Later", "bye"},
                                 {}, /*with_stdin=*/true);
        EXPECT_TRUE(daemon.wait_err("pairing code for Later", 15)) << daemon.err();
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0) << daemon.err();
}

const exhaustion_case EXHAUSTION_CASES[] = {
    {"GamePort", BM_CONSUMER_PORT},
    {"ControllerPort", BM_CONTROLLER_PORT},
    {"PagePort", BM_WEB_PORT},
};
INSTANTIATE_TEST_SUITE_P(Daemon, Exhaustion, ::testing::ValuesIn(EXHAUSTION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptorLimit, DaemonRaisesItsSoftLimitToTheHardLimit) {
    bmtest::TempDir dir;
    bmtest::Subprocess daemon(limited_daemon("64:4096", dir));
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();
    std::string limits = bmtest::read_file("/proc/" + std::to_string(daemon.pid()) + "/limits");
    std::istringstream lines(limits);
    std::string line;
    while (std::getline(lines, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream values(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    values >> soft >> hard;
    EXPECT_EQ(soft, "4096") << line;
    EXPECT_EQ(hard, "4096") << line;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0) << daemon.err();
}

}  // namespace
