// The shared catalogue's last save, made just before the process ends, reaches the disk
// whole, however the program ends (exit(), or main returning): its writer finishes and is
// joined before the stores it writes are destroyed, and nothing touches them afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/EndingProgram.h"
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
    endProgram(kHowEnv);
}

TEST(LastSave, ReachesTheDiskWhateverWayTheProgramEnds) {
    for (const char* how : {"exit", "return"}) {
        for (int run = 0; run < 4; ++run) {
            SCOPED_TRACE(std::string(how) + " #" + std::to_string(run));
            TempDir dir;
            runEndingProgram("LastSaveProgram.SavesAndEnds", kHowEnv, how, dir.file("output"),
                             {std::string(kDirEnv) + "=" + dir.path()});
            UserDefaults disk(dir.file("defaults.plist"));
            EXPECT_EQ(disk.objectForKey("manualServerList").dict().size(), size_t(kRecords));
        }
    }
}
