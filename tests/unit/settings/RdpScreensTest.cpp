// The RDP preferences, desktop size, RD gateway and startup program screens, headless: their
// rows, what they write into the record and when, the sizes and ports they refuse, and the
// gateway password that is saved only when the user says so.
#include "catalogue/QLApi.h"
#include "settings/ServerViewRdpGateway.h"
#include "settings/ServerViewRdpPreferences.h"
#include "settings/ServerViewRdpStartupApp.h"
#include "settings/ServerViewResolution.h"
#include "settings/SettingsRegistration.h"
#include "unit/settings/SettingsTestSupport.h"

namespace ql::test {
namespace {

class RdpScreens : public SettingsFixture {
protected:
    static ServerInfoRef rdpRecord() {
        auto s = savedRecord("Desk", "10.0.0.9", 3389);
        s->setProtocol(2);
        return s;
    }
    // A touch on a switch that ends inside it, as the user flips it.
    static void flip(Switch& sw) {
        sw.setOn(!sw.isOn());
        sw.sendActionsForControlEvents(kControlEventValueChanged | kControlEventTouchUpInside);
    }
    template <class T>
    T* top() {
        return dynamic_cast<T*>(nav->topViewController());
    }
};

// ---------------------------------------------------------------- desktop size

TEST_F(RdpScreens, ThePresetFollowsTheTypedAreaAndTheSliderFillsBothFields) {
    struct Case {
        long long w, h;
        int preset;
    } cases[] = {
        {1440, 900, 4},   {1280, 1024, 3},   {1200, 1000, 4}, {1300, 1000, 3}, {1600, 1000, 5},
        {0, 0, 0},        {960, 480, 0},     {961, 480, 1},   {1024, 768, 1},  {1280, 800, 2},
        {4000, 3000, 6},  {1920, 1200, 6},   {1920, 1201, 6},
        {INT64_MAX, INT64_MAX, 6},  // the product is far beyond any integer
        {-5, 1000, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerViewResolution::presetForSize(c.w, c.h), c.preset) << c.w << "x" << c.h;

    auto s = rdpRecord();
    auto screen = open<ServerViewResolution>(s);
    EXPECT_EQ(screen->title(), L("Resolution"));
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{"Width", "Height", "Preset"}));
    EXPECT_EQ(screen->widthTextField().placeholder(), "Width");
    EXPECT_EQ(screen->widthTextField().keyboardType(), KeyboardType::NumberPad);

    // The slider truncates its value and fills both fields from its first touch on.
    screen->resSlider().setValue(3.9);
    screen->resSlider().sendActionsForControlEvents(kControlEventTouchDown);
    EXPECT_EQ(screen->widthTextField().text(), "1280");
    EXPECT_EQ(screen->heightTextField().text(), "1024");
    screen->resSlider().setValue(4);
    screen->resSlider().sendActionsForControlEvents(kControlEventTouchUpInside);
    EXPECT_EQ(screen->widthTextField().text(), "1440");
    EXPECT_EQ(screen->heightTextField().text(), "900");

    // Typing moves the slider only when editing ends.
    type(screen->widthTextField(), "1280");
    type(screen->heightTextField(), "1024");
    EXPECT_EQ(screen->resSlider().value(), 4);
    endEditing();
    EXPECT_EQ(screen->resSlider().value(), 3);

