// The application at rest on a private X display: while nothing changes, on the list of
// computers and in a session on a server whose screen stands still, no thread of the process
// wakes up (a wake-up is a voluntary context switch: the thread went to sleep and was woken).
// SIGTERM still ends it at once, cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "catalogue/ServerManager.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

namespace ql::test {
namespace {

constexpr int kW = 800, kH = 600 + 44;

class AppIdle : public AppUnderX {
protected:
    AppIdle() : AppUnderX("session-app-idle", kW, kH) {}

    // Voluntary context switches of each thread of the application, by thread id.
    std::map<std::string, long> wakeUps() const {
        std::map<std::string, long> out;
        std::string tasks = "/proc/" + std::to_string(app.pid) + "/task";
        if (DIR* d = ::opendir(tasks.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::string status = slurp(tasks + "/" + e->d_name + "/status");
                auto at = status.find("\nvoluntary_ctxt_switches:");
                if (at != std::string::npos) out[e->d_name] = std::atol(status.c_str() + at + 25);
            }
            ::closedir(d);
        }
        return out;
    }
    // Waits until the application has rested `seconds` with fewer than `most` wake-ups in
    // all, and keeps the last span's total in `total` and its threads in `which`. What was
    // under way as the window came to rest (an answer of the server, the start's work on
    // other threads) may still wake it for a while on a busy machine; a timer or a polling
    // loop never lets it come under the bound.
    bool quietFor(double seconds, long most, long& total, std::string& which) const {
        return waitFor([&] { return (total = wakeUpsDuring(seconds, which)) < most; });
    }
    // The wake-ups of every thread during `seconds` of rest, as "thread: count" text, and
    // their total.
    long wakeUpsDuring(double seconds, std::string& which) const {
        auto before = wakeUps();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        auto after = wakeUps();
        long total = 0;
        which.clear();
        for (auto& [tid, n] : after) {
            long d = n - (before.count(tid) ? before.at(tid) : 0);
            total += d;
            if (d) which += tid + ": " + std::to_string(d) + "  ";
        }
        return total;
    }
};

TEST_F(AppIdle, NothingWakesTheProcessWhileNothingChanges) {
    Peer vnc("xvnc-none");
    QL_REQUIRE_PEER(vnc);
    auto picture = vnc.picture();
    ASSERT_FALSE(picture.empty());
    ::setenv("HOME", (work + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work + "/home/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work + "/home/data").c_str(), 1);
    {
        ServerManager& sm = ServerManager::sharedManager();
        auto s = ServerInfo::create();
        s->setName("Still screen");
        s->setAddress("127.0.0.1");
        s->setPort(vnc.port());
        s->setQuality(4);
        s->setEncoding(-27, false);  // no JPEG: the picture arrives exactly
        s->setHasSeenPasswordPage(true);
        sm.setManualServerList({s});
        sm.setSelectedServerTab(2);
        sm.saveServers();
        sm.waitUntilSaved();
    }
    ASSERT_TRUE(startX());
    ASSERT_TRUE(launch()) << appLog();

    // The list of computers, at rest. (A few wake-ups are allowed for what the window
    // system may still deliver; a timer or a polling loop gives ten or more a second.)
    settle();  // nothing animates any more
    std::string which;
    long listWakeUps = -1;
    quietFor(3, 6, listWakeUps, which);
    EXPECT_LT(listWakeUps, 6) << "on the list: " << which;

    // A session on a screen that stands still (the mouse rests in the middle of the picture).
    click(200, 66);
    bool shown = waitFor(
        [&] {
            Shot s = shot();
            if (s.w < picture.width || s.h < picture.height + 44) return false;
            long differ = 0;
            for (int y = 0; y < picture.height; y += 7)
                for (int x = 0; x < picture.width; x += 7) differ += s.at(x, y + 44) != picture.at(x, y);
            return differ < 50;
        });
    if (!shown) save("session");
    ASSERT_TRUE(shown) << appLog();
    xdo("mousemove --window " + window + " 400 344");
    settle();  // nothing animates any more
    long sessionWakeUps = -1;
    quietFor(3, 6, sessionWakeUps, which);
    EXPECT_LT(sessionWakeUps, 6) << "in the session: " << which;

    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait(), 0) << appLog();
}

}  // namespace
}  // namespace ql::test
