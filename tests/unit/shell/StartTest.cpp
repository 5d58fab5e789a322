// Start-up with a large catalogue whose reading is slow: the window's first frame (the tab
// bar and the selected tab's bars) is drawn while the catalogue is still being read; once
// it arrives the list holds every computer, and what was saved meanwhile neither is lost
// nor writes an unread catalogue over the file. (Its own program: the shared catalogue is
// made here, on the file written first.)
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "platform/Keychain.h"
#include "platform/Strings.h"
#include "platform/UserDefaults.h"
#include "platform/sdl/SdlDisplay.h"
#include "shell/PalmdeckAppDelegate.h"
#include "shell/ServerTabs.h"
#include "unit/catalogue/TestUtil.h"
#include "unit/ui/UiTestSupport.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kCount = 3000;

ServerInfoRef computer(int i) {
    auto s = ServerInfo::create();
    char name[32];
    std::snprintf(name, sizeof name, "Computer %05d", i);
    s->setName(name);
    s->setAddress("10.1." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
    s->setComputerType(i % 3);
    return s;
}

// A settings page as the settings screens register them: it shows one record.
struct FakePage : ViewController {
    explicit FakePage(ServerInfoRef s) : server(std::move(s)) {}
    ServerInfoRef server;
};

// Holds the catalogue's reading thread until opened. It gives up after a long while, so
// that a start-up which waits for the reading ends in a failure rather than a hang.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false, gaveUp = false;
    void wait() {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, std::chrono::seconds(60), [this] { return open; })) gaveUp = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(m);
            open = true;
        }
        cv.notify_all();
    }
    bool hasGivenUp() {
        std::lock_guard<std::mutex> l(m);
        return gaveUp;
    }
};

class StartTest : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        Logger::sharedLogger().setConsoleEnabled(false);
        loadStringTables();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        SdlDisplayOptions o;
        o.windowSize = Size(1024, 768);
        o.hidden = true;
        o.resizable = false;
        std::string err;
        ASSERT_TRUE(display.start(o, &err)) << err;
    }
    void TearDown() override {
        delegate.reset();
        ServerManager::sharedManager().waitUntilSaved();
        display.stop();
        UiFixture::TearDown();
    }
    SdlDisplay display;
    std::unique_ptr<PalmdeckAppDelegate> delegate;
};

TEST_F(StartTest, TheFirstFrameComesWhileALargeCatalogueIsRead) {
    TempDir dir;
    const std::string file = dir.file("defaults.plist");
    {
        // The catalogue as an earlier run left it, opening on the account tab (signed out).
        UserDefaults prefs(file);
        Keychain keychain(dir.file("keychain.plist"));
        ServerManager earlier(prefs, keychain);
        ServerManager::List list;
        for (int i = 0; i < kCount; ++i) list.push_back(computer(i));
        earlier.setManualServerList(std::move(list));
        earlier.setSelectedServerTab(0);
        earlier.setHasSeenBoxAlert(true);
        earlier.saveServers();
        earlier.waitUntilSaved();
    }
    UserDefaults::setStandardPath(file);
    Gate gate;
    ServerManager::setListReadGate([&gate] { gate.wait(); });

    settingsServices().serverPage = [](ServerSettingsPage, const ServerInfoRef& s) { return std::make_shared<FakePage>(s); };
    delegate = std::make_unique<PalmdeckAppDelegate>();
    delegate->applicationDidFinishLaunching();
    // A link given on the command line, for a computer the catalogue may or may not hold:
    // its page opens once the catalogue has told which.
    delegate->openURL("quenlo://newcomer.example:5901?name=Newcomer");
    Application::shared().setApplicationState(ApplicationState::Active);
    // Two links handed over meanwhile wait for the catalogue too, then come one at a time.
    EXPECT_TRUE(delegate->openHandedOverURL("quenlo://first.example?name=First"));
    EXPECT_TRUE(delegate->openHandedOverURL("quenlo://second.example?name=Second"));
    advance(0.5);
    Application::shared().layoutWindows();
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(display.renderScreen(nullptr, px, w, h));
    ServerManager& sm = ServerManager::sharedManager();
    EXPECT_FALSE(gate.hasGivenUp()) << "the window waited for the catalogue";
    EXPECT_FALSE(sm.listsLoaded()) << "the frame came before the catalogue";
    // The frame: the navigation bar's grey along the top, the tab bar along the bottom.
    ASSERT_EQ(w, 1024);
    EXPECT_EQ(px[size_t(5) * w + w / 2] & 0xffffff, 0xf5f5f5u);
    auto& bar = delegate->slc()->tabBar();
    Rect tb = bar.convertRectTo(bar.bounds(), nullptr);
    EXPECT_FALSE(bar.isHidden());
    EXPECT_GT(tb.height(), 20);
    EXPECT_EQ(tb.maxY(), h);
    int ink = 0;
    for (int y = int(tb.minY()) + 2; y < h - 2; ++y)
        for (int x = 0; x < w; ++x) ink += (px[size_t(y) * w + x] & 0xffffff) != (px[size_t(tb.minY() + 1) * w] & 0xffffff);
    EXPECT_GT(ink, 100) << "the tab bar's items are drawn";

    // Meanwhile the user changes an option, which is saved at once.
    sm.setOnlyShowReachable(true);
    sm.savePrefs();

    gate.release();
    for (int i = 0; i < 60000 && !sm.listsLoaded(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        advance(0.001);
    }
    ASSERT_TRUE(sm.listsLoaded());
    EXPECT_EQ(sm.manualServerList().size(), size_t(kCount));
    advance(1);
    auto* page = delegate->nav() ? dynamic_cast<FakePage*>(delegate->nav()->topViewController()) : nullptr;
    ASSERT_NE(page, nullptr) << "the link's page, once the catalogue is in";
    EXPECT_EQ(page->server->name(), "Newcomer");
    EXPECT_EQ(page->server->port(), 5901);
    // Over that page the first handed-over link asks before closing it; the second waits.
    for (const char* name : {"First", "Second"}) {
        std::shared_ptr<AlertView> question;
        for (const auto& a : AlertView::visibleAlerts())
            if (a->tag() == PalmdeckAppDelegate::kOpenLinkQuestionTag) question = a;
        ASSERT_NE(question, nullptr) << name;
        EXPECT_EQ(question->message(), formatString(L("OPEN_LINK_CLOSES_PAGE"), {name}));
        EXPECT_EQ(delegate->waitingURLs(), std::string(name) == "First" ? 1u : 0u);
        question->tapButton(question->cancelButtonIndex());
        advance(0.1);
    }
    EXPECT_EQ(dynamic_cast<FakePage*>(delegate->nav()->topViewController()), page);
    delegate->nav()->popToRootViewController(false);
    sm.setOnlyShowReachable(false);
    delegate->slc()->tapTab(2);
    advance(1);
    EXPECT_EQ(delegate->slc()->manualTab()->tableView()->numberOfRows(0), kCount) << "the list fills when it arrives";
    sm.setOnlyShowReachable(true);
    sm.savePrefs();
    sm.waitUntilSaved();

    // On disk: every computer, and the option changed while they were being read.
    UserDefaults after(file);
    auto manual = after.sharedObjectForKey("manualServerList");
    ASSERT_TRUE(manual && manual->isDict());
    EXPECT_EQ(manual->dict().size(), size_t(kCount));
    EXPECT_TRUE(after.boolForKey("onlyShowReachable"));
    ServerManager::setListReadGate(nullptr);
    settingsServices() = {};
}

}  // namespace
