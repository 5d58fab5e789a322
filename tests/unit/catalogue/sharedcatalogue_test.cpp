// Two processes keeping one catalogue (two machines sharing a home folder, or no private
// runtime folder to be had): each adds and deletes computers and saves, while one or the
// other is killed at random moments. What a process saved and saw written must stay
// saved, and what it deleted must stay deleted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// ---------------------------------------------------------------- two processes driven step by step

namespace {

const char* kOrdersEnv = "QUENLO_SHARED_CATALOGUE_ORDERS";
constexpr int kOrdersFd = 100, kRepliesFd = 101;

// One line from `fd` (without its newline); false at its end.
bool readLine(int fd, std::string& line) {
    line.clear();
    for (char c;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

void writeLine(int fd, const std::string& line) {
    const std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) != ssize_t(l.size())) std::abort();
}

const std::map<std::string, StoreStep> kSteps = {
    {"FileRead", StoreStep::FileRead},
    {"TemporaryMade", StoreStep::TemporaryMade},
    {"TemporaryWritten", StoreStep::TemporaryWritten},
};

}  // namespace

// Runs only as one of the processes of the test below, and does what it is told, line by
// line: "open" (the catalogue), "add NAME" (a computer, saved), "pause STEP" (at the next
// such step of a save or load of the catalogue's file, say "paused STEP" and wait there
// for "go"), "quit". It answers "ok" to each, or "failed: why" to an add whose save failed.
TEST(SharedCatalogueProcess, FollowsOrders) {
    const char* d = std::getenv(kDirEnv);
    if (!d || !std::getenv(kOrdersEnv)) GTEST_SKIP() << "run by the step-by-step test";
    const std::string dir = d, path = dir + "/defaults.plist";
    RunLoop::current().makeMain();
    Logger::sharedLogger().setConsoleEnabled(false);
    std::mutex failedMutex;
    std::string failed;
    setSysLogSink([&](LogLevel level, const std::string& text) {
        std::lock_guard<std::mutex> l(failedMutex);
        if (level == LogLevel::Error && text.find("not saved") != std::string::npos) failed = text;
    });
    Keychain kc(dir + "/keychain.plist");
    QLCrypt::setKeychain(&kc);
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<ServerManager> m;
    for (std::string order; readLine(kOrdersFd, order);) {
        if (order == "open") {
            defaults = std::make_unique<UserDefaults>(path);
            m = std::make_unique<ServerManager>(*defaults, kc, std::make_shared<FakeAccount>());
            m->finishLoading();
        } else if (order.starts_with("add ")) {
            ASSERT_TRUE(m);
            auto s = ServerInfo::create();
            s->setName(order.substr(4));
            s->setAddress(order.substr(4) + ".example");
            m->saveServer(s);
            m->waitUntilSaved();
            std::lock_guard<std::mutex> l(failedMutex);
            if (!failed.empty()) {
                writeLine(kRepliesFd, "failed: " + failed);
                failed.clear();
                continue;
            }
        } else if (order.starts_with("pause ")) {
            const std::string name = order.substr(6);
            ASSERT_TRUE(kSteps.count(name)) << name;
            auto armed = std::make_shared<std::atomic<bool>>(true);
            setStoreStepHook([armed, name, step = kSteps.at(name), path](StoreStep s, const std::string& file) {
                if (s != step || file.rfind(path, 0) != 0 || !armed->exchange(false)) return;
                writeLine(kRepliesFd, "paused " + name);
                std::string go;
                if (!readLine(kOrdersFd, go) || go != "go") std::abort();
            });
        } else if (order == "quit") {
            break;
        } else {
            FAIL() << "unknown order " << order;
        }
        // What the other process saved meanwhile is taken in.
        RunLoop::current().runOnce(0);
        writeLine(kRepliesFd, "ok");
    }
    setStoreStepHook(nullptr);
    m.reset();
    QLCrypt::setKeychain(nullptr);
    writeLine(kRepliesFd, "ok");
}

