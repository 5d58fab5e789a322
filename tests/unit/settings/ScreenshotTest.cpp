// Every settings screen drawn through the SDL layer's software renderer, at a phone's size
// and at a desktop window's, kept as PNGs in <build>/test-artefacts/settings. With the real
// font measurer installed, each screen is checked for what a user would notice: a label cut
// short, a field over its label, a field or switch outside its row, a row below the screen.
#include <SDL.h>

#include <filesystem>

#include "platform/sdl/SdlDisplay.h"
#include "settings/ChoiceListScreens.h"
#include "settings/ServerViewAddress.h"
#include "settings/ServerViewAdvancedController.h"
#include "settings/ServerViewController.h"
#include "settings/ServerViewEncodings.h"
#include "settings/ServerViewEncryption.h"
#include "settings/ServerViewKeyboardMappingController.h"
#include "settings/ServerViewMultiMonitorController.h"
#include "settings/ServerViewPassword.h"
#include "session/rdp/RDPSettings.h"
#include "settings/ServerViewProtocol.h"
#include "settings/ServerViewRdpGateway.h"
#include "settings/ServerViewRdpPreferences.h"
#include "settings/ServerViewRdpStartupApp.h"
#include "settings/ServerViewResolution.h"
#include "unit/settings/SettingsTestSupport.h"

namespace ql::test {
namespace {

// Opens the settings screens one after another in a hidden SDL window, measures each laid-out
// table and writes a PNG of it. SetUp starts the display and registers the hooks; shot() then goes
// back to the root, opens a screen on a record, settles it, checks it and saves it. Screens that
// have to be presented modally repeat those steps by hand. One long test holds all the shots and
// shares its records and the registered account between them, so a change made for one shot
// carries over into the later ones. The whole test runs once for each window size.
class FakeWake : public WOLManager {
public:
    void setDelegate(WOLManagerDelegate*) override {}
};

// Returned by the two screen factories in SetUp. The test opens the real advanced and RDP
// preference screens directly with shot() instead of reaching them through the hooks.
class StandIn : public ServerViewGenericDetailController {};

// A signed-in account with fixed answers. The setters drop what they are given, so no screen can
// change the answers for a later shot. The test registers it just around the shots that need it
// and puts nullptr back afterwards.
class SignedIn : public JingleServerManager {
public:
    std::string username() const override { return "me@example.org"; }
    void setUsername(const std::string&) override {}
    std::string password() const override { return ""; }
    void setPassword(const std::string&) override {}
    bool savePassword() const override { return false; }
    void setSavePassword(bool) override {}
    int loginState() const override { return 1; }
};

// One run of the test: window size, idiom, and a suffix for the file names that keeps the runs
// from overwriting each other. "page-vnc" becomes page-vnc.png in one run and page-vnc-wide.png in
// the other.
struct Size2 {
    int w, h;
    InterfaceIdiom idiom;
    const char* suffix;
};

class SettingsScreenshots : public SettingsFixture, public testing::WithParamInterface<Size2> {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        const Size2& size = GetParam();
        // Set before any screen exists, so that whatever reads the idiom while a screen is being
        // built sees this run's value.
        Application::shared().setUserInterfaceIdiom(size.idiom);
        std::string err;
        // Both are SDL video drivers that need no monitor. SDL reads the variable when its video
        // part starts, so it is set before each attempt, replacing any value from the environment.
        // The loop stops at the first driver that works; otherwise err goes into the assertion's
        // message.
        for (const char* driver : {"dummy", "offscreen"}) {
            setenv("SDL_VIDEODRIVER", driver, 1);
            SdlDisplayOptions o;
            o.windowSize = {double(size.w), double(size.h)};
            o.hidden = true;
            o.resizable = false;
            if (display.start(o, &err)) break;
        }
        // A fatal failure in SetUp makes googletest skip the test body, so no screen is opened
        // without a display.
        ASSERT_TRUE(display.isStarted()) << err;
        // Done after the display has started, because the frame is taken from the main screen's
        // bounds, and the row checks depend on the window having this run's size.
        window->setFrame(Screen::mainScreen()->bounds());
        artefacts = std::filesystem::path(QUENLO_BINARY_DIR) / "test-artefacts" / "settings";
        std::filesystem::create_directories(artefacts);
        DetailScreenHooks hooks;
        hooks.makeAdvancedController = [] { return std::make_shared<StandIn>(); };
        hooks.makeRdpPreferences = [] { return std::make_shared<StandIn>(); };
        hooks.rdpEnforcesEncryption = rdp::rdpEnforcesEncryption;  // as the application registers it
        setHooks(hooks);
        WOLManager::registerShared(std::make_shared<FakeWake>());
    }
    void TearDown() override {
        display.stop();
        SettingsFixture::TearDown();
    }

