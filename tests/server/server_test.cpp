// Server creation and shutdown on real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "core/core.h"
#include "store/store.h"
#include "support.h"
#include "util/strutil.h"

namespace {

// Each test gets options that point the server at its own temporary folder; tests then change
// single fields (ports, host name, data_dir) on the returned copy before calling server_create.
bm_server_options loopback_options(const bmtest::TempDir& dir) {
    return bmtest::loopback_options(dir.path());
}

// A socket of the given type bound to 127.0.0.1:port (0: any); -1 when the port is taken.
int bind_socket(int type, int port) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    // Port 0 lets the kernel choose a free port, which bound_port reads back; a nonzero port asks
    // for exactly that one.
    net_make_addr("127.0.0.1", port, &addr);
    // A failed bind is how the tests tell that a port is still held: -1 while the server runs, a
    // valid descriptor once it is destroyed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) ::listen(fd, 1);
    return fd;
}

// Reads back the port the kernel gave a socket bound to port 0; ntohs turns it from network byte
// order into a plain number.
int bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Null, empty and whitespace-only values are each tried for both arguments; " \t " and "  " being
// refused means blanks are trimmed before the emptiness check.
TEST(Server, RejectsMissingOrBlankKindAndPlatformBeforeOpeningAnything) {
    bmtest::TempDir dir;
    struct Case {
        const char* kind;
        const char* platform;
    };
    for (Case c : {Case{nullptr, "osx"}, Case{"", "osx"}, Case{" \t ", "osx"},
                   Case{"openstage", nullptr}, Case{"openstage", "  "}}) {
        EXPECT_EQ(server_create(c.kind, c.platform, loopback_options(dir)), nullptr);
    }
    // Nothing was opened: no database file either.
    EXPECT_FALSE(std::filesystem::exists(dir.file("info")));
}

TEST(Server, TrimsAndCutsKindAndPlatform) {
    bmtest::TempDir dir;
    std::string long_kind(70, 'k');
    // The platform has a blank on each side and comes back as "osx", so trimming works at both
    // ends.
    bm_server* server = server_create(("  " + long_kind).c_str(), " osx ", loopback_options(dir));
    ASSERT_NE(server, nullptr);
    // Cut to 64 bytes before trimming: two blanks and 62 letters survive the cut.
    EXPECT_EQ(std::string(server->controllers.server_kind), std::string(62, 'k'));
    EXPECT_STREQ(server->controllers.server_platform, "osx");
    server_destroy(server);
}

TEST(Server, PortsAreBoundWhileRunningAndFreeAfterwards) {
    bmtest::TempDir dir;
    int udp_port = 0, tcp_port = 0, discovery_port = 0, consumer_port = 0;
    // The same folder is reused each round, so the store is reopened and every port bound afresh;
    // a socket left open by one round would show up as a failed bind in the check after
    // server_destroy.
    for (int round = 0; round < 3; ++round) {  // create and destroy several times
        bm_server* server = server_create("openstage", "osx", loopback_options(dir));
        ASSERT_NE(server, nullptr);
        udp_port = server_controller_udp_port(server);
        tcp_port = server_controller_tcp_port(server);
        discovery_port = server_discovery_port(server);
        consumer_port = server_consumer_port(server);
        ASSERT_GT(udp_port, 0);
        ASSERT_GT(tcp_port, 0);
        ASSERT_GT(discovery_port, 0);
        ASSERT_GT(consumer_port, 0);
        EXPECT_EQ(bind_socket(SOCK_DGRAM, udp_port), -1);
        EXPECT_EQ(bind_socket(SOCK_STREAM, tcp_port), -1);
        EXPECT_EQ(bind_socket(SOCK_STREAM, consumer_port), -1);
        // ran is read right after the call returns, so server_call_on_loop is expected to wait
        // until the task has run, and inside the task server_on_loop_thread must report true.
        std::atomic<bool> ran{false};
        EXPECT_TRUE(server_call_on_loop(server_loop(server),
                                        [&] { ran = server_on_loop_thread(server_loop(server)); }));
        EXPECT_TRUE(ran);
        server_destroy(server);
        // After server_destroy all four ports must bind again, which shows that every socket was
        // closed; the discovery port is checked as a datagram port.
        for (auto [type, port] :
             {std::pair{SOCK_DGRAM, udp_port}, std::pair{SOCK_STREAM, tcp_port},
              std::pair{SOCK_DGRAM, discovery_port}, std::pair{SOCK_STREAM, consumer_port}}) {
            int fd = bind_socket(type, port);
            EXPECT_GE(fd, 0) << "port " << port << " still bound";
            if (fd >= 0) ::close(fd);
        }
    }
}

