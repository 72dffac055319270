// vboard in a child process, as a person runs it, for the tests of its commands.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace image_test {

// The output holds exactly one line, and it is vboard's.
inline void expect_one_line(const std::string& text) {
    EXPECT_EQ(text.rfind("vboard: ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.back(), '\n') << text;
}

// vboard started with its standard output and error on one pipe, read with a deadline,
// in a process group of its own that goes with the Child, whatever vboard forked.
class Child {
public:
    // env: "NAME=value" set for vboard alone.
    explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
        : env_(env) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ > 0) ::setpgid(pid_, pid_);  // in both, so that it holds before either goes on
        if (pid_ == 0) {
            ::setpgid(0, 0);
            for (std::string& e : env_) ::putenv(e.data());
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            std::vector<char*> argv{const_cast<char*>(VBOARD)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(VBOARD, argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0 && status_ < 0) ::kill(pid_, SIGKILL);
        if (pid_ > 0) ::kill(-pid_, SIGKILL);  // what it left running
        if (pid_ > 0 && status_ < 0) ::waitpid(pid_, nullptr, 0);
        if (fd_ >= 0) ::close(fd_);
    }

    // Reads until `what` shows in the output, or the end, or `seconds` pass.
    bool read_until(const std::string& what, double seconds = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (text.find(what) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                ::close(fd_);
                fd_ = -1;
                return false;
            }
            text.append(buf, std::size_t(n));
        }
        return true;
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    // To vboard and every process it forked, as a kill of its process group.
    void signal_group(int sig) const { ::kill(-pid_, sig); }
    // Whether the child has installed its handler for `sig` within `seconds` (its start
    // can take a while, under the sanitizers say, and a signal before that kills it).
    bool catches(int sig, double seconds = 30) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigCgt:", 0) != 0) continue;
                const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                if (mask >> (sig - 1) & 1) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The exit status once it has ended (all output read), -1 if it has not within `seconds`.
    int wait(double seconds = 30) {
        read_until(std::string(1, '\0'), seconds);  // to the end of the output
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int st = 0;
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 256 + WTERMSIG(st);
        return status_;
    }

    std::string text;

private:
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
};

}  // namespace image_test