    // Shows the screen, checks its layout and keeps its picture.
    template <class S>
    std::shared_ptr<S> shot(const std::string& name, const ServerInfoRef& record,
                            const std::function<void(S&)>& prepare = {}) {
        // Starts from the root whatever the previous shot left on the stack, and without
        // animation, so that no transition is still running when the next screen opens.
        nav->popToRootViewController(false);
        auto screen = open<S>(record);
        // Runs on the open screen but before it settles, so text typed or switches turned here are
        // part of both the layout check and the picture.
        if (prepare) prepare(*screen);
        settle();
        // A failed check does not stop the picture. The EXPECTs carry on, and the one ASSERT
        // returns from checkLayout only, so a broken screen can still be looked at in its PNG.
        checkLayout(*screen, name);
        save(name);
        return screen;
    }
    // Writes what the display shows now, without any layout check. Saving the same name again in
    // one run replaces the earlier file.
    void save(const std::string& name) {
        std::string path = (artefacts / (name + GetParam().suffix + ".png")).string();
        EXPECT_TRUE(display.saveScreenshot(path)) << path;
        // The help's pictures are these screenshots: resources/help/make_help_pictures.sh
        // names the folder they go to.
        const char* pictures = std::getenv("QUENLO_HELP_PICTURES_DIR");
        // Help pictures are written only in the phone run and only when the variable names a
        // folder; unset and empty both mean no.
        if (!pictures || !*pictures || GetParam().idiom != InterfaceIdiom::Phone) return;
        // Goes on after a match because one screenshot can serve several pages:
        // "page-account-wake" is written to three files, "security-mac" to two.
        for (const auto& [shotName, picture] : kHelpPictures)
            if (name == shotName) {
                std::string out = std::string(pictures) + "/" + picture;
                EXPECT_TRUE(display.saveScreenshot(out)) << out;
            }
    }
    // Which screenshot illustrates which help page ("help-<topic>-<page>.png").
    static inline const std::vector<std::pair<std::string, std::string>> kHelpPictures = {
        {"page-vnc", "help-mac-1.png"},
        {"security-mac", "help-mac-2.png"},
        {"security-mac", "help-lion-0.png"},
        {"page-rdp", "help-win-2.png"},
        {"security-rdp", "help-win-3.png"},
        {"page-account-wake", "help-internet-offline-mac-1.png"},
        {"page-account-wake", "help-internet-offline-win-1.png"},
        {"page-account-wake", "help-wol-0.png"},
        {"page-discovered-offline", "help-discovered-offline-0.png"},
    };

