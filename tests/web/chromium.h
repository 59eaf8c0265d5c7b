// Headless chromium for the browser tests, in a process group of its own: the
// group is killed when the object goes, the test passes or fails, and a test that
// aborts (no destructor) takes the browser with it. Its profile and its log live in
// a temporary folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace bmtest {

class ChromiumProcess {
  public:
    // switches: more command-line switches; url: the page it opens first.
    ChromiumProcess(const std::vector<std::string>& switches, const std::string& url) {
        std::vector<std::string> argv = {
            "chromium", "--headless=new", "--no-sandbox", "--user-data-dir=" + m_profile.path(),
            "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--disable-default-apps", "--no-pings",
            // Its crash handler would run outside the process group.
            "--disable-breakpad", "--disable-crash-reporter"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        argv.push_back(url);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const std::string log = m_profile.file("chromium.log");
        m_pid = ::fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int devnull = ::open("/dev/null", O_RDONLY);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            if (devnull >= 0) dup2(devnull, STDIN_FILENO);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (m_pid > 0) setpgid(m_pid, m_pid);  // also set here: no race with the kill
    }
    ~ChromiumProcess() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // Children left in the group after the browser itself went (bounded: a
        // zombie that nobody reaps also answers kill).
        for (int i = 0; i < 100 && ::kill(-m_pid, SIGKILL) == 0; ++i) ::usleep(10000);
    }
    ChromiumProcess(const ChromiumProcess&) = delete;
    ChromiumProcess& operator=(const ChromiumProcess&) = delete;

    bool started() const { return m_pid > 0; }
    const TempDir& profile() const { return m_profile; }
    std::string log() const { return read_file(m_profile.file("chromium.log")); }

  private:
    TempDir m_profile;
    pid_t m_pid = -1;
};

}  // namespace bmtest
