// A session's life in a desktop window (openbox on a private Xvfb): minimised, the session
// goes on, and when its server goes away meanwhile (VNC and RDP) the alert is waiting when
// the window comes back and ends the session; while an alert waits for the person (an RDP
// certificate, an RDP server gone, an SSH host key; minimised or not) the application's
// main thread sleeps; while a session is on screen the desktop's screensaver is held off (a
// stand-in for org.freedesktop.ScreenSaver on a private session bus) and let go when it
// ends. Screenshots go to <build>/test-artefacts/window-life.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <thread>

#include "catalogue/ServerInfo.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"
#include "support/PrivatePeer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 800, kH = 600;
constexpr int kToolbar = 44;
constexpr uint32_t kToolbarColour = 0x141414;

int red(uint32_t c) { return int(c >> 16) & 255; }
int green(uint32_t c) { return int(c >> 8) & 255; }
int blue(uint32_t c) { return int(c) & 255; }
bool light(uint32_t c) { return red(c) >= 225 && green(c) >= 225 && blue(c) >= 225; }

bool sessionShown(const Shot& s) {
    return s.w == kW && s.at(kW - 3, 2) == kToolbarColour && s.at(kW - 3, kToolbar - 3) == kToolbarColour;
}
// The tab bar along the bottom, light grey, and no toolbar.
bool listShown(const Shot& s) { return s.w == kW && light(s.at(kW - 5, kH - 3)) && s.at(kW - 3, 2) != kToolbarColour; }
// The lower edge of the alert box in a column of it: its lowest light pixel (the window
// behind is dimmed).
int alertBottom(const Shot& s, int x) {
    for (int y = s.h - 2; y > kH / 2; --y)
        if (light(s.at(x, y))) return y;
    return kH / 2;
}
// An alert box in the middle: light on both sides of its text, over a window that is dark
// or dimmed beside it (a white page is no alert).
bool alertShown(const Shot& s) {
    if (s.w != kW || light(s.at(10, kH / 2))) return false;
    for (int y = kH / 2 - 40; y <= kH / 2 + 40; y += 10)
        for (int x : {kW / 2 - 125, kW / 2 + 125})
            if (!light(s.at(x, y))) return false;
    return true;
}

