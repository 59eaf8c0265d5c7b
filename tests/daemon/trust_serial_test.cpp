// The daemon's device trust as processes, on the well-known ports (so it runs
// alone): --always-pair asks a known controller for the code, and --list-devices
// and --forget work beside the running daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support.h"

namespace {

std::string run_command(std::vector<std::string> args, int* status) {
    args.insert(args.begin(), bmtest::bin_path("brindlemarchd"));
    bmtest::Subprocess command(args);
    *status = command.wait(20).value_or(-1);
    return command.out() + command.err();
}

// Runs bm-controller for phone-9 and types the code the daemon prints for it.
// Returns the controller's exit status.
int pair_by_code(bmtest::Subprocess& daemon) {
    const std::size_t codes_before = daemon.err().size();
    bmtest::Subprocess phone({bmtest::bin_path("bm-controller"), "--proto", "5", "--device-id",
                              "phone-9", "--name", "Pixel", "bye"},
                             {}, /*with_stdin=*/true);
    if (!bmtest::wait_until([&] {
            return daemon.err().find("pairing code for Pixel", codes_before) != std::string::npos;
        })) {
        return -1;
    }
    phone.write_stdin(bmtest::latest_pairing_code(daemon.err()) + "\n");
    return phone.wait(20).value_or(-1);
}

TEST(DaemonTrust, AlwaysPairAsksAKnownControllerAndTheCommandsWorkBesideIt) {
    bmtest::TempDir dir;
    const std::string data = dir.file("data");
    bmtest::Subprocess daemon({bmtest::bin_path("brindlemarchd"), "--data-dir", data, "--injector",
                               "none", "--no-advertise", "--always-pair"});
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();
    EXPECT_NE(daemon.err().find("pairing:                 the code is asked every time"),
              std::string::npos)
        << daemon.err();

    ASSERT_EQ(pair_by_code(daemon), 0) << daemon.err();
    int status = -1;
    std::string listed = run_command({"--list-devices", "--data-dir", data}, &status);
    EXPECT_EQ(status, 0) << listed;
    EXPECT_NE(listed.find("\nphone-9    Pixel  127.0.0.1"), std::string::npos) << listed;

    // Known now, and asked for the code all the same.
    ASSERT_EQ(pair_by_code(daemon), 0) << daemon.err();
    EXPECT_TRUE(daemon.wait_err("controller connected: Pixel at 127.0.0.1", 10));

    std::string forgotten = run_command({"--forget", "phone-9", "--data-dir", data}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(forgotten, "forgotten: Pixel (phone-9)\n");
    EXPECT_EQ(run_command({"--list-devices", "--data-dir", data}, &status), "No known devices.\n");

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0) << daemon.err();
}

TEST(DaemonTrust, HelpNamesTheOptions) {
    int status = -1;
    const std::string help = run_command({"--help"}, &status);
    EXPECT_EQ(status, 0);
    for (const char* option :
         {"--always-pair", "--known-any-address", "--list-devices", "--forget DEVICE-ID"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    EXPECT_NE(run_command({"--list-devices", "--forget", "x"}, &status).find("one at a time"),
              std::string::npos);
    EXPECT_EQ(status, 2);
}

}  // namespace
