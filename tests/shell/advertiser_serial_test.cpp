// DNS-SD advertisement against a real avahi-daemon. Every test runs inside a network
// namespace of its own (with a private mount namespace for avahi's /run files): an
// interface with multicast on, a private system bus and a daemon that only sees that
// interface, so no multicast ever leaves the machine. Checked with avahi-browse.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "server/server.h"
#include "shell/advertiser.h"
#include "support.h"
#include "util/strutil.h"

namespace {

using namespace std::chrono_literals;

// The one interface made inside each namespace; avahi's allow-interfaces lists only this name.
constexpr const char* kIface = "bmadv0";

// Looks in four fixed system folders in order, not in PATH, and returns the first executable
// found; an empty result makes SetUp skip the test.
std::string find_tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Runs argv to completion; its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv) {
    // A program that cannot be started throws from the Subprocess constructor, and one that gives
    // no status within 10 s yields no value; both become -1.
    try {
        bmtest::Subprocess child(argv);
        auto status = child.wait(10.0);
        return status ? *status : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

using bmtest::StderrCapture;

// One resolved entry of `avahi-browse -rpt`.
struct BrowsedService {
    std::string name;  // unescaped
    std::string type;
    // Parsed with atoi, so a field that is not a number gives 0.
    int port = 0;
    std::vector<std::string> txt;
};

// avahi-browse's parsable output escapes bytes as \DDD (decimal).
std::string unescape_browse(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Example: "Old\032Name" reaches the backslash, "032" gives 32, a space, and i moves past
        // the three digits, giving "Old Name"; a backslash not followed by a digit is copied as it
        // is.
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// getline keeps empty fields in the middle ("a;;b" gives three parts) but yields no empty part
// after a trailing separator, so the field positions used in browse_until stay fixed.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

// TXT field: "a=b" "c=d" ...
std::vector<std::string> parse_txt(const std::string& field) {
    std::vector<std::string> items;
    std::size_t pos = 0;
    // Takes the text between each pair of double quotes; a final quote without a partner ends the
    // scan.
    while ((pos = field.find('"', pos)) != std::string::npos) {
        std::size_t end = field.find('"', pos + 1);
        if (end == std::string::npos) break;
        items.push_back(field.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return items;
}

// libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process, so every test of this
// process starts its bus at the same path (in its own namespace, one at a time).
const std::string& bus_socket_path() {
    // Both statics live for the whole process, and the initializer sets DBUS_SYSTEM_BUS_ADDRESS
    // once, on the first call, before any advertiser opens the bus.
    static bmtest::TempDir dir;
    static const std::string path = [] {
        std::string p = dir.file("system_bus");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + p).c_str(), 1);
        return p;
    }();
    return path;
}

class AdvertiserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Called first so the bus address is in the environment before anything in this test
        // reaches libdbus.
        bus_socket_path();
        for (const char* tool : {"ip", "dbus-daemon", "avahi-daemon", "avahi-browse"}) {
            if (find_tool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
        }
        // New network and mount namespaces for this process: everything started from
        // here on (daemons, the advertiser's thread, avahi-browse) lives inside them.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            GTEST_SKIP() << "cannot create a network namespace (" << std::strerror(errno)
                         << "); the test never uses the real network";
        }
        // Making "/" recursively private keeps the tmpfs mounted over /run from reaching the
        // host's mounts, and the tmpfs gives avahi an empty /run of its own.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
            GTEST_SKIP() << "cannot mount a private /run (" << std::strerror(errno) << ")";
        }
        ::mkdir("/run/avahi-daemon", 0755);
        const std::string ip = find_tool("ip");
        // Loopback is down in a fresh network namespace until it is brought up here.
        ASSERT_EQ(run({ip, "link", "set", "lo", "up"}), 0);
        // A dummy interface where the kernel has the module, else one end of a veth
        // pair; both ends stay inside the namespace.
        if (run({ip, "link", "add", kIface, "type", "dummy"}) != 0) {
            ASSERT_EQ(run({ip, "link", "add", kIface, "type", "veth", "peer", "name", "bmadv1"}), 0)
                << "neither dummy nor veth interfaces can be made";
            ASSERT_EQ(run({ip, "link", "set", "bmadv1", "up"}), 0);
        }
        // Multicast on, link up and an IPv4 address, matching the use-ipv4=yes, use-ipv6=no daemon
        // setup in start_avahi.
        ASSERT_EQ(run({ip, "link", "set", kIface, "multicast", "on", "up"}), 0);
        ASSERT_EQ(run({ip, "addr", "add", "10.213.0.1/24", "dev", kIface}), 0);
    }

    // Advertisers go first while the daemon and bus still run, then the daemon, then the bus;
    // removing the socket file frees the shared path for the next test's bus.
    void TearDown() override {
        advertisers.clear();
        stop(avahi);
        stop(bus);
        ::unlink(bus_socket_path().c_str());
    }

    static void stop(std::unique_ptr<bmtest::Subprocess>& child) {
        // SIGTERM first with up to 5 s to exit, so the daemons can shut down cleanly.
        if (child && child->running()) {
            child->signal(SIGTERM);
            child->wait(5.0);
        }
        child.reset();  // SIGKILL if it is still there
    }

    // A private system bus on which avahi may own org.freedesktop.Avahi.
    void start_bus() {
        // Any socket file left at the path is removed first, so the file check below only succeeds
        // once the new daemon listens.
        std::string bus_path = bus_socket_path();
        ::unlink(bus_path.c_str());
        bmtest::write_file(
            dir.file("bus.conf"),
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>system</type>\n"
            "  <listen>unix:path=" +
                bus_path +
                "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow user=\"*\"/>\n"
                "    <allow own=\"org.freedesktop.Avahi\"/>\n"
                "    <allow send_destination=\"*\"/>\n"
                "    <allow receive_sender=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
        bus = std::make_unique<bmtest::Subprocess>(std::vector<std::string>{
            find_tool("dbus-daemon"), "--config-file=" + dir.file("bus.conf"), "--nofork",
            "--nopidfile"});
        // Up to 10 s for the bus to create its socket; its stderr is shown on failure.
        ASSERT_TRUE(bmtest::wait_until([&] { return ::access(bus_path.c_str(), F_OK) == 0; }, 10.0))
            << "the private system bus did not start: " << bus->err();
    }

    void start_avahi() {
        // A test may start the bus on its own first, as the late-daemon test does; otherwise it is
        // started here.
        if (!bus) start_bus();
        // The daemon sees only kIface, uses IPv4 only, publishes no host-info or workstation
        // records and reflects nothing, so browse results hold just the services under test.
        bmtest::write_file(dir.file("avahi.conf"),
                           std::string("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=") +
                               kIface +
                               "\nenable-dbus=yes\n"
                               "[wide-area]\nenable-wide-area=no\n"
                               "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                               "[reflector]\nenable-reflector=no\n[rlimits]\n");
        avahi = std::make_unique<bmtest::Subprocess>(std::vector<std::string>{
            find_tool("avahi-daemon"), "-f", dir.file("avahi.conf"), "--no-drop-root",
            "--no-chroot", "--no-proc-title", "--no-rlimits"});
        // Up to 15 s for the daemon's startup line on its stderr.
        ASSERT_TRUE(avahi->wait_err("Server startup complete", 15.0)) << avahi->err();
    }

    ServiceAdvertiser& advertise(AdvertisedService service) {
        // The vector owns each advertiser through a unique_ptr, so the returned reference stays
        // valid as the vector grows; all are destroyed in TearDown.
        advertisers.push_back(std::make_unique<ServiceAdvertiser>(std::move(service)));
        EXPECT_TRUE(advertisers.back()->start());
        return *advertisers.back();
    }

    // The resolved _brindlemarch._tcp services, once `ready` holds for them.
    std::vector<BrowsedService> browse_until(
        const std::function<bool(const std::vector<BrowsedService>&)>& ready) {
        // Each try runs avahi-browse anew (-r resolve, -p parsable, -t stop after the dump); after
        // 15 s the last try's result is returned even if ready never held, so callers check it
        // again.
        std::vector<BrowsedService> found;
        bmtest::wait_until(
            [&] {
                found.clear();
                bmtest::Subprocess browse(
                    {find_tool("avahi-browse"), "-rpt", "_brindlemarch._tcp"});
                browse.wait(10.0);
                for (const std::string& line : split(browse.out(), '\n')) {
                    auto fields = split(line, ';');
                    // Only resolved lines, which start with "=", carry ten or more fields; fields
                    // 3, 4, 8 and 9 are name, type, port and TXT.
                    if (fields.size() < 10 || fields[0] != "=") continue;
                    found.push_back({unescape_browse(fields[3]), fields[4],
                                     std::atoi(fields[8].c_str()), parse_txt(fields[9])});
                }
                return ready(found);
            },
            15.0);
        return found;
    }

    // Exact comparison on the unescaped name.
    static bool has_name(const std::vector<BrowsedService>& services, const std::string& name) {
        for (const auto& s : services)
            if (s.name == name) return true;
        return false;
    }

    bmtest::TempDir dir;
    std::unique_ptr<bmtest::Subprocess> bus;
    std::unique_ptr<bmtest::Subprocess> avahi;
    std::vector<std::unique_ptr<ServiceAdvertiser>> advertisers;
};

TEST_F(AdvertiserTest, PublishesTheServersTypeNamePortAndTxtRecord) {
    start_avahi();
    // A real server on the shipped controller port: this namespace has its own ports.
    bmtest::TestServer server([](bm_server_options& options) {
        options.controller_udp_port = BM_CONTROLLER_PORT;
        options.controller_tcp_port = BM_CONTROLLER_PORT;
        options.discovery_port = -1;
        options.consumer_port = -1;
        options.host_name = "Café's Mac";
    });
    StderrCapture log(dir.file("log"));
    AdvertisedService service = advertised_service(server.get());
    // The name is URL-escaped: "é" is the two UTF-8 bytes c3 a9, the apostrophe %27 and the space
    // %20.
    EXPECT_EQ(service.name, "Caf%c3%a9%27s%20Mac");
    EXPECT_EQ(service.port, 30001);
    ServiceAdvertiser& advertiser = advertise(service);
    ASSERT_EQ(advertiser.wait_settled(15s), ServiceAdvertiser::State::Published) << log.text();
    // Exactly one publish line, with the escaped name and the port.
    EXPECT_EQ(log.count("Bonjour Service Published: domain(local.) type(_brindlemarch._tcp.) "
                        "name(Caf%c3%a9%27s%20Mac) port(30001)\n"),
              1u)
        << log.text();

    auto services = browse_until([](const auto& found) { return !found.empty(); });
    // The namespace holds no other publisher, so exactly one service is expected.
    ASSERT_EQ(services.size(), 1u);
    const BrowsedService& seen = services[0];
    EXPECT_EQ(seen.name, "Caf%c3%a9%27s%20Mac");
    EXPECT_EQ(seen.type, "_brindlemarch._tcp");
    EXPECT_EQ(seen.port, 30001);
    std::vector<std::string> txt = seen.txt;
    // The TXT order is not fixed, so both lists are sorted before comparing.
    std::sort(txt.begin(), txt.end());
    std::vector<std::string> expected = {"UID=" + std::string(server->store.server_uid),
                                         "platform=osx", "product=Brindlemarch Game Console",
                                         "version=4"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(txt, expected);
    EXPECT_EQ(std::strlen(server->store.server_uid), 36u);
}

TEST_F(AdvertiserTest, RenameReplacesTheAdvertisedName) {
    start_avahi();
    StderrCapture log(dir.file("log"));
    ServiceAdvertiser& advertiser = advertise({"Old%20Name", 30001, "uid-1", "osx"});
    ASSERT_EQ(advertiser.wait_settled(15s), ServiceAdvertiser::State::Published);
    ASSERT_TRUE(has_name(browse_until([](const auto& f) { return has_name(f, "Old%20Name"); }),
                         "Old%20Name"));

    // Browsing goes on until the new name is present and the old one gone, and the log must show
    // the new name published once.
    advertiser.rename("New%20Name");
    auto services = browse_until(
        [](const auto& f) { return has_name(f, "New%20Name") && !has_name(f, "Old%20Name"); });
    EXPECT_TRUE(has_name(services, "New%20Name"));
    EXPECT_FALSE(has_name(services, "Old%20Name"));
    EXPECT_EQ(advertiser.name(), "New%20Name");
    EXPECT_TRUE(bmtest::wait_until([&] { return log.count("name(New%20Name) port(30001)") == 1; }));
}

TEST_F(AdvertiserTest, NameCollisionTakesTheAlternativeName) {
    start_avahi();
    StderrCapture log(dir.file("log"));
    ServiceAdvertiser& first = advertise({"Den", 30001, "uid-1", "osx"});
    ASSERT_EQ(first.wait_settled(15s), ServiceAdvertiser::State::Published);
    // Same name on the same network: the second advertiser must settle on the alternative "Den #2"
    // and log the rename, while the first keeps "Den".
    ServiceAdvertiser& second = advertise({"Den", 30001, "uid-2", "osx"});
    ASSERT_EQ(second.wait_settled(15s), ServiceAdvertiser::State::Published) << log.text();
    EXPECT_EQ(second.name(), "Den #2");
    EXPECT_NE(log.text().find("\"Den\" renamed to \"Den #2\""), std::string::npos) << log.text();
    auto services =
        browse_until([](const auto& f) { return has_name(f, "Den") && has_name(f, "Den #2"); });
    EXPECT_TRUE(has_name(services, "Den #2"));
}

TEST_F(AdvertiserTest, LongEscapedNameIsCutToOneLabelBetweenCharacters) {
    start_avahi();
    // 21 two-byte characters escape to 126 bytes ("%c3%a9" each); a label holds 63.
    // Ten characters fill 60 bytes and the eleventh would end at 66: cut at 60.
    std::string name;
    for (int i = 0; i < 21; ++i) name += "\xc3\xa9";
    std::string escaped = url_escape(name);
    ASSERT_EQ(escaped.size(), 126u);
    ServiceAdvertiser& whole = advertise({escaped, 30001, "uid-1", "osx"});
    ASSERT_EQ(whole.wait_settled(15s), ServiceAdvertiser::State::Published);
    EXPECT_EQ(whole.name(), escaped.substr(0, 60));

    // Shifted by one byte, the cut falls after "x" and ten characters (61 bytes);
    // an ASCII tail is cut at exactly 63.
    ServiceAdvertiser& shifted = advertise({"x" + escaped, 30001, "uid-2", "osx"});
    ASSERT_EQ(shifted.wait_settled(15s), ServiceAdvertiser::State::Published);
    EXPECT_EQ(shifted.name(), ("x" + escaped).substr(0, 61));
    // Plain ASCII has no escape to keep whole, so the cut lands exactly at the 63-byte label
    // limit.
    ServiceAdvertiser& ascii = advertise({std::string(70, 'a'), 30001, "uid-3", "osx"});
    ASSERT_EQ(ascii.wait_settled(15s), ServiceAdvertiser::State::Published);
    EXPECT_EQ(ascii.name(), std::string(63, 'a'));
    auto services = browse_until([&](const auto& f) {
        return has_name(f, whole.name()) && has_name(f, shifted.name()) &&
               has_name(f, ascii.name());
    });
    EXPECT_TRUE(has_name(services, whole.name()));
    EXPECT_TRUE(has_name(services, shifted.name()));
}

TEST_F(AdvertiserTest, WithoutTheDaemonSaysSoOnceAndPublishesWhenItAppears) {
    start_bus();
    StderrCapture log(dir.file("log"));
    ServiceAdvertiser& advertiser = advertise({"Late", 30001, "uid-1", "osx"});
    // With a bus but no daemon the advertiser settles in Connecting and logs "is not advertised"
    // once.
    EXPECT_EQ(advertiser.wait_settled(10s), ServiceAdvertiser::State::Connecting) << log.text();
    EXPECT_EQ(log.count("is not advertised"), 1u) << log.text();

    // Starting the daemon later is enough: the same advertiser publishes without being started
    // again and logs no further outage line.
    start_avahi();
    EXPECT_TRUE(bmtest::wait_until(
        [&] { return advertiser.state() == ServiceAdvertiser::State::Published; }, 15.0))
        << log.text();
    EXPECT_TRUE(has_name(browse_until([](const auto& f) { return has_name(f, "Late"); }), "Late"));
    EXPECT_EQ(log.count("is not advertised"), 1u);
}

TEST_F(AdvertiserTest, PublishesAgainWhenTheDaemonRestarts) {
    start_avahi();
    StderrCapture log(dir.file("log"));
    ServiceAdvertiser& advertiser = advertise({"Phoenix", 30001, "uid-1", "osx"});
    ASSERT_EQ(advertiser.wait_settled(15s), ServiceAdvertiser::State::Published) << log.text();

    // Twice: the first restart must leave the advertiser able to survive the next.
    for (int round = 1; round <= 2; ++round) {
        stop(avahi);
        EXPECT_TRUE(bmtest::wait_until(
            [&] { return advertiser.state() != ServiceAdvertiser::State::Published; }, 5.0))
            << "round " << round << "\n"
            << log.text();
        start_avahi();
        EXPECT_TRUE(bmtest::wait_until(
            [&] { return advertiser.state() == ServiceAdvertiser::State::Published; }, 5.0))
            << "round " << round << "\n"
            << log.text();
        EXPECT_TRUE(
            has_name(browse_until([](const auto& f) { return has_name(f, "Phoenix"); }), "Phoenix"))
            << "round " << round;
    }
    // One line per outage, one per return.
    EXPECT_EQ(log.count("is not advertised"), 2u) << log.text();
    // Three publish lines: the first one, then one after each of the two restarts.
    EXPECT_EQ(log.count("name(Phoenix) port(30001)"), 3u) << log.text();
    EXPECT_EQ(log.count("Failed to Publish"), 0u) << log.text();
}

TEST_F(AdvertiserTest, WithoutASystemBusTheServiceIsNotAdvertised) {
    // No bus is started: nothing listens at the bus address.
    StderrCapture log(dir.file("log"));
    // Kept on the stack, outside the advertisers vector, so it is destroyed at the end of the test
    // body rather than in TearDown.
    ServiceAdvertiser advertiser({"Alone", 30001, "uid-1", "osx"});
    // Nothing listens at the bus address, so start fails, the state is Unavailable and the outage
    // is logged once.
    EXPECT_FALSE(advertiser.start());
    EXPECT_EQ(advertiser.state(), ServiceAdvertiser::State::Unavailable);
    EXPECT_EQ(log.count("is not advertised"), 1u) << log.text();
}

}  // namespace