class WindowLife : public AppUnderX {
protected:
    WindowLife() : AppUnderX("window-life", kW, kH) {}
    void SetUp() override {
        AppUnderX::SetUp();
        ASSERT_TRUE(startX("1280x800x24")) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    // A computer on the manual tab, which the application opens on.
    void saveComputer(const Peer& peer, bool rdp) {
        auto s = ServerInfo::create();
        s->setName("Lab box");
        s->setAddress("127.0.0.1");
        s->setPort(peer.port());
        if (rdp) {
            s->setProtocol(2);
        } else {
            // Full colour without JPEG: Xvnc goes on refining a lossy picture for a minute
            // or more, and the window would not come to rest meanwhile.
            s->setQuality(4);
            s->setEncoding(-27, false);
        }
        s->setHasSeenPasswordPage(true);
        saveRecord(s->serverToExportDictionary());
    }
    void saveRecord(const Value& record) {
        UserDefaults d(defaultsPath());
        d.setObject("manualServerList", Value(Value::Dict{{"manualServer0", record}}));
        d.setObject("selectedServerTab", 2);
        ASSERT_TRUE(d.synchronize());
    }
    // A click on the computer's row; for RDP the server's certificate accepted (the
    // alert's right-hand button, above its lower edge). True once the session shows. The
    // list or the alert at rest means the click went nowhere (the window manager may still
    // move a window just started while it is on its way): clicked again. A connection
    // under way shows its progress, which is no rest.
    bool openSession(bool rdp) {
        return waitFor([&] {
            Shot s = settle();
            if (sessionShown(s) && !alertShown(s)) return true;
            if (rdp && alertShown(s))
                click(kW / 2 + 67, alertBottom(s, kW / 2 + 67) - 20);
            else if (listShown(s))
                click(200, kToolbar + 22);
            return false;
        });
    }
    bool minimised() { return property("WM_STATE").find("Iconic") != std::string::npos; }
    void minimise() {
        xdo("windowminimize --sync " + window);
        ASSERT_TRUE(waitFor([&] { return minimised(); })) << property("WM_STATE");
    }
    void restore() {
        xdo("windowactivate --sync " + window);
        ASSERT_TRUE(waitFor([&] { return !minimised(); }));
    }
    // Whether the application holds a connection to the local port `port` (ss lists the
    // process of every socket it holds, also one its server has closed).
    bool holdsConnectionTo(int port) {
        return run("ss -tnpH dport = :" + std::to_string(port)).find("pid=" + std::to_string(app.pid) + ",") !=
               std::string::npos;
    }
    // Minimised, the server goes away, restored: the alert waits, and its button ends the
    // session.
    void serverLeavesWhileMinimised(PrivatePeer& server, const std::string& name) {
        const int port = server.env().port();
        ASSERT_TRUE(holdsConnectionTo(port));
        minimise();
        server.stop();
        // The session has ended once the application has let go of its connection; the
        // alert comes with that.
        ASSERT_TRUE(waitFor([&] { return !holdsConnectionTo(port); })) << appLog();
        EXPECT_TRUE(minimised()) << "nothing raised the window meanwhile";
        restore();
        EXPECT_TRUE(waitFor([&] { return alertShown(settle()); })) << appLog();
        save(name + "-restored");
        // The alert's one button, along its lower edge.
        click(kW / 2, alertBottom(settle(), kW / 2 - 125) - 20);
        EXPECT_TRUE(waitFor([&] { return listShown(settle()); })) << "the session ended";
        save(name + "-ended");
    }
};

TEST_F(WindowLife, AVncServerThatLeavesWhileMinimisedLeavesItsAlert) {
    PrivatePeer server("xvnc-none", work + "/xvnc");
    ASSERT_TRUE(server.ok()) << slurp(work + "/xvnc.log");
    saveComputer(server.env(), false);
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(openSession(false)) << appLog();
    serverLeavesWhileMinimised(server, "vnc");
}

TEST_F(WindowLife, AnRdpServerThatLeavesWhileMinimisedLeavesItsAlert) {
    PrivatePeer server("rdp-shadow-tls", work + "/rdp");
    ASSERT_TRUE(server.ok()) << slurp(work + "/rdp.log");
    saveComputer(server.env(), true);
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(openSession(true)) << appLog();
    serverLeavesWhileMinimised(server, "rdp");
}

// An alert that waits for the person costs nothing meanwhile: the application's main thread
// sleeps in the window system's wait until the person answers (an ordinary alert does).
enum class Waiting { RdpCertificate, RdpServerGone, SshHostKey };
struct WaitingAlert {
    const char* name;
    Waiting what;
    bool minimised;
};

class AlertAtRest : public WindowLife, public ::testing::WithParamInterface<WaitingAlert> {
protected:
    static constexpr int kSpan = 5;  // seconds
    // Waits (a minute at most) until the application's main thread has left the processor
    // at most once a second over kSpan seconds; `seen` keeps the last span's count. A thread
    // asleep is not put aside however busy the machine: only what wakes it counts.
    bool mainThreadSleeps(long& seen) {
        return waitFor(
            [&] {
                ThreadState before = threadState(app.pid, app.pid);
                std::this_thread::sleep_for(std::chrono::seconds(kSpan));
                ThreadState after = threadState(app.pid, app.pid);
                seen = before.switches < 0 || after.switches < 0 ? -1 : after.switches - before.switches;
                return seen >= 0 && seen <= kSpan;
            });
    }
    // A VNC computer behind the SSH server, whose host key the application has not seen.
    void saveSshComputer(const Peer& sshd) {
        auto s = ServerInfo::create();
        s->setName("Lab box");
        s->setAddress("127.0.0.1");
        s->setPort(5900);
        s->setSshEnabled(true);
        s->setSshHost("127.0.0.1:" + std::to_string(sshd.port()));
        s->setSshUsername(sshd.get("USERNAME"));
        s->setShouldSaveSSHPassword(true);
        s->setHasSeenPasswordPage(true);
        // (A password in the clear, as an older catalogue keeps it.)
        Value record = s->serverToExportDictionary();
        record.set("sshPassword", sshd.get("PASSWORD"));
        saveRecord(record);
    }
};

TEST_P(AlertAtRest, NothingWakesTheMainThreadWhileTheAlertWaits) {
    const WaitingAlert& c = GetParam();
    std::unique_ptr<PrivatePeer> rdp;
    if (c.what == Waiting::SshHostKey) {
        Peer sshd("sshd");
        QL_REQUIRE_PEER(sshd);
        saveSshComputer(sshd);
    } else {
        rdp = std::make_unique<PrivatePeer>("rdp-shadow-tls", work + "/rdp");
        ASSERT_TRUE(rdp->ok()) << slurp(work + "/rdp.log");
        saveComputer(rdp->env(), true);
    }
    ASSERT_TRUE(launch()) << appLog();
    if (c.what == Waiting::RdpServerGone) {
        ASSERT_TRUE(openSession(true)) << appLog();
        const int port = rdp->env().port();
        ASSERT_TRUE(holdsConnectionTo(port));
        if (c.minimised) minimise();
        rdp->stop();
        // The session has ended once the application has let go of its connection; the
        // alert comes with that.
        ASSERT_TRUE(waitFor([&] { return !holdsConnectionTo(port); })) << appLog();
        if (!c.minimised) {
            ASSERT_TRUE(waitFor([&] { return alertShown(settle()); })) << appLog();
        }
    } else {
        ASSERT_TRUE(waitFor([&] { return listShown(settle()); }));
        click(200, kToolbar + 22);
        ASSERT_TRUE(waitFor([&] { return alertShown(settle()); })) << appLog();
        if (c.minimised) minimise();
    }

    long seen = -1;
    EXPECT_TRUE(mainThreadSleeps(seen)) << "the main thread left the processor " << seen << " times in " << kSpan
                                        << " s while the alert waited";

    if (c.minimised) {
        EXPECT_TRUE(minimised()) << "nothing raised the window meanwhile";
        restore();
    }
    EXPECT_TRUE(waitFor([&] { return alertShown(settle()); })) << appLog();
    save(std::string("waiting-") + c.name);
    // Reject (the left-hand button; the server-gone alert's one button spans the alert)
    // ends the session.
    click(kW / 2 - 67, alertBottom(settle(), kW / 2 - 125) - 20);
    EXPECT_TRUE(waitFor([&] { return listShown(settle()); })) << "the answer ended the session";
}

INSTANTIATE_TEST_SUITE_P(, AlertAtRest,
                         ::testing::Values(WaitingAlert{"rdp-certificate", Waiting::RdpCertificate, false},
                                           WaitingAlert{"rdp-certificate-minimised", Waiting::RdpCertificate, true},
                                           WaitingAlert{"rdp-server-gone", Waiting::RdpServerGone, false},
                                           WaitingAlert{"rdp-server-gone-minimised", Waiting::RdpServerGone, true},
                                           WaitingAlert{"ssh-host-key", Waiting::SshHostKey, false},
                                           WaitingAlert{"ssh-host-key-minimised", Waiting::SshHostKey, true}),
                         [](const ::testing::TestParamInfo<WaitingAlert>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

// The screensaver stand-in on a session bus of the test's own.
class KeepAwake : public WindowLife {
protected:
    void SetUp() override {
        WindowLife::SetUp();
        bus = spawn({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--address=unix:path=" + work + "/bus",
                     "--nofork", "--nopidfile"},
                    {}, work + "/dbus.log");
        bus.watch("the session bus (dbus-daemon)");
        ASSERT_TRUE(waitFor([&] { return ::access((work + "/bus").c_str(), F_OK) == 0; })) << slurp(work + "/dbus.log");
        // Debian's own Python, which has the GObject bindings.
        screensaver = spawn({"/usr/bin/python3", std::string(QUENLO_SOURCE_DIR) + "/tests/support/fake-screensaver.py", calls()},
                            {"DBUS_SESSION_BUS_ADDRESS=" + busAddress()}, work + "/screensaver.log");
        screensaver.watch("the screensaver stand-in (fake-screensaver.py)");
        ASSERT_TRUE(waitFor([&] { return slurp(calls()).find("ready") != std::string::npos; }))
            << slurp(work + "/screensaver.log");
    }
    void TearDown() override {
        app.stop();
        screensaver.stop();
        bus.stop();
        WindowLife::TearDown();
    }
    std::string calls() const { return work + "/screensaver-calls"; }
    std::string busAddress() const { return "unix:path=" + work + "/bus"; }
    // The calls whose line begins with `what`.
    int count(const std::string& what) {
        std::istringstream log(slurp(calls()));
        int n = 0;
        for (std::string line; std::getline(log, line);)
            if (line.rfind(what, 0) == 0) ++n;
        return n;
    }
    Child bus, screensaver;
};

TEST_F(KeepAwake, TheScreensaverWaitsWhileASessionIsOnScreen) {
    PrivatePeer server("xvnc-none", work + "/xvnc");
    ASSERT_TRUE(server.ok()) << slurp(work + "/xvnc.log");
    saveComputer(server.env(), false);
    ASSERT_TRUE(launch({"DBUS_SESSION_BUS_ADDRESS=" + busAddress()})) << appLog();
    ASSERT_TRUE(waitFor([&] { return listShown(settle()); }));
    EXPECT_EQ(count("inhibit "), 0) << "the tabs alone keep nothing awake";

    ASSERT_TRUE(openSession(false)) << appLog();
    EXPECT_TRUE(waitFor([&] { return count("inhibit ") == 1; })) << slurp(calls());
    EXPECT_NE(slurp(calls()).find("Quenlo / Remote desktop session"), std::string::npos) << slurp(calls());
    EXPECT_EQ(count("uninhibit"), 0);

    // The toolbar's close button ends the session: the screensaver may come again.
    click(20, kToolbar / 2);
    ASSERT_TRUE(waitFor([&] { return listShown(settle()); }));
    EXPECT_TRUE(waitFor([&] { return count("uninhibit 1") == 1; })) << slurp(calls());

    // A second session, which the server ends: let go as well.
    ASSERT_TRUE(openSession(false)) << appLog();
    EXPECT_TRUE(waitFor([&] { return count("inhibit ") == 2; })) << slurp(calls());
    server.stop();
    EXPECT_TRUE(waitFor([&] { return count("uninhibit 2") == 1; })) << slurp(calls());
}

}  // namespace
