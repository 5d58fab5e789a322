// How the application ends, on a desktop with a window manager (openbox on a private Xvfb).
// Its window destroyed by another program (a script, a window manager that crashed) is the
// window closed; SIGTERM, SIGINT and SIGHUP (a logout), also one right after another, end it
// whatever it is doing, and so does its X server going away (a logout, a restart of the
// display server). Either way it keeps what it holds (the tab it shows, the links waiting
// behind a question, the computer of its session, a name typed on a computer's page) and
// exits with 0, and the next quenlo starts as the running one. Screenshots go to
// <build>/test-artefacts/shell-ending.
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "catalogue/ServerInfo.h"
#include "platform/PlistXml.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 800, kH = 600;

// What the application is doing when it is ended.
enum class State {
    Idle,       // on the Nearby tab, which it was switched to
    Minimised,  // the same, minimised by the window manager
    Resizing,   // the same, while the window manager resizes it again and again
    WindowGone, // the same, its window being destroyed by another program at that moment
    AlertUp,    // a question up, two handed-over links waiting behind it
    Session,    // a session with the test's VNC server
    RdpSession, // a session with the test's RDP server (its certificate accepted)
    NameTyped,  // a computer's page, a new name typed in its name field, which was not left
};

std::string nameOf(State s) {
    switch (s) {
        case State::Idle: return "Idle";
        case State::Minimised: return "Minimised";
        case State::Resizing: return "Resizing";
        case State::WindowGone: return "WindowGone";
        case State::AlertUp: return "AlertUp";
        case State::Session: return "Session";
        case State::RdpSession: return "RdpSession";
        case State::NameTyped: return "NameTyped";
    }
    return "";
}

class AppEnding : public AppUnderX {
protected:
    AppEnding() : AppUnderX("shell-ending", kW, kH) {}

