// A user's walk through the settings screens of the application itself, on a private X
// display: a computer with a VNC password added through the manual tab (address and port,
// the password on the security screen, lossless encodings on the options screen), saved,
// kept across a restart, and connected with one tap; its screen shows the server's picture
// pixel for pixel. Screenshots of every step go to <build>/test-artefacts/settings-walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

// The session shows the picture whole below its 44-point toolbar: a window of the
// picture's width and its height plus the toolbar shows it at its own size.
constexpr int kW = 800, kH = 644, kBar = 44;
// The largest pointer picture the session draws over the remote screen.
constexpr int kPointerSize = 32;

class SettingsWalk : public AppUnderX {
protected:
    SettingsWalk() : AppUnderX("settings-walk", kW, kH) {}
    bool quit() {
        ::kill(app.pid, SIGTERM);
        return app.wait(30) == 0;
    }
    // Every click here waits for the window to settle.
    void click(int px, int py) {
        AppUnderX::click(px, py);
        settle();
    }
    static int tabX(int tab) { return int((tab + 0.5) * kW / 5); }
    // Selects a tab and waits until its marker (the accent line along its top) shows.
    bool tab(int t) {
        return waitFor(
            [&] {
                click(tabX(t), kH - 24);
                Shot s = grab(x.display, window);
                if (s.w < kW || s.h < kH) return false;
                uint32_t marker = s.at(tabX(t), kH - 48);
                return ((marker >> 16) & 255) < 40 && ((marker >> 8) & 255) > 90 && (marker & 255) > 200;
            });
    }
    Value stored(const std::string& k) {
        UserDefaults d(defaultsPath());
        return d.objectForKey(k);
    }
};

TEST_F(SettingsWalk, AddingAPasswordComputerWithLosslessEncodingsRestartAndConnectingWithATap) {
    Peer vnc("xvnc-pass");
    QL_REQUIRE_PEER(vnc);
    auto picture = vnc.picture();
    ASSERT_FALSE(picture.empty());
    ASSERT_EQ(picture.width, kW);
    ASSERT_EQ(picture.height, kH - kBar);
    const std::string password = vnc.get("PASSWORD");
    ASSERT_FALSE(password.empty());
    ASSERT_TRUE(startX()) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(launch()) << appLog();

    // The manual tab, and a new computer's page.
    ASSERT_TRUE(tab(2)) << appLog();
    click(kW - 26, 22);  // the add button
    save("1-new");
    click(400, 94);  // the name field
    type("Lab box");
    // The address and port.
    click(500, 182);  // the address row
    type("127.0.0.1");  // the address field has the focus
    click(500, 145);  // the port field
    key("ctrl+a");
    type(std::to_string(vnc.port()));
    save("2-address");
    click(70, 22);  // back
    // The password on the security screen.
    click(500, 226);  // the security row
    save("3-security");
    type(password);  // the password field has the focus
    save("4-password");
    click(70, 22);  // back
    // Lossless encodings: Tight (with its JPEG levels) off on the options screen.
    click(500, 342);  // Options
    save("5-options");
    click(500, 94);  // Encodings
    save("6-encodings");
    click(500, 94);  // Tight
    save("7-tight");
    click(kW - 45, 94);  // its switch
    save("8-tight-off");
    click(70, 22);  // back to the encodings
    save("9-encodings-after");
    click(70, 22);  // back to the options
    // Millions of colours: the picture's own depth.
    click(500, 145);  // Colours
    click(500, 277);  // Millions
    save("10-colours");
    click(70, 22);  // back to the options
    click(70, 22);  // back to the page
    save("11-page");
    click(kW / 2, 414);  // Save Computer
    ASSERT_TRUE(waitFor([&] { return stored("manualServerList").toXmlPlist().find("Lab box") != std::string::npos; }))
        << appLog();
    save("12-saved");

    // Quit and start again: it is there, with its password (kept encrypted) and encodings.
    ASSERT_TRUE(quit()) << appLog();
    std::string list = stored("manualServerList").toXmlPlist();
    EXPECT_NE(list.find("<integer>" + std::to_string(vnc.port()) + "</integer>"), std::string::npos) << list;
    EXPECT_EQ(list.find("<integer>7</integer>"), std::string::npos) << "Tight is off: " << list;
    EXPECT_EQ(list.find(password), std::string::npos) << "the password is never stored in clear";
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(tab(2)) << appLog();
    save("13-after-restart");

    // One tap: the screen, pixel for pixel, but for the pointer drawn over it (one small
    // patch wherever the remote pointer is).
    click(200, 66);
    long off = -1;
    std::string first;
    bool shown = waitFor(
        [&] {
            Shot s = grab(x.display, window);
            if (s.w < kW || s.h < kH) return false;
            off = 0;
            first.clear();
            int x0 = kW, y0 = kH, x1 = -1, y1 = -1;
            for (int y = 0; y < picture.height; ++y)
                for (int xx = 0; xx < picture.width; ++xx) {
                    uint32_t got = s.at(xx, kBar + y) & 0xFFFFFF, want = picture.at(xx, y);
                    if (got == want) continue;
                    x0 = std::min(x0, xx), y0 = std::min(y0, y), x1 = std::max(x1, xx), y1 = std::max(y1, y);
                    if (!off++) {
                        std::ostringstream o;
                        o << "first at " << xx << "," << y << std::hex << ": " << got << " instead of " << want;
                        first = o.str();
                    }
                }
            return off == 0 || (x1 - x0 < kPointerSize && y1 - y0 < kPointerSize);
        });
    save("14-session");
    EXPECT_TRUE(shown) << off << " pixels differ, " << first << "; " << appLog();
    ASSERT_TRUE(quit()) << appLog();
}

}  // namespace
