// What the end-to-end benchmarks share: the clock, percentiles, the load average
// printed beside every figure, a private network namespace, and known
// controllers of the server under test.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "store/store.h"

namespace benchutil {

// steady_clock is CLOCK_MONOTONIC: the same clock in every process of the machine.
inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}
inline double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

inline void write_text(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Moves this process (before any thread starts) into a network namespace of its own
// with the loopback interface up.
inline bool enter_private_network() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (::unshare(CLONE_NEWNET) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    ::close(sock);
    return up;
}

inline std::string device_id(int n) {
    return "bench-device-" + std::to_string(n);
}

// Records devices 0..count-1 as known controllers of the server's database, so
// they are admitted without pairing.
inline void make_known(bm_server* server, int count) {
    server_call_on_loop(server_loop(server), [&] {
        for (int i = 0; i < count; ++i) {
            const std::string id = device_id(i);
            db_device device;
            device.id = id.c_str();
            device.name = "Bench Phone";
            device.location = "127.0.0.1";
            db_record_client_login(&server->store, device);
        }
    });
}

}  // namespace benchutil
