// A real user process for cross-process tests: the qb17_user_client program
// running one scenario against the machine of the test, its output read line
// by line. While the test waits for it the test thread does not hold the
// virtual clock.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"

extern char** environ;

namespace testing_support {

class UserProcess {
public:
    // Runs the test client, or `program` when one is named.
    UserProcess(const std::string& socketPath, const std::vector<std::string>& args, std::string program = "") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> env = {"QB17_MACHINE_SOCKET=" + socketPath};
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "QB17_MACHINE_SOCKET=", 20) != 0) env.push_back(*e);
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (program.empty()) program = QB17_USER_CLIENT;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        mOut = fds[0];
    }
    ~UserProcess() {
        if (mPid > 0 && !mExited) {
            ::kill(mPid, SIGKILL);
            wait();
        }
        if (mOut >= 0) close(mOut);
    }
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    bool started() const { return mPid > 0; }

    // Reads until a line starting with `prefix` arrives (true) or the output
    // ends. With `holdClock` the test thread keeps the virtual clock while it
    // waits, so the process's own timeouts cannot run out before the test
    // acts on the line; without it time moves for the process's waits.
    bool waitForLine(const std::string& prefix, bool holdClock = false, int timeoutMs = 30000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::optional<plat::IdleScope> idle;
        if (!holdClock) idle.emplace();
        for (;;) {
            for (auto& l : mLines)
                if (l.rfind(prefix, 0) == 0) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
        }
    }
    // Waits for the process to end and returns its wait status.
    int wait() {
        plat::IdleScope idle;
        while (readSome(30000)) {
        }
        if (!mExited && mPid > 0) {
            waitpid(mPid, &mStatus, 0);
            mExited = true;
        }
        return mStatus;
    }
    void kill(int signal = SIGKILL) {
        if (mPid > 0 && !mExited) ::kill(mPid, signal);
    }
    // The values of every "key value" line with that key, in order.
    std::vector<std::string> values(const std::string& key) const {
        std::vector<std::string> out;
        for (auto& l : mLines)
            if (l.rfind(key + " ", 0) == 0) out.push_back(l.substr(key.size() + 1));
        return out;
    }
    std::string value(const std::string& key) const {
        auto v = values(key);
        return v.empty() ? std::string("(none)") : v.front();
    }
    std::string output() const {
        std::string s;
        for (auto& l : mLines) s += l + "\n";
        return s;
    }

private:
    bool readSome(int timeoutMs) {
        if (mOut < 0) return false;
        pollfd p{mOut, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        ssize_t n = read(mOut, buf, sizeof buf);
        if (n <= 0) return false;
        mPartial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = mPartial.find('\n')) != std::string::npos) {
            mLines.push_back(mPartial.substr(0, nl));
            mPartial.erase(0, nl + 1);
        }
        return true;
    }

    pid_t mPid = -1;
    int mOut = -1;
    int mStatus = 0;
    bool mExited = false;
    std::string mPartial;
    std::vector<std::string> mLines;
};

}  // namespace testing_support
