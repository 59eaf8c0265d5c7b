// Games of other local users, over real loopback sockets: a second local user,
// made for the test, runs a game (a child process with that user's ids). Its
// connection is closed unanswered by default, with one line naming the user, and
// is served with the option; a port that user's program holds before the server
// starts is named with the user in the summary. Needs root (to make the user and
// to take its ids); skipped otherwise.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "game.h"
#include "server/sock_owner.h"

namespace bmtest {
namespace {

// A local user for the length of a test, removed with its group afterwards.
class LocalUser {
  public:
    LocalUser() : m_name("bmgame" + std::to_string(::getpid())) {
        Subprocess add({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group",
                        "--shell", "/usr/sbin/nologin", m_name});
        if (add.wait() != 0) return;
        if (const passwd* entry = ::getpwnam(m_name.c_str())) {
            m_uid = entry->pw_uid;
            m_gid = entry->pw_gid;
        }
    }
    ~LocalUser() {
        Subprocess remove({"/usr/sbin/userdel", m_name});
        remove.wait();
    }
    bool ok() const { return m_uid > 0; }
    uid_t uid() const { return m_uid; }
    const std::string& name() const { return m_name; }

    // Runs body in a child process with this user's ids and returns its exit
    // status (-1 when it did not end in time). body runs after fork in a process
    // with threads, so it makes system calls only.
    int run(const std::function<int()>& body, double timeout_s = PATIENCE_S) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(m_gid, m_gid, m_gid) != 0 ||
                ::setresuid(m_uid, m_uid, m_uid) != 0)
                ::_exit(100);
            ::_exit(body());
        }
        int status = 0;
        pid_t done = 0;
        wait_until([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, timeout_s);
        if (done != pid) {
            pid_t victim = pid;
            kill_child(&victim);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    std::string m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

constexpr int SERVED = 0;  // the game got its INFO
constexpr int CLOSED = 1;  // the connection was closed unanswered
constexpr int SILENT = 2;  // neither within the time

// A client of the child's user: connects, sends request (with its last byte) and
// reports what came back: SERVED when the reply holds answer.
int ask(int port, const char* request, std::size_t length, const char* answer) {
    TcpPeer peer(port);  // system calls only, as a child after fork may make
    if (!peer.connected()) return 3;
    ::send(peer.fd(), request, length, MSG_NOSIGNAL);
    pollfd wait{peer.fd(), POLLIN, 0};
    if (::poll(&wait, 1, 10000) != 1) return SILENT;
    char reply[256] = {};
    const ssize_t n = ::recv(peer.fd(), reply, sizeof reply - 1, 0);
    return n > 0 && std::strstr(reply, answer) != nullptr ? SERVED : CLOSED;
}

// A game: asks for INFO.
int play_game(int port) {
    static const char INFO[] = "{\"op\":\"info\"}";  // with its zero byte
    return ask(port, INFO, sizeof INFO, "\"op\":\"INFO\"");
}

class GameOwner : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
        m_user = std::make_unique<LocalUser>();
        ASSERT_TRUE(m_user->ok()) << "useradd failed";
    }
    std::unique_ptr<LocalUser> m_user;
};

TEST_F(GameOwner, OtherUsersGamesAreClosedUnansweredUnlessAllowed) {
    TempDir dir;
    StderrCapture err(dir.file("stderr"));
    {
        TestServer server;
        const int port = server.consumer_port();
        // The server's own user plays as ever.
        Game own(server);
        own.send(R"({"op":"info"})"s + '\0');
        EXPECT_EQ(own.next(), R"({"op":"INFO", "controllercount":0})");
        EXPECT_EQ(m_user->run([port] { return play_game(port); }), CLOSED);
        EXPECT_EQ(m_user->run([port] { return play_game(port); }), CLOSED);
        // The browser game's way in is the same port: refused before a byte is read.
        static const char UPGRADE[] =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        EXPECT_EQ(
            m_user->run([port] { return ask(port, UPGRADE, sizeof UPGRADE - 1, "HTTP/1.1"); }),
            CLOSED);
        own.send(R"({"op":"info"})"s + '\0');
        EXPECT_EQ(own.next(), R"({"op":"INFO", "controllercount":0})");
    }
    // One line for the user, however often it tries.
    EXPECT_EQ(err.count("game connection refused: a program of " + net_user_text(m_user->uid())),
              1u)
        << err.text();

    TestServer open_server([](bm_server_options& o) { o.games_from_other_users = true; });
    const int port = open_server.consumer_port();
    EXPECT_EQ(m_user->run([port] { return play_game(port); }), SERVED);
}

// Ports that a program of the other user listens on before the server starts:
// the summary says whose they are.
TEST_F(GameOwner, PortsHeldByAnotherUserNameThatUser) {
    const int game_port = free_port();
    int web_port = free_port();
    while (web_port == game_port) web_port = free_port();
    int ready[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    std::thread holder([&] {
        m_user->run([&] {
            ::close(release[1]);  // the test's end: its closing is the signal
            for (const int port : {game_port, web_port}) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<std::uint16_t>(port));
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                    ::listen(fd, 1) != 0)
                    return 1;
            }
            if (::write(ready[1], "r", 1) != 1) return 2;
            char byte;
            // Until the test closes its end.
            return ::read(release[0], &byte, 1) >= 0 ? 0 : 3;
        });
    });
    char byte = 0;
    pollfd wait{ready[0], POLLIN, 0};
    const bool holding = ::poll(&wait, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
    if (holding) {
        TestServer server([&](bm_server_options& o) {
            o.consumer_port = game_port;
            o.web_port = web_port;
        });
        const bm_server_summary summary = server_summary(server.get());
        const std::string whose = "held by " + net_user_text(m_user->uid());
        EXPECT_EQ(summary.consumer_port, -1);
        EXPECT_NE(summary.consumer_error.find(whose), std::string::npos) << summary.consumer_error;
        EXPECT_EQ(summary.web_port, -1);
        EXPECT_NE(summary.web_error.find(whose), std::string::npos) << summary.web_error;
        EXPECT_NE(net_user_text(m_user->uid()).find(m_user->name()), std::string::npos);
    }
    ::close(release[1]);
    holder.join();
    for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);
    EXPECT_TRUE(holding) << "the other user's program did not take the ports";
}

}  // namespace
}  // namespace bmtest
