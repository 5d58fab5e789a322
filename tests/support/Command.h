// How the tests run other programs. A shell command the test waits for (runCommand, run)
// has a time limit: past it the command's whole process group is killed and the test
// fails, naming the command. A program that runs beside the test (spawn, Child) is
// stopped by its pid; one the test relies on (the application, say) is watched: every
// wait (waitFor) then fails at once when it ends, saying how it ended and what it wrote
// last. The time limits only end what hangs: they are far above any real run, and a wait for
// a state has none of its own (it ends with the test's time).
#pragma once

#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestDeadline.h"

extern "C" char** environ;

namespace ql::test {

// A command's time limit unless it says otherwise.
constexpr double kCommandSeconds = 120;

// How a process ended, from its wait status.
inline std::string describeEnding(int status) {
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "wait status " + std::to_string(status);
}

// The last lines a program wrote to its log (about 4 KB).
inline std::string logTail(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 4096) {
        const size_t line = text.find('\n', text.size() - 4096);
        text = "…" + text.substr(line == std::string::npos ? text.size() - 4096 : line + 1);
    }
    return text;
}

struct CommandResult {
    int status = -1;  // the exit status, 128 + the signal that ended it, -1 when it did not end in time
    std::string output;  // what it wrote to its standard output
};

// Runs a shell command (its input empty, its errors to the test's) in a process group of
// its own and waits at most `seconds` for it to end. What it leaves running in the
// background (a server it starts, say) keeps running.
inline CommandResult runCommand(const std::string& cmd, double seconds = kCommandSeconds) {
    CommandResult r;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for `" << cmd << "`: " << std::strerror(errno);
        return r;
    }
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    // The test process has threads: the child makes async-signal-safe calls only.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(out[1], 1);
        const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (none >= 0) ::dup2(none, 0);
        ::execve(argv[0], const_cast<char**>(argv), environ);
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        ADD_FAILURE() << "`" << cmd << "` did not start: " << std::strerror(errno);
        return r;
    }
    ::setpgid(pid, pid);  // as the child does itself: whichever comes first
    // The shell's end wakes the wait below where the kernel offers a descriptor for it.
    const int ending = int(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    bool ended = false, open = true;
    while (!ended || open) {
        if (!ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!ended && left.count() <= 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "`" << cmd << "` did not end within " << seconds << " s: its processes were killed";
            status = -1;
            break;
        }
        // Once the shell has ended, only what it left in the pipe is read: a program it
        // started in the background may hold the pipe open.
        pollfd p[2] = {{open ? out[0] : -1, POLLIN, 0}, {ended ? -1 : ending, POLLIN, 0}};
        const int wait = ended ? 0 : ending >= 0 ? int(std::min<long long>(left.count(), 1000)) : 20;
        if (::poll(p, 2, wait) > 0 && p[0].revents) {
            char buf[65536];
            const ssize_t got = ::read(out[0], buf, sizeof buf);
            if (got > 0) r.output.append(buf, size_t(got));
            else if (got == 0 || errno != EINTR) open = false;
        } else if (ended) {
            open = false;
        }
    }
    ::close(out[0]);
    if (ending >= 0) ::close(ending);
    if (status != -1) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// What a shell command wrote to its standard output.
inline std::string run(const std::string& cmd, double seconds = kCommandSeconds) { return runCommand(cmd, seconds).output; }

// The same, trailing blanks removed.
inline std::string commandOutput(const std::string& cmd, double seconds = kCommandSeconds) {
    std::string out = run(cmd, seconds);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// True when a shell command ends with status 0.
inline bool succeeds(const std::string& cmd, double seconds = kCommandSeconds) { return runCommand(cmd, seconds).status == 0; }

struct Child;
namespace detail {
// The children watched (Child::watch), and the lock over them and over their state.
inline std::mutex& watchLock() {
    static std::mutex m;
    return m;
}
inline std::vector<Child*>& watched() {
    static std::vector<Child*> w;
    return w;
}
// Whether a watched child has ended; the first time one is found so, the test fails.
inline bool watchedEnded();
// Looks every 200 ms whether `pred` holds, for at most `seconds`.
inline bool pollUntil(const std::function<bool()>& pred, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return pred();
}
}  // namespace detail

// Whether a watched child has ended (the test has then failed, saying how).
inline bool aWatchedChildEnded() { return detail::watchedEnded(); }

// Waits until `pred` holds: a wait for a state, however long a busy machine takes to reach
// it. False at once when a watched child has ended, or when the test's own time is up (a
// little before CTest would end the test: support/TestDeadline.h).
inline bool waitFor(const std::function<bool()>& pred) {
    bool gone = false;
    return detail::pollUntil([&] { return (gone = detail::watchedEnded()) || pred(); }, testSecondsLeft()) && !gone;
}

// Waits at most `seconds` for `pred`: for a look that may rightly find nothing (something
// that must not happen within a while), never for a state the test needs.
inline bool waitAtMost(const std::function<bool()>& pred, double seconds) {
    bool gone = false;
    return detail::pollUntil([&] { return (gone = detail::watchedEnded()) || pred(); }, seconds) && !gone;
}

// A child process, stopped by its pid when the object goes. Moving hands the process on.
struct Child {
    pid_t pid = -1;
    std::string log;  // where its output goes

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept { take(o); }
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            stop();
            take(o);
        }
        return *this;
    }
    ~Child() { stop(); }

    // From now on every waitFor fails at once, naming `what` (e.g. "the application"), how
    // it ended and the end of its log, if the process ends before wait() or stop().
    void watch(const std::string& what) {
        std::lock_guard<std::mutex> l(detail::watchLock());
        what_ = what;
        auto& w = detail::watched();
        if (std::find(w.begin(), w.end(), this) == w.end()) w.push_back(this);
    }
    // Whether the process has ended (without waiting); `describe` then says how.
    bool ended() {
        std::lock_guard<std::mutex> l(detail::watchLock());
        return endedLocked();
    }
    std::string describe() const {
        std::string how = status_ == -1 ? std::string("ended") : describeEnding(status_);
        return how + (log.empty() ? "" : "; the end of its output:\n" + logTail(log));
    }
    // Waits for the process to end by itself: its exit status (128 + the signal that
    // ended it), or -1 when it has not ended within `seconds` (it is then killed).
    int wait(double seconds) {
        unwatch();
        if (pid <= 0) return -1;
        detail::pollUntil([&] { return ended(); }, seconds);
        if (!ended()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        pid = -1;
        if (status_ == -1) return 0;  // not ours to wait for: only its end is known
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    // Ends the process (SIGTERM, then SIGKILL after 10 s). A watched process that had
    // ended by itself before is a failure of the test.
    void stop() {
        {
            std::lock_guard<std::mutex> l(detail::watchLock());
            if (watching() && endedLocked() && !reported_) {
                reported_ = true;
                ADD_FAILURE() << what_ << " has ended: " << describe();
            }
        }
        if (pid > 0 && !ended()) ::kill(pid, SIGTERM);
        wait(10);
    }

private:
    friend bool detail::watchedEnded();
    bool watching() const {
        auto& w = detail::watched();
        return std::find(w.begin(), w.end(), this) != w.end();
    }
    void unwatch() {
        std::lock_guard<std::mutex> l(detail::watchLock());
        auto& w = detail::watched();
        w.erase(std::remove(w.begin(), w.end(), this), w.end());
    }
    bool endedLocked() {
        if (pid <= 0 || reaped_) return reaped_;
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            status_ = status;
            reaped_ = true;
        } else if (r == -1 && errno == ECHILD && ::kill(pid, 0) != 0) {
            // Started through a shell, so not our child: gone is all that is known.
            reaped_ = true;
        }
        return reaped_;
    }
    void take(Child& o) {
        std::lock_guard<std::mutex> l(detail::watchLock());
        pid = o.pid;
        log = std::move(o.log);
        what_ = std::move(o.what_);
        status_ = o.status_;
        reaped_ = o.reaped_;
        reported_ = o.reported_;
        o.pid = -1;
        o.reaped_ = false;
        for (Child*& c : detail::watched())
            if (c == &o) c = this;
    }

    std::string what_;
    int status_ = -1;  // the wait status once reaped (-1: unknown)
    bool reaped_ = false;
    bool reported_ = false;
};

inline bool detail::watchedEnded() {
    std::lock_guard<std::mutex> l(watchLock());
    for (Child* c : watched()) {
        if (!c->endedLocked()) continue;
        if (!c->reported_) {
            c->reported_ = true;
            ADD_FAILURE() << c->what_ << " has ended: " << c->describe();
        }
        return true;
    }
    return false;
}

// Starts a program beside the test: `env` adds variables to the test's environment or
// replaces them; its standard output and errors go to the file `out`.
inline Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool replaced = false;
        for (const auto& o : env)
            if (kv.substr(0, kv.find('=') + 1) == o.substr(0, o.find('=') + 1)) replaced = true;
        if (!replaced) envStrings.push_back(kv);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    // execve wants a path: look the program up now.
    if (argvCopy[0].find('/') == std::string::npos) {
        std::string found = commandOutput("command -v " + argvCopy[0]);
        if (!found.empty()) argvCopy[0] = found;
    }
    for (auto& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Child c;
    c.log = out;
    // Everything the child needs is prepared before fork: the test process has threads, so
    // the child only makes async-signal-safe calls.
    c.pid = ::fork();
    if (c.pid == 0) {
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (fd >= 0) ::close(fd);
    return c;
}

}  // namespace ql::test
