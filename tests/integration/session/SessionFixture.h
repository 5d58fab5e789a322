// The fixture of the in-process session tests: a window with a stand-in server list, the
// session hooks, and checks that a session has ended with nothing of it left running.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/UI.h"
#include "screen/ToolbarHandler.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "support/ProcessState.h"
#include "support/TestDeadline.h"

namespace ql::test {

// A click of the mouse at a point of the window (window coordinates), as a user's: it goes
// to whatever is there on top.
inline void clickAt(Window& window, const Point& p) {
    for (auto type : {MouseEvent::ButtonDown, MouseEvent::ButtonUp}) {
        MouseEvent e;
        e.type = type;
        e.button = 1;
        e.location = p;
        e.timestamp = RunLoop::main().now();
        Application::shared().sendMouse(window, e);
    }
}

// The centre of a view, in the coordinates of its window.
inline Point centreOnScreen(const View& v) {
    Rect r = v.convertRectTo(v.bounds(), nullptr);
    return Point(r.midX(), r.midY());
}

// Clicks the session toolbar's close button where it shows.
inline void clickToolbarClose(Window& window, const VNCView& view) {
    clickAt(window, centreOnScreen(*view.toolbarHandler()->closeButton()));
}

// Clicks Cancel on the sheet that a slow connection shows; false when there is none.
inline bool clickSheetCancel(Window& window, const VNCView& view) {
    auto sheet = view.disconnectAlertController();
    AlertView* panel = sheet ? sheet->panel() : nullptr;
    if (!panel || !panel->isVisible() || panel->numberOfButtons() != 1) return false;
    EXPECT_EQ(panel->buttonTitleAtIndex(0), L("CANCEL"));
    // As a user's click would: once it has been in front for the double-click time.
    if (!runUntil([panel] { return panel->takesPresses() || !panel->isVisible(); }) || !panel->isVisible()) return false;
    Rect b = panel->convertRectTo(panel->buttonRect(0), nullptr);
    clickAt(window, Point(b.midX(), b.midY()));
    return true;
}

class SessionFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RunLoop::current().makeMain();
        loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
        VNCView::registerFactory();
        ConnectionManager::sharedManager();
        ServerManager::sharedManager();
    }
    // What the test itself keeps open (its fake servers) counts as the baseline.
    void markBaseline() {
        baseFds = openFds();
        baseThreads = threads();
    }
    void SetUp() override {
        markBaseline();
        Screen::resetScreens(Size(1024, 768));
        window = std::make_shared<Window>(Rect(0, 0, 1024, 768));
        list = std::make_shared<ViewController>();
        window->setRootViewController(list);
        window->makeKeyAndVisible();
        SessionAppHooks hooks;
        hooks.window = [this] { return window.get(); };
        hooks.serverListController = [this] { return list; };
        hooks.showServerSettingsView = [this](ServerSettingsPage p, const ServerInfoRef&) { pages.push_back(p); };
        hooks.sessionDidEnd = [this] { ++ended; };
        setSessionAppHooks(hooks);
        setReachabilityProvider([] { return ReachabilityStatuses{0, 2, 2}; });
        cc = ConnectionManager::sharedManager().vncConnectionController();
    }
    void TearDown() override {
        ConnectionManager::sharedManager().shutdown();
        AlertView::dismissAll();
        RunLoop::main().runFor(0.05);
        setSessionAppHooks({});
        window.reset();
    }

    // Until pred holds, or the test's time is up; with `seconds`, at most that long.
    bool runUntil(const std::function<bool()>& pred) { return test::runUntil(pred); }
    bool runUntil(const std::function<bool()>& pred, double seconds) { return RunLoop::main().runUntil(pred, seconds); }

    static ServerInfoRef record(int port, int quality = 4) {
        auto s = ServerInfo::create();
        s->setName("test");
        s->setAddress("127.0.0.1");
        s->setPort(port);
        s->setQuality(quality);
        s->setHasSeenPasswordPage(true);
        s->setIsTemporaryServer(true);  // keeps the catalogue out of it
        s->setEncoding(-27, false);      // no JPEG: the picture must arrive exactly
        return s;
    }

    VNCView* sessionView() const { return dynamic_cast<VNCView*>(cc->vncView()); }
    bool showing() const {
        VNCView* v = sessionView();
        return cc->didGetFirstUpdate() && v && v->scrollView() && !v->hasLoadingImage();
    }
    std::shared_ptr<AlertView> alert() const {
        auto a = AlertView::visibleAlerts();
        return a.empty() ? nullptr : a.back();
    }
    // The session's own alert (the error, identity and password alerts; not the sheet).
    std::shared_ptr<AlertView> sessionAlert() const {
        for (const auto& a : AlertView::visibleAlerts())
            if (a->tag() >= 400 && a->tag() <= 402) return a;
        return nullptr;
    }

    // The session is over: the list is back and nothing of the session is left running.
    void expectEndedCleanly(const std::string& what) {
        EXPECT_TRUE(runUntil([this] { return !cc->isConnectionThreadRunning() && window->rootViewController() == list; }))
            << what;
        EXPECT_EQ(cc->vncView(), nullptr) << what;
        EXPECT_EQ(cc->frameBufferRef(), nullptr) << what;
        bool clean = runUntil([this] { return openFds() <= baseFds && threads() <= baseThreads; });
        EXPECT_TRUE(clean)
            << what << ": descriptors " << openFds() << " (before " << baseFds << "), threads " << threads()
            << " (before " << baseThreads << ")\n"
            << (clean ? "" : run("ls -l /proc/" + std::to_string(getpid()) + "/fd; cat /proc/" + std::to_string(getpid()) + "/task/*/comm"));
    }

    int baseFds = 0, baseThreads = 0;
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> list;
    std::vector<ServerSettingsPage> pages;
    int ended = 0;
    std::shared_ptr<ConnectionController> cc;
};

}  // namespace ql::test