    // The record takes the size when the screen is left, and is saved.
    int before = savesOf(s);
    back();
    EXPECT_EQ(s->screenWidth(), 1280);
    EXPECT_EQ(s->screenHeight(), 1024);
    EXPECT_GT(savesOf(s), before);
}

TEST_F(RdpScreens, ASizeRDPDoesNotAllowIsMarkedAndNeverStored) {
    auto s = rdpRecord();
    s->setScreenWidth(1280);
    s->setScreenHeight(800);
    struct Case {
        const char* w;
        const char* h;
        bool widthMarked, heightMarked;
    } cases[] = {
        {"", "", true, true},          {"abc", "900", true, false}, {"199", "900", true, false},
        {"1440", "8193", false, true}, {"0", "0", true, true},     {"99999999999", "900", true, false},
    };
    for (const auto& c : cases) {
        auto screen = open<ServerViewResolution>(s);
        EXPECT_FALSE(screen->isMarked(screen->widthTextField()));
        type(screen->widthTextField(), c.w);
        type(screen->heightTextField(), c.h);
        endEditing();
        EXPECT_EQ(screen->isMarked(screen->widthTextField()), c.widthMarked) << c.w << "x" << c.h;
        EXPECT_EQ(screen->isMarked(screen->heightTextField()), c.heightMarked) << c.w << "x" << c.h;
        back();
        EXPECT_EQ(s->screenWidth(), 1280) << c.w << "x" << c.h;
        EXPECT_EQ(s->screenHeight(), 800) << c.w << "x" << c.h;
    }
    // The limits themselves are allowed, and a corrected field loses its mark.
    auto screen = open<ServerViewResolution>(s);
    type(screen->widthTextField(), "100");
    endEditing();
    EXPECT_TRUE(screen->isMarked(screen->widthTextField()));
    type(screen->widthTextField(), "200");
    type(screen->heightTextField(), "8192");
    endEditing();
    EXPECT_FALSE(screen->isMarked(screen->widthTextField()));
    back();
    EXPECT_EQ(s->screenWidth(), 200);
    EXPECT_EQ(s->screenHeight(), 8192);

    // A record without a size (the session asks for 1024 x 768): leaving its screen
    // untouched neither marks nor changes anything.
    auto fresh = rdpRecord();
    fresh->setScreenWidth(0);
    fresh->setScreenHeight(0);
    screen = open<ServerViewResolution>(fresh);
    EXPECT_FALSE(screen->isMarked(screen->widthTextField()));
    EXPECT_EQ(screen->widthTextField().text(), "0");
    back();
    EXPECT_EQ(fresh->screenWidth(), 0);
    EXPECT_EQ(fresh->screenHeight(), 0);
}

// ---------------------------------------------------------------- preferences

TEST_F(RdpScreens, PreferencesShowTheRecordAndWriteTheSwitchesBackWhenLeft) {
    auto s = rdpRecord();
    auto screen = open<ServerViewRdpPreferences>(s);
    EXPECT_EQ(screen->title(), L("RDP Settings"));
    EXPECT_EQ(texts(*screen, 0),
              (std::vector<std::string>{"Resolution", L("RD_GATEWAY"), "Console Audio", "Console Session", "Startup App",
                                        "Font smoothing", "Disable wallpaper", "Menu animation", "Window drag",
                                        "Show themes"}));
    EXPECT_EQ(detail(*screen, 0, 0), std::to_string(s->screenWidth()) + "x" + std::to_string(s->screenHeight()));
    EXPECT_EQ(detail(*screen, 0, 0), "960x640") << "a new record's size on a phone";
    EXPECT_EQ(detail(*screen, 0, 1), L("DISABLED"));
    EXPECT_EQ(detail(*screen, 0, 4), "Off");
    // A new record's defaults; the three "enable" switches show the inverse flags.
    struct Row {
        int row;
        bool on;
    } rows[] = {{2, false}, {3, false}, {5, true}, {6, true}, {7, false}, {8, false}, {9, true}};
    for (const auto& r : rows) {
        auto* sw = dynamic_cast<Switch*>(cell(*screen, 0, r.row)->accessoryView().get());
        ASSERT_NE(sw, nullptr) << r.row;
        EXPECT_EQ(sw->isOn(), r.on) << r.row;
    }
    for (int r : {0, 1, 4}) EXPECT_EQ(cell(*screen, 0, r)->accessoryType(), TableViewCellAccessory::DisclosureIndicator);

    // Console audio brings its footer at once, and takes it away again.
    EXPECT_EQ(screen->titleForFooter(*screen->myTableView(), 0), "");
    flip(screen->consoleAudio());
    EXPECT_NE(screen->titleForFooter(*screen->myTableView(), 0).find("play audio on the server"), std::string::npos);
    flip(screen->consoleAudio());
    EXPECT_EQ(screen->titleForFooter(*screen->myTableView(), 0), "");
    flip(screen->consoleAudio());

    // Flipping writes nothing yet; leaving writes every switch.
    flip(screen->enableAnimationsSwitch());
    flip(screen->consoleSession());
    flip(screen->enableThemingSwitch());
    EXPECT_TRUE(s->rdpDisableMenuAnimations());
    EXPECT_FALSE(s->isRdpAudioOn());
    back();
    EXPECT_FALSE(s->rdpDisableMenuAnimations());
    EXPECT_TRUE(s->isRdpAudioOn());
    EXPECT_TRUE(s->isRdpConsoleSession());
    EXPECT_TRUE(s->rdpDisableTheming());
    EXPECT_TRUE(s->rdpDisableWallpaper());
    EXPECT_GE(savesOf(s), 1);

    // A record the catalogue does not hold changes in memory only.
    auto loose = ServerInfo::create();
    loose->setProtocol(2);
    screen = open<ServerViewRdpPreferences>(loose);
    flip(screen->fontSmoothingSwitch());
    back();
    EXPECT_FALSE(loose->rdpFontSmoothing());
    EXPECT_EQ(savesOf(loose), 0);
}

TEST_F(RdpScreens, SubScreensOpenFromTheirRowsAndTheirChangesShowOnReturn) {
    auto s = rdpRecord();
    auto screen = open<ServerViewRdpPreferences>(s);
    flip(screen->consoleSession());

    tap(*screen, 0, 0);
    auto* res = top<ServerViewResolution>();
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(s->isRdpConsoleSession()) << "covering the screen writes its switches";
    type(res->widthTextField(), "1680");
    type(res->heightTextField(), "1050");
    back();
    EXPECT_EQ(detail(*screen, 0, 0), "1680x1050");

    tap(*screen, 0, 4);
    auto* app = top<ServerViewRdpStartupApp>();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->title(), L("STARTUP_APP"));
    EXPECT_TRUE(hasFocus(app->pathField())) << "a record without a path puts the focus on it";
    EXPECT_EQ(texts(*app, 0), (std::vector<std::string>{"Path", "Dir"}));
    EXPECT_EQ(app->pathField().placeholder(), "C:\\Dir\\App.exe");
    type(app->pathField(), "C:\\Tools\\run me.exe ");
    type(app->dirField(), " C:\\Tools");
    back();
    EXPECT_EQ(s->rdpStartupAppPath(), "C:\\Tools\\run me.exe ");
    EXPECT_EQ(s->rdpStartupAppDir(), " C:\\Tools");
    EXPECT_EQ(detail(*screen, 0, 4), "On");

