// The virtual gamepads and the uinput injector in a real kernel: Debian's kernel
// booted under QEMU's software emulation (these machines have no uinput) runs the
// daemon, pairs controllers over the guest's loopback and reads the gamepads from
// /dev/input/eventN, and the injector's keyboard and pointer through libinput
// (bm_gamepad_guest, support/gamepad_guest). Each check the
// guest prints is one expectation here; its figures (device creation, latency) are
// printed. CPU-heavy, hence serial.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support.h"

namespace {

std::string run(const std::string& command, int* status) {
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    int rc = pclose(pipe);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST(GamepadGuestTest, GamepadsInAGuestKernel) {
    bmtest::TempDir work;
    const std::string bin = BM_BIN_DIR;
    std::string command = std::string(BM_SOURCE_DIR) +
                          "/tests/support/gamepad_guest/run-guest.sh " + work.path() + " " + bin +
                          "/brindlemarchd " + bin + "/bm_gamepad_guest";
    std::ifstream probe(bin + "/bm_gamepad_sdl_probe");
    if (probe.good()) command += " " + bin + "/bm_gamepad_sdl_probe";
    int status = -1;
    std::string out = run(command + " 2>&1", &status);
    if (status == 77) GTEST_SKIP() << out.substr(0, out.find('\n'));

    std::ifstream serial(work.file("serial.log"));
    std::stringstream text;
    text << serial.rdbuf();
    std::string line;
    int checks = 0;
    bool done = false;
    while (std::getline(text, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("GUEST-CHECK ok ", 0) == 0) {
            ++checks;
        } else if (line.rfind("GUEST-CHECK FAIL ", 0) == 0) {
            ++checks;
            ADD_FAILURE() << line.substr(17);
        } else if (line.rfind("GUEST-FIGURE ", 0) == 0) {
            std::printf("%s\n", line.substr(13).c_str());
        } else if (line.rfind("GUEST-DONE ", 0) == 0) {
            done = true;
        }
    }
    EXPECT_TRUE(done) << "the guest did not finish:\n" << out << text.str();
    EXPECT_GT(checks, 0);
    EXPECT_EQ(status, 0) << out << text.str();
}

}  // namespace