    void checkLayout(ServerViewGenericDetailController& screen, const std::string& name) {
        checkLayout(*screen.myTableView(), &screen, name);
    }
    // `screen` (when given) answers the footers.
    void checkLayout(TableView& table, TableViewDelegate* screen, const std::string& name) {
        // One test covers all the screens, so the name in the trace tells which of them a failure
        // belongs to.
        SCOPED_TRACE(name);
        // Cells and table have different origins, so rows are compared with the table in window
        // coordinates.
        Rect visible = table.convertRectTo(table.bounds(), window.get());
        for (int s = 0; s < table.numberOfSections(); ++s) {
            // Footer texts fit their lines.
            if (ViewRef footer = screen ? screen->viewForFooter(table, s) : nullptr)
                for (auto& sub : footer->subviews())
                    if (auto* label = dynamic_cast<Label*>(sub.get())) {
                        // Wraps the text again at the label's own font and width and counts the
                        // lines: a text that needs three lines in a label allowed two fails.
                        auto lines = layoutTextLines(label->text(), label->font(), label->frame().width(), 0,
                                                     LineBreakMode::WordWrap);
                        EXPECT_LE(int(lines.size()), label->numberOfLines()) << "footer cut short: " << label->text();
                        // Half a unit of slack is allowed: with a footer 40 high, a label ending
                        // at 40.4 passes and one ending at 40.6 fails.
                        EXPECT_LE(label->frame().maxY(), screen->heightForFooter(table, s) + 0.5)
                            << "footer taller than its room: " << label->text();
                    }
            for (int r = 0; r < table.numberOfRows(s); ++r) {
                SCOPED_TRACE(testing::Message() << "row " << s << "," << r);
                TableViewCell* cell = table.cellForRow({s, r});
                // Dereferences cell, so the condition below must ask for a missing cell first. It
                // captures by reference and sees the current value of cell.
                auto below = [&] { return cell->convertRectTo(cell->bounds(), window.get()).maxY() > visible.maxY() + 0.5; };
                if ((!cell || below()) && table.isScrollEnabled()) {
                    // A screen that scrolls: the row is checked where scrolling brings it.
                    table.scrollToRow({s, r}, TableViewScrollPosition::Bottom, false);
                    // The scroll has to be laid out before the row is asked for again. The earlier
                    // pointer is replaced, as it may be null or no longer stand for this row.
                    Application::shared().layoutWindows();
                    cell = table.cellForRow({s, r});
                }
                // Fatal because the lines below dereference the cell. The remaining rows of this
                // table then go unchecked.
                ASSERT_NE(cell, nullptr) << "a row is off the screen";
                cell->layoutIfNeeded();
                Rect inWindow = cell->convertRectTo(cell->bounds(), window.get());
                EXPECT_LE(inWindow.maxY(), visible.maxY() + 0.5) << "the row is below the screen";
                Label* label = cell->textLabel();
                // Measures the text itself rather than trusting the frame. One unit of slack is
                // allowed: in a label 100 wide, text of 101 passes and 101.5 fails.
                double labelText = textSize(label->text(), label->fittedFont()).width;
                EXPECT_LE(labelText, label->frame().width() + 1) << "\"" << label->text() << "\" is cut short";
                // The part of the row the text really covers, at full row height. A label at 15
                // with a frame 200 wide but only 60 of text has ink from 15 to 75, so a field
                // starting at 100 is fine although it lies within the label's frame.
                Rect labelInk{label->frame().x(), 0, labelText, cell->bounds().height()};
                Rect content = cell->contentView().bounds();
                // Looks at direct subviews of the content view only; a field nested in another
                // view would not be checked.
                for (auto& sub : cell->contentView().subviews()) {
                    auto* field = dynamic_cast<TextField*>(sub.get());
                    if (!field) continue;
                    Rect f = field->frame();
                    EXPECT_GE(f.width(), 100) << "a field too narrow to type in";
                    EXPECT_TRUE(content.contains(f)) << "a field outside its row " << f.toString();
                    // A row without a label text has nothing to cover, and its field may start
                    // anywhere inside the row.
                    if (!label->text().empty()) {
                        EXPECT_FALSE(f.intersects(labelInk)) << "the field covers \"" << label->text() << "\"";
                    }
                }
                if (auto* detail = cell->detailTextLabel(); detail && !detail->text().empty()) {
                    // A long value may be cut short, never the row's name, and never over it.
                    EXPECT_GT(detail->frame().width(), 20) << "\"" << detail->text() << "\" has no room";
                    EXPECT_FALSE(detail->frame().intersects(labelInk)) << "\"" << detail->text() << "\"";
                }
                // Held to the whole cell, unlike the fields, which must stay inside the content
                // view.
                if (auto accessory = cell->accessoryView()) {
                    EXPECT_TRUE(cell->bounds().contains(accessory->frame())) << "the switch sticks out";
                }
            }
        }
    }

