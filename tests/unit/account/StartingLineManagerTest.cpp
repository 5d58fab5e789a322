// The application log begins with the starting line, as the application starts: the
// account manager first, then the catalogue. Also on a first start (no defaults file yet)
// and after the defaults file was damaged, whose messages come after it. Each start runs in
// a child process of its own, as the shared managers are made once per process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "account/manager/AccountRegistration.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"

namespace fs = std::filesystem;
using namespace ql;

namespace {

// The log of a start on the configuration folder `config`: what a child process that
// starts as the application does wrote to it.
std::string logOfAStart(const std::string& config) {
    int out[2];
    if (::pipe(out) != 0) return "(no pipe)";
    const pid_t child = ::fork();
    if (child < 0) return "(no child)";
    if (child == 0) {
        ::close(out[0]);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        RunLoop::current().makeMain();
        Logger::sharedLogger().setConsoleEnabled(false);
        Logger::sharedLogger().installAsSysLogSink();
        account::registerAccountServices();
        ServerManager::sharedManager();
        const std::string log = Logger::sharedLogger().logText();
        size_t done = 0;
        while (done < log.size()) {
            ssize_t n = ::write(out[1], log.data() + done, log.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string log;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) log.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) log += "\n(the child did not end well)";
    return log;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(StartingLine, OpensTheLogOnEveryKindOfStart) {
    const fs::path base = fs::temp_directory_path() / ("quenlo-start-" + std::to_string(::getpid()));
    struct Case {
        const char* what;
        const char* defaultsFile;  // nullptr: none yet
        const char* laterLine;     // what the defaults have to say, after the starting line
    } cases[] = {
        {"first start", nullptr, "No defaults file at "},
        {"damaged defaults", "<plist><dict><key>a</key>", "is corrupt"},
    };
    const std::regex starting(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \S.* v\S+ for Linux starting\.\.\.)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path config = base / c.what;
        fs::create_directories(config / "quenlo");
        if (c.defaultsFile) std::ofstream(config / "quenlo/defaults.plist") << c.defaultsFile;
        const std::string log = logOfAStart(config.string());
        const auto ls = lines(log);
        ASSERT_FALSE(ls.empty()) << log;
        // One time stamp, and no blank line after it.
        EXPECT_TRUE(std::regex_match(ls[0], starting)) << log;
        EXPECT_EQ(ls[0].find('[', 1), std::string::npos) << log;
        for (const auto& l : ls) EXPECT_FALSE(l.empty()) << log;
        EXPECT_NE(log.find(c.laterLine), std::string::npos) << log;
    }
    std::error_code ec;
    fs::remove_all(base, ec);
}

}  // namespace
