// RDP sessions on the UI model without a renderer, against the harness's RDP peers and
// the in-process test server: records, the session's alerts, certificate answers, and the
// check that a session ended with no thread or descriptor left.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "catalogue/ServerManager.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/UI.h"
#include "screen/LanguageManager.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "session/rdp/RDPConnectionController.h"
#include "support/Peer.h"
#include "support/ProcessState.h"
#include "support/TestDeadline.h"

namespace ql::test {

// The SHA-256 fingerprint of a PEM certificate as the library gives it (lower-case hex
// pairs joined by colons).
inline std::string certificateFingerprint(const std::string& pemPath) {
    std::string line = commandOutput("openssl x509 -in '" + pemPath + "' -noout -fingerprint -sha256");
    auto eq = line.find('=');
    std::string fp = eq == std::string::npos ? "" : line.substr(eq + 1);
    for (char& c : fp) c = char(std::tolower(static_cast<unsigned char>(c)));
    return fp;
}

// The issuer of a PEM certificate as the library prints it ("CN = name").
inline std::string certificateIssuerCN(const std::string& pemPath) {
    std::string line = commandOutput("openssl x509 -in '" + pemPath + "' -noout -issuer -nameopt sep_multiline,utf8");
    auto cn = line.find("CN=");
    return cn == std::string::npos ? "" : line.substr(cn + 3, line.find('\n', cn) - cn - 3);
}

class RdpSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RunLoop::current().makeMain();
        loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
        VNCView::registerFactory();
        LanguageManager::setInputLanguage("en-US");
        ConnectionManager::sharedManager();
        ServerManager::sharedManager();
    }
    void SetUp() override {
        Screen::resetScreens(Size(1024, 768));
        window = std::make_shared<Window>(Rect(0, 0, 1024, 768));
        list = std::make_shared<ViewController>();
        window->setRootViewController(list);
        window->makeKeyAndVisible();
        SessionAppHooks hooks;
        hooks.window = [this] { return window.get(); };
        hooks.serverListController = [this] { return list; };
        hooks.showServerSettingsView = [this](ServerSettingsPage p, const ServerInfoRef&) { pages.push_back(p); };
        setSessionAppHooks(hooks);
        setReachabilityProvider([] { return ReachabilityStatuses{0, 2, 2}; });
        std::remove((configDir() + "/rdp-certificates").c_str());
        markBaseline();
    }
    void TearDown() override {
        ConnectionManager::sharedManager().shutdown();
        AlertView::dismissAll();
        RunLoop::main().runFor(0.05);
        setSessionAppHooks({});
        window.reset();
    }
    void markBaseline() {
        baseFds = openFds();
        baseThreads = threads();
    }

    // Until pred holds, or the test's time is up; with `seconds`, at most that long.
    bool runUntil(const std::function<bool()>& pred) { return test::runUntil(pred); }
    bool runUntil(const std::function<bool()>& pred, double seconds) { return RunLoop::main().runUntil(pred, seconds); }

    // A record of an RDP server on 127.0.0.1.
    static ServerInfoRef record(int port, const std::string& user = "", const std::string& password = "") {
        auto s = ServerInfo::create();
        s->setName("rdp test");
        s->setProtocol(2);
        s->setComputerType(1);
        s->setAddress("127.0.0.1");
        s->setPort(port);
        s->setQuality(4);
        s->setScreenWidth(1024);
        s->setScreenHeight(768);
        s->setHasSeenPasswordPage(true);
        s->setIsTemporaryServer(true);
        s->setRdpUsername(user);
        s->setRdpPassword(password);
        s->setShouldSavePassword(true);
        return s;
    }

    void connect(const ServerInfoRef& s) {
        ConnectionManager::sharedManager().connectToServer(s);
        cc = std::dynamic_pointer_cast<RDPConnectionController>(ConnectionManager::sharedManager().connectionController());
        ASSERT_NE(cc, nullptr);
    }

    VNCView* sessionView() const { return cc ? dynamic_cast<VNCView*>(cc->vncView()) : nullptr; }
    bool showing() const {
        VNCView* v = sessionView();
        return cc && cc->didGetFirstUpdate() && v && v->scrollView() && !v->hasLoadingImage();
    }
    // The session's alert (the cancel sheet is not one).
    static std::shared_ptr<AlertView> alert() {
        for (const auto& a : AlertView::visibleAlerts())
            if (a->tag() >= 400 && a->tag() <= 402) return a;
        return nullptr;
    }
    static int buttonTitled(const std::string& title) {
        auto a = alert();
        for (int i = 0; a && i < a->numberOfButtons(); ++i)
            if (a->buttonTitleAtIndex(i) == title) return i;
        return -1;
    }
    std::string state() const {
        return std::string("connecting ") + std::to_string(cc && cc->connecting()) + " connected " +
               std::to_string(cc && cc->connected()) + " view state " +
               std::to_string(cc && cc->vncView() ? cc->vncView()->connectionState() : -1) + " alert " +
               (alert() ? alert()->title() + ": " + alert()->message() : "none");
    }
    // Return on the keyboard, as the window system delivers it.
    static void pressReturn() {
        Application::shared().sendKey({KeyEvent::KeyDown, kHidReturn, 0});
        Application::shared().sendKey({KeyEvent::KeyUp, kHidReturn, 0});
    }
    // Waits for the first-use certificate question and accepts it.
    void acceptCertificate() {
        ASSERT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
        ASSERT_EQ(alert()->tag(), 401) << state();
        alert()->tapButton(buttonTitled("Accept"));
    }
    // Connects and waits until the screen is shown, accepting a certificate asked about.
    void connectAndShow(const ServerInfoRef& s) {
        connect(s);
        ASSERT_TRUE(runUntil([this] { return showing() || alert(); })) << state();
        if (!showing() && alert() && alert()->tag() == 401) alert()->tapButton(buttonTitled("Accept"));
        ASSERT_TRUE(runUntil([this] { return showing(); })) << state();
    }

    // The session is over: the list is back, and no thread or descriptor of the session is
    // left.
    void expectEndedCleanly(const std::string& what) {
        EXPECT_TRUE(runUntil([this] {
            return !cc->isConnectionThreadRunning() && !cc->isSSHThreadRunning() && window->rootViewController() == list;
        })) << what;
        EXPECT_EQ(cc->vncView(), nullptr) << what;
        bool clean = runUntil([this] { return openFds() <= baseFds && threads() <= baseThreads; });
        EXPECT_TRUE(clean) << what << ": descriptors " << openFds() << " (before " << baseFds << "), threads " << threads()
                           << " (before " << baseThreads << ")";
    }

    int baseFds = 0, baseThreads = 0;
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> list;
    std::vector<ServerSettingsPage> pages;
    std::shared_ptr<RDPConnectionController> cc;
};

}  // namespace ql::test