    // A blank path counts as a path; only an empty one is off, whatever the folder says.
    // Used by touch (with the on-screen keyboard), the screen then gives the path no
    // keyboard; at a desktop's keyboard the screen opens in its first field all the same.
    s->setRdpStartupAppPath(" ");
    back();
    screen = open<ServerViewRdpPreferences>(s);
    EXPECT_EQ(detail(*screen, 0, 4), "On");
    Application::shared().setSoftKeyboardEnabled(true);
    tap(*screen, 0, 4);
    app = top<ServerViewRdpStartupApp>();
    ASSERT_NE(app, nullptr);
    EXPECT_FALSE(hasFocus(app->pathField()));
    Application::shared().setSoftKeyboardEnabled(false);
    back();
    tap(*screen, 0, 4);
    app = top<ServerViewRdpStartupApp>();
    ASSERT_NE(app, nullptr);
    EXPECT_TRUE(hasFocus(app->pathField()));
    type(app->pathField(), "");
    back();
    EXPECT_EQ(detail(*screen, 0, 4), "Off");
    EXPECT_EQ(s->rdpStartupAppDir(), " C:\\Tools");

    tap(*screen, 0, 1);
    auto* gateway = top<ServerViewRdpGateway>();
    ASSERT_NE(gateway, nullptr);
    flip(gateway->gatewaySwitch());
    back();
    EXPECT_EQ(detail(*screen, 0, 1), L("ENABLED"));
}

// ---------------------------------------------------------------- gateway