namespace {

// A process of the test below, driven through a pipe each way.
class Driven {
public:
    Driven(const std::string& dir, std::string name) : name_(std::move(name)) {
        int orders[2], replies[2];
        if (pipe2(orders, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(orders[0], kOrdersFd);
            dup2(replies[1], kRepliesFd);
            setenv(kDirEnv, dir.c_str(), 1);
            setenv(kOrdersEnv, "1", 1);
            execl("/proc/self/exe", "catalogue_sharedcatalogue_test",
                  "--gtest_filter=SharedCatalogueProcess.FollowsOrders", nullptr);
            _exit(127);
        }
        ::close(orders[0]);
        ::close(replies[1]);
        orders_ = orders[1];
        replies_ = replies[0];
    }
    ~Driven() {
        if (orders_ >= 0) ::close(orders_);  // a process still waiting for orders ends
        if (replies_ >= 0) ::close(replies_);
        if (pid_ > 0) {
            int status = 0;
            for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; waited += 10) {
                if (waited >= 120000) {
                    ADD_FAILURE() << "process " << name_ << " did not end";
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    bool started() const { return pid_ > 0 && orders_ >= 0; }
    void send(const std::string& order) { writeLine(orders_, order); }
    // The next answer; "" (and a failure naming what was awaited) when none came.
    std::string reply(const std::string& awaited) {
        pollfd p{replies_, POLLIN, 0};
        std::string line;
        if (::poll(&p, 1, 120000) <= 0 || !readLine(replies_, line)) {
            ADD_FAILURE() << "process " << name_ << " gave no answer to " << awaited;
            return "";
        }
        return line;
    }
    std::string ask(const std::string& order) {
        send(order);
        return reply(order);
    }

private:
    std::string name_;
    pid_t pid_ = -1;
    int orders_ = -1, replies_ = -1;
};

}  // namespace

// Two processes keep one catalogue, and one of them is held at the very step of its load
// or save where the other's work mattered in the past: its start reads the file while the
// other saves, or its save has a temporary file (just made, or written and not yet
// renamed) while the other starts and clears away what it takes for the files of saves cut
// short. Every save either process saw succeed is on disk at the end.
TEST(SharedCatalogue, TwoProcessesHeldAtEachStepKeepEverySave) {
    struct Scenario {
        const char* what;
        std::function<void(Driven& a, Driven& b, std::vector<std::string>& saved)> run;
    };
    auto add = [](Driven& p, const std::string& name, std::vector<std::string>& saved) {
        const std::string r = p.ask("add " + name);
        EXPECT_EQ(r, "ok") << "saving " << name;
        if (r == "ok") saved.push_back(name);
    };
    // `a` is held in its save at `step` while `b` starts.
    auto heldInSave = [&](const std::string& step) {
        return [&add, step](Driven& a, Driven& b, std::vector<std::string>& saved) {
            ASSERT_EQ(a.ask("open"), "ok");
            add(a, "a1", saved);
            ASSERT_EQ(a.ask("pause " + step), "ok");
            a.send("add a2");
            ASSERT_EQ(a.reply("add a2"), "paused " + step);
            ASSERT_EQ(b.ask("open"), "ok");
            a.send("go");
            const std::string r = a.reply("add a2");
            EXPECT_EQ(r, "ok") << "saving a2";
            if (r == "ok") saved.push_back("a2");
            add(b, "b1", saved);
        };
    };
    const Scenario scenarios[] = {
        {"b reads the file at its start while a saves",
         [&](Driven& a, Driven& b, std::vector<std::string>& saved) {
             ASSERT_EQ(a.ask("open"), "ok");
             add(a, "a1", saved);
             ASSERT_EQ(b.ask("pause FileRead"), "ok");
             b.send("open");
             ASSERT_EQ(b.reply("open"), "paused FileRead");
             add(a, "a2", saved);
             ASSERT_EQ(b.ask("go"), "ok");
             add(b, "b1", saved);
         }},
        {"b starts while a's save has made its temporary file", heldInSave("TemporaryMade")},
        {"b starts while a's save has written its temporary file", heldInSave("TemporaryWritten")},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        TempDir dir;
        std::vector<std::string> saved;
        {
            Driven a(dir.path(), "a"), b(dir.path(), "b");
            ASSERT_TRUE(a.started() && b.started());
            s.run(a, b, saved);
            if (!HasFatalFailure()) {
                EXPECT_EQ(a.ask("quit"), "ok");
                EXPECT_EQ(b.ask("quit"), "ok");
            }
        }
        UserDefaults disk(dir.file("defaults.plist"));
        std::set<std::string> onDisk;
        const Value list = disk.objectForKey("manualServerList");
        for (const auto& [k, v] : list.dict()) onDisk.insert(v["name"].asString());
        std::string lost;
        for (const auto& n : saved)
            if (!onDisk.count(n)) lost += " " + n;
        EXPECT_TRUE(lost.empty()) << "saved, then lost:" << lost;
    }
}
