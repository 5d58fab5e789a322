// The application's window on a private X display holds no picture of the whole window in
// the process: the software renderer sends what it draws from a small image of a few bands,
// so that a session's screen is held once (its frame buffer), not twice. The window still
// shows the server's screen pixel for pixel (but where the pointer is).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "catalogue/ServerManager.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

namespace ql::test {
namespace {

constexpr int kW = 1920, kH = 1080 + 44;

class AppMemory : public AppUnderX {
protected:
    AppMemory() : AppUnderX("screen-app-memory", kW, kH) {}

    // The largest mapping of the process that is shared memory (/SYSV...), in bytes.
    long largestSharedImage() const {
        std::istringstream maps(slurp("/proc/" + std::to_string(app.pid) + "/maps"));
        long largest = 0;
        for (std::string line; std::getline(maps, line);) {
            if (line.find("/SYSV") == std::string::npos) continue;
            unsigned long from = 0, to = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) largest = std::max(largest, long(to - from));
        }
        return largest;
    }
};

TEST_F(AppMemory, NoPictureOfTheWholeWindowIsKept) {
    Peer vnc("screen-xvnc-large");
    QL_REQUIRE_PEER(vnc);
    auto picture = vnc.picture();
    ASSERT_FALSE(picture.empty());
    ::setenv("HOME", (work + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work + "/home/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work + "/home/data").c_str(), 1);
    {
        ServerManager& sm = ServerManager::sharedManager();
        auto s = ServerInfo::create();
        s->setName("Fixed picture");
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
    // The software renderer, which draws on the processor (as without a graphics processor).
    ASSERT_TRUE(launch({"SDL_RENDER_DRIVER=software"})) << appLog();
    // The list, then its computer.
    ASSERT_TRUE(waitFor(
        [&] {
            Shot s = shot();
            return s.w >= kW && s.h >= kH && s.at(200, 66) == 0xffffff;
        }))
        << appLog();
    click(200, 66);
    // The session shows the server's screen below the toolbar at 1:1, exactly.
    ASSERT_EQ(picture.width, kW);
    ASSERT_EQ(picture.height, kH - 44);
    int x0 = 0, y0 = 44;
    // (The pointer rests in the middle of the picture, where a pointer is drawn.)
    auto nearPointer = [&](int x, int y) { return std::abs(x - kW / 2) < 64 && std::abs(y + 44 - kH / 2) < 64; };
    long differ = -1;
    std::string where;
    bool shown = waitFor(
        [&] {
            xdo("mousemove --window " + window + " " + std::to_string(kW / 2) + " " + std::to_string(kH / 2));
            Shot s = shot();
            if (s.w < kW || s.h < kH) return false;
            differ = 0;
            where.clear();
            for (int y = 0; y < picture.height; y += 3)
                for (int x = 0; x < picture.width; x += 3)
                    if (!nearPointer(x, y) && s.at(x0 + x, y0 + y) != picture.at(x, y) && differ++ < 8)
                        where += " " + std::to_string(x) + "," + std::to_string(y);
            return differ == 0;
        });
    if (!shown) save("session");
    EXPECT_TRUE(shown) << differ << " sampled pixels differ, at" << where << "; " << appLog();
    // The window's pixels are the X server's: none of the window's size is kept here.
    long windowBytes = long(kW) * kH * 4;
    EXPECT_LT(largestSharedImage(), windowBytes / 2) << "window " << windowBytes << " bytes";
}

}  // namespace
}  // namespace ql::test
