// What other processes can learn of the application's secrets: a launch URL's password is
// gone from /proc/PID/cmdline before main() does anything (the process is traced from its
// start and looked at when main() sets its first signal disposition, SIGPIPE ignored), and
// a crash leaves no core file with the decrypted passwords in it.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/AppProcess.h"

using namespace ql::test;

namespace {

constexpr const char* kSecret = "launch-url-secret";

class ProcessSecrets : public ::testing::Test {
protected:
    void SetUp() override {
        work = std::string(QUENLO_BINARY_DIR) + "/shell-process-" + std::to_string(::getpid());
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work + "/home");
    }
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(work);
    }
    std::vector<std::string> env() const {
        return {"HOME=" + work + "/home", "XDG_CONFIG_HOME=" + work + "/home/config",
                "XDG_DATA_HOME=" + work + "/home/data", "XDG_CACHE_HOME=" + work + "/home/cache",
                // A leak check would attach to the process, which the tracer holds.
                "ASAN_OPTIONS=detect_leaks=0:disable_coredump=0"};
    }
    std::string work;
};

#if defined(__x86_64__)
TEST_F(ProcessSecrets, ALaunchURLsPasswordLeavesTheProcessListBeforeMainDoesAnything) {
    const std::string url = "quenlo://user:" + std::string(kSecret) + "@127.0.0.1:5999?vncPassword=" + kSecret;
    std::vector<std::string> envStrings = env();
    for (char** e = environ; *e; ++e) envStrings.push_back(*e);  // the first of a name wins
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = QUENLO_BINARY_DIR "/src/app/quenlo";
    std::string sizeOption = "--size", size = "800x600", urlArg = url;
    char* argv[] = {program.data(), sizeOption.data(), size.data(), urlArg.data(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSTOPPED(status));  // at the exec
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    EXPECT_NE(std::string::npos, slurp(cmdline).find(kSecret));  // as exec left it
    bool reached = false;
    std::string seen;
    for (int stops = 0; stops < 2000000 && !reached; ++stops) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) break;
        if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        user_regs_struct regs {};
        if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) break;
        // main()'s first act of its own: SIGPIPE ignored.
        if (regs.orig_rax == SYS_rt_sigaction && regs.rdi == SIGPIPE) {
            reached = true;
            seen = slurp(cmdline);
        }
    }
    ::kill(pid, SIGKILL);
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reached) << "the application never set SIGPIPE's disposition";
    EXPECT_EQ(std::string::npos, seen.find(kSecret)) << "the password is in the process list";
    EXPECT_EQ(0u, seen.rfind(program, 0)) << seen;
    EXPECT_NE(std::string::npos, seen.find("800x600")) << "options stay visible";
}
#endif

// Core files are written where the machine says (a plain "core" pattern here, in the
// process's folder); a process the same way killed shows that they would be.
TEST_F(ProcessSecrets, ACrashLeavesNoCoreFile) {
    const std::string pattern = slurp("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/')
        GTEST_SKIP() << "core files go elsewhere here: " << pattern;
    auto cores = [](const std::string& dir) {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().rfind("core", 0) == 0) ++n;
        return n;
    };
    auto crash = [&](const std::vector<std::string>& command, const std::string& dir, bool waitForWindow,
                     const std::string& display) {
        std::filesystem::create_directories(dir);
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && ulimit -c unlimited && exec \"$@\"", dir};
        argv.insert(argv.end(), command.begin(), command.end());
        auto e = env();
        e.push_back("DISPLAY=" + display);
        Child c = spawn(argv, e, dir + ".log");
        if (waitForWindow) {
            std::string window;
            EXPECT_TRUE(waitForShownWindow(display, window));
        } else {
            // The shell has set the limit once it has become the command.
            const std::string comm = "/proc/" + std::to_string(c.pid) + "/comm";
            EXPECT_TRUE(waitFor([&] { return slurp(comm) == command[0] + "\n"; })) << slurp(comm);
        }
        ::kill(c.pid, SIGABRT);
        int status = 0;
        waitFor([&] { return ::waitpid(c.pid, &status, WNOHANG) == c.pid; });
        c.pid = -1;
        return status;
    };

    int control = crash({"sleep", "60"}, work + "/control", false, "");
    if (!WCOREDUMP(control) || cores(work + "/control") == 0) GTEST_SKIP() << "this machine writes no core files";

    PrivateX x;
    ASSERT_TRUE(x.start(work + "/x", "800x600x24"));
    int status = crash({QUENLO_BINARY_DIR "/src/app/quenlo", "--size", "800x600"}, work + "/app", true, x.display);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_FALSE(WCOREDUMP(status));
    EXPECT_EQ(0, cores(work + "/app"));
}

}  // namespace