    SdlDisplay display;
    std::filesystem::path artefacts;
};

// Builds a record without savedRecord(), with port and computer type following the protocol: 2
// gives 3389 and type 1, anything else 5900 and type 0. The first argument is the server type, not
// the protocol, so record(2) has server type 2, protocol 1 and port 5900.
ServerInfoRef record(int serverType, int protocol = 1) {
    auto s = ServerInfo::create();
    s->setServerType(serverType);
    s->setProtocol(protocol);
    s->setName("Studio");
    s->setAddress("studio.example.org");
    s->setPort(protocol == 2 ? 3389 : 5900);
    s->setComputerType(protocol == 2 ? 1 : 0);
    return s;
}

TEST_P(SettingsScreenshots, EveryScreen) {
    auto& sm = ServerManager::sharedManager();

    // Server pages.
    shot<ServerViewController>("page-new", ServerInfo::create());
    auto vnc = savedRecord("Studio Mac", "studio.example.org", 5901);
    vnc->setComputerType(0);
    vnc->setPassword("secret");
    shot<ServerViewController>("page-vnc", vnc);
    auto rdp = savedRecord("Office PC", "10.1.2.3", 3389);
    rdp->setProtocol(2);
    rdp->setComputerType(1);
    shot<ServerViewController>("page-rdp", rdp);
    auto account = record(2);
    account->setXmppJid("me@example.org/studio");
    account->setIsWakeable(true);
    sm.setJingleServerList({account});
    JingleServerManager::registerShared(std::make_shared<SignedIn>());  // wake goes over the account
    shot<ServerViewController>("page-account-wake", account);
    // Signed out again at once, so the later account shots of the security and SSH screens are
    // drawn without a registered account.
    JingleServerManager::registerShared(nullptr);
    auto offline = record(1);
    offline->setSoulname("bonjour-studio");
    offline->setHasBeenProbed(true);
    sm.setBonjourServerList({offline});
    shot<ServerViewController>("page-discovered-offline", offline);
    auto hosted = savedRecord("desk", "10.9.9.9");
    hosted->setComputerType(5);
    shot<ServerViewController>("page-hosted", hosted);
    // The delete confirmation over the page.
    {
        // Opened again under the same name, which rewrites the same picture, because the sheet
        // needs a live page beneath it.
        auto page = shot<ServerViewController>("page-vnc", vnc);
        page->confirmDeleteServer();
        settle();
        // Only saved: shot() has already checked the table under the sheet.
        save("page-delete-sheet");
        // An alert left up would lie over the screens that follow.
        AlertView::dismissAll();
    }

    // Address screens.
    shot<ServerViewAddress>("address", vnc);
    shot<ServerViewAddress>("address-refused-port", vnc, [this](ServerViewAddress& s) {
        // 70000 is above 65535, the highest TCP port. Ending the edit makes the screen judge the
        // text, and the mark it sets is then in the picture.
        type(s.portTextField(), "70000");
        endEditing();
        EXPECT_TRUE(s.isPortMarked());
    });
    auto tunnelled = savedRecord("Behind SSH", "pc1.lan", 5900);
    tunnelled->setSshEnabled(true);
    tunnelled->setSshHost("gateway.example.org:2222");
    shot<ServerViewAddress>("address-ssh", tunnelled);
    shot<ServerViewAddress>("address-discovered", offline);
    auto companion = record(3);
    companion->setExternalAddress("homebox.example.net");
    companion->setExternalPort(61000);
    companion->setIsOnline(true);
    shot<ServerViewAddress>("address-companion", companion);
    shot<ServerViewAddress>("address-rdp", rdp);

    // Security screens.
    shot<ServerViewPassword>("security-vnc", vnc);
    auto mac = savedRecord("Mac", "mac.lan");
    mac->setAuthenticationType(1);
    shot<ServerViewPassword>("security-mac", mac);
    shot<ServerViewPassword>("security-rdp", rdp);
    shot<ServerViewPassword>("security-account", account);

    // SSH screens.
    shot<ServerViewEncryption>("ssh-off", vnc);
    shot<ServerViewEncryption>("ssh-on", tunnelled);
    shot<ServerViewEncryption>("ssh-account", account);
    shot<ServerViewEncryption>("ssh-hosted", hosted);
    shot<ServerViewEncryption>("ssh-rdp", rdp);

    // Protocol and choice lists.
    shot<ServerViewProtocol>("protocol", vnc);
    shot<ServerViewProtocol>("protocol-rdp", rdp);
    auto onlyVnc = record(2);
    onlyVnc->setIsOnline(true);
    onlyVnc->setProtocolTypes(1);
    // The tap on the second row raises the warning before the picture is taken, and it is
    // dismissed straight after the shot.
    shot<ServerViewProtocol>("protocol-warning", onlyVnc, [this](ServerViewProtocol& s) { tap(s, 0, 1); });
    AlertView::dismissAll();
    shot<ServerViewQualityController>("colours-mac", vnc);
    shot<ServerViewQualityController>("colours-rdp", rdp);
    shot<ServerViewRefreshController>("refresh", vnc);
    shot<ServerViewMacModeController>("computer", vnc);
    shot<ServerViewAuthentication>("authentication", mac);

    // RDP screens.
    rdp->setScreenWidth(1440);
    rdp->setScreenHeight(900);
    shot<ServerViewRdpPreferences>("rdp-preferences", rdp, [this](ServerViewRdpPreferences& s) {
        // The event is sent by hand so that the screen's handler runs, as it would after a touch.
        s.consoleAudio().setOn(true);
        s.consoleAudio().sendActionsForControlEvents(kControlEventValueChanged);
    });
    shot<ServerViewResolution>("rdp-resolution", rdp);
    shot<ServerViewResolution>("rdp-resolution-refused", rdp, [this](ServerViewResolution& s) {
        type(s.widthTextField(), "9000");
        endEditing();
        EXPECT_TRUE(s.isMarked(s.widthTextField()));
    });
    auto gatewayed = savedRecord("Behind a gateway", "10.1.2.4", 3389);
    gatewayed->setProtocol(2);
    gatewayed->setIsRdpGatewayEnabled(true);
    gatewayed->setRdpGatewayHostname("gateway.example.org");
    gatewayed->setUseRdpCredentialsForGateway(false);
    shot<ServerViewRdpGateway>("rdp-gateway-off", rdp);
    shot<ServerViewRdpGateway>("rdp-gateway", gatewayed);
    shot<ServerViewRdpGatewayCredentials>("rdp-gateway-credentials", gatewayed);
    shot<ServerViewRdpStartupApp>("rdp-startup-app", rdp);

    // Session options, offline and over a session (signed in: with the screenshot button).
    shot<ServerViewAdvancedController>("options-mac", vnc);
    shot<ServerViewAdvancedController>("options-rdp", rdp);
    {
        JingleServerManager::registerShared(std::make_shared<SignedIn>());
        nav->popToRootViewController(false);
        // shot() can neither pass this constructor argument nor present a screen modally, so its
        // steps are written out here.
        auto online = std::make_shared<ServerViewAdvancedController>(true);
        online->setServer(vnc);
        nav->presentViewController(NavigationController::make(online), false);
        settle();
        checkLayout(*online, "options-online");
        save("options-online");
        // Dismissed and settled before the account goes, so the next shot finds the navigation
        // stack without a modal screen over it.
        nav->dismissViewController(false);
        settle();
        JingleServerManager::registerShared(nullptr);
    }
    shot<ServerViewEncodings>("encodings", vnc);
    shot<ServerViewEncodingsTight>("encodings-tight", vnc);
    shot<ServerViewKeyboardMappingController>("keyboard-mappings", vnc);
    shot<ServerViewKeyboardMappingController>("keyboard-layouts", mac);
    shot<ServerViewKeyboardMappingController>("keyboard-rdp", rdp);
    {
        // Fills a monitor entry at fixed byte offsets. The second call below, with edges 1440 and
        // 2880, places a monitor directly to the right of the first.
        auto monitor = [](uint32_t id, uint16_t left, uint16_t right) {
            _rfbMacMonitor m;
            rfbwire::put32(&m.bytes[0], id);
            rfbwire::put16(&m.bytes[16], 900);
            rfbwire::put16(&m.bytes[14], left);
            rfbwire::put16(&m.bytes[18], right);
            return m;
        };
        // These values agree with the list passed below: 2880 is the right edge of the second
        // monitor, and 2 equals the number of entries. Changing the monitors means changing these
        // as well.
        _rfbMacMultiMonitorDetails details;
        rfbwire::put16(&details.bytes[4], 2880);
        rfbwire::put16(&details.bytes[6], 900);
        rfbwire::put16(&details.bytes[20], 2);
        nav->popToRootViewController(false);
        auto chooser = std::make_shared<ServerViewMultiMonitorController>(
            std::vector<_rfbMacMonitor>{monitor(1, 0, 1440), monitor(2, 1440, 2880)}, details);
        nav->presentViewController(NavigationController::make(chooser), false);
        settle();
        // The table is passed on its own, with no delegate to answer for footers, so only its rows
        // are checked.
        checkLayout(*chooser->monitorTable(), nullptr, "displays");
        save("displays");
        nav->dismissViewController(false);
        settle();
    }
}

// googletest needs a different name for each parameter, and this naming knows only Phone and Wide;
// a second size with an idiom other than Phone would need a name of its own.
INSTANTIATE_TEST_SUITE_P(Sizes, SettingsScreenshots,
                         testing::Values(Size2{320, 568, InterfaceIdiom::Phone, ""},
                                         Size2{1024, 768, InterfaceIdiom::Pad, "-wide"}),
                         [](const testing::TestParamInfo<Size2>& i) {
                             return std::string(i.param.idiom == InterfaceIdiom::Phone ? "Phone" : "Wide");
                         });

}  // namespace
}  // namespace ql::test
