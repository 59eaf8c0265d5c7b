// The output path of connections: what one loop pass writes leaves in one send,
// and only bytes the socket refuses count against the connection's limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "server/connection.h"
#include "support.h"

namespace {

using bmtest::TestServer;

// A sequenced-packet pair keeps the boundaries of each send, so the reader sees
// how the bytes were grouped.
struct SocketPair {
    int fds[2] = {-1, -1};
    explicit SocketPair(int type) { EXPECT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0); }
    ~SocketPair() {
        if (fds[1] >= 0) ::close(fds[1]);
    }
};

std::string read_record(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bmtest::PATIENCE_S * 1000)) <= 0) return "";
    std::string record(65536, '\0');
    ssize_t n = ::recv(fd, record.data(), record.size(), 0);
    record.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return record;
}

TEST(ConnectionOutput, WritesOfOnePassLeaveInOneSendInOrder) {
    TestServer server;
    SocketPair pair(SOCK_SEQPACKET);
    bm_tcp_connection* conn = nullptr;
    std::string expected;
    server.call([&] {
        conn = conn_create(&server.get()->loop, pair.fds[0], sockaddr_in{}, BM_CONTROLLER_OUT_LIMIT);
        for (int i = 0; i < 16; ++i) {
            const std::string reply = "reply " + std::to_string(i) + ";";
            EXPECT_TRUE(conn_write(conn, reply.data(), reply.size()));
            expected += reply;
        }
    });
    EXPECT_EQ(read_record(pair.fds[1]), expected);

    // The next pass is a send of its own.
    server.call([&] { conn_write(conn, "later", 5); });
    EXPECT_EQ(read_record(pair.fds[1]), "later");
    server.call([&] { conn_release(conn); });
}

// A pass that writes more than the limit to a peer that keeps reading is not cut
// off: the socket takes part of it at once (an empty socket buffer holds far more
// than the excess), and the rest waits within the limit.
TEST(ConnectionOutput, APassLargerThanTheLimitReachesAReadingPeerWhole) {
    TestServer server;
    SocketPair pair(SOCK_STREAM);
    const std::size_t total = BM_CONTROLLER_OUT_LIMIT + 32 * 1024;
    std::string received;
    std::thread reader([&] {
        std::string chunk(65536, '\0');
        while (received.size() < total) {
            pollfd p{pair.fds[1], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(bmtest::PATIENCE_S * 1000)) <= 0) return;
            ssize_t n = ::recv(pair.fds[1], chunk.data(), chunk.size(), 0);
            if (n <= 0) return;
            received.append(chunk, 0, static_cast<std::size_t>(n));
        }
    });
    bm_tcp_connection* conn = nullptr;
    std::string sent;
    bool accepted = true;
    server.call([&] {
        conn = conn_create(&server.get()->loop, pair.fds[0], sockaddr_in{}, BM_CONTROLLER_OUT_LIMIT);
        for (std::size_t i = 0; sent.size() < total; ++i) {
            std::string piece = std::to_string(i) + ",";
            piece.resize(1000, '.');
            accepted = accepted && conn_write(conn, piece.data(), piece.size());
            sent += piece;
        }
    });
    reader.join();
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size();
    server.call([&] {
        EXPECT_FALSE(conn->closing);
        conn_release(conn);
    });
}

}  // namespace
