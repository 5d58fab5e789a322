// Servers that ask the person at their screen before they let anyone in. TigerVNC's Xvnc
// with -QueryConnect asks after the choice of security type, with a question that
// vncconfig shows on that screen (tests/peers/xvnc-query.sh), answered here with clicks
// (xdotool) as a person would. x11vnc with -accept asks its accept command right after its
// greeting, before it offers a way to log in (tests/peers/x11vnc-accept.sh); the command
// answers after a while. The session waits for the answer as long as it takes, saying what
// it waits for.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "integration/session/SessionClock.h"
#include "integration/session/SessionFixture.h"
#include "support/Peer.h"

namespace ql {
namespace {

class AcceptFixture : public test::SessionFixture {
protected:
    // Pixels of the session's screen that differ from the peer's picture (-1: no screen).
    long differences(const test::Picture& picture) {
        bool done = false;
        FrameBufferImage shot;
        cc->takeScreenshot([&](FrameBufferImage image) {
            shot = std::move(image);
            done = true;
        });
        if (!runUntil([&] { return done; }) || shot.width != picture.width || shot.height != picture.height)
            return -1;
        long bad = 0;
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x)
                if ((shot.pixels[size_t(y) * shot.width + x] & 0xFFFFFF) != picture.at(x, y)) ++bad;
        return bad;
    }
    // The session's sheet says that it waits for the computer to accept the connection,
    // and offers Cancel.
    void expectWaitingSheet() {
        ASSERT_NE(sessionView(), nullptr);
        EXPECT_EQ(sessionView()->connectionText(), L("WAITING_FOR_ACCEPTANCE"));
        auto sheet = sessionView()->disconnectAlertController();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(cc->presentedViewController(), sheet.get());
        EXPECT_EQ(sheet->title(), L("WAITING_FOR_ACCEPTANCE"));
        ASSERT_EQ(sheet->actions().size(), 1u);
        EXPECT_EQ(sheet->actions()[0]->title(), L("CANCEL"));
    }
    // Once the computer has accepted the connection the session shows its screen, the
    // sheet gone; then the session is closed.
    void expectTheComputersScreen(const test::Picture& picture) {
        ASSERT_TRUE(runUntil([this] { return showing() || sessionAlert(); })) << "no screen in ten minutes";
        ASSERT_EQ(sessionAlert(), nullptr) << sessionAlert()->message();
        EXPECT_EQ(cc->presentedViewController(), nullptr) << "the sheet has gone";
        long bad = -1;
        EXPECT_TRUE(runUntil([&] { return (bad = differences(picture)) == 0; })) << bad << " pixels differ";
        cc->hideScreenView();
        expectEndedCleanly("accepted");
        EXPECT_EQ(alert(), nullptr);
    }
};

class SessionAccept : public AcceptFixture {
protected:
    // The question's window on the peer's screen ("" when none is shown).
    std::string question() const {
        std::string out = test::run("DISPLAY=" + peer.get("DISPLAY") +
                                    " xdotool search --onlyvisible --name 'Accept Connection' 2>/dev/null");
        return out.substr(0, out.find('\n'));
    }
    // A click on Accept or Reject of the question.
    void answer(const std::string& window, bool accept) const {
        std::string cmd = "DISPLAY=" + peer.get("DISPLAY") + " xdotool mousemove --window " + window +
                          (accept ? " 34 86" : " 184 86") + " click 1";
        ASSERT_TRUE(test::succeeds(cmd)) << cmd;
    }
    // A question that another run left open refuses every other client: it is rejected.
    void noQuestionLeftOpen() {
        if (std::string w = question(); !w.empty()) answer(w, false);
        ASSERT_TRUE(runUntil([this] { return question().empty(); }));
    }
    test::Peer peer{"xvnc-query"};
    // The session's time-outs pass when the test says so.
    test::SessionClock sessionClock;
};

// The person answers after ten minutes, far longer than a silent server is given: meanwhile
// the session's panel says that it waits for the computer to accept the connection and
// offers Cancel; once accepted, the session shows the computer's screen.
TEST_F(SessionAccept, TheSessionWaitsForThePersonAtTheComputer) {
    QL_REQUIRE_PEER(peer);
    noQuestionLeftOpen();
    auto picture = peer.picture();
    ASSERT_FALSE(picture.empty());
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(peer.port()));
    std::string window;
    ASSERT_TRUE(runUntil([&] { return !(window = question()).empty() || sessionAlert(); }));
    ASSERT_EQ(sessionAlert(), nullptr) << sessionAlert()->message();
    ASSERT_FALSE(window.empty());