TEST(Server, TakenDatagramPortFailsCreation) {
    bmtest::TempDir dir;
    // The blocker takes a free port from the kernel, and that port is handed to the server so its
    // datagram socket collides with it.
    int blocker = bind_socket(SOCK_DGRAM, 0);
    auto options = loopback_options(dir);
    options.controller_udp_port = bound_port(blocker);
    testing::internal::CaptureStderr();
    bm_server* server = server_create("openstage", "osx", options);
    std::string err = testing::internal::GetCapturedStderr();
    // A taken datagram port makes the whole creation fail, unlike a taken stream port in the next
    // test.
    EXPECT_EQ(server, nullptr);
    EXPECT_NE(err.find("socket() failed: Address already in use"), std::string::npos) << err;
    ::close(blocker);
}

TEST(Server, TakenStreamPortLeavesTheDatagramSideRunning) {
    bmtest::TempDir dir;
    int blocker = bind_socket(SOCK_STREAM, 0);
    auto options = loopback_options(dir);
    options.controller_tcp_port = bound_port(blocker);
    testing::internal::CaptureStderr();
    bm_server* server = server_create("openstage", "osx", options);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(server, nullptr);
    EXPECT_NE(err.find("bind() failed: Address already in use"), std::string::npos) << err;
    // The stream side reports -1 as its port and keeps the reason in tcp_error, while the datagram
    // side still gets a port.
    EXPECT_EQ(server_controller_tcp_port(server), -1);
    EXPECT_FALSE(server->controllers.tcp_error.empty());
    EXPECT_GT(server_controller_udp_port(server), 0);
    server_destroy(server);
    ::close(blocker);
}

TEST(Server, NameComesFromTheStoreAndSetNameChangesOnlyTheShownName) {
    bmtest::TempDir dir;
    auto options = loopback_options(dir);
    // An 80-byte host name becomes the shown name on first start, cut to 64 bytes.
    options.host_name = std::string(80, 'h');
    bm_server* server = server_create("openstage", "osx", options);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(std::string(server->store.desktop_name), std::string(64, 'h'));  // cut to 64 bytes
    std::string uid = server->store.server_uid;
    EXPECT_EQ(uid.size(), 36u);
    EXPECT_STREQ(server->store.announced_uid, server->store.server_uid);
    // The setting is written on the loop thread and only takes effect on the next server_create
    // with the same folder.
    server_call_on_loop(server_loop(server),
                        [&] { db_set_setting(&server->store, "clientname", "My Mac"); });
    server_destroy(server);

    server = server_create("openstage", "osx", loopback_options(dir));
    ASSERT_NE(server, nullptr);
    // On restart the stored "clientname" wins over host_name, and escaped_name is its URL-escaped
    // form, with the space as %20.
    EXPECT_STREQ(server->store.desktop_name, "My Mac");
    EXPECT_EQ(server->store.escaped_name, "My%20Mac");
    EXPECT_EQ(uid, server->store.server_uid);  // stable across restarts
    // server_set_name changes only desktop_name: escaped_name and the stored setting keep the old
    // value, as the next checks show.
    server_set_name(server, "Other Name");
    EXPECT_STREQ(server->store.desktop_name, "Other Name");
    EXPECT_EQ(server->store.escaped_name, "My%20Mac");
    char stored[1024];
    server_call_on_loop(server_loop(server), [&] {
        // The buffer is filled on the loop thread and read here only after server_call_on_loop has
        // returned.
        db_get_setting(&server->store, "clientname", stored, sizeof(stored));
    });
    EXPECT_STREQ(stored, "My Mac");
    server_destroy(server);
}

