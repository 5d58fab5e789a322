// Two processes keeping one catalogue (two machines sharing a home folder, or no private
// runtime folder to be had): each adds and deletes computers and saves, while one or the
// other is killed at random moments. What a process saved and saw written must stay
// saved, and what it deleted must stay deleted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "catalogue/AccountServices.h"
#include "catalogue/Logger.h"
#include "catalogue/QLCrypt.h"
#include "catalogue/ServerManager.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/SysLog.h"
#include "platform/UserDefaults.h"
#include "unit/catalogue/TestUtil.h"

using namespace ql;
using namespace ql::test;

namespace {

class FakeAccount : public JingleServerManager {
public:
    std::string username() const override { return ""; }
    void setUsername(const std::string&) override {}
    std::string password() const override { return ""; }
    void setPassword(const std::string&) override {}
    bool savePassword() const override { return false; }
    void setSavePassword(bool) override {}
};

const char* kDirEnv = "QUENLO_SHARED_CATALOGUE_DIR";
const char* kNameEnv = "QUENLO_SHARED_CATALOGUE_NAME";
// How many times the long run kills a process (the test's own default is shorter).
const char* kKillsEnv = "QUENLO_SHARED_CATALOGUE_KILLS";

// Appends one line to a journal shared by the incarnations of one process.
class Journal {
public:
    explicit Journal(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
    ~Journal() {
        if (fd_ >= 0) ::close(fd_);
    }
    void note(const std::string& line) const {
        const std::string l = line + "\n";
        if (fd_ >= 0 && ::write(fd_, l.data(), l.size()) != ssize_t(l.size())) std::abort();
    }

private:
    int fd_;
};

}  // namespace

// Runs only as one of the processes of the test below: adds a computer, now and then
// deletes one of its own, saves (while it opens the store over and over), and notes in its
// journal what it saw written ("add", "del"), what it is about to delete ("want-del") and
// every save that failed ("fail"), until it is killed.
TEST(SharedCatalogueProcess, AddsDeletesAndSavesUntilKilled) {
    const char* d = std::getenv(kDirEnv);
    const char* w = std::getenv(kNameEnv);
    if (!d || !w) GTEST_SKIP() << "run by the two-process test";
    const std::string dir = d, who = w;
    const char slot = who[0];
    RunLoop::current().makeMain();
    Logger::sharedLogger().setConsoleEnabled(false);
    Journal journal(dir + "/journal-" + slot);
    setSysLogSink([&journal](LogLevel level, const std::string& text) {
        if (level == LogLevel::Error && text.find("not saved") != std::string::npos) journal.note("fail " + text);
    });
    Keychain kc(dir + "/keychain.plist");
    QLCrypt::setKeychain(&kc);
    UserDefaults defaults(dir + "/defaults.plist");
    ServerManager m(defaults, kc, std::make_shared<FakeAccount>());
    m.finishLoading();
    // Meanwhile the store is opened over and over, as by processes that start (each clears
    // away the temporary files of saves that were cut short).
    std::thread([path = dir + "/defaults.plist"] {
        for (;;) UserDefaults(path).objectForKey("manualServerList");
    }).detach();
    Journal(dir + "/ready-" + who).note("");
    std::mt19937 rng{unsigned(getpid())};
    for (int i = 0;; ++i) {
        std::vector<std::string> done;
        const std::string name = who + "-" + std::to_string(i);
        auto s = ServerInfo::create();
        s->setName(name);
        s->setAddress(name + ".example");
        m.saveServer(s);
        done.push_back("add " + name);
        std::vector<ServerInfoRef> own;
        for (const auto& r : m.manualServerList())
            if (r->name()[0] == slot && r != s) own.push_back(r);
        if (!own.empty() && (own.size() > 20 || rng() % 2)) {
            ServerInfoRef gone = own[rng() % own.size()];
            journal.note("want-del " + gone->name());
            m.deleteServer(gone, true);
            done.push_back("del " + gone->name());
        }
        m.waitUntilSaved();
        // Written when the store has nothing left to write (a failed write is tried again).
        if (defaults.synchronize())
            for (const auto& line : done) journal.note(line);
        // What the other process saved meanwhile is taken in.
        RunLoop::current().runOnce(0);
    }
}

namespace {

struct Child {
    pid_t pid = -1;
    int incarnation = 0;
};

pid_t startProcess(const std::string& dir, const std::string& name) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv(kDirEnv, dir.c_str(), 1);
        setenv(kNameEnv, name.c_str(), 1);
        execl("/proc/self/exe", "catalogue_sharedcatalogue_test",
              "--gtest_filter=SharedCatalogueProcess.AddsDeletesAndSavesUntilKilled", nullptr);
        _exit(127);
    }
    return pid;
}

