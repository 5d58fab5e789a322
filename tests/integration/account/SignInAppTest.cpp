// The application signing in to the account from its sign-in form on a private X display,
// against the prosody peer with the companion signed in to the same account: the
// companion appears in the account tab under its status; a wrong password brings the
// manager's alert and leaves the form signed out; signing out brings the form back. Screenshots of every step go to
// <build>/test-artefacts/account-app.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 1024, kH = 768;
// Where the form's parts are in a 1024x768 window: the navigation bar (44), then the logo
// (116), the heading (64), the address and password rows (44 each), centred in a
// 540-point column.
constexpr int kUserNameY = 44 + 116 + 64 + 22;
constexpr int kPasswordY = kUserNameY + 44;

class SignInApp : public AppUnderX {
protected:
    SignInApp() : AppUnderX("account-app", kW, kH) {}
    // The account service is the prosody peer (over STARTTLS, its own CA), and its mail
    // domain the peer's.
    void pointAtPeer(const Peer& prosody) {
        UserDefaults d(defaultsPath());
        d.setObject("xmppServerHost", prosody.host());
        d.setObject("xmppServerPortXMPP", prosody.port());
        d.setObject("xmppCAFile", prosody.get("CA_FILE"));
        d.setObject("xmppMailDomains", Value(Value::Array{Value(prosody.get("DOMAIN", "localhost"))}));
        d.setObject("jingleConnectionType", 2);
        ASSERT_TRUE(d.synchronize());
    }
    // Pixels of a band that are not white.
    int ink(int y0, int y1, int x0 = 0, int x1 = kW) {
        Shot s = grab(x.display, window);
        if (s.w < kW || s.h < kH) return -1;
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int xx = x0; xx < x1; ++xx)
                if (s.at(xx, y) != 0xffffff) ++n;
        return n;
    }
    // The middle of the window is dimmed (an alert is up): its white parts are grey.
    bool dimmed() {
        Shot s = grab(x.display, window);
        if (s.w < kW || s.h < kH) return false;
        uint32_t p = s.at(20, kH / 2);
        return p != 0xffffff && ((p >> 16) & 255) < 200;
    }
    Value stored(const std::string& key) {
        UserDefaults d(defaultsPath());
        return d.objectForKey(key);
    }
};

TEST_F(SignInApp, SignsInFromTheFormAndShowsTheCompanion) {
    Peer prosody("prosody"), companion("companion");
    QL_REQUIRE_PEER(prosody);
    QL_REQUIRE_PEER(companion);  // signed in as "Test Desk", the row to look for
    pointAtPeer(prosody);
    ASSERT_TRUE(startX()) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(launch()) << appLog();
    settle();
    save("01-form");

    // A wrong password: the manager's alert, and the form stays.
    click(kW / 2, kUserNameY);
    type(prosody.get("USER"));  // a bare name: the form adds the peer's mail domain
    key("Return");              // on to the password
    type("not-" + prosody.get("USER_PASSWORD"));
    save("02-typed");
    key("Return");  // signs in
    EXPECT_TRUE(waitFor([&] { return dimmed(); })) << appLog();
    save("03-wrong-password");
    key("Return");  // the alert's OK
    EXPECT_TRUE(waitFor([&] { return !dimmed(); }));
    save("04-after-alert");
    // (The catalogue is written beside the window: waited for.)
    waitFor([&] { return stored("jingleUsername").asString() == prosody.get("USER_JID"); });
    EXPECT_EQ(stored("jingleUsername").asString(), prosody.get("USER_JID"));

    // The right one, through the navigation bar's button: the companion appears with its
    // status in the account tab.
    click(kW / 2, kPasswordY);
    key("ctrl+a");
    type(prosody.get("USER_PASSWORD"));
    click(kW - 50, 22);  // Sign In
    bool listed = waitFor([&] { return ink(44 + 22, 44 + 22 + 44, 60, kW - 60) > 300 && !dimmed(); });
    save("05-signed-in");
    EXPECT_TRUE(listed) << appLog();

    // Signing out brings the form back (its logo under the bar), and the application ends
    // cleanly.
    click(kW - 50, 22);  // Sign Out
    bool form = waitFor(
        [&] {
            Shot s = grab(x.display, window);
            if (s.w < kW || s.h < kH) return false;
            uint32_t logo = s.at(kW / 2, 44 + 30);
            return (logo & 255) > 150 && ((logo >> 16) & 255) < 100;
        });
    save("06-signed-out");
    EXPECT_TRUE(form) << appLog();
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait(), 0) << appLog();
    EXPECT_EQ(stored("jingleUsername").asString(), prosody.get("USER_JID"));
}

}  // namespace