TEST_F(RdpScreens, TheGatewaySwitchShowsItsRowsAndStoresTheScreenAtOnce) {
    auto s = rdpRecord();
    auto screen = open<ServerViewRdpGateway>(s);
    EXPECT_EQ(screen->title(), L("RD_GATEWAY"));
    EXPECT_EQ(screen->myTableView()->numberOfRows(0), 1);
    EXPECT_FALSE(screen->gatewaySwitch().isOn());

    // Only the end of a touch counts, not a value change alone.
    screen->gatewaySwitch().setOn(true);
    screen->gatewaySwitch().sendActionsForControlEvents(kControlEventValueChanged);
    EXPECT_FALSE(s->isRdpGatewayEnabled());
    screen->gatewaySwitch().sendActionsForControlEvents(kControlEventTouchUpInside);
    EXPECT_TRUE(s->isRdpGatewayEnabled());
    EXPECT_GE(savesOf(s), 1);
    EXPECT_EQ(screen->myTableView()->inconsistentUpdateCount(), 0);
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{L("ENABLED"), L("HOSTNAME_OR_IP"), L("PORT"),
                                                           L("RD_SECURITY"), L("RD_GATEWAY_EXPERIMENTAL_WARNING")}));
    EXPECT_EQ(screen->gatewayPortTextField().text(), "443");
    EXPECT_EQ(detail(*screen, 0, 3), L("USE_LOGIN_CREDENTIALS"));
    EXPECT_EQ(screen->gatewayHostTextField().keyboardType(), KeyboardType::URL);

    // A touch that leaves the value alone changes no rows and stores the screen again.
    type(screen->gatewayHostTextField(), "gw.example.com");
    int saves = savesOf(s);
    screen->gatewaySwitch().sendActionsForControlEvents(kControlEventTouchUpOutside);
    EXPECT_EQ(screen->myTableView()->numberOfRows(0), 5);
    EXPECT_EQ(s->rdpGatewayHostname(), "gw.example.com");
    EXPECT_GT(savesOf(s), saves);

    flip(screen->gatewaySwitch());
    EXPECT_EQ(screen->myTableView()->numberOfRows(0), 1);
    EXPECT_FALSE(s->isRdpGatewayEnabled());
    EXPECT_EQ(s->rdpGatewayHostname(), "gw.example.com");
    EXPECT_EQ(screen->myTableView()->inconsistentUpdateCount(), 0);
}

TEST_F(RdpScreens, GatewayPortsOutside1To65535AreNeverStored) {
    auto s = rdpRecord();
    s->setIsRdpGatewayEnabled(true);
    s->setRdpGatewayPort(8443);
    struct Case {
        const char* typed;
        int stored;
        bool marked;
    } cases[] = {
        // Letters and signs never reach the field: "abc" leaves it empty, "-1" is 1.
        {"abc", 8443, true}, {"0", 8443, true},   {"65536", 8443, true}, {"-1", 1, false},
        {"", 8443, true},    {"1", 1, false},     {"65535", 65535, false}, {" 3391", 3391, false},
    };
    for (const auto& c : cases) {
        auto screen = open<ServerViewRdpGateway>(s);
        type(screen->gatewayPortTextField(), c.typed);
        endEditing();
        EXPECT_EQ(screen->isPortMarked(), c.marked) << c.typed;
        int kept = s->rdpGatewayPort();
        // A switch touch stores the screen and shows the record's port again.
        screen->gatewaySwitch().sendActionsForControlEvents(kControlEventTouchUpInside);
        EXPECT_EQ(s->rdpGatewayPort(), c.marked ? kept : c.stored) << c.typed;
        EXPECT_EQ(screen->gatewayPortTextField().text(), std::to_string(s->rdpGatewayPort())) << c.typed;
        EXPECT_FALSE(screen->isPortMarked());
        back();
        if (!c.marked) {
            EXPECT_EQ(s->rdpGatewayPort(), c.stored) << c.typed;
        }
    }
    // Leaving with a bad port keeps the record's.
    auto screen = open<ServerViewRdpGateway>(s);
    type(screen->gatewayPortTextField(), "99999");
    back();
    EXPECT_EQ(s->rdpGatewayPort(), 3391);
}

