// The session option screens with real sessions: the options screen over a session of the
// harness's Xvnc (its switches act at once: view-only stops input), encodings and colours
// chosen on the screens reaching the next connection pixel-exact, and the display chooser
// against our own Apple test server announcing two displays, or a hostile count of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "integration/session/FakeRfbServer.h"
#include "integration/session/SessionFixture.h"
#include "screen/ToolbarHandler.h"
#include "settings/ChoiceListScreens.h"
#include "settings/ServerViewAdvancedController.h"
#include "settings/ServerViewEncodings.h"
#include "settings/ServerViewMultiMonitorController.h"
#include "settings/SettingsRegistration.h"
#include "support/Peer.h"
#include "support/Picture.h"
#include "support/RfbTestServer.h"

namespace ql {
namespace {

class SessionOptionsLive : public test::SessionFixture {
protected:
    void SetUp() override {
        test::SessionFixture::SetUp();
        registerSettingsServices();
        // The list is a navigation controller, as a server tab is.
        home = std::make_shared<ViewController>();
        auto nav = NavigationController::make(home);
        list = nav;
        window->setRootViewController(list);
    }
    void TearDown() override {
        test::SessionFixture::TearDown();
        settingsServices() = {};
        setDetailScreenHooks({});
        JingleServerManager::registerShared(nullptr);
    }
    void settle(double seconds = 1) {
        RunLoop::main().runFor(seconds);
        Application::shared().layoutWindows();
    }
    NavigationController& listNav() { return dynamic_cast<NavigationController&>(*list); }
    // The screen the session presented over itself.
    template <class S>
    S* presented() {
        auto* nav = dynamic_cast<NavigationController*>(cc->presentedViewController());
        return nav ? dynamic_cast<S*>(nav->topViewController()) : nullptr;
    }
    static void flip(Switch& sw) {
        sw.setOn(!sw.isOn());
        sw.sendActionsForControlEvents(kControlEventValueChanged);
    }
    // A click of `button` at a pixel of the server's screen, given where the session shows it.
    void click(int x, int y, int button) {
        VNCView* v = sessionView();
        auto sv = v->scrollView();
        double z = sv->zoomFactor();
        Point o = sv->contentOffset();
        for (auto type : {MouseEvent::Moved, MouseEvent::ButtonDown, MouseEvent::ButtonUp}) {
            MouseEvent e;
            e.type = type;
            e.location = Point((x + 0.5) * z - o.x, (y + 0.5) * z - o.y);
            e.button = type == MouseEvent::Moved ? 0 : button;
            v->touchScrollView()->mouseEvent(e);
        }
    }
    // Every pixel the tiles show equals `expected` (0xRRGGBB) of the server's pixel.
    int mismatches(const test::Picture& picture, const std::function<uint32_t(uint32_t)>& expected) {
        int bad = 0;
        for (const auto& t : sessionView()->scrollView()->screenViews()) {
            if (t->isParked() || t->isHidden()) continue;
            Rect c = t->sourceCell();
            int x0 = int(c.x()), y0 = int(c.y()), w = int(c.width()), h = int(c.height());
            std::vector<uint32_t> px(size_t(w) * h);
            t->source()->readPixels(x0, y0, w, h, px.data(), w);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    uint32_t want = expected(picture.at(x0 + x, y0 + y));
                    if ((px[size_t(y) * w + x] & 0xFFFFFF) != want && ++bad < 5)
                        ADD_FAILURE() << "at " << x0 + x << "," << y0 + y << std::hex << " shown " << px[size_t(y) * w + x]
                                      << " expected " << want;
                }
        }
        return bad;
    }

