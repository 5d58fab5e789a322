// A session's events against servers that show them: input typed before the handshake is
// done, the order of an Apple session's input, what the handshake learns about the record,
// a computer of type 3, another record asked for during a session, and servers that send
// what no RFB version defines or a screen of no pixels.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "integration/session/FakeRfbServer.h"
#include "integration/session/SessionFixture.h"
#include "session/rfb/FrameBufferUpdater.h"
#include "support/Peer.h"
#include "support/RfbTestServer.h"

namespace ql {
namespace {

class SessionEvents : public test::SessionFixture {};

QuenloKeyEvent keyEvent(uint8_t down, uint32_t key, uint16_t scancode = 0) {
    QuenloKeyEvent k;
    k.down = down;
    k.key = key;
    if (scancode) {
        k.mappingMarker = QuenloKeyEvent::kMappedScancode;
        k.scancode = scancode;
    }
    return k;
}

_rfbPointerEventMsg pointerEvent(uint8_t mask, int x, int y) {
    _rfbPointerEventMsg p;
    p.buttonMask = mask;
    p.x = htons(uint16_t(x));
    p.y = htons(uint16_t(y));
    return p;
}

TEST_F(SessionEvents, NoInputLeavesBeforeTheHandshakeIsDone) {
    test::FakeRfbServer server(test::FakeRfbServer::Mode::Stream);
    server.holdGreeting();
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(server.port()));
    ASSERT_TRUE(runUntil([&] { return server.accepted() && cc->connected(); }));
    // Typed while the server has not even greeted: these would be read as the handshake.
    cc->sendKeyInput(keyEvent(1, 'q'));
    cc->sendPointerInput(pointerEvent(1, 3, 4));
    server.releaseGreeting();
    ASSERT_TRUE(runUntil([this] { return showing(); }));
    EXPECT_EQ(server.versionReply(), "RFB 003.008\n");

    cc->sendKeyInput(keyEvent(1, 'q'));
    ASSERT_TRUE(runUntil([&] {
        auto t = server.messageTypes();
        return std::count(t.begin(), t.end(), 4) > 0;
    }));
    auto types = server.messageTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), 4), 1) << "only the key typed after the handshake";
    EXPECT_LT(std::find(types.begin(), types.end(), 2), std::find(types.begin(), types.end(), 4))
        << "the encodings go before any input";
    cc->hideScreenView();
    expectEndedCleanly("input before the handshake");
}

// After the Apple login a Shift press (a plain key event), a click (an encrypted pointer
// event) and a mapped key (encrypted) reach the server in the order they were made.
TEST_F(SessionEvents, AppleInputKeepsItsOrder) {
    test::Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    auto s = record(test::portOf(peer, "dh-889-input"));
    s->setAuthenticationType(1);
    s->setUsername(peer.get("USERNAME"));
    s->setPassword(peer.get("PASSWORD"));
    s->setEncoding(1101, false);  // no continuous updates: the server answers requests
    s->setEncoding(1105, false);
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return showing(); })) << (alert() ? alert()->message() : "");
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        cc->sendKeyInput(keyEvent(1, 0xFFE1));
        expected.push_back("key 1 ffe1");
        cc->sendPointerInput(pointerEvent(1, 10 + i, 20));
        expected.push_back("apple pointer 1 " + std::to_string(10 + i) + " 20");
        cc->sendKeyInput(keyEvent(1, 'a', 4));
        expected.push_back("apple key 1 4");
        cc->sendPointerInput(pointerEvent(0, 10 + i, 20));
        expected.push_back("apple pointer 0 " + std::to_string(10 + i) + " 20");
        cc->sendKeyInput(keyEvent(0, 0xFFE1));
        expected.push_back("key 0 ffe1");
    }
    std::vector<std::string> got;
    EXPECT_TRUE(runUntil([&] {
        got = test::statList(peer, "dh-889-input", "input");
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);
    cc->hideScreenView();
    expectEndedCleanly("Apple input");
}

// The handshake learns about the record (the login the server offers, an Apple server's
// generator) on the connection thread; the record is the catalogue's, which saves it from
// the main thread, so the news reaches it there and nowhere else.
TEST_F(SessionEvents, WhatTheHandshakeLearnsReachesTheRecordOnTheMainThread) {
    test::Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    struct Case {
        const char* scenario;
        const char* counter;  // counted by the server once the client has learned it
        std::function<void(ServerInfo&)> setup;
        std::function<bool(const ServerInfo&)> learned;
        const char* title;
    };
    const Case cases[] = {
        {"apple-only", "client_closed",
         [](ServerInfo& r) { r.setPassword("vnc-secret"); },
         [](const ServerInfo& r) { return r.authenticationType() == 1 && r.password().empty() && r.computerType() == 0; },
         "VNC_AUTHENTICATION_NOT_FOUND"},
        {"dh-889", "bad_credentials",
         [&](ServerInfo& r) {
             r.setAuthenticationType(1);
             r.setUsername(peer.get("USERNAME"));
             r.setPassword("wrong");
         },
         [](const ServerInfo& r) { return r.isLion(); }, "Incorrect Password"},
    };
    for (const auto& c : cases) {
        auto s = record(test::portOf(peer, c.scenario));
        c.setup(*s);
        const int before = test::statInt(peer, c.scenario, c.counter);
        ConnectionManager::sharedManager().connectToServer(s);
        // The main thread does not turn here.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (test::statInt(peer, c.scenario, c.counter) == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(test::statInt(peer, c.scenario, c.counter), before) << c.scenario;
        EXPECT_FALSE(c.learned(*s)) << c.scenario << ": the record changed off the main thread";
        ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << c.scenario;
        EXPECT_TRUE(c.learned(*s)) << c.scenario;
        EXPECT_EQ(alert()->title(), L(c.title)) << c.scenario;
        alert()->tapButton(0);
        expectEndedCleanly(c.scenario);
    }
}

TEST_F(SessionEvents, AComputerOfType3ShowsItsScreen) {
    test::FakeRfbServer server(test::FakeRfbServer::Mode::Stream);
    markBaseline();
    auto s = record(server.port());
    s->setComputerType(3);
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return showing(); }))
        << "first update " << cc->didGetFirstUpdate() << ", loading image "
        << (sessionView() && sessionView()->hasLoadingImage());
    EXPECT_DOUBLE_EQ(sessionView()->scrollView()->alpha(), 1.0);
    cc->hideScreenView();
    expectEndedCleanly("type 3");
}