TEST_F(RdpScreens, GatewayCredentialsAndAPasswordSavedOnlyWhenAskedFor) {
    auto s = rdpRecord();
    s->setIsRdpGatewayEnabled(true);
    auto gateway = open<ServerViewRdpGateway>(s);
    tap(*gateway, 0, 3);
    auto* creds = top<ServerViewRdpGatewayCredentials>();
    ASSERT_NE(creds, nullptr);
    EXPECT_EQ(creds->title(), L("GATEWAY_CREDENTIALS"));
    EXPECT_EQ(creds->myTableView()->numberOfRows(0), 1);
    EXPECT_TRUE(creds->useLoginCredentialsSwitch().isOn());
    EXPECT_EQ(creds->gatewayPasswordTextField().returnKeyType(), ReturnKeyType::Go);
    EXPECT_TRUE(creds->gatewayPasswordTextField().isSecureTextEntry());

    flip(creds->useLoginCredentialsSwitch());
    EXPECT_FALSE(s->useRdpCredentialsForGateway());
    EXPECT_EQ(texts(*creds, 0), (std::vector<std::string>{L("USE_LOGIN_CREDENTIALS"), L("GATEWAY_USERNAME"),
                                                          L("GATEWAY_PASSWORD"), L("DOMAIN"), L("SAVE_PASSWORD")}));
    EXPECT_EQ(creds->gatewayDomainTextField().placeholder(), L("OPTIONAL"));
    EXPECT_TRUE(creds->saveGatewayPasswordSwitch().isOn());
    type(creds->gatewayUsernameTextField(), "gw-user");
    type(creds->gatewayPasswordTextField(), "kept secret");
    type(creds->gatewayDomainTextField(), "GWDOM");
    endEditing();

    // Saving off: the password is for this run only, and a saved one goes.
    s->setRdpGatewayPassword("old saved");
    flip(creds->saveGatewayPasswordSwitch());
    EXPECT_FALSE(s->shouldSaveGatewayPassword());
    EXPECT_EQ(s->rdpGatewayPassword(), "");
    EXPECT_EQ(s->tempGatewayPassword(), "kept secret");
    EXPECT_EQ(s->rdpGatewayUsername(), "gw-user");
    EXPECT_EQ(s->rdpGatewayDomain(), "GWDOM");
    // ... and never in what the catalogue stores.
    auto reloaded = ServerInfo::create();
    reloaded->dictionaryToServer(s->serverToDictionary());
    EXPECT_EQ(reloaded->rdpGatewayPassword(), "");
    EXPECT_EQ(reloaded->tempGatewayPassword(), "");
    EXPECT_EQ(creds->gatewayPasswordTextField().text(), "kept secret") << "still shown for this run";

    // Back on the gateway screen, the credentials row says the gateway has its own.
    back();
    EXPECT_EQ(detail(*gateway, 0, 3), L("CREDENTIALS_SET"));

    // Coming back shows the values; turning the login credentials on hides them without
    // clearing them; saving on moves the password into the record.
    tap(*gateway, 0, 3);
    creds = top<ServerViewRdpGatewayCredentials>();
    ASSERT_NE(creds, nullptr);
    EXPECT_EQ(creds->gatewayPasswordTextField().text(), "kept secret");
    flip(creds->saveGatewayPasswordSwitch());
    EXPECT_EQ(s->rdpGatewayPassword(), "kept secret");
    EXPECT_EQ(s->tempGatewayPassword(), "");
    flip(creds->useLoginCredentialsSwitch());
    EXPECT_EQ(creds->myTableView()->numberOfRows(0), 1);
    EXPECT_EQ(creds->myTableView()->inconsistentUpdateCount(), 0);
    EXPECT_EQ(s->rdpGatewayUsername(), "gw-user");
    EXPECT_EQ(s->rdpGatewayPassword(), "kept secret");

    // Go in the password field writes the record and connects; Done elsewhere only ends editing.
    flip(creds->useLoginCredentialsSwitch());
    type(creds->gatewayUsernameTextField(), "other\n");
    runFor0();
    EXPECT_TRUE(connected.empty());
    type(creds->gatewayPasswordTextField(), "typed then go\n");
    runFor0();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(s->rdpGatewayPassword(), "typed then go");
    EXPECT_EQ(s->rdpGatewayUsername(), "other");

    // With the gateway on, Go without a password connects nothing: the gateway could not
    // be signed in to. The empty field takes the focus.
    connected.clear();
    s->setIsRdpGatewayEnabled(true);
    type(creds->gatewayPasswordTextField(), "\n");
    runFor0();
    EXPECT_TRUE(connected.empty());
    EXPECT_TRUE(hasFocus(creds->gatewayPasswordTextField()));
}

TEST_F(RdpScreens, TheRegisteredHooksOpenTheseScreens) {
    registerSettingsServices();
    auto s = rdpRecord();
    auto page = settingsServices().serverPage(ServerSettingsPage::RdpGateway, s);
    EXPECT_NE(dynamic_cast<ServerViewRdpGateway*>(page.get()), nullptr);
    // The one a connection opens for the gateway's own sign-in.
    page = settingsServices().serverPage(ServerSettingsPage::RdpGatewayCredentials, s);
    EXPECT_NE(dynamic_cast<ServerViewRdpGatewayCredentials*>(page.get()), nullptr);
    EXPECT_NE(dynamic_cast<ServerViewRdpPreferences*>(detailScreenHooks().makeRdpPreferences().get()), nullptr);
    // The session options screen's screenshot upload.
    struct Quiet : ScreenshotApiProtocol {
        void uploadedScreenshotWithId(const std::string&) override {}
        void screenshotUploadFailed() override {}
    } quiet;
    ASSERT_TRUE(detailScreenHooks().makeScreenshotApi);
    EXPECT_NE(detailScreenHooks().makeScreenshotApi(&quiet), nullptr);
}

}  // namespace
}  // namespace ql::test
