// The application as a user starts it: without a display it says so and ends; on a private
// X display it shows each tab, finds a computer announced on the (namespaced) local
// network, takes a computer added through the manual tab, keeps it across a restart and
// connects to it with one tap. Screenshots of every step go to
// <build>/test-artefacts/shell-app.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/UserDefaults.h"
#include "support/AppProcess.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 1024, kH = 768;

class AppShell : public ::testing::Test {
protected:
    void SetUp() override {
        work = std::string(QUENLO_BINARY_DIR) + "/shell-app-" + std::to_string(::getpid());
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work + "/home");
        std::filesystem::create_directories(work + "/run");
        std::filesystem::permissions(work + "/run", std::filesystem::perms::owner_all);
        artefacts = std::string(QUENLO_BINARY_DIR) + "/test-artefacts/shell-app";
        std::filesystem::create_directories(artefacts);
    }
    void TearDown() override {
        app.stop();
        if (!HasFailure()) std::filesystem::remove_all(work);
    }
    std::vector<std::string> env(const std::string& display) const {
        return {"DISPLAY=" + display,
                "HOME=" + work + "/home",
                "XDG_CONFIG_HOME=" + work + "/home/config",
                "XDG_DATA_HOME=" + work + "/home/data",
                "XDG_CACHE_HOME=" + work + "/home/cache",
                "XDG_RUNTIME_DIR=" + work + "/run",
                "WAYLAND_DISPLAY=",
                "SDL_VIDEODRIVER=",
                // The window system's libraries keep blocks until exit.
                "ASAN_OPTIONS=detect_leaks=0"};
    }
    std::string appLog() const { return slurp(work + "/app.log"); }
    // Starts the application and waits for its window.
    bool launch(const std::vector<std::string>& extraEnv = {}) {
        auto e = env(x.display);
        e.insert(e.end(), extraEnv.begin(), extraEnv.end());
        app = spawn({QUENLO_BINARY_DIR "/src/app/quenlo", "--size", std::to_string(kW) + "x" + std::to_string(kH)}, e,
                    work + "/app.log");
        app.watch("the application");
        return waitForShownWindow(x.display, window);
    }
    void click(int px, int py) {
        run("DISPLAY=" + x.display + " xdotool mousemove --window " + window + " " + std::to_string(px) + " " +
            std::to_string(py) + " click 1");
    }
    void type(const std::string& text) {
        run("DISPLAY=" + x.display + " xdotool type --delay 40 '" + text + "'");
    }
    void key(const std::string& k) { run("DISPLAY=" + x.display + " xdotool key " + k); }
    // The tab bar: five equal tabs along the bottom.
    static int tabX(int tab) { return int((tab + 0.5) * kW / 5); }
    void tab(int t) { click(tabX(t), kH - 24); }
    // Waits until the selected tab's marker (the accent line along its top) shows.
    bool tabShown(int t) {
        return waitFor(
            [&] {
                Shot s = grab(x.display, window);
                if (s.w < kW || s.h < kH) return false;
                uint32_t marker = s.at(tabX(t), kH - 48);
                return ((marker >> 16) & 255) < 40 && ((marker >> 8) & 255) > 90 && (marker & 255) > 200;
            });
    }
    // The window once the application has come to rest (restingShot): no animation, no
    // input waiting to be handled. Not coming to rest within a minute is a failure.
    Shot settle() { return settledShot(x.display, window, app.pid); }
    Shot save(const std::string& name) {
        Shot s = settle();
        saveShot(x.display, window, artefacts + "/" + name + ".png");
        return s;
    }
    // Pixels of the list area (between the bars) that are not white.
    int listInk() { return listInk(grab(x.display, window)); }
    static int listInk(const Shot& s) {
        if (s.w < kW || s.h < kH) return -1;
        int n = 0;
        for (int y = 50; y < kH - 60; ++y)
            for (int xx = 0; xx < kW; ++xx)
                if (s.at(xx, y) != 0xffffff) ++n;
        return n;
    }
    Value stored(const std::string& key) {
        UserDefaults d(work + "/home/config/quenlo/defaults.plist");
        return d.objectForKey(key);
    }

    std::string work, artefacts, window;
    PrivateX x;
    Child app;
};

TEST_F(AppShell, WithoutADisplayItSaysSoAndEnds) {
    Child c = spawn({QUENLO_BINARY_DIR "/src/app/quenlo"}, env(""), work + "/app.log");
    EXPECT_EQ(c.wait(), 1) << appLog();
    std::string out = appLog();
    EXPECT_NE(out.find("no display"), std::string::npos) << out;
    EXPECT_EQ(out.find("INFO"), std::string::npos) << out;
}