// What the journals say must be on disk: each computer whose adding was seen written is
// there unless its deleting may have been written; each whose deleting was seen written is
// gone.
struct Verdict {
    std::vector<std::string> lost, resurrected, failures;
    int confirmedAdds = 0, confirmedDeletes = 0;
};

Verdict judge(const std::string& dir, const std::set<std::string>& onDisk) {
    Verdict v;
    for (char slot : {'a', 'b'}) {
        std::ifstream in(dir + "/journal-" + slot);
        std::set<std::string> added, deleted, wanted;
        for (std::string line; std::getline(in, line);) {
            const auto sp = line.find(' ');
            const std::string op = line.substr(0, sp), name = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (op == "add") added.insert(name);
            else if (op == "del") deleted.insert(name);
            else if (op == "want-del") wanted.insert(name);
            else if (op == "fail") v.failures.push_back(name);
        }
        v.confirmedAdds += int(added.size());
        v.confirmedDeletes += int(deleted.size());
        for (const auto& n : added)
            if (!wanted.count(n) && !onDisk.count(n)) v.lost.push_back(n);
        for (const auto& n : deleted)
            if (onDisk.count(n)) v.resurrected.push_back(n);
    }
    return v;
}

}  // namespace

TEST(SharedCatalogue, TwoProcessesKilledAtRandomLoseNothingTheySawSaved) {
    int kills = 80;
    if (const char* k = std::getenv(kKillsEnv)) kills = std::max(1, std::atoi(k));
    TempDir dir;
    std::mt19937 rng(4711);
    std::array<Child, 2> children;
    // Each process is killed at a random moment after it has opened the catalogue.
    auto start = [&](size_t i) {
        Child& c = children[i];
        const std::string name = std::string(1, char('a' + i)) + std::to_string(++c.incarnation);
        c.pid = startProcess(dir.path(), name);
        ASSERT_GT(c.pid, 0);
        const std::string ready = dir.file("ready-" + name);
        for (int waited = 0; ::access(ready.c_str(), F_OK) != 0; waited += 10) {
            int status = 0;
            ASSERT_EQ(waitpid(c.pid, &status, WNOHANG), 0) << "process " << name << " ended by itself";
            ASSERT_LT(waited, 120000) << "process " << name << " did not open the catalogue";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    auto stop = [&](size_t i) {
        Child& c = children[i];
        kill(c.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
        // Ended by the kill, never by a failure of its own.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "process " << char('a' + i) << c.incarnation << " ended with status " << status;
        c.pid = -1;
    };
    start(0);
    start(1);
    for (int k = 0; k < kills && !HasFailure(); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 281));
        const size_t i = rng() % 2;
        stop(i);
        start(i);
    }
    ASSERT_FALSE(HasFailure());
    // The last ones are given time to take each other's saves in and save once more.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop(0);
    stop(1);

    UserDefaults disk(dir.file("defaults.plist"));
    std::set<std::string> onDisk;
    const Value list = disk.objectForKey("manualServerList");
    for (const auto& [k, v] : list.dict()) onDisk.insert(v["name"].asString());
    const Verdict v = judge(dir.path(), onDisk);
    std::ostringstream report;
    for (const auto& n : v.lost) report << " lost " << n;
    for (const auto& n : v.resurrected) report << " back " << n;
    for (size_t i = 0; i < v.failures.size() && i < 5; ++i) report << "\n  failed: " << v.failures[i];
    RecordProperty("confirmedAdds", v.confirmedAdds);
    RecordProperty("confirmedDeletes", v.confirmedDeletes);
    if (std::getenv(kKillsEnv))  // the long run by hand
        std::printf("kills %d, saves seen written: %d adds, %d deletes; %zu lost, %zu back, %zu failed saves\n", kills,
                v.confirmedAdds, v.confirmedDeletes, v.lost.size(), v.resurrected.size(), v.failures.size());
    EXPECT_GT(v.confirmedAdds, 0) << "no save was ever seen written";
    EXPECT_TRUE(v.lost.empty() && v.resurrected.empty()) << report.str();
    EXPECT_TRUE(v.failures.empty()) << v.failures.size() << " saves failed" << report.str();
}