    std::shared_ptr<ViewController> home;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Over a running session the options screen edits the session's own record: CONTROLS off
// makes the session view-only at once (no pointer event leaves, the toolbar's input items
// go grey); the connection-time settings are shown read-only.
TEST_F(SessionOptionsLive, SwitchesActOnTheRunningSession) {
    test::Peer peer("session-xvnc");
    ASSERT_TRUE(peer.available());
    std::string display = peer.get("DISPLAY");
    // What the server's display receives (tests/support/xinputlog.c), once it says it listens.
    std::string log = std::string(QUENLO_BINARY_DIR) + "/options-input.log";
    std::remove(log.c_str());
    test::Child inputLog = test::spawn({QUENLO_XINPUTLOG, display, log}, {}, log + ".out");
    inputLog.watch("the server's input log");
    ASSERT_TRUE(test::waitFor([&] { return readFile(log).find("ready\n") != std::string::npos; })) << readFile(log + ".out");

    auto s = record(peer.port());
    s->setComputerType(2);
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return showing(); }));
    ToolbarHandler* toolbar = sessionView()->toolbarHandler();
    ASSERT_NE(toolbar, nullptr);
    ASSERT_TRUE(runUntil([&] { return toolbar->optionsItem()->isEnabled() && toolbar->modbarItem()->isEnabled(); }));

    toolbar->showOptions();
    settle();
    auto* options = presented<ServerViewAdvancedController>();
    ASSERT_NE(options, nullptr);
    EXPECT_TRUE(options->isOnline());
    EXPECT_TRUE(cc->isShowingOptionsView());
    EXPECT_EQ(options->server(), s);
    // Read-only here: colours in force and the refresh rate, no encodings.
    auto& table = *options->myTableView();
    EXPECT_EQ(table.cellForRow({options->kSettingsSection, 0})->textLabel()->text(), L("COLORS"));
    EXPECT_EQ(table.cellForRow({options->kSettingsSection, 0})->detailTextLabel()->text(),
              ServerInfo::getQualityTitleForValue(4, false));

    flip(options->controlsEnabledSwitch());
    EXPECT_FALSE(s->controlsEnabled());
    EXPECT_FALSE(toolbar->modbarItem()->isEnabled()) << "the toolbar follows at once";
    options->navigationItem().rightBarButtonItem()->trigger();
    settle();
    EXPECT_EQ(cc->presentedViewController(), nullptr);
    EXPECT_FALSE(cc->isShowingOptionsView());

    click(200, 100, 3);  // view-only: must not arrive
    // Controls on again: a click that must arrive. The stream keeps its order, so once it
    // has arrived the first one would have too.
    toolbar->showOptions();
    settle();
    options = presented<ServerViewAdvancedController>();
    ASSERT_NE(options, nullptr);
    flip(options->controlsEnabledSwitch());
    EXPECT_TRUE(s->controlsEnabled());
    options->navigationItem().rightBarButtonItem()->trigger();
    settle();
    click(123, 45, 1);
    // (Over at once should the log end: the test has then failed, with its output.)
    EXPECT_TRUE(runUntil([&] { return test::aWatchedChildEnded() || readFile(log).find("\nbutton 1 ") != std::string::npos; }) &&
                !test::aWatchedChildEnded())
        << readFile(log);
    EXPECT_EQ(readFile(log).find("\nbutton 3 "), std::string::npos) << "a click went out while view-only";
    inputLog.stop();

    cc->hideScreenView();
    expectEndedCleanly("options over the session");
}

