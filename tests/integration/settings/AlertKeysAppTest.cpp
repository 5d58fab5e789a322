// What is typed while an alert is up, and the passwords notice that comes of itself, in the
// application on a private X display with a window manager (no session bus, so the
// keychain keeps its file under the home): text typed under an alert reaches no field; a
// computer's SSH Tunnel page filled in by keys in a home that has no passwords file yet
// (the first password saved makes it, and the user is to be told) keeps what is typed in
// its fields and connects with one click, and the notice comes once the connection has
// started (or once the computer's pages are left), remembered once answered.
// Screenshots go to <build>/test-artefacts/alert-keys.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalogue/ServerInfo.h"
#include "integration/ssh/HostKeyText.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 1024, kH = 768;

class AlertKeysApp : public AppUnderX {
protected:
    AlertKeysApp() : AppUnderX("alert-keys", kW, kH) {}
    void SetUp() override {
        AppUnderX::SetUp();
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    // The catalogue: one saved computer, on the manual tab.
    void writeCatalogue(const ServerInfoRef& s) {
        UserDefaults d(defaultsPath());
        d.setObject("manualServerList", Value(Value::Dict{{"manualServer0", s->serverToDictionary()}}));
        d.setObject("selectedServerTab", Value(2));
        ASSERT_TRUE(d.synchronize());
    }
    Value savedComputer() {
        Value list = UserDefaults(defaultsPath()).objectForKey("manualServerList");
        for (const auto& [k, record] : list.dict()) return record;
        return Value();
    }
    std::string keychainPath() const { return work + "/home/data/quenlo/keychain.plist"; }
    Value keychainFile() const {
        auto v = Value::fromPlist(slurp(keychainPath()));
        return v ? *v : Value();
    }
    // An alert is up: its light box across the middle of the dimmed window (the pages here
    // are light where it would be).
    static bool alertShown(const Shot& s) { return s.w == kW && s.h == kH && alertBoxBottom(s, true) >= 0; }
};

// A Mac's Security page opens in its empty user name and tells at once how to sign in to a
// Mac, in an alert over the field being edited: what is typed while it is up reaches no
// field. Answered, the field takes what is typed again, and leaving the page saves it.
TEST_F(AlertKeysApp, TextTypedWhileAnAlertIsUpReachesNoField) {
    auto s = ServerInfo::create();
    s->setName("Studio Mac");
    s->setAddress("10.1.0.9");
    s->setAuthenticationType(1);
    s->setIsLion(true);
    s->setHasSeenPasswordPage(true);
    writeCatalogue(s);
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(rowShown()) << appLog();
    // Its page (the Right arrow on its row), then down from the name to Security.
    press("Down");
    press("Right");
    save("01-computer-page");
    press("Down", 3);
    press("Return");
    Shot asked = save("02-security-page-and-the-alert");
    ASSERT_TRUE(alertShown(asked)) << appLog();
    typeIn("alice");
    save("03-typed-under-the-alert");
    press("Return");
    Shot answered = save("04-answered");
    ASSERT_FALSE(alertShown(answered));
    typeIn("bob");
    save("05-typed-after");
    press("Escape");
    save("06-left");
    ASSERT_TRUE(waitFor([&] { return savedComputer()["username"].asString() != ""; })) << appLog();
    EXPECT_EQ(savedComputer()["username"].asString(), "bob");
}

// A computer reached through an SSH tunnel, in a home where no password was saved yet: on
// its SSH Tunnel page the SSH password is typed, Tab goes on to the host (the password is
// saved as the field is left, the first one: the keychain's file is made and the user is to
// hear of it), the SSH server's address is typed there, and Connect is clicked. The address
// is the host's, the click connects, and the notice comes after that, over the session;
// the file remembers it only once it is answered.
TEST_F(AlertKeysApp, TheSSHTunnelPageIsFilledInAndConnectsBeforeThePasswordsNoticeComes) {
    Peer sshd("sshd"), vnc("xvnc-none");
    QL_REQUIRE_PEER(sshd);
    QL_REQUIRE_PEER(vnc);
    // No passwords file yet: the first password saved makes it.
    std::filesystem::remove(keychainPath());
    auto s = ServerInfo::create();
    s->setName("Lab box");
    s->setAddress("127.0.0.1");
    s->setPort(vnc.port());
    s->setHasSeenPasswordPage(true);
    s->setSshEnabled(true);
    s->setSshUsername(sshd.get("USERNAME"));
    // The SSH server's key is known already: no question about it comes.
    s->setSshOldFingerPrint(fromBase64(sshd.get("HOSTKEY_SHA256")));
    writeCatalogue(s);
    const std::string sshAddress = "127.0.0.1:" + std::to_string(sshd.port());

    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(rowShown()) << appLog();
    press("Down");
    press("Right");
    press("Down", 3);
    press("Return");
    save("ssh-01-security-page");
    // Down from the VNC password, past Save Password, to Encryption: the SSH Tunnel page,
    // which opens in the SSH password.
    press("Down", 2);
    press("Return");
    Shot page = save("ssh-02-ssh-tunnel-page");
    ASSERT_FALSE(alertShown(page));
    typeIn(sshd.get("PASSWORD"));
    press("Tab");
    // The password was saved as its field was left: the first one, which made the file.
    ASSERT_TRUE(waitFor([&] { return !keychainFile()["items"].array().empty(); })) << appLog();
    Shot left = save("ssh-03-password-left");
    ASSERT_FALSE(alertShown(left)) << "the notice came while the page was being filled in";
    press("shift+Tab");
    press("Tab");
    typeIn(sshAddress);
    save("ssh-04-address-typed");
    click(kW - 50, 22);  // Connect
    // The address is the host's, saved as the connection starts.
    EXPECT_TRUE(waitFor([&] { return savedComputer()["sshHost"].asString() == sshAddress; }))
        << savedComputer()["sshHost"].asString() << "\n"
        << appLog();
    // The notice comes after the click, once; the file remembers it only once it is answered.
    ASSERT_TRUE(waitFor([&] { return alertShown(settle()); })) << appLog();
    save("ssh-05-notice");
    EXPECT_FALSE(keychainFile().has("toldKeptInFile"));
    press("Return");
    EXPECT_TRUE(waitFor([&] { return keychainFile()["toldKeptInFile"].asString() == "no-bus"; })) << appLog();
    // The click connected: the session shows, with no other alert over it.
    const Picture picture = vnc.picture();
    EXPECT_TRUE(waitFor([&] { return sessionOnScreen(picture); })) << appLog();
    snap("ssh-06-session");
    EXPECT_FALSE(alertShown(shot()));
}

// The same notice raised on a computer's Security page (its VNC password saved as the
// field is left) waits while the computer's pages are open, and comes once they are left
// for the list.
TEST_F(AlertKeysApp, ThePasswordsNoticeComesWhenTheComputersPagesAreLeft) {
    std::filesystem::remove(keychainPath());
    auto s = ServerInfo::create();
    s->setName("Lab box");
    s->setAddress("10.1.0.7");
    s->setHasSeenPasswordPage(true);
    writeCatalogue(s);
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(rowShown()) << appLog();
    press("Down");
    press("Right");
    press("Down", 3);
    press("Return");
    // The Security page opens in the VNC password.
    typeIn("secret");
    press("Tab");
    ASSERT_TRUE(waitFor([&] { return !keychainFile()["items"].array().empty(); })) << appLog();
    Shot left = save("leave-01-password-left");
    ASSERT_FALSE(alertShown(left)) << "the notice came while the page was being filled in";
    press("Escape");
    EXPECT_FALSE(alertShown(save("leave-02-computer-page"))) << "the notice came over the computer's page";
    press("Escape");
    ASSERT_TRUE(waitFor([&] { return alertShown(settle()); })) << appLog();
    save("leave-03-list-and-the-notice");
    EXPECT_FALSE(keychainFile().has("toldKeptInFile"));
    press("Return");
    EXPECT_TRUE(waitFor([&] { return keychainFile()["toldKeptInFile"].asString() == "no-bus"; })) << appLog();
    EXPECT_TRUE(rowShown());
}

}  // namespace
