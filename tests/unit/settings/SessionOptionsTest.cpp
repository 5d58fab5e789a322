// The session option screens, headless: the options screen offline and over a session,
// the encodings and Tight screens, the keyboard list and the display chooser.
#include <cstring>

#include "screen/LanguageManager.h"
#include "settings/ServerViewAdvancedController.h"
#include "settings/ServerViewEncodings.h"
#include "settings/ServerViewKeyboardMappingController.h"
#include "settings/ServerViewMultiMonitorController.h"
#include "unit/settings/SettingsTestSupport.h"

namespace ql::test {
namespace {

// An account that is signed in or not.
class FakeAccount : public JingleServerManager {
public:
    explicit FakeAccount(bool signedIn) : signedIn_(signedIn) {}
    std::string username() const override { return "me@example.org"; }
    void setUsername(const std::string&) override {}
    std::string password() const override { return ""; }
    void setPassword(const std::string&) override {}
    bool savePassword() const override { return false; }
    void setSavePassword(bool) override {}
    int loginState() const override { return signedIn_ ? 1 : 0; }

private:
    bool signedIn_;
};

class Recorder : public ServerViewAdvancedControllerDelegate, public ServerViewMultiMonitorControllerDelegate {
public:
    void doneWasClickedOnAdvancedOptions() override { calls.push_back("done"); }
    void showGestureHintsFromAdvancedOptions() override { calls.push_back("hints"); }
    void didSelectMonitor(const DisplayChoice& c) override { choices.push_back(c); }
    std::vector<std::string> calls;
    std::vector<DisplayChoice> choices;
};

class SessionOptions : public SettingsFixture {
protected:
    void TearDown() override {
        AlertView::dismissAll();
        JingleServerManager::registerShared(nullptr);
        SettingsFixture::TearDown();
    }
    // The screen as the session toolbar shows it: in a navigation controller presented
    // over the window's root.
    std::shared_ptr<ServerViewAdvancedController> presentOnline(const ServerInfoRef& s,
                                                                ServerViewAdvancedControllerDelegate* d = nullptr) {
        auto screen = std::make_shared<ServerViewAdvancedController>(true);
        screen->setDelegate(d);
        screen->setServer(s);
        nav->presentViewController(NavigationController::make(screen), false);
        runFor0();
        settle();
        return screen;
    }
    static ServerInfoRef vnc(int computerType) {
        auto s = savedRecord("Studio", "10.0.0.5");
        s->setComputerType(computerType);
        return s;
    }
    static ServerInfoRef rdp() {
        auto s = savedRecord("Office", "10.0.0.6", 3389);
        s->setProtocol(2);
        s->setComputerType(1);
        return s;
    }
    // A row of a table that scrolls, brought into view first.
    static TableViewCell* scrolledTo(ServerViewGenericDetailController& s, int section, int row) {
        s.myTableView()->scrollToRow({section, row}, TableViewScrollPosition::Middle, false);
        Application::shared().layoutWindows();
        return cell(s, section, row);
    }
    static std::string rowText(ServerViewGenericDetailController& s, int section, int row) {
        auto* c = scrolledTo(s, section, row);
        return c ? c->textLabel()->text() : "<no cell>";
    }
    static std::vector<int> checkedRows(ServerViewGenericDetailController& s) {
        std::vector<int> out;
        for (int r = 0; r < s.myTableView()->numberOfRows(0); ++r)
            if (auto* c = scrolledTo(s, 0, r); c && c->accessoryType() == TableViewCellAccessory::Checkmark) out.push_back(r);
        return out;
    }
    static void flip(Switch& sw) {
        sw.setOn(!sw.isOn());
        sw.sendActionsForControlEvents(kControlEventValueChanged);
    }
};

// ---------------------------------------------------------------- options: the rows

TEST_F(SessionOptions, SettingsRowsFollowTheRecordOfflineAndOnline) {
    struct Case {
        const char* name;
        std::function<ServerInfoRef()> make;
        bool online;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"VNC Mac", [] { return vnc(0); }, false, {L("ENCODINGS"), L("COLORS"), L("KEYBOARD_MAPPING"), L("REFRESH")}},
        {"VNC Linux", [] { return vnc(2); }, false, {L("ENCODINGS"), L("COLORS"), L("REFRESH")}},
        {"RDP", [] { return rdp(); }, false, {L("COLORS"), L("KEYBOARD_MAPPING")}},
        // Over a session the encodings are left out, and nothing else.
        {"VNC Mac online", [] { return vnc(0); }, true, {L("COLORS"), L("KEYBOARD_MAPPING"), L("REFRESH")}},
        {"VNC Linux online", [] { return vnc(2); }, true, {L("COLORS"), L("REFRESH")}},
        {"RDP online", [] { return rdp(); }, true, {L("COLORS"), L("KEYBOARD_MAPPING")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = c.make();
        s->setQuality(4);
        s->setEffectiveQuality(3);
        std::shared_ptr<ServerViewAdvancedController> screen;
        if (c.online) {
            screen = presentOnline(s);
        } else {
            nav->popToRootViewController(false);
            screen = open<ServerViewAdvancedController>(s);
        }
        EXPECT_EQ(screen->title(), L(c.online ? "OPTIONS" : "ADVANCED"));
        int section = screen->kSettingsSection;
        EXPECT_EQ(texts(*screen, section), c.rows);
        // Offline the colours row shows the setting, online the colours in force.
        int colours = c.online ? 0 : (s->isRDP() ? 0 : 1);
        EXPECT_EQ(detail(*screen, section, colours),
                  ServerInfo::getQualityTitleForValue(c.online ? 3 : 4, s->isRDP()));
        auto* first = cell(*screen, section, 0);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->accessoryType(),
                  c.online ? TableViewCellAccessory::None : TableViewCellAccessory::DisclosureIndicator);
        EXPECT_EQ(screen->titleForFooter(*screen->myTableView(), section),
                  c.online ? L("TO_EDIT_THE_ABOVE_SETTINGS_TAP_THE_SERVERS_BLUE_ARROW_BUTTON_IN_THE_MAIN_SERVERS_LIST") : "");
        if (c.online) {
            // Read-only: a tap opens nothing.
            tap(*screen, section, 0);
            EXPECT_EQ(screen->navigationController()->viewControllers().size(), 1u);
            nav->dismissViewController(false);
            settle();
        }
    }
}

TEST_F(SessionOptions, KeyboardRowSaysWhatTheRecordUses) {
    Application::shared().setUserInterfaceIdiom(InterfaceIdiom::Phone);
    auto s = vnc(0);
    s->setKeyboardMappingType(3);
    s->setMacScancodeKeyboardMappingID("");
    auto screen = open<ServerViewAdvancedController>(s);
    EXPECT_EQ(text(*screen, 0, screen->kKeyboardMappingRow), L("KEYBOARD"));
    EXPECT_EQ(detail(*screen, 0, screen->kKeyboardMappingRow), L("GERMAN"));
    s->setAuthenticationType(1);
    screen->viewWillAppear(false);
    EXPECT_EQ(detail(*screen, 0, screen->kKeyboardMappingRow), "Automatic");
}

TEST_F(SessionOptions, SwitchSectionsAndTheScreenshotRowByMode) {
    struct Case {
        bool online, signedIn;
        int switchRows;
        bool screenshot;
    };
    for (const Case& c : {Case{false, true, 7, false}, Case{true, false, 8, false}, Case{true, true, 8, true}}) {
        SCOPED_TRACE(testing::Message() << "online " << c.online << " signed in " << c.signedIn);
        JingleServerManager::registerShared(std::make_shared<FakeAccount>(c.signedIn));
        auto s = vnc(0);
        std::shared_ptr<ServerViewAdvancedController> screen;
        if (c.online) {
            screen = presentOnline(s);
        } else {
            nav->popToRootViewController(false);
            screen = open<ServerViewAdvancedController>(s);
        }
        auto& table = *screen->myTableView();
        EXPECT_EQ(table.numberOfSections(), c.screenshot ? 3 : 2);
        EXPECT_EQ(screen->kScreenshotSection >= 0, c.screenshot);
        EXPECT_EQ(table.numberOfRows(screen->kSwitchSection), c.switchRows);
        EXPECT_EQ(texts(*screen, screen->kSwitchSection).front(), L("ROTATION_LOCK"));
        if (c.online) {
            EXPECT_EQ(text(*screen, screen->kSwitchSection, 7), L("SHOW_GESTURE_HINTS"));
            // Over a session: Done, never Connect.
            auto done = screen->navigationItem().rightBarButtonItem();
            ASSERT_NE(done, nullptr);
            EXPECT_TRUE(done->isSystemItem());
        }
        if (c.screenshot) {
            EXPECT_EQ(text(*screen, 0, 0), L("SAVE_SCREENSHOT"));
        }
        if (c.online) {
            nav->dismissViewController(false);
            settle();
        }
    }
}

// ---------------------------------------------------------------- options: the switches

TEST_F(SessionOptions, SwitchesWriteAndSaveTheRecordAtEachChange) {
    auto s = vnc(0);
    auto screen = open<ServerViewAdvancedController>(s);
    struct Case {
        int row;
        std::function<bool(const ServerInfo&)> field;
    };
    const Case cases[] = {
        {ServerViewAdvancedController::kRotationRow, [](const ServerInfo& r) { return r.lockRotation(); }},
        {ServerViewAdvancedController::kInvertScrollingRow, [](const ServerInfo& r) { return r.isScrollingInverted(); }},
        {ServerViewAdvancedController::kMomentumRow, [](const ServerInfo& r) { return r.momentum(); }},
        {ServerViewAdvancedController::kInvertMouseRow, [](const ServerInfo& r) { return !r.isPalmdeck(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        Switch& sw = screen->switchForRow(c.row);
        EXPECT_EQ(sw.isOn(), c.field(*s));
        saved.clear();
        flip(sw);
        EXPECT_EQ(c.field(*s), sw.isOn());
        EXPECT_EQ(savesOf(s), 1);
    }
}

TEST_F(SessionOptions, ControlsAndShowScreenAreNeverBothOff) {
    auto s = vnc(2);
    auto screen = open<ServerViewAdvancedController>(s);
    Switch& controls = screen->controlsEnabledSwitch();
    Switch& show = screen->screenViewSwitch();
    ASSERT_TRUE(controls.isOn() && show.isOn());
    flip(show);
    EXPECT_FALSE(s->screenView());
    flip(controls);  // off while the screen is off: the screen comes back
    EXPECT_FALSE(s->controlsEnabled());
    EXPECT_TRUE(show.isOn());
    EXPECT_TRUE(s->screenView());
    flip(show);  // off while the controls are off: the controls come back
    EXPECT_FALSE(s->screenView());
    EXPECT_TRUE(controls.isOn());
    EXPECT_TRUE(s->controlsEnabled());
}

TEST_F(SessionOptions, InvertMouseFollowsControlsAndTouchscreen) {
    auto s = vnc(2);
    auto screen = open<ServerViewAdvancedController>(s);
    Switch& controls = screen->controlsEnabledSwitch();
    Switch& invert = screen->invertMouseSwitch();
    Switch& touch = screen->touchScreenSwitch();
    ASSERT_FALSE(touch.isOn());
    flip(controls);  // off
    EXPECT_FALSE(s->isPalmdeck());
    EXPECT_TRUE(invert.isOn());
    EXPECT_FALSE(invert.isEnabled());
    flip(controls);  // on
    EXPECT_TRUE(s->isPalmdeck());
    EXPECT_FALSE(invert.isOn());
    EXPECT_TRUE(invert.isEnabled());
    flip(touch);  // touchscreen mode on
    EXPECT_TRUE(s->isTouchScreen());
    EXPECT_FALSE(invert.isEnabled());

    // A touch panel has both switches off limits from the start.
    auto panel = vnc(3);
    auto other = open<ServerViewAdvancedController>(panel);
    EXPECT_FALSE(other->touchScreenSwitch().isEnabled());
    EXPECT_FALSE(other->invertMouseSwitch().isEnabled());
}

TEST_F(SessionOptions, RotationLockTakesTheOrientationOnlyWhenItGoesOn) {
    auto s = vnc(0);
    Screen::resetScreens(Size(1024, 768));
    ASSERT_EQ(Application::shared().statusBarOrientation(), InterfaceOrientation::LandscapeRight);
    auto screen = open<ServerViewAdvancedController>(s);
    flip(screen->rotationSwitch());
    EXPECT_TRUE(s->lockRotation());
    EXPECT_EQ(s->lockRotationOrientation(), int(InterfaceOrientation::LandscapeRight));
    Screen::resetScreens(Size(768, 1024));
    flip(screen->momentumSwitch());
    EXPECT_EQ(s->lockRotationOrientation(), int(InterfaceOrientation::LandscapeRight));
}

TEST_F(SessionOptions, OfflineRowsOpenTheirScreensWithTheRecord) {
    auto s = vnc(0);
    auto screen = open<ServerViewAdvancedController>(s);
    struct Case {
        int row;
        ServerViewGenericDetailController* expected;
    };
    const Case cases[] = {{screen->kEncodingsRow, &screen->encodingsScreen()},
                          {screen->kQualityRow, &screen->qualityScreen()},
                          {screen->kKeyboardMappingRow, &screen->keyboardScreen()},
                          {screen->kRefreshRow, &screen->refreshScreen()}};
    for (int round = 0; round < 2; ++round)  // the screens are reused
        for (const auto& c : cases) {
            SCOPED_TRACE(c.row);
            tap(*screen, 0, c.row);
            ASSERT_EQ(nav->topViewController(), c.expected);
            EXPECT_EQ(c.expected->server(), s);
            back();
        }
}

// ---------------------------------------------------------------- options: closing

TEST_F(SessionOptions, DoneAndTheGestureHintsRowCloseTheScreenWithOrWithoutADelegate) {
    for (bool withDelegate : {true, false}) {
        for (bool hints : {false, true}) {
            SCOPED_TRACE(testing::Message() << "delegate " << withDelegate << " hints " << hints);
            Recorder r;
            auto screen = presentOnline(vnc(0), withDelegate ? &r : nullptr);
            ASSERT_NE(nav->presentedViewController(), nullptr);
            if (hints)
                tap(*screen, screen->kSwitchSection, ServerViewAdvancedController::kGestureHintsRow);
            else
                screen->navigationItem().rightBarButtonItem()->trigger();
            settle();
            EXPECT_EQ(nav->presentedViewController(), nullptr);
            if (withDelegate) {
                EXPECT_EQ(r.calls, std::vector<std::string>{hints ? "hints" : "done"});
            }
        }
    }
}

// ---------------------------------------------------------------- options: screenshot

TEST_F(SessionOptions, ScreenshotAsksFirstAndSaysHowItWent) {
    JingleServerManager::registerShared(std::make_shared<FakeAccount>(true));
    int uploads = 0;
    DetailScreenHooks hooks;
    hooks.makeScreenshotApi = [&](ScreenshotApiProtocol* d) {
        ++uploads;
        return std::make_unique<ScreenshotApi>(d);
    };
    setHooks(hooks);
    auto screen = presentOnline(vnc(0));
    ASSERT_EQ(screen->kScreenshotSection, 0);
    tap(*screen, 0, 0);
    auto sheets = AlertView::visibleAlerts();
    ASSERT_EQ(sheets.size(), 1u);
    sheets[0]->tapButton(sheets[0]->cancelButtonIndex());
    settle();
    EXPECT_EQ(uploads, 0) << "cancelled";
    EXPECT_TRUE(AlertView::visibleAlerts().empty());

    // The service's answers.
    screen->showStatusViewWithMessage(L("UPLOADING_SCREENSHOT"));
    settle();
    EXPECT_GT(screen->statusView()->alpha(), 0.9);
    EXPECT_EQ(screen->statusLabel()->text(), L("UPLOADING_SCREENSHOT"));
    screen->uploadedScreenshotWithId("42");
    settle();
    ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(AlertView::visibleAlerts()[0]->title(), L("SUCCESS"));
    EXPECT_EQ(screen->statusView()->alpha(), 0);
    AlertView::dismissAll();
    screen->screenshotUploadFailed();
    settle();
    ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(AlertView::visibleAlerts()[0]->message(), L("YOUR_SCREENSHOT_COULD_NOT_BE_SAVED_PLEASE_TRY_AGAIN_LATER"));
}

// ---------------------------------------------------------------- encodings

TEST_F(SessionOptions, EncodingsOfANewRecordAndRawStaysOn) {
    auto s = savedRecord("Studio", "10.0.0.5");
    auto screen = open<ServerViewEncodings>(s);
    EXPECT_EQ(screen->title(), L("ENCODINGS"));
    auto& table = *screen->myTableView();
    ASSERT_EQ(table.numberOfRows(1), 15);
    for (int i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rowText(*screen, 1, i), ServerInfo::getEncodingTitleForEncodingNum(i));
        EXPECT_EQ(screen->switchAt(i).isOn(), i != 2 && i != 5) << "all but ZLIBHEX and POINTER_POSITION";
        EXPECT_EQ(screen->switchAt(i).isEnabled(), i != 14) << "RAW cannot be switched off";
    }
    EXPECT_EQ(scrolledTo(*screen, 0, 0)->detailTextLabel()->text(), L("ENABLED"));

    saved.clear();
    flip(screen->switchAt(0));  // ZRLE off
    EXPECT_FALSE(s->isEnabledEncoding(16));
    EXPECT_EQ(savesOf(s), 1);
    flip(screen->switchAt(0));
    EXPECT_TRUE(s->isEnabledEncoding(16));
}

TEST_F(SessionOptions, TightLevelsAreOneOfEachWhileOnAndNoneWhileOff) {
    auto s = savedRecord("Studio", "10.0.0.5");
    auto list = open<ServerViewEncodings>(s);
    tap(*list, 0, 0);
    auto* tight = dynamic_cast<ServerViewEncodingsTight*>(nav->topViewController());
    ASSERT_NE(tight, nullptr);
    EXPECT_TRUE(tight->tightSwitch().isOn());
    EXPECT_EQ(tight->qualitySlider().value(), 5);
    EXPECT_EQ(tight->compressionSlider().value(), 5);
    EXPECT_EQ(tight->myTableView()->numberOfRows(0), 3);

    // Off: Tight and every level go, at once and saved.
    saved.clear();
    tight->tightSwitch().setOn(false);
    tight->tightSwitch().sendActionsForControlEvents(kControlEventTouchUpInside);
    EXPECT_EQ(tight->myTableView()->numberOfRows(0), 1);
    for (int e : ServerInfo::getTightEncodingsArray()) EXPECT_FALSE(s->isEnabledEncoding(e)) << e;
    EXPECT_EQ(savesOf(s), 1);

    // On again with the levels the sliders show; halves count upward.
    tight->qualitySlider().setValue(4.5);
    tight->compressionSlider().setValue(4.49);
    tight->tightSwitch().setOn(true);
    tight->tightSwitch().sendActionsForControlEvents(kControlEventTouchUpInside);
    EXPECT_EQ(tight->myTableView()->numberOfRows(0), 3);
    EXPECT_TRUE(s->isEnabledEncoding(7));
    std::vector<int> levels;
    for (int e : ServerInfo::getTightEncodingsArray())
        if (e != 7 && s->isEnabledEncoding(e)) levels.push_back(e);
    EXPECT_EQ(levels, (std::vector<int>{-32 + 5, -256 + 4}));
    EXPECT_EQ(savesOf(s), 2);

    // Back on the list, the row says what Tight is.
    tight->tightSwitch().setOn(false);
    tight->tightSwitch().sendActionsForControlEvents(kControlEventTouchUpInside);
    back();
    EXPECT_EQ(detail(*list, 0, 0), L("DISABLED"));
}

TEST_F(SessionOptions, TightScreenBringsAStrayRecordToOneLevelOfEach) {
    struct Case {
        const char* name;
        std::vector<int> encodings;
        double quality, compression;
        std::vector<int> after;
    };
    const Case cases[] = {
        {"several levels: the lowest", {7, -25, -30, -251, -249}, 2, 5, {7, -30, -251}},
        {"no quality level", {7, -250}, 5, 6, {7, -27, -250}},
        {"levels while off", {-27, -251, 0}, 5, 5, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = savedRecord("Studio", "10.0.0.5");
        s->setEncodingsArray(c.encodings);
        nav->popToRootViewController(false);
        auto tight = open<ServerViewEncodingsTight>(s);
        EXPECT_EQ(tight->qualitySlider().value(), c.quality);
        EXPECT_EQ(tight->compressionSlider().value(), c.compression);
        std::vector<int> got;
        for (int e : s->encodingsArray())
            if (e == 7 || (e >= -256 && e <= -247) || (e >= -32 && e <= -23) || e == 0) got.push_back(e);
        std::sort(got.begin(), got.end());
        auto want = c.after;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// ---------------------------------------------------------------- keyboard

TEST_F(SessionOptions, KeyboardListFollowsTheLoginAndTheFooterTheList) {
    const LanguageManager& lm = LanguageManager::sharedLanguageManager();
    ASSERT_GT(lm.languageNames().size(), 2u);
    auto s = vnc(0);
    s->setKeyboardMappingType(5);
    auto screen = open<ServerViewKeyboardMappingController>(s);
    // VNC password: the 22 fixed mappings.
    EXPECT_EQ(screen->myTableView()->numberOfRows(0), 22);
    EXPECT_EQ(rowText(*screen, 0, 21), L("HUNGARIAN"));
    EXPECT_EQ(checkedRows(*screen), std::vector<int>{5});
    EXPECT_EQ(screen->footerText(),
              L("KEYBOARD_MAPPING_CAN_BE_USED_WHEN_CONNECTING_TO_SCREEN_SHARING_REMOTE_MANAGEMENT_ON_A_MAC"));
    saved.clear();
    scrolledTo(*screen, 0, 12);
    tap(*screen, 0, 12);
    EXPECT_EQ(s->keyboardMappingType(), 12);
    EXPECT_EQ(checkedRows(*screen), std::vector<int>{12});
    EXPECT_EQ(savesOf(s), 1);

    // The Mac login: the layouts, "Automatic" first and checked for "".
    s->setAuthenticationType(1);
    s->setMacScancodeKeyboardMappingID("");
    back();
    screen = open<ServerViewKeyboardMappingController>(s);
    EXPECT_EQ(screen->myTableView()->numberOfRows(0), int(lm.languageNames().size()));
    EXPECT_EQ(rowText(*screen, 0, 0), "Automatic");
    EXPECT_EQ(checkedRows(*screen), std::vector<int>{0});
    EXPECT_EQ(screen->footerText(), L("KEYBOARD_LAYOUT_OF_THE_MAC"));
    tap(*screen, 0, 2);
    EXPECT_EQ(s->macScancodeKeyboardMappingID(), lm.languageIDForName(lm.languageNames()[2]).value());
    EXPECT_EQ(checkedRows(*screen), std::vector<int>{2});
    tap(*screen, 0, 0);
    EXPECT_EQ(s->macScancodeKeyboardMappingID(), "");
    EXPECT_EQ(s->keyboardMappingType(), 12) << "the two fields are independent";
    s->setMacScancodeKeyboardMappingID("com.example.nothing");
    screen->viewWillAppear(false);
    EXPECT_TRUE(checkedRows(*screen).empty());

    // RDP: always the layouts, with its own footer.
    auto pc = rdp();
    back();
    screen = open<ServerViewKeyboardMappingController>(pc);
    EXPECT_EQ(rowText(*screen, 0, 0), "Automatic");
    EXPECT_EQ(screen->footerText(), L("KEYBOARD_LAYOUT_OF_THE_WINDOWS_COMPUTER"));
}

// ---------------------------------------------------------------- displays

_rfbMacMonitor monitor(uint32_t id, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right) {
    _rfbMacMonitor m;
    rfbwire::put32(&m.bytes[0], id);
    rfbwire::put16(&m.bytes[12], top);
    rfbwire::put16(&m.bytes[14], left);
    rfbwire::put16(&m.bytes[16], bottom);
    rfbwire::put16(&m.bytes[18], right);
    return m;
}

_rfbMacMultiMonitorDetails summary(uint16_t total_w, uint16_t total_h, uint16_t count) {
    _rfbMacMultiMonitorDetails d;
    rfbwire::put16(&d.bytes[4], total_w);
    rfbwire::put16(&d.bytes[6], total_h);
    rfbwire::put16(&d.bytes[20], count);
    return d;
}

int32_t held(const _rfbMacMonitor& m) {
    int32_t id;
    std::memcpy(&id, m.bytes.data(), 4);
    return id;
}

TEST_F(SessionOptions, DisplaysAreListedInTheServersOrderWithAllDisplaysLast) {
    const auto one = monitor(0x01020304, 0, 0, 900, 1440), two = monitor(0xFFFFFFFF, 0, 1440, 900, 2880);
    // Whatever count the summary claims, the all-displays row follows the last record.
    for (uint16_t claimed : {uint16_t(2), uint16_t(0), uint16_t(1), uint16_t(5), uint16_t(65535)}) {
        SCOPED_TRACE(claimed);
        Recorder r;
        auto chooser = std::make_shared<ServerViewMultiMonitorController>(std::vector<_rfbMacMonitor>{one, two},
                                                                          summary(2880, 900, claimed));
        chooser->setDelegate(&r);
        nav->presentViewController(NavigationController::make(chooser), false);
        settle();
        auto& table = *chooser->monitorTable();
        ASSERT_EQ(table.numberOfRows(0), 3);
        auto rowText = [&](int row) { return table.cellForRow({0, row})->textLabel()->text(); };
        EXPECT_EQ(rowText(0), "Display 1 (1440 x 900)");
        EXPECT_EQ(rowText(1), "Display 2 (1440 x 900)");
        EXPECT_EQ(rowText(2), "All Displays (2880 x 900)");
        EXPECT_EQ(chooser->getMonitorDetailsForRow(3), "") << "beyond the rows";
        EXPECT_EQ(chooser->getMonitorDetailsForRow(-1), "");
        EXPECT_EQ(chooser->title(), L("SELECT_DISPLAY"));

        // The second display's id goes back as the server sent it, even one that reads as -1.
        table.tapRow({0, 1});
        settle();
        EXPECT_EQ(nav->presentedViewController(), nullptr);
        ASSERT_EQ(r.choices.size(), 1u);
        EXPECT_EQ(r.choices[0].kind, DisplayChoice::Kind::Display);
        EXPECT_EQ(r.choices[0].monitorId, held(two));
    }
}

TEST_F(SessionOptions, DisplayChooserAnswersOncePerShowing) {
    struct Case {
        const char* name;
        std::function<void(ServerViewMultiMonitorController&)> act;
        DisplayChoice::Kind kind;
    };
    const Case cases[] = {
        {"all displays", [](ServerViewMultiMonitorController& c) { c.monitorTable()->tapRow({0, 1}); },
         DisplayChoice::Kind::AllDisplays},
        {"done", [](ServerViewMultiMonitorController& c) { c.navigationItem().rightBarButtonItem()->trigger(); },
         DisplayChoice::Kind::Unchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        auto chooser = std::make_shared<ServerViewMultiMonitorController>(
            std::vector<_rfbMacMonitor>{monitor(7, 900, 0, 0, 100)}, summary(100, 0, 1));
        chooser->setDelegate(&r);
        nav->presentViewController(NavigationController::make(chooser), false);
        settle();
        // Reversed edges give no area, never a negative size.
        EXPECT_EQ(chooser->getMonitorDetailsForRow(0), "Display 1 (100 x 0)");
        c.act(*chooser);
        c.act(*chooser);
        settle();
        ASSERT_EQ(r.choices.size(), 1u);
        EXPECT_EQ(r.choices[0].kind, c.kind);
        EXPECT_EQ(nav->presentedViewController(), nullptr);
    }
    // Without a delegate a row only closes the screen.
    auto chooser = std::make_shared<ServerViewMultiMonitorController>(std::vector<_rfbMacMonitor>{}, summary(0, 0, 0));
    nav->presentViewController(NavigationController::make(chooser), false);
    settle();
    EXPECT_EQ(chooser->monitorTable()->numberOfRows(0), 1);
    chooser->monitorTable()->tapRow({0, 0});
    settle();
    EXPECT_EQ(nav->presentedViewController(), nullptr);
}

}  // namespace
}  // namespace ql::test