// Encodings and colours chosen on the option screens are what the next connection asks
// for: a server told to leave Tight (lossy JPEG) and send thousands of colours shows its
// screen exactly at that depth.
TEST_F(SessionOptionsLive, EncodingsAndColoursChosenOnTheScreensReachTheNextConnection) {
    test::Peer xvnc("xvnc-none");
    ASSERT_TRUE(xvnc.available());
    test::Peer rfb("rfbtest");
    QL_REQUIRE_PEER(rfb);
    auto picture = xvnc.picture();
    ASSERT_FALSE(picture.empty());

    auto s = record(xvnc.port(), 4);
    s->setEncoding(-27, true);  // the default Tight with JPEG
    ASSERT_TRUE(s->isEnabledEncoding(7));

    // The options screen as the server page opens it.
    auto options = std::make_shared<ServerViewAdvancedController>(false);
    options->setServer(s);
    listNav().pushViewController(options, false);
    settle(0.1);
    options->myTableView()->tapRow({options->kSettingsSection, options->kEncodingsRow});
    settle();
    auto* encodings = dynamic_cast<ServerViewEncodings*>(listNav().topViewController());
    ASSERT_NE(encodings, nullptr);
    encodings->myTableView()->tapRow({0, 0});
    settle();
    auto* tight = dynamic_cast<ServerViewEncodingsTight*>(listNav().topViewController());
    ASSERT_NE(tight, nullptr);
    tight->tightSwitch().setOn(false);
    tight->tightSwitch().sendActionsForControlEvents(kControlEventTouchUpInside);
    listNav().popViewController(false);
    settle(0.1);
    // ZRLE off too: Hextile carries the picture.
    encodings->switchAt(0).setOn(false);
    encodings->switchAt(0).sendActionsForControlEvents(kControlEventValueChanged);
    listNav().popViewController(false);
    settle(0.1);
    options->myTableView()->tapRow({options->kSettingsSection, options->kQualityRow});
    settle();
    auto* colours = dynamic_cast<ServerViewQualityController*>(listNav().topViewController());
    ASSERT_NE(colours, nullptr);
    colours->myTableView()->tapRow({0, 3});  // thousands
    listNav().popToRootViewController(false);
    settle(0.1);
    EXPECT_EQ(s->quality(), 3);
    for (int e : ServerInfo::getTightEncodingsArray()) EXPECT_FALSE(s->isEnabledEncoding(e)) << e;
    EXPECT_FALSE(s->isEnabledEncoding(16));

    // What the connection announces.
    auto probe = record(test::portOf(rfb, "encodings-seen"), 4);
    probe->setEncodingsArray(s->encodingsArray());
    ConnectionManager::sharedManager().connectToServer(probe);
    nlohmann::json announced;
    ASSERT_TRUE(runUntil([&] {
        announced = test::statValue(rfb, "encodings-seen", "encodings");
        return announced.is_array();
    }));
    std::vector<int> sent = announced.get<std::vector<int>>();
    EXPECT_EQ(std::find(sent.begin(), sent.end(), 7), sent.end());
    EXPECT_EQ(std::find(sent.begin(), sent.end(), 16), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), 5), sent.end());
    cc->hideScreenView();
    expectEndedCleanly("encodings announced");

    // The picture at that depth: each component rounded to 5 bits by the server, widened
    // again by the client (v << 3), exactly.
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return showing(); }));
    EXPECT_EQ(cc->frameBufferRef()->format().bitsPerPixel, 16);
    auto to5 = [](uint32_t v) { return ((v * 31 + 128) / 255) << 3; };
    EXPECT_EQ(mismatches(picture, [&](uint32_t p) { return to5(p >> 16) << 16 | to5((p >> 8) & 255) << 8 | to5(p & 255); }), 0);
    cc->hideScreenView();
    expectEndedCleanly("thousands of colours");
}

