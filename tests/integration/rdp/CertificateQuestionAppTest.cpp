// The first connection to an RDP computer that signs in with NLA (a shadow server of the
// test's own), from a click on its row, in a home with no keyring: the passwords notice
// ("Passwords Kept in a File") and the certificate question ("Server Identity") are raised
// together. The question is the one in front, the notice waits for it, and a double click
// where the notice's button is (it lies over the question's Accept) answers nothing: no
// certificate is kept and no sign-in reaches the server. The desktop's double-click time is
// made longer than the test (SDL's hint), so that no click of it ever races the alert's
// coming to the front. Screenshots go to <build>/test-artefacts/rdp-certificate-question.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "catalogue/QLCrypt.h"
#include "catalogue/ServerInfo.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/PrivatePeer.h"

namespace ql::test {
namespace {

constexpr int kW = 1024, kH = 768 + 44;

class CertificateQuestionApp : public AppUnderX {
protected:
    CertificateQuestionApp() : AppUnderX("rdp-certificate-question", kW, kH) {}
    // The server stops before its folder goes with the work folder.
    void TearDown() override {
        app.stop();
        shadow.reset();
        AppUnderX::TearDown();
    }

    std::string keychainPath() const { return work + "/home/data/quenlo/keychain.plist"; }
    Value keychainFile() const {
        auto v = Value::fromPlist(slurp(keychainPath()));
        return v ? *v : Value();
    }
    std::string certificates() const { return slurp(work + "/home/config/quenlo/rdp-certificates"); }

    // The computer as an earlier run saved it with its user name and password (the file
    // keeps the key, nobody was told so yet), its certificate never seen.
    void seed(const Peer& rdp) {
        std::filesystem::remove(keychainPath());
        Keychain file(keychainPath());
        QLCrypt::setKeychain(&file);
        auto s = ServerInfo::create();
        s->setName("Windows box");
        s->setProtocol(2);
        s->setComputerType(1);
        s->setAddress("127.0.0.1");
        s->setPort(rdp.port());
        s->setQuality(4);
        s->setScreenWidth(1024);
        s->setScreenHeight(768);
        s->setHasSeenPasswordPage(true);
        s->setRdpUsername(rdp.get("USERNAME"));
        s->setRdpPassword(rdp.get("PASSWORD"));
        s->setShouldSavePassword(true);
        UserDefaults d(defaultsPath());
        d.setObject("manualServerList", Value(Value::Dict{{"manualServer0", s->serverToDictionary()}}));
        d.setObject("selectedServerTab", Value(2));
        d.setObject("hasSeenBoxAlert", Value(false));
        ASSERT_TRUE(d.synchronize());
        QLCrypt::setKeychain(nullptr);
        ASSERT_FALSE(keychainFile()["items"].array().empty());
        ASSERT_FALSE(keychainFile().has("toldKeptInFile"));
    }

    // The alert in front has two buttons side by side (the question's Reject and Accept),
    // not one across (the notice's OK): the words of a button on the left half of its row.
    static bool twoButtons(const Shot& s, int bottom) {
        long inked = 0;
        for (int y = bottom - 38; y < bottom - 6; ++y)
            for (int xx = s.w / 2 - 120; xx < s.w / 2 - 30; ++xx) {
                uint32_t c = s.at(xx, y);
                inked += (c >> 16 & 255) < 160 || (c >> 8 & 255) < 160;
            }
        return inked > 20;
    }
    // The shadow server's log says that it took a client's sign-in (right or wrong): it
    // says nothing of a client that left before sending one.
    static bool signInReached(const Peer& rdp) {
        std::string log = slurp(rdp.get("STATE") + "/shadow.log");
        return log.find("AcceptSecurityContext") != std::string::npos || log.find("CompleteAuthToken") != std::string::npos;
    }

    // The shadow server has ended (then the test fails at once, with its log).
    bool shadowGone() const {
        const int pid = shadow ? shadow->env().getInt("PID") : 0;
        return pid <= 0 || ::kill(pid, 0) != 0;
    }
    std::string shadowLog() const { return slurp(work + "/shadow/shadow.log"); }
    // Waits for `pred`, or for the shadow server's end.
    bool waitForWhileServing(const std::function<bool()>& pred) {
        return waitFor([&] { return shadowGone() || pred(); }) && !shadowGone();
    }

    std::unique_ptr<PrivatePeer> shadow;
};

TEST_F(CertificateQuestionApp, ADoubleClickOnThePasswordsNoticeAcceptsNoCertificate) {
    ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    shadow = std::make_unique<PrivatePeer>("rdp-shadow-nla", work + "/shadow");
    ASSERT_TRUE(shadow->ok()) << slurp(work + "/shadow.log");
    const Peer rdp = shadow->env();
    ASSERT_FALSE(rdp.get("PASSWORD").empty());
    seed(rdp);
    ASSERT_TRUE(launch({"SDL_MOUSE_DOUBLE_CLICK_TIME=86400000"})) << appLog();
    ASSERT_TRUE(rowShown()) << appLog();

    click(200, 66);
    // The password is read for the connection (from the file: the notice is raised), and the
    // question comes once the server has shown its certificate; the connection's progress
    // stops for it, and the window comes to rest.
    ASSERT_TRUE(waitForWhileServing([&] { return alertBoxBottom(settle(), true) >= 0; })) << appLog() << shadowLog();
    Shot asked = save("01-raised-together");
    const int box = alertBoxBottom(asked, true);
    ASSERT_GE(box, 0) << appLog();
    // Where the button of the alert in front is, on the right of its row.
    const int cx = kW / 2 + 67, cy = box - 22;
    xdo("mousemove --window " + window + " " + std::to_string(cx) + " " + std::to_string(cy) + " click --repeat 2 --delay 80 1");
    Shot after = save("02-after-the-double-click");
    ASSERT_FALSE(shadowGone()) << shadowLog();

    EXPECT_EQ(certificates().find(" " + std::to_string(rdp.port()) + " "), std::string::npos) << "a certificate was kept";
    EXPECT_FALSE(signInReached(rdp)) << "a sign-in reached the server";
    const int left = alertBoxBottom(after, true);
    ASSERT_GE(left, 0) << "no alert is up";
    EXPECT_TRUE(twoButtons(after, left)) << "the alert up is not the question";

    // Rejected by its key, the question goes; then the notice comes, and the double click
    // was where its button is.
    press("Escape");
    ASSERT_TRUE(waitForWhileServing([&] {
        Shot s = settle();
        int b = alertBoxBottom(s, true);
        return b >= 0 && !twoButtons(s, b);
    })) << appLog() << shadowLog();
    Shot notice = save("03-the-notice-after-the-question");
    const int nb = alertBoxBottom(notice, true);
    EXPECT_TRUE(cy >= nb - 44 && cy < nb) << "the notice's button is not where the double click was (rows " << nb - 44 << "-" << nb
                                          << ", clicked " << cy << ")";
    press("Return");
    EXPECT_TRUE(waitFor([&] { return keychainFile()["toldKeptInFile"].asString() == "no-bus"; })) << appLog();
    EXPECT_EQ(certificates().find(" " + std::to_string(rdp.port()) + " "), std::string::npos);
    EXPECT_FALSE(signInReached(rdp));
}

}  // namespace
}  // namespace ql::test