    void SetUp() override {
        AppUnderX::SetUp();
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    void TearDown() override {
        if (resizer.pid > 0) resizer.stop();
        AppUnderX::TearDown();
    }

    int storedTab() { return int(UserDefaults(defaultsPath()).integerForKey("selectedServerTab")); }
    bool savedManually(const std::string& name) {
        const Value list = UserDefaults(defaultsPath()).objectForKey("manualServerList");
        for (const auto& [k, v] : list.dict())
            if (v["name"].asString() == name) return true;
        return false;
    }
    // The links kept for the next start (none while there is no such file).
    std::vector<std::string> keptLinks() {
        std::error_code none;
        for (const auto& e : std::filesystem::directory_iterator(work + "/home/state/quenlo", none)) {
            if (e.path().filename().string().rfind("waiting-", 0) != 0) continue;
            auto kept = plistxml::parse(slurp(e.path()));
            std::vector<std::string> out;
            if (kept && kept->isArray())
                for (const auto& link : kept->array())
                    if (link["url"].isData()) out.emplace_back(link["url"].data().begin(), link["url"].data().end());
            return out;
        }
        return {};
    }
    std::string link(const std::string& name) { return "quenlo://127.0.0.1:5999?name=" + name; }

    // Starts the application and brings it into `state`.
    void enter(State state) {
        {
            UserDefaults d(defaultsPath());
            d.setObject("selectedServerTab", 2);
            ASSERT_TRUE(d.synchronize());
        }
        if (state == State::AlertUp) {
            // A folder to import: the answer why not is the question up.
            ASSERT_TRUE(launch({}, {work + "/home"})) << appLog();
            ASSERT_TRUE(waitFor([&] { return alertUp(shot()); })) << appLog();
            for (const char* name : {"Waiting", "Later"})
                ASSERT_EQ(startSecond({link(name)}).wait(), 0) << slurp(work + "/second.log");
            snap("alert-up");
            return;
        }
        if (state == State::RdpSession) {
            Peer rdp("rdp-shadow-tls");
            QL_REQUIRE_PEER(rdp);
            auto lab = ServerInfo::create();
            lab->setName("Held");
            lab->setProtocol(2);
            lab->setAddress("127.0.0.1");
            lab->setPort(rdp.port());
            lab->setHasSeenPasswordPage(true);
            UserDefaults d(defaultsPath());
            d.setObject("manualServerList", Value(Value::Dict{{"manualServer0", lab->serverToDictionary()}}));
            ASSERT_TRUE(d.synchronize());
            ASSERT_TRUE(launch()) << appLog();
            settle();
            // The computer connected by keys; its certificate accepted (Tab to Accept, Return).
            for (const char* k : {"Down", "Return"}) {
                key(k);
                settle();
            }
            ASSERT_TRUE(waitFor([&] { return alertUp(settle()); })) << appLog();
            for (const char* k : {"Tab", "Tab", "Return"}) {
                key(k);
                settle();
            }
            // The session's toolbar along the top, no question over it.
            ASSERT_TRUE(waitFor(
                [&] {
                    Shot s = shot();
                    return s.w == kW && s.at(kW - 3, 2) == 0x141414 && !alertUp(s);
                }))
                << appLog();
            snap("rdp-session");
            return;
        }
        if (state == State::Session) {
            Peer vnc("xvnc-none");
            QL_REQUIRE_PEER(vnc);
            ASSERT_TRUE(launch({}, {"quenlo://127.0.0.1:" + std::to_string(vnc.port()) +
                                    "?name=Held&forceConnection=1&savePassword=1"}))
                << appLog();
            // (Saved once its server has answered.)
            ASSERT_TRUE(waitFor([&] { return savedManually("Held"); })) << appLog();
            snap("session");
            return;
        }
        if (state == State::NameTyped) {
            auto attic = ServerInfo::create();
            attic->setName("Attic");
            attic->setAddress("10.1.0.1");
            attic->setHasSeenPasswordPage(true);
            UserDefaults d(defaultsPath());
            d.setObject("manualServerList", Value(Value::Dict{{"manualServer0", attic->serverToDictionary()}}));
            ASSERT_TRUE(d.synchronize());
            ASSERT_TRUE(launch()) << appLog();
            const Shot list = settle();
            // Its page (the Right arrow on its row), which opens in the name, selected:
            // typed over.
            press("Down");
            press("Right");
            ASSERT_TRUE(waitFor([&] { return settle().rgb != list.rgb; })) << appLog();
            typeIn("Workshop");
            snap("name-typed");
            return;
        }
        ASSERT_TRUE(launch()) << appLog();
        const Shot manual = settle();
        click(int(1.5 * kW / 5), kH - 24);  // the Nearby tab
        ASSERT_TRUE(waitFor([&] { return settle().rgb != manual.rgb; })) << appLog();
        if (state == State::Minimised) {
            xdo("windowminimize --sync " + window);
            ASSERT_TRUE(waitFor([&] { return property("WM_STATE").find("Iconic") != std::string::npos; }))
                << property("WM_STATE");
        }
        if (state == State::Resizing)
            resizer = spawn({"/bin/sh", "-c",
                             "while :; do for s in '600 400' '900 650' '400 700'; do xdotool windowsize " + window +
                                 " $s; done; done"},
                            {"DISPLAY=" + x.display}, work + "/resizer.log");
        if (state == State::WindowGone) xdo("windowclose " + window);
    }

    // It has ended with 0, keeping what it held in `state`, and said nothing about X errors.
    void expectEndedAndKept(State state) {
        EXPECT_EQ(app.wait(), 0) << appLog();
        window.clear();
        if (resizer.pid > 0) resizer.stop();
        EXPECT_EQ(appLog().find("X Error"), std::string::npos) << appLog();
        switch (state) {
            case State::AlertUp: EXPECT_EQ(keptLinks(), (std::vector<std::string>{link("Waiting"), link("Later")})); break;
            case State::Session:
            case State::RdpSession: EXPECT_TRUE(savedManually("Held")); break;
            case State::NameTyped:
                EXPECT_TRUE(savedManually("Workshop")) << appLog();
                EXPECT_FALSE(savedManually("Attic"));
                break;
            default: EXPECT_EQ(storedTab(), 1) << "the Nearby tab is remembered";
        }
    }

    Child resizer;
};

// The window destroyed by another program: the window closed.
class WindowDestroyed : public AppEnding, public ::testing::WithParamInterface<State> {};

TEST_P(WindowDestroyed, IsTheWindowClosed) {
    const State state = GetParam();
    ASSERT_NO_FATAL_FAILURE(enter(state));
    xdo("windowclose " + window);
    expectEndedAndKept(state);

    // The next one runs as the first: it has a window, takes what the last one kept, and
    // answers a second.
    ASSERT_TRUE(launch()) << appLog();
    if (state == State::AlertUp) {
        EXPECT_TRUE(waitFor([&] { return keptLinks().empty(); })) << appLog();
    }
    EXPECT_EQ(startSecond({}).wait(), 0) << slurp(work + "/second.log");
    save("next-after-" + nameOf(state));
}

INSTANTIATE_TEST_SUITE_P(While, WindowDestroyed, ::testing::Values(State::Idle, State::AlertUp, State::Session),
                         [](const auto& info) { return nameOf(info.param); });

// SIGTERM, SIGINT and SIGHUP: the normal end.
class Signalled : public AppEnding, public ::testing::WithParamInterface<std::tuple<int, State>> {};

TEST_P(Signalled, EndsNormally) {
    const auto [signal, state] = GetParam();
    ASSERT_NO_FATAL_FAILURE(enter(state));
    ASSERT_EQ(::kill(app.pid, signal), 0);
    expectEndedAndKept(state);
}

std::string signalName(int signal) {
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : std::to_string(signal);
}

INSTANTIATE_TEST_SUITE_P(While, Signalled,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGINT),
                                            ::testing::Values(State::Idle, State::Minimised, State::Resizing,
                                                              State::WindowGone, State::AlertUp, State::Session,
                                                              State::RdpSession, State::NameTyped)),
                         [](const auto& info) {
                             return signalName(std::get<0>(info.param)) + "_" + nameOf(std::get<1>(info.param));
                         });