// The display chooser of a session whose Apple server has two displays: the rows in the
// server's order and all displays last; a choice sends the display's id as the server gave
// it, the all-displays row the all-displays flag, Done nothing.
TEST_F(SessionOptionsLive, DisplayChooserSelectsTheServersDisplays) {
    test::Peer rfb("rfbtest");
    QL_REQUIRE_PEER(rfb);
    auto s = record(test::portOf(rfb, "two-displays"), 4);
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return showing(); })) << (alert() ? alert()->message() : "");
    ToolbarHandler* toolbar = sessionView()->toolbarHandler();
    ASSERT_TRUE(runUntil([&] { return toolbar->multiMonitorIconEnabled() && toolbar->multiMonitorItem()->isEnabled(); }));

    struct Step {
        int row;  // -1: Done
        std::vector<std::string> select;
    };
    const Step steps[] = {
        {1, {"000000fffffffe"}},
        {-1, {"000000fffffffe"}},
        {2, {"000000fffffffe", "010000ffffffff"}},
        {0, {"000000fffffffe", "010000ffffffff", "0000000a0b0c0d"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.row);
        toolbar->showMultiMonitorOptions();
        settle();
        auto* chooser = presented<ServerViewMultiMonitorController>();
        ASSERT_NE(chooser, nullptr);
        auto& table = *chooser->monitorTable();
        ASSERT_EQ(table.numberOfRows(0), 3);
        EXPECT_EQ(table.cellForRow({0, 0})->textLabel()->text(), "Display 1 (64 x 48)");
        EXPECT_EQ(table.cellForRow({0, 1})->textLabel()->text(), "Display 2 (64 x 48)");
        EXPECT_EQ(table.cellForRow({0, 2})->textLabel()->text(), "All Displays (128 x 48)");
        if (step.row < 0)
            chooser->navigationItem().rightBarButtonItem()->trigger();
        else
            table.tapRow({0, step.row});
        settle();
        EXPECT_EQ(cc->presentedViewController(), nullptr);
        EXPECT_FALSE(cc->isShowingOptionsView());
        // The all-displays row sends the flag (and an id of -1).
        const std::vector<std::string>& want = step.select;
        EXPECT_TRUE(runUntil([&] { return test::statList(rfb, "two-displays", "select").size() >= want.size(); }));
        EXPECT_EQ(test::statList(rfb, "two-displays", "select"), want);
    }
    cc->hideScreenView();
    expectEndedCleanly("two displays");
}

// While the account is signed in the options over a session send the remote screen, as
// the session shows it, for the account's user; the service's answer is shown.
TEST_F(SessionOptionsLive, ScreenshotOfTheRunningSession) {
    class SignedIn : public JingleServerManager {
    public:
        std::string username() const override { return "me@example.org"; }
        void setUsername(const std::string&) override {}
        std::string password() const override { return ""; }
        void setPassword(const std::string&) override {}
        bool savePassword() const override { return false; }
        void setSavePassword(bool) override {}
        bool hasAuthenticated() const override { return true; }
        std::string authenticationID() const override { return "me@example.org"; }
    };
    struct Sent {
        int width = 0, height = 0;
        size_t pixels = 0;
        std::string user;
        double zoom = 0;
        ScreenshotApiProtocol* delegate = nullptr;
    };
    class RecordingApi : public ScreenshotApi {
    public:
        RecordingApi(ScreenshotApiProtocol* d, Sent& sent) : ScreenshotApi(d), sent_(sent) { sent_.delegate = d; }
        void uploadDesktopScreenshot(const std::vector<uint32_t>& pixels, int width, int height, const std::string& user,
                                     double zoom, double, double) override {
            sent_.width = width, sent_.height = height, sent_.pixels = pixels.size(), sent_.user = user, sent_.zoom = zoom;
        }

    private:
        Sent& sent_;
    };
    test::Peer peer("xvnc-none");
    ASSERT_TRUE(peer.available());
    JingleServerManager::registerShared(std::make_shared<SignedIn>());
    Sent sent;
    DetailScreenHooks hooks = detailScreenHooks();
    hooks.makeScreenshotApi = [&sent](ScreenshotApiProtocol* d) { return std::make_unique<RecordingApi>(d, sent); };
    setDetailScreenHooks(hooks);

    ConnectionManager::sharedManager().connectToServer(record(peer.port()));
    ASSERT_TRUE(runUntil([this] { return showing(); }));
    ToolbarHandler* toolbar = sessionView()->toolbarHandler();
    ASSERT_TRUE(runUntil([&] { return toolbar->optionsItem()->isEnabled(); }));
    toolbar->showOptions();
    settle();
    auto* options = presented<ServerViewAdvancedController>();
    ASSERT_NE(options, nullptr);
    ASSERT_EQ(options->kScreenshotSection, 0);
    options->myTableView()->tapRow({0, 0});
    settle();
    auto sheets = AlertView::visibleAlerts();
    ASSERT_EQ(sheets.size(), 1u);
    sheets[0]->tapButton(sheets[0]->destructiveButtonIndex());
    settle();
    // The picture is taken on the connection's thread, between two updates of the server.
    ASSERT_TRUE(runUntil([&] { return sent.delegate && sent.pixels > 0; })) << "no picture was sent";
    EXPECT_EQ(sent.width, std::stoi(peer.get("WIDTH")));
    EXPECT_EQ(sent.height, std::stoi(peer.get("HEIGHT")));
    EXPECT_EQ(sent.pixels, size_t(sent.width) * size_t(sent.height));
    EXPECT_EQ(sent.user, "me@example.org");
    EXPECT_DOUBLE_EQ(sent.zoom, sessionView()->scrollView()->zoomFactor());
    EXPECT_GT(options->statusView()->alpha(), 0.9) << "the overlay shows while it uploads";
    ASSERT_NE(sent.delegate, nullptr);
    sent.delegate->uploadedScreenshotWithId("42");
    settle();
    ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(AlertView::visibleAlerts()[0]->title(), L("SUCCESS"));
    EXPECT_EQ(options->statusView()->alpha(), 0);
    AlertView::dismissAll();
    options->navigationItem().rightBarButtonItem()->trigger();
    settle();
    cc->hideScreenView();
    expectEndedCleanly("screenshot");
}

