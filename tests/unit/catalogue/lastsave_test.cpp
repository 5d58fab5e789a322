// The shared catalogue's last save, made just before the process ends, reaches the disk
// whole, however the program ends (exit(), or main returning): its writer finishes and is
// joined before the stores it writes are destroyed, and nothing touches them afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "unit/catalogue/TestUtil.h"

using namespace ql;
using namespace ql::test;

namespace {

const char* kDirEnv = "QUENLO_LAST_SAVE_DIR";
const char* kHowEnv = "QUENLO_LAST_SAVE_END";
// Enough computers that their writing takes longer than the end of the program.
constexpr int kRecords = 500;

}  // namespace

// Runs only as the program of the test below: saves the shared catalogue and ends at once,
// by exit() or by returning from main.
TEST(LastSaveProgram, SavesAndEnds) {
    const char* d = std::getenv(kDirEnv);
    const char* how = std::getenv(kHowEnv);
    if (!d || !how) GTEST_SKIP() << "run by the last-save test";
    const std::string dir = d;
    RunLoop::current().makeMain();
    Logger::sharedLogger().setConsoleEnabled(false);
    UserDefaults::setStandardPath(dir + "/defaults.plist");
    Keychain::setStandardPath(dir + "/keychain.plist");
    ServerManager& m = ServerManager::sharedManager();
    for (int i = 0; i < kRecords; ++i) {
        auto s = ServerInfo::create();
        s->setName("pc" + std::to_string(i));
        s->setAddress("pc" + std::to_string(i) + ".example");
        m.manualServerList().push_back(s);
    }
    m.saveServers();
    // Told on the main loop, which ends before the writer does.
    m.whenSaved([] {});
    if (std::string(how) == "exit") std::exit(0);
}

TEST(LastSave, ReachesTheDiskWhateverWayTheProgramEnds) {
    for (const char* how : {"exit", "return"}) {
        for (int run = 0; run < 4; ++run) {
            SCOPED_TRACE(std::string(how) + " #" + std::to_string(run));
            TempDir dir;
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                setenv(kDirEnv, dir.path().c_str(), 1);
                setenv(kHowEnv, how, 1);
                int out = ::open(dir.file("output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (out >= 0) {
                    dup2(out, 1);
                    dup2(out, 2);
                }
                execl("/proc/self/exe", "catalogue_lastsave_test", "--gtest_filter=LastSaveProgram.SavesAndEnds",
                      nullptr);
                _exit(127);
            }
            // A program that does not end (its writer and the end of the program stuck on
            // each other) is ended after a while, and the run fails.
            int status = 0;
            bool ended = false;
            for (int waited = 0; !ended && waited < 120000; waited += 50) {
                ended = waitpid(pid, &status, WNOHANG) == pid;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            EXPECT_TRUE(ended) << "the program did not end";
            std::ifstream in(dir.file("output"));
            const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
            EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
            UserDefaults disk(dir.file("defaults.plist"));
            EXPECT_EQ(disk.objectForKey("manualServerList").dict().size(), size_t(kRecords));
        }
    }
}