// SIGHUP: the terminal or the desktop session gone.
INSTANTIATE_TEST_SUITE_P(Hangup, Signalled,
                         ::testing::Combine(::testing::Values(SIGHUP),
                                            ::testing::Values(State::Idle, State::AlertUp, State::Session,
                                                              State::NameTyped)),
                         [](const auto& info) {
                             return signalName(std::get<0>(info.param)) + "_" + nameOf(std::get<1>(info.param));
                         });

// SIGTERM and, at once, SIGHUP (a desktop session ending sends both): the second ends
// nothing that the first had begun to end.
class SignalledTwice : public AppEnding, public ::testing::WithParamInterface<State> {};

TEST_P(SignalledTwice, EndsNormally) {
    const State state = GetParam();
    ASSERT_NO_FATAL_FAILURE(enter(state));
    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    ASSERT_EQ(::kill(app.pid, SIGHUP), 0);
    expectEndedAndKept(state);
}

INSTANTIATE_TEST_SUITE_P(While, SignalledTwice, ::testing::Values(State::AlertUp, State::NameTyped),
                         [](const auto& info) { return nameOf(info.param); });

// The X server gone under the application (a logout, a restart of the display server): it
// ends as when its window closes, without the window.
class DisplayGone : public AppEnding, public ::testing::WithParamInterface<State> {};

TEST_P(DisplayGone, EndsNormally) {
    const State state = GetParam();
    ASSERT_NO_FATAL_FAILURE(enter(state));
    x.server.stop();
    expectEndedAndKept(state);
}

INSTANTIATE_TEST_SUITE_P(While, DisplayGone,
                         ::testing::Values(State::Idle, State::AlertUp, State::Session, State::NameTyped),
                         [](const auto& info) { return nameOf(info.param); });

}  // namespace