// The screenshot is taken where the pixels are written, between two updates: against a
// server streaming whole screens of one colour each, every picture is of one colour. The
// pictures go on until they have caught many different updates (each picture is checked as
// it comes): how many pictures that takes depends on how fast the machine draws and
// streams, the verdict does not.
TEST_F(SessionOptionsLive, ScreenshotsNeverCatchAnUpdateHalfDrawn) {
    class SignedIn : public JingleServerManager {
    public:
        std::string username() const override { return "me@example.org"; }
        void setUsername(const std::string&) override {}
        std::string password() const override { return ""; }
        void setPassword(const std::string&) override {}
        bool savePassword() const override { return false; }
        void setSavePassword(bool) override {}
        bool hasAuthenticated() const override { return true; }
        std::string authenticationID() const override { return "me@example.org"; }
    };
    // What the pictures showed: how many came, the screens (colours) they caught, and each
    // that was not of one colour or not of the whole screen.
    struct Shots {
        size_t count = 0;
        std::set<uint32_t> screens;
        std::vector<std::string> faults;
        ScreenshotApiProtocol* delegate = nullptr;
    };
    class RecordingApi : public ScreenshotApi {
    public:
        RecordingApi(ScreenshotApiProtocol* d, Shots& shots) : ScreenshotApi(d), shots_(shots) { shots_.delegate = d; }
        void uploadDesktopScreenshot(const std::vector<uint32_t>& pixels, int, int, const std::string&, double, double,
                                     double) override {
            const size_t i = shots_.count++;
            if (pixels.size() != size_t(800) * 600) {
                shots_.faults.push_back("picture " + std::to_string(i) + " has " + std::to_string(pixels.size()) +
                                        " pixels");
                return;
            }
            const size_t mixed = size_t(
                std::count_if(pixels.begin(), pixels.end(), [&](uint32_t v) { return v != pixels.front(); }));
            if (mixed)
                shots_.faults.push_back("picture " + std::to_string(i) + " holds two updates (" +
                                        std::to_string(mixed) + " pixels differ from its first)");
            else
                shots_.screens.insert(pixels.front());
        }

    private:
        Shots& shots_;
    };
    JingleServerManager::registerShared(std::make_shared<SignedIn>());
    Shots shots;
    DetailScreenHooks hooks = detailScreenHooks();
    hooks.makeScreenshotApi = [&shots](ScreenshotApiProtocol* d) { return std::make_unique<RecordingApi>(d, shots); };
    setDetailScreenHooks(hooks);

    test::FakeRfbServer server(test::FakeRfbServer::Mode::Stream, 800, 600);
    server.drawWholeScreen();
    markBaseline();
    auto s = record(server.port());
    s->setRefreshRate(1);  // the next update as soon as one is drawn
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return showing(); }));
    ToolbarHandler* toolbar = sessionView()->toolbarHandler();
    ASSERT_TRUE(runUntil([&] { return toolbar->optionsItem()->isEnabled(); }));
    toolbar->showOptions();
    settle();
    auto* options = presented<ServerViewAdvancedController>();
    ASSERT_NE(options, nullptr);
    // Picture after picture while the updates stream in, each with the main loop turning
    // a little in between (the updates are asked for from there), until at least kShots
    // pictures have caught more than kScreens different updates.
    constexpr size_t kShots = 150, kScreens = 20;
    const int updatesBefore = server.updatesSent();
    while (shots.count < kShots || shots.screens.size() <= kScreens) {
        const size_t before = shots.count;
        options->uploadScreenshot();
        ASSERT_TRUE(runUntil([&] { return shots.count > before; })) << "picture " << before << " never came";
        AlertView::dismissAll();
        RunLoop::main().runFor(0.002);
        ASSERT_GT(test::testSecondsLeft(), 0)
            << shots.count << " pictures caught " << shots.screens.size() << " different updates of "
            << server.updatesSent() - updatesBefore << " streamed meanwhile; more than " << kScreens << " were awaited";
    }
    EXPECT_TRUE(shots.faults.empty()) << shots.faults.size() << " of " << shots.count
                                      << " pictures are wrong, the first: " << shots.faults.front();
    options->navigationItem().rightBarButtonItem()->trigger();
    settle();
    cc->hideScreenView();
    expectEndedCleanly("screenshots while streaming");
}