    for (int minute = 0; minute < 10; ++minute) sessionClock.advance(*cc, 60);
    EXPECT_EQ(sessionAlert(), nullptr) << "the session did not wait: " << sessionAlert()->message();
    EXPECT_TRUE(cc->connected());
    expectWaitingSheet();

    answer(window, true);
    // (The question's window leaves the server's screen as the session starts.)
    expectTheComputersScreen(picture);
}

// A refusal ends the session with the server's reason, and opens no settings page.
TEST_F(SessionAccept, ARefusalEndsTheSessionWithTheServersReason) {
    QL_REQUIRE_PEER(peer);
    noQuestionLeftOpen();
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(peer.port()));
    std::string window;
    ASSERT_TRUE(runUntil([&] { return !(window = question()).empty() || sessionAlert(); }));
    ASSERT_EQ(sessionAlert(), nullptr) << sessionAlert()->message();
    answer(window, false);
    ASSERT_TRUE(runUntil([this] { return sessionAlert() != nullptr; }));
    EXPECT_EQ(sessionAlert()->title(), L("CONNECTION_ERROR"));
    EXPECT_NE(sessionAlert()->message().find("reject"), std::string::npos) << sessionAlert()->message();
    sessionAlert()->tapButton(0);
    expectEndedCleanly("refused");
    EXPECT_TRUE(pages.empty());
}

using SessionAcceptCommand = AcceptFixture;

// x11vnc's accept command says yes after 45 s, longer than a silent server is given: from
// two seconds after the greeting the session's sheet says that it waits for the computer to
// accept the connection, with Cancel; then the session shows the computer's screen.
TEST_F(SessionAcceptCommand, TheSessionWaitsAfterTheGreetingForTheAnswer) {
    test::Peer peer{"x11vnc-accept"};
    QL_REQUIRE_PEER(peer);
    auto picture = peer.picture();
    ASSERT_FALSE(picture.empty());
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(peer.port()));
    ASSERT_TRUE(runUntil(
        [this] {
            return sessionAlert() || showing() ||
                   (sessionView() && sessionView()->connectionText() == L("WAITING_FOR_ACCEPTANCE") &&
                    cc->presentedViewController());
        }))
        << "no sheet saying that the session waits";
    ASSERT_EQ(sessionAlert(), nullptr) << sessionAlert()->message();
    ASSERT_FALSE(showing()) << "x11vnc let the session in without asking its accept command";
    expectWaitingSheet();
    expectTheComputersScreen(picture);
}

// x11vnc's accept command says no after 5 s and x11vnc drops the connection: the alert says
// that the computer closed it without letting Quenlo in, and no settings page opens.
TEST_F(SessionAcceptCommand, ARefusalSaysThatTheComputerDidNotLetTheSessionIn) {
    test::Peer peer{"x11vnc-refuse"};
    QL_REQUIRE_PEER(peer);
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(peer.port()));
    ASSERT_TRUE(runUntil([this] { return sessionAlert() || showing(); })) << "no answer in five minutes";
    ASSERT_NE(sessionAlert(), nullptr) << "x11vnc let the session in";
    EXPECT_EQ(sessionAlert()->title(), L("CONNECTION_CLOSED"));
    EXPECT_EQ(sessionAlert()->message(), L("SERVER_CLOSED_BEFORE_ACCEPTING"));
    sessionAlert()->tapButton(0);
    expectEndedCleanly("refused");
    EXPECT_TRUE(pages.empty());
}

}  // namespace
}  // namespace ql