TEST(Server, RunsWithoutPersistenceWhenTheFolderCannotHoldTheDatabase) {
    bmtest::TempDir dir;
    // A regular file given as data_dir cannot hold the database: the server still starts, with a
    // null database and a database_error text, and the datagram port is still open.
    bmtest::write_file(dir.file("not-a-folder"), "x");
    auto options = loopback_options(dir);
    options.data_dir = dir.file("not-a-folder");
    bm_server* server = server_create("openstage", "osx", options);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->store.database, nullptr);
    EXPECT_FALSE(server->store.database_error.empty());
    EXPECT_GT(server_controller_udp_port(server), 0);
    server_destroy(server);
}

TEST(Server, TasksHandedToTheLoopRunInOrder) {
    bmtest::TempDir dir;
    bm_server* server = server_create("openstage", "osx", loopback_options(dir));
    ASSERT_NE(server, nullptr);
    std::vector<int> order;
    // server_run_on_loop queues a task without waiting, and order is only touched on the loop
    // thread.
    for (int i = 0; i < 100; ++i)
        server_run_on_loop(server_loop(server), [&order, i] { order.push_back(i); });
    // The empty call acts as a barrier: once it returns, all 100 earlier tasks have run, in the
    // order they were handed over.
    server_call_on_loop(server_loop(server), [] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    server_destroy(server);
}

TEST(Server, SendsToAClosedPeerRaiseNoSignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    // Without MSG_NOSIGNAL this would kill the test with SIGPIPE.
    EXPECT_EQ(net_send(fds[0], "x", 1, 0), -1);
    // errno must still be EPIPE after the call, so net_send returns -1 and leaves errno as the
    // failed send set it.
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[0]);
}

// The kernel's neighbour table in the form of /proc/net/arp: only a complete entry
// (flag 0x2) of exactly that address gives its link-layer address, in lower case.
TEST(NeighbourTable, GivesTheLinkLayerAddressOfCompleteEntriesOnly) {
    // Flags 0x2 and 0x6 both carry the complete bit (0x6 is 0x4 | 0x2), while 0x0 does not, so .10
    // gives nothing.
    const std::string table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.1.1      0x1         0x2         AA:bb:CC:dd:EE:01     *        wlan0\n"
        "192.168.1.10     0x1         0x0         00:00:00:00:00:00     *        wlan0\n"
        "192.168.1.11     0x1         0x6         aa:bb:cc:dd:ee:0b     *        eth0\n";
    const struct {
        const char* ip;
        const char* link;
    } cases[] = {
        {"192.168.1.1", "aa:bb:cc:dd:ee:01"},
        {"192.168.1.11", "aa:bb:cc:dd:ee:0b"},  // permanent and complete
        {"192.168.1.10", ""},                   // incomplete
        {"192.168.1.100", ""},                  // not a prefix match of .1 or .10
        {"192.168.1", ""},
        {"10.0.0.1", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(net_link_address_in(table, c.ip), c.link) << c.ip;
    // An empty table and one with only a heading line both give an empty string.
    EXPECT_EQ(net_link_address_in("", "192.168.1.1"), "");
    EXPECT_EQ(net_link_address_in("heading only\n", "192.168.1.1"), "");
    // Loopback peers have no entry.
    EXPECT_EQ(net_link_address("127.0.0.1"), "");
}

}  // namespace