// A server that claims more displays than the session keeps: every row is within the
// records, all displays follow the last one, and no size is negative.
TEST_F(SessionOptionsLive, DisplayChooserStaysWithinAHostileServersRecords) {
    test::Peer rfb("rfbtest");
    QL_REQUIRE_PEER(rfb);
    auto s = record(test::portOf(rfb, "displays-hostile"), 4);
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return showing(); })) << (alert() ? alert()->message() : "");
    ToolbarHandler* toolbar = sessionView()->toolbarHandler();
    ASSERT_TRUE(runUntil([&] { return toolbar->multiMonitorIconEnabled() && toolbar->multiMonitorItem()->isEnabled(); }));
    toolbar->showMultiMonitorOptions();
    settle();
    auto* chooser = presented<ServerViewMultiMonitorController>();
    ASSERT_NE(chooser, nullptr);
    // The title reads on the chooser's light bar.
    if (auto* nav = dynamic_cast<NavigationController*>(cc->presentedViewController())) {
        Color bar = nav->navigationBar().barTintColor(), title = nav->navigationBar().titleTextColor();
        auto luma = [](const Color& c) { return 0.3 * c.r + 0.59 * c.g + 0.11 * c.b; };
        EXPECT_GT(std::abs(luma(bar) - luma(title)), 0.5);
    }
    int kept = int(cc->getMonitorDetails().size());
    EXPECT_LE(kept, 64);
    auto& table = *chooser->monitorTable();
    ASSERT_EQ(table.numberOfRows(0), kept + 1);
    EXPECT_EQ(chooser->getMonitorDetailsForRow(kept), "All Displays (64 x 48)");
    for (int r = 0; r < kept; ++r)
        EXPECT_EQ(chooser->getMonitorDetailsForRow(r), "Display " + std::to_string(r + 1) + " (0 x 0)");
    table.tapRow({0, kept});
    settle();
    EXPECT_TRUE(runUntil([&] { return !test::statList(rfb, "displays-hostile", "select").empty(); }));
    EXPECT_EQ(test::statList(rfb, "displays-hostile", "select"), std::vector<std::string>{"010000ffffffff"});
    cc->hideScreenView();
    expectEndedCleanly("hostile displays");
}

}  // namespace
}  // namespace ql