TEST_F(AppShell, TabsAddingAComputerRestartAndConnectingWithATap) {
    Peer vnc("xvnc-none"), mdns("mdns");
    QL_REQUIRE_PEER(vnc);
    QL_REQUIRE_PEER(mdns);
    auto picture = vnc.picture();
    ASSERT_FALSE(picture.empty());
    ASSERT_TRUE(x.start(work, std::to_string(kW) + "x" + std::to_string(kH) + "x24")) << slurp(work + "/xvfb.log");
    const std::vector<std::string> bus{"DBUS_SYSTEM_BUS_ADDRESS=" + mdns.get("BUS")};
    ASSERT_TRUE(launch(bus)) << appLog();

    // Each tab, empty. The account tab comes first on a first launch.
    const char* names[] = {"computers", "nearby", "manual", "settings", "help"};
    ASSERT_TRUE(tabShown(0)) << appLog();
    for (int t = 0; t < 5; ++t) {
        tab(t);
        ASSERT_TRUE(tabShown(t)) << names[t];
        save(std::string(names[t]) + "-empty");
    }

    // A computer announced on the local network appears in the nearby tab.
    tab(1);
    ASSERT_TRUE(tabShown(1));
    int emptyInk = listInk(settle());
    const std::string announced = "Announced " + std::to_string(::getpid());
    Child publisher = spawn({"avahi-publish", "-s", announced, "_rfb._tcp", std::to_string(vnc.port())}, bus,
                            work + "/publish.log");
    publisher.watch("avahi-publish");
    EXPECT_TRUE(waitFor([&] { return listInk() > emptyInk + 500; })) << appLog();
    // Its row (under the bar and the section heading) faded in all the way: once the
    // animation is over the window shows its end, not a frame from its middle.
    Shot filled = save("nearby-filled");
    ASSERT_GE(filled.h, 100);
    EXPECT_EQ(filled.at(kW - 200, 44 + 22 + 22), 0xffffffu) << std::hex << filled.at(kW - 200, 44 + 22 + 22);

    // A computer added through the manual tab: its page (the settings screens'), the name
    // there, the address and port on the address page, then saved.
    tab(2);
    ASSERT_TRUE(tabShown(2));
    click(kW - 26, 22);  // the add button
    settle();
    save("manual-new");
    click(400, 94);  // the name field
    type("Lab box");
    click(500, 182);  // the address row
    settle();
    type("127.0.0.1");  // the address field has the focus
    click(500, 145);  // the port field
    key("ctrl+a");
    type(std::to_string(vnc.port()));
    save("manual-address");
    click(70, 22);  // back to the computer's page
    settle();
    save("manual-adding");
    click(kW / 2, 414);  // Save Computer (below the Options row)
    ASSERT_TRUE(waitFor([&] { return stored("manualServerList").toXmlPlist().find("Lab box") != std::string::npos; }))
        << appLog();
    save("manual-filled");

    // Quit and start again: it is there, on the tab the user left.
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait(), 0) << appLog();
    std::string firstRun = appLog();
    EXPECT_EQ(firstRun.find("INFO"), std::string::npos) << firstRun;
    EXPECT_EQ(stored("selectedServerTab").asInt(), 2);
    ASSERT_TRUE(launch(bus)) << appLog();
    ASSERT_TRUE(tabShown(2));
    Shot restarted = save("manual-after-restart");
    std::string list = stored("manualServerList").toXmlPlist();
    EXPECT_NE(list.find("Lab box"), std::string::npos);
    EXPECT_NE(list.find("<integer>" + std::to_string(vnc.port()) + "</integer>"), std::string::npos) << list;
    EXPECT_GT(listInk(restarted), 300);  // its row

    // A tap on it: the first time its security page asks for a password (the server asks
    // for none), and Connect opens the server's screen.
    click(200, 66);
    settle();
    save("security-page");
    click(kW - 50, 22);  // Connect
    // The picture fitted whole below the session's 44-point toolbar, centred. The record
    // asks for automatic quality, so the encoding may be lossy: the smooth upper quarter
    // must match closely, the noisy rest roughly.
    double topOff = 1, allOff = 1;
    bool shown = waitFor(
        [&] {
            Shot s = grab(x.display, window);
            topOff = fittedPictureOff(s, picture, 1, picture.height / 4);
            allOff = fittedPictureOff(s, picture, 1, picture.height - 1);
            // Scaled, the noisy rows blend: only the smooth quarter can match closely.
            return topOff < 0.02 && allOff < 0.4;
        });
    // (The server goes on refining the lossy picture for a while: the window does not come
    // to rest meanwhile.)
    saveShot(x.display, window, artefacts + "/session.png");
    EXPECT_TRUE(shown) << topOff * 100 << "% of the upper quarter and " << allOff * 100 << "% of all differ; "
                       << appLog();
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait(), 0) << appLog();
}

}  // namespace