// At the fast refresh rate the session asks for the next update from the connection thread,
// once a display refresh at most: a main thread that is busy (drawing, here not turning at
// all) does not hold the requests back, and a server that always has something to send
// gets no more than sixty requests a second. At the normal rate the main thread paces them.
TEST_F(SessionEvents, AtTheFastRateRequestsDoNotWaitForTheMainThread) {
    for (int rate : {1, 0}) {
        test::FakeRfbServer server(test::FakeRfbServer::Mode::Stream);
        markBaseline();
        auto s = record(server.port());
        s->setRefreshRate(rate);
        ConnectionManager::sharedManager().connectToServer(s);
        ASSERT_TRUE(runUntil([this] { return showing(); })) << "rate " << rate;
        size_t before = server.requests().size();
        // The main thread does nothing for a while (at least 1.5 s).
        auto start = std::chrono::steady_clock::now();
        auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        if (rate == 1) {
            // Requests keep coming without it: wait for ten of them (a hang guard of two
            // minutes, not a speed target), then for the rest of the 1.5 s.
            while (server.requests().size() - before < 10 && seconds() < 120)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_GE(server.requests().size() - before, 10u) << "requests while the main thread was busy";
        }
        if (seconds() < 1.5) std::this_thread::sleep_for(std::chrono::duration<double>(1.5 - seconds()));
        size_t during = server.requests().size() - before;
        double took = seconds();
        if (rate == 1)
            EXPECT_LE(during, took * 60 + 5) << "requests in " << took << " s: more than one a display refresh";
        else
            EXPECT_LE(during, 1u) << "requests while the main thread was busy";
        cc->hideScreenView();
        expectEndedCleanly("rate " + std::to_string(rate));
    }
}

// Another record asked for during a session (from the list, or by a launch URL) that needs
// a settings page first: the running session ends and its screen goes, then the page opens.
TEST_F(SessionEvents, ARecordThatNeedsASettingsPageEndsTheRunningSession) {
    test::FakeRfbServer server(test::FakeRfbServer::Mode::Stream);
    const std::function<void()> asks[] = {
        [&] {
            auto s = record(server.port());
            s->setShouldSavePassword(false);  // and no password typed: the password page
            ConnectionManager::sharedManager().connectToServer(s);
        },
        [&] {
            cc->openLaunchURL("quenlo://127.0.0.1:" + std::to_string(server.port()) +
                              "?savePassword=0&forceConnection=1&temporary=1");
        },
    };
    for (const auto& ask : asks) {
        markBaseline();
        pages.clear();
        ConnectionManager::sharedManager().connectToServer(record(server.port()));
        ASSERT_TRUE(runUntil([this] { return showing(); }));
        ask();
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0], ServerSettingsPage::Password);
        expectEndedCleanly("a settings page during a session");
        EXPECT_EQ(alert(), nullptr);
    }
}

TEST_F(SessionEvents, AnUnknownMessageTypeSwitchesTheCursorEncodingsOff) {
    test::Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    auto s = record(test::portOf(peer, "unknown-message"));
    s->setIsTemporaryServer(false);
    s->setName("unknown message test");
    s->setEncoding(-232, true);
    s->setEncoding(-239, true);
    bool savedWithout = false;
    auto token = NotificationCenter::defaultCenter().addObserver(kServerManagerServerSavedNotification, [&](const Notification&) {
        if (!s->isEnabledEncoding(-232) && !s->isEnabledEncoding(-239)) savedWithout = true;
    });
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return alert() != nullptr; }));
    EXPECT_EQ(alert()->title(), L("STREAM_ERROR"));
    EXPECT_EQ(alert()->message(), FrameBufferUpdater::kUnknownMessageText);
    EXPECT_TRUE(runUntil([&] { return savedWithout; })) << "the record is saved without the cursor encodings";
    NotificationCenter::defaultCenter().removeObserver(token);
    auto asked = test::stat(peer, "unknown-message", "encodings");
    EXPECT_NE(asked.find("-232"), std::string::npos) << "the session asked for them: " << asked;
    alert()->tapButton(0);
    expectEndedCleanly("unknown message type");
    ServerManager::sharedManager().deleteServer(s, false);
}

TEST_F(SessionEvents, AScreenResizedToNothingEndsTheSessionWithOneAlert) {
    test::Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    ConnectionManager::sharedManager().connectToServer(record(test::portOf(peer, "resize-empty")));
    ASSERT_TRUE(runUntil([this] { return alert() != nullptr; }));
    EXPECT_EQ(alert()->title(), L("STREAM_ERROR"));
    RunLoop::main().runFor(1.0);
    EXPECT_EQ(AlertView::visibleAlerts().size(), 1u);
    alert()->tapButton(0);
    expectEndedCleanly("a screen of no pixels");
    EXPECT_EQ(alert(), nullptr);
}

}  // namespace
}  // namespace ql
