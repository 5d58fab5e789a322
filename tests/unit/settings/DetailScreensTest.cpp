// The detail-screen family, the choice lists, the protocol and the address screens, headless.
#include "settings/ChoiceListScreens.h"
#include "settings/ServerViewAddress.h"
#include "settings/ServerViewController.h"
#include "settings/ServerViewPassword.h"
#include "settings/ServerViewProtocol.h"
#include "settings/ServerViewRdpGateway.h"
#include "settings/ServerViewRdpStartupApp.h"
#include "settings/ServerViewResolution.h"
#include "unit/settings/SettingsTestSupport.h"

namespace ql::test {
namespace {

using DetailScreens = SettingsFixture;

// ---------------------------------------------------------------- the family

TEST_F(DetailScreens, ARecordTheCatalogueDoesNotHoldChangesOnlyInMemory) {
    // This record is never handed to the catalogue, so the write-back reaches the object alone: no
    // save is noted and the list of computers stays empty.
    auto fresh = ServerInfo::create();
    auto screen = open<ServerViewAddress>(fresh);
    type(screen->addressTextField(), "pc1.example");
    endEditing();
    back();
    EXPECT_EQ(fresh->address(), "pc1.example");
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(ServerManager::sharedManager().manualServerList().empty());

    // A saved one is saved at each write-back.
    auto known = savedRecord("Office", "10.0.0.1");
    screen = open<ServerViewAddress>(known);
    type(screen->addressTextField(), "10.0.0.2");
    endEditing();
    EXPECT_EQ(known->address(), "10.0.0.2");
    // At least one, not exactly one: ending the editing must save, but further write-backs of the
    // same screen may save again.
    EXPECT_GE(savesOf(known), 1);
}

// Server type 2 is an account computer. Whether it gets the button depends on its online state
// when the screen opens; appearing again does not decide it anew.
TEST_F(DetailScreens, AnOfflineAccountComputerHasNoConnectButtonEvenWhenItComesOnline) {
    auto account = ServerInfo::create();
    account->setServerType(2);
    auto screen = open<ServerViewProtocol>(account);
    EXPECT_EQ(screen->navigationItem().rightBarButtonItem(), nullptr);
    account->setIsOnline(true);
    // Called by hand to stand for the screen coming back into view after the computer's state has
    // changed.
    screen->viewWillAppear(false);
    EXPECT_EQ(screen->navigationItem().rightBarButtonItem(), nullptr);

    auto online = ServerInfo::create();
    online->setServerType(2);
    online->setIsOnline(true);
    auto other = open<ServerViewProtocol>(online);
    auto button = other->navigationItem().rightBarButtonItem();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->title(), L("CONNECT"));
    // A member without a readiness test of its own connects at once, with the record.
    button->trigger();
    // The run loop is not run between the trigger and this check, so the connection has to be
    // asked for within the button's own action.
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0], online);
}

// Both screens get a line break in their text field. On the address screen it only ends the
// editing, as its key is Done; on the password screen the key is Go, and the same input also
// connects.
TEST_F(DetailScreens, OnlyTheGoKeyConnectsAndTablesScrollOnlyWhenAMemberSaysSo) {
    auto s = savedRecord("Office", "10.0.0.1");
    auto address = open<ServerViewAddress>(s);
    EXPECT_FALSE(address->myTableView()->isScrollEnabled());
    ASSERT_TRUE(address->addressTextField().becomeFirstResponder());
    EXPECT_EQ(address->addressTextField().returnKeyType(), ReturnKeyType::Done);
    // Sent through the application, so it reaches whichever field is first responder. That is why
    // the focus is asserted just before.
    Application::shared().sendText("\n");
    runFor0();
    EXPECT_FALSE(hasFocus(address->addressTextField()));
    EXPECT_TRUE(connected.empty());

    auto security = open<ServerViewPassword>(s);
    EXPECT_EQ(security->passwordTextField().returnKeyType(), ReturnKeyType::Go);
    type(security->passwordTextField(), "secret\n");
    runFor0();
    ASSERT_EQ(connected.size(), 1u);
    // The password has to be in the record by the time the connection is made, although nothing
    // here ended the field's editing separately.
    EXPECT_EQ(s->password(), "secret");
}

// The application ending with a screen on show (the window closed): the field being edited
// ends its editing under its screen's rules, and the screen writes back what its fields hold,
// as when it is left. Screens that keep their fields until they are left lose nothing either.
TEST_F(DetailScreens, TheScreenOnShowIsWrittenBackWhenTheApplicationEnds) {
    // One row for each way a field can be written back. The type function leaves its screen on
    // show, since the ending of the application is what should bring the value into the record;
    // field then reads it back as text for comparison.
    struct Case {
        const char* name;
        bool saved;  // a record of the catalogue; else one being added
        // Opens the screen for the record and types into its fields, the last one left edited.
        std::function<void(const ServerInfoRef&)> type;
        std::function<std::string(const ServerInfo&)> field;
        std::string expected;
    } cases[] = {
        // Blanks around a name are dropped when its editing ends.
        {"name", true, [this](const ServerInfoRef& s) {
             type(open<ServerViewController>(s)->nameTextField(), "  Den  ");
         }, [](const ServerInfo& s) { return s.name(); }, "Den"},
        // A name another saved computer has is refused.
        {"taken name", true, [this](const ServerInfoRef& s) {
             // The catalogue holds "Other", so the refusal of "other" also shows that names are
             // compared without regard to case. The record keeps "Desk".
             type(open<ServerViewController>(s)->nameTextField(), "other");
         }, [](const ServerInfo& s) { return s.name(); }, "Desk"},
        {"port", true, [this](const ServerInfoRef& s) {
             auto a = open<ServerViewAddress>(s);
             // Typing into the port field next moves the editing away from the address, so one
             // value is taken on that move and the other when the application ends.
             type(a->addressTextField(), "10.0.0.8");
             type(a->portTextField(), "5901");
         }, [](const ServerInfo& s) { return s.address() + ":" + std::to_string(s.port()); }, "10.0.0.8:5901"},
        // The size is taken when the screen goes, the width with the height the field holds.
        {"width", true, [this](const ServerInfoRef& s) {
             auto r = open<ServerViewResolution>(s);
             // Both numbers differ from the 1280x800 the record starts with, so a size taken from
             // only one of the fields would show up in the result.
             type(r->widthTextField(), "1440");
             type(r->heightTextField(), "900");
         }, [](const ServerInfo& s) { return std::to_string(s.screenWidth()) + "x" + std::to_string(s.screenHeight()); },
         "1440x900"},
        {"gateway", true, [this](const ServerInfoRef& s) {
             type(open<ServerViewRdpGateway>(s)->gatewayHostTextField(), "gw.example");
             endEditing();  // left, but the screen is still on show
         }, [](const ServerInfo& s) { return s.rdpGatewayHostname(); }, "gw.example"},
        {"gateway user", true, [this](const ServerInfoRef& s) {
             type(open<ServerViewRdpGatewayCredentials>(s)->gatewayUsernameTextField(), "ann");
         }, [](const ServerInfo& s) { return s.rdpGatewayUsername(); }, "ann"},
        {"startup program", true, [this](const ServerInfoRef& s) {
             type(open<ServerViewRdpStartupApp>(s)->pathField(), "notepad.exe");
         }, [](const ServerInfo& s) { return s.rdpStartupAppPath(); }, "notepad.exe"},
        // New Computer: changed in memory, saved only by its Save button.
        {"new computer", false, [this](const ServerInfoRef& s) {
             type(open<ServerViewController>(s)->nameTextField(), "Spare");
         }, [](const ServerInfo& s) { return s.name(); }, "Spare"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture. Without this, "Other" and the previous "Desk" would still
        // be in the catalogue and could make a name count as taken.
        clearCatalogue();
        saved.clear();
        ServerInfoRef s = ServerInfo::create();
        s->setName("Desk");
        s->setAddress("10.0.0.9");
        // Protocol 2 is RDP, which the gateway and startup program cases are about.
        s->setProtocol(2);
        s->setScreenWidth(1280);
        s->setScreenHeight(800);
        if (c.saved) {
            // The list is set to this one record first and "Other" is added after it; in the other
            // order, setting the list would drop "Other".
            ServerManager::sharedManager().setManualServerList({s});
            savedRecord("Other", "10.0.0.10");
        }
        c.type(s);
        Application::shared().willTerminate();
        // No field may keep the focus, as its editing has to be over before the values are
        // compared.
        EXPECT_EQ(Application::shared().firstResponder(), nullptr);
        EXPECT_EQ(c.field(*s), c.expected);
        if (c.saved)
            EXPECT_GE(savesOf(s), 1);
        else
            EXPECT_TRUE(saved.empty() && ServerManager::sharedManager().manualServerList().empty());
        // Alerts and screens a case leaves behind are cleared, and the run loop is given a pass,
        // so that the next case opens its screen from the root.
        AlertView::dismissAll();
        nav->popToRootViewController(false);
        runFor0();
    }
}

// ---------------------------------------------------------------- choice lists

struct ChoiceCase {
    // Describes one choice list: how to make its screen, what it should show and which field of
    // the record it edits. The field's value is the number of the checked row, so the same test
    // can drive all the lists.
    const char* name;
    std::function<std::shared_ptr<ServerViewChoiceList>()> make;
    const char* titleKey;
    std::vector<std::string> rows;  // row texts for a VNC record
    std::function<int(const ServerInfo&)> field;
    std::function<void(ServerInfo&, int)> setField;
};

// Row order matters here: each text stands at the index stored in the record. For the computer
// list 0 is Mac, 1 Windows, 2 Linux, and those numbers are used by other tests in this group.
std::vector<ChoiceCase> choiceCases() {
    return {
        {"colours", [] { return std::make_shared<ServerViewQualityController>(); }, "COLORS",
         {L("BLACK_&_WHITE"), L("TENS"), L("HUNDREDS"), L("THOUSANDS"), L("MILLIONS"), L("SERVER_DECIDES"),
          L("CONNECTION_DECIDES")},
         [](const ServerInfo& s) { return s.quality(); }, [](ServerInfo& s, int v) { s.setQuality(v); }},
        {"refresh", [] { return std::make_shared<ServerViewRefreshController>(); }, "REFRESH_RATE",
         {L("CONSERVE_BATTERY"), L("FAST_REFRESH"), L("CONNECTION_DECIDES")},
         [](const ServerInfo& s) { return s.refreshRate(); }, [](ServerInfo& s, int v) { s.setRefreshRate(v); }},
        {"computer", [] { return std::make_shared<ServerViewMacModeController>(); }, "COMPUTER",
         {L("MAC"), L("WINDOWS"), L("LINUX"), L("AMX_TOUCH_INTERFACE")},
         [](const ServerInfo& s) { return s.computerType(); }, [](ServerInfo& s, int v) { s.setComputerType(v); }},
        {"login", [] { return std::make_shared<ServerViewAuthentication>(); }, "AUTHENTICATION", {L("VNC"), L("MAC")},
         [](const ServerInfo& s) { return s.authenticationType(); },
         [](ServerInfo& s, int v) { s.setAuthenticationType(v); }},
    };
}

TEST_F(DetailScreens, ChoiceListsShowTheFieldAndATapWritesAndSavesIt) {
    for (const auto& c : choiceCases()) {
        SCOPED_TRACE(c.name);
        auto s = savedRecord("Office", "10.0.0.1");
        // No row has the number -1, so the computer list starts without a checkmark and takes the
        // second branch below.
        s->setComputerType(-1);
        auto screen = c.make();
        screen->setServer(s);
        // Pushed by hand because the screen comes from the case's factory function; the record has
        // to be set before the screen is shown.
        nav->pushViewController(screen, false);
        runFor0();
        EXPECT_EQ(screen->title(), L(c.titleKey));
        EXPECT_EQ(texts(*screen, 0), c.rows);
        int last = int(c.rows.size()) - 1;
        std::vector<int> before = checked(*screen);
        // The starting values of the other fields are left to the record, so the expectation is
        // taken from the field itself rather than written into the table.
        if (c.field(*s) >= 0)
            EXPECT_EQ(before, std::vector<int>{c.field(*s)});
        else
            EXPECT_TRUE(before.empty()) << "a value outside the rows checks nothing";

        // Saves made while setting up are forgotten, so the counts of 1 and then 2 belong to the
        // two taps.
        saved.clear();
        tap(*screen, 0, last);
        EXPECT_EQ(c.field(*s), last);
        EXPECT_EQ(checked(*screen), std::vector<int>{last});
        EXPECT_EQ(savesOf(s), 1);
        // The row already checked: kept, and saved again.
        tap(*screen, 0, last);
        EXPECT_EQ(checked(*screen), std::vector<int>{last});
        EXPECT_EQ(savesOf(s), 2);

        // Changed behind the screen's back: the checkmark follows the record when shown
        // again, never a cell remembered from before.
        auto sub = std::make_shared<ViewController>();
        // Covering the list with another screen and going back makes it appear again without being
        // built anew, which is when it has to read the record again.
        nav->pushViewController(sub, false);
        runFor0();
        // The last row was checked until now, so row 0 can only be checked if the record's new
        // value is read.
        c.setField(*s, 0);
        back();
        EXPECT_EQ(checked(*screen), std::vector<int>{0});
        back();
    }
}

// The rows are those of a record switched to RDP before the screen opens. The footer is then asked
// for again after each change to the record, on the same screen and without reopening it, so its
// text has to be worked out from the record at each call.
TEST_F(DetailScreens, ColoursOfAnRdpRecordAreBitDepthsAndTheHintFollowsTheComputer) {
    auto s = savedRecord("Office", "10.0.0.1");
    s->setProtocol(2);
    auto screen = open<ServerViewQualityController>(s);
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{"8-bit", "15-bit", "16-bit", "24-bit", "32-bit",
                                                           L("SERVER_DECIDES"), L("CONNECTION_DECIDES")}));
    EXPECT_EQ(screen->footerText(), "");
    s->setProtocol(1);
    s->setComputerType(1);
    EXPECT_EQ(screen->footerText(), L("SELECT_HUNDREDS_FOR_FASTER_SCREEN_REFRESHES_ON_SLOW_CONNECTIONS"));
    s->setComputerType(0);
    // The Mac hint contains an address, so the test looks for that part rather than comparing the
    // whole text.
    EXPECT_NE(screen->footerText().find(ServerInfo::getFriendlyURL()), std::string::npos);
    s->setComputerType(2);
    EXPECT_EQ(screen->footerText(), "");
}

// ---------------------------------------------------------------- protocol

TEST_F(DetailScreens, ProtocolChangeMovesOnlyTheOtherProtocolsStandardPort) {
    // Row 0 is VNC (protocol 1) and row 1 is RDP (protocol 2), so a protocol's row is its number
    // less one. The port moves only if it is the standard one of the protocol being left: 5900
    // becomes 3389 on the way to RDP, while 5901 is kept. In the last case RDP is chosen again
    // with 5900, and no switch means no move.
    struct Case {
        int protocol, port, tapRow;
        int wantProtocol, wantPort;
    } cases[] = {
        {1, 5900, 1, 2, 3389},  // VNC's standard port follows to RDP's
        {1, 5901, 1, 2, 5901},  // a port of the user's own stays
        {2, 3389, 0, 1, 5900},
        {2, 3390, 0, 1, 3390},
        {1, 5901, 0, 1, 5901},  // the current protocol again: nothing changes
        {2, 5900, 1, 2, 5900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.protocol << " " << c.port << " tap " << c.tapRow);
        auto s = savedRecord("Office", "10.0.0.1", c.port);
        s->setProtocol(c.protocol);
        s->setComputerType(0);
        auto screen = open<ServerViewProtocol>(s);
        EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{"VNC", "RDP"}));
        EXPECT_EQ(checked(*screen), std::vector<int>{c.protocol - 1});
        saved.clear();
        tap(*screen, 0, c.tapRow);
        EXPECT_EQ(s->protocol(), c.wantProtocol);
        EXPECT_EQ(s->port(), c.wantPort);
        // RDP makes the computer a Windows one (1), even when RDP was already the protocol. Under
        // VNC the type stays at the 0 set above.
        EXPECT_EQ(s->computerType(), c.wantProtocol == 2 ? 1 : 0);
        EXPECT_EQ(checked(*screen), std::vector<int>{c.wantProtocol - 1});
        // One tap is one save, also when the current protocol is tapped and the record ends up
        // unchanged.
        EXPECT_EQ(savesOf(s), 1);
        EXPECT_TRUE(AlertView::visibleAlerts().empty());
        back();
    }
}

// VNC, then RDP, then VNC again: the standard port and the computer's own type come back,
// whether the choices are made on one visit of the screen or on two.
TEST_F(DetailScreens, BackOnVncAComputerHasItsPortAndTypeAgain) {
    // An unset type, Mac and Linux: three values that differ from the Windows type RDP puts in
    // their place, so a type that was not restored is noticed.
    for (int type : {-1, 0, 2}) {
        for (bool oneVisit : {true, false}) {
            SCOPED_TRACE(testing::Message() << "type " << type << (oneVisit ? ", one visit" : ", two visits"));
            auto s = savedRecord("Office", "10.0.0.1");
            s->setComputerType(type);
            auto screen = open<ServerViewProtocol>(s);
            tap(*screen, 0, 1);
            EXPECT_EQ(s->port(), 3389);
            EXPECT_EQ(s->computerType(), 1);
            // On the second visit the screen is opened anew, so the type from before RDP has to be
            // remembered somewhere that outlives the first screen.
            if (!oneVisit) {
                back();
                screen = open<ServerViewProtocol>(s);
            }
            tap(*screen, 0, 0);
            EXPECT_EQ(s->protocol(), 1);
            EXPECT_EQ(s->port(), 5900);
            EXPECT_EQ(s->computerType(), type);
            back();
        }
    }
    // A Windows computer stays one; RDP chosen again keeps it Windows.
    auto win = savedRecord("Win", "10.0.0.2");
    win->setComputerType(1);
    auto screen = open<ServerViewProtocol>(win);
    tap(*screen, 0, 1);
    // The second RDP tap finds the type already at 1. Going back to VNC must then still give the
    // type the computer had at the start, which here is Windows as well.
    tap(*screen, 0, 1);
    tap(*screen, 0, 0);
    EXPECT_EQ(win->computerType(), 1);
}

TEST_F(DetailScreens, ProtocolTheCompanionDoesNotOfferWarnsAndStillSwitches) {
    auto s = ServerInfo::create();
    s->setServerType(2);
    s->setIsOnline(true);
    // With this value the companion counts as not offering RDP, which is what the tap below
    // chooses.
    s->setProtocolTypes(1);
    auto screen = open<ServerViewProtocol>(s);
    tap(*screen, 0, 1);
    // The warning does not hold the change back: the record is already on RDP while the alert is
    // showing.
    EXPECT_EQ(s->protocol(), 2);
    auto alerts = AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->title(), formatString(L("PROTOCOL_NOT_ENABLED_IN_QUENLO_CONNECT"), {"RDP"}));
    EXPECT_EQ(alerts[0]->message(), formatString(L("TO_ENABLE_THE_PROTOCOL_INFO"), {"RDP"}));
    EXPECT_TRUE(saved.empty()) << "an account computer the catalogue does not hold is not saved";
}

// ---------------------------------------------------------------- address

TEST_F(DetailScreens, AddressRowsFollowTheRecord) {
    // The port is not a standard one, so the field is seen to show the record's own port.
    auto s = savedRecord("Office", "pc1", 5901);
    auto screen = open<ServerViewAddress>(s);
    EXPECT_EQ(screen->title(), L("ADDRESS"));
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{"Address", "Port"}));
    EXPECT_EQ(screen->addressTextField().text(), "pc1");
    EXPECT_EQ(screen->portTextField().text(), "5901");
    EXPECT_EQ(screen->addressTextField().keyboardType(), KeyboardType::URL);
    EXPECT_EQ(screen->portTextField().keyboardType(), KeyboardType::NumberPad);
    EXPECT_EQ(screen->myTableView()->numberOfSections(), 1);
    back();

    // VNC through an SSH server other than the computer: the third row names it.
    s->setSshEnabled(true);
    s->setSshHost("gw:22");
    screen = open<ServerViewAddress>(s);
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{"Address", "Port", L("SSH_PROXY")}));
    EXPECT_EQ(detail(*screen, 0, 2), "gw:22");
    back();
    // The SSH host is "gw:22" and the address is now "gw": the two are compared without the port,
    // count as the same machine, and the third row goes away.
    s->setAddress("gw");
    screen = open<ServerViewAddress>(s);
    EXPECT_EQ(screen->myTableView()->numberOfRows(0), 2);
    back();

    // RDP: the SSH tunnel in a section of its own, leading to the SSH screen.
    s->setProtocol(2);
    screen = open<ServerViewAddress>(s);
    ASSERT_EQ(screen->myTableView()->numberOfSections(), 2);
    EXPECT_EQ(text(*screen, 1, 0), L("SSH_PROXY"));
    tap(*screen, 1, 0);
    EXPECT_EQ(nav->topViewController()->title(), L("SSH_PROXY"));
}

TEST_F(DetailScreens, AddressFieldTakesPortsAndIPv6) {
    // What is typed is split into address and port when the editing ends. Blanks around it are
    // dropped, and brackets mark where an IPv6 address stops, so "[fe80::1]:5902" gives "fe80::1"
    // and 5902. Without brackets, more than one colon means that the whole text is the address. An
    // input with no port number ends at 5900, the port the record starts with.
    struct Case {
        const char* typed;
        const char* address;  // what the record and the field hold after
        int port;
    } cases[] = {
        {"pc1:5901", "pc1", 5901},
        {"  pc2.example.org  ", "pc2.example.org", 5900},
        {"[fe80::1]:5902", "fe80::1", 5902},
        {"[2001:db8::5]", "2001:db8::5", 5900},
        {"2001:db8::7", "2001:db8::7", 5900},  // a bare IPv6 address is whole
        {"pc3:", "pc3", 5900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto s = savedRecord("Office", "old", 5900);
        auto screen = open<ServerViewAddress>(s);
        type(screen->addressTextField(), c.typed);
        endEditing();
        EXPECT_EQ(s->address(), c.address);
        // The field is rewritten too, so the user sees the address without its port and the port
        // in the field of its own.
        EXPECT_EQ(screen->addressTextField().text(), c.address);
        EXPECT_EQ(s->port(), c.port);
        EXPECT_EQ(screen->portTextField().text(), std::to_string(c.port));
        EXPECT_FALSE(screen->isPortMarked());
        back();
    }
}

TEST_F(DetailScreens, APortOutsideTheRangeKeepsTheOldOneAndMarksTheField) {
    // Values just outside 1 to 65535 at both ends, then larger ones. 4294967297 is 2 to the 32nd
    // plus 1 and would pass as port 1 if it were cut to 32 bits.
    for (const char* typed : {"0", "65536", "99999", "4294967297", "pc1:70000"}) {
        SCOPED_TRACE(typed);
        auto s = savedRecord("Office", "pc1", 5901);
        auto screen = open<ServerViewAddress>(s);
        // A colon means the input carries an address as well, so it goes into the address field;
        // plain numbers go into the port field.
        bool inAddress = std::string(typed).find(':') != std::string::npos;
        type(inAddress ? screen->addressTextField() : screen->portTextField(), typed);
        endEditing();
        EXPECT_EQ(s->port(), 5901);
        // The mark is on the port field even when the bad port was typed as part of the address.
        EXPECT_TRUE(screen->isPortMarked());
        EXPECT_EQ(screen->portTextField().textColor(), ServerViewAddress::kMarkedTextColor);
        back();  // the write-back as the screen goes refuses it again
        EXPECT_EQ(s->port(), 5901);
    }
    // The port field takes no letters, signs or spaces: they never reach it.
    for (auto [typed, kept] : {std::pair{"59a", "59"}, {"-1", "1"}, {"5 9x0\t1", "5901"}}) {
        auto s = savedRecord("Office", "pc1", 5901);
        auto screen = open<ServerViewAddress>(s);
        type(screen->portTextField(), typed);
        // Read before the editing ends: the characters are dropped as they are typed, not when the
        // value is taken. "5 9x0\t1" leaves "5901" in the field.
        EXPECT_EQ(screen->portTextField().text(), kept);
        endEditing();
        EXPECT_EQ(s->port(), std::stoi(kept));
        EXPECT_FALSE(screen->isPortMarked());
        back();
    }
    // 1 and 65535 are ports; an empty field is the protocol's standard port.
    auto s = savedRecord("Office", "pc1", 5901);
    // One screen is used for all the steps that follow, so each value is written over the one
    // before it.
    auto screen = open<ServerViewAddress>(s);
    type(screen->portTextField(), "65535");
    endEditing();
    EXPECT_EQ(s->port(), 65535);
    type(screen->portTextField(), " 1 ");
    endEditing();
    EXPECT_EQ(s->port(), 1);
    type(screen->portTextField(), "");
    endEditing();
    EXPECT_EQ(s->port(), 5900);
    // The protocol changes while the screen is open. The empty field then gives 3389, so the
    // standard port is looked up when the editing ends, not when the screen opens.
    s->setProtocol(2);
    type(screen->portTextField(), "");
    endEditing();
    EXPECT_EQ(s->port(), 3389);
    EXPECT_FALSE(screen->isPortMarked());
}

TEST_F(DetailScreens, DiscoveredAndCompanionAddressesAreOnlyShown) {
    auto discovered = ServerInfo::create();
    // Type 1 is a discovered computer. Its two fields show a local and an internet address, each
    // joined with its port, instead of the address and port of a saved one.
    discovered->setServerType(1);
    discovered->setAddress("192.168.1.20");
    discovered->setPort(5900);
    auto screen = open<ServerViewAddress>(discovered);
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{"Local", "Internet"}));
    EXPECT_EQ(screen->addressTextField().text(), "192.168.1.20:5900");
    EXPECT_EQ(screen->portTextField().text(), L("NOT_CONFIGURED"));
    EXPECT_FALSE(screen->addressTextField().isEnabled());
    EXPECT_FALSE(screen->portTextField().isEnabled());
    // Setting the text from code works on a disabled field as well, so this puts a foreign value
    // there for the write-back on leaving to ignore.
    screen->addressTextField().setText("elsewhere:1");
    back();
    EXPECT_EQ(discovered->address(), "192.168.1.20");
    EXPECT_EQ(discovered->port(), 5900);

    // A companion: the checkmark is on the address a connection will use; an external
    // address without a dot is shown whole.
    auto companion = ServerInfo::create();
    // Type 3 is a companion. Row 0 is its local address, checked while it is online; row 1 is the
    // external one, checked while it is offline.
    companion->setServerType(3);
    companion->setAddress("192.168.1.21");
    companion->setExternalAddress("homebox");
    companion->setExternalPort(61000);
    companion->setIsOnline(true);
    screen = open<ServerViewAddress>(companion);
    EXPECT_EQ(screen->portTextField().text(), "homebox:61000");
    EXPECT_EQ(checked(*screen), std::vector<int>{0});
    companion->setIsOnline(false);
    companion->setExternalAddress("homebox.example.net");
    back();
    screen = open<ServerViewAddress>(companion);
    EXPECT_EQ(checked(*screen), std::vector<int>{1});
    // An external name with dots is shown up to the first one, so "homebox.example.net" reads the
    // same as the dotless name above.
    EXPECT_EQ(screen->portTextField().text(), "homebox:61000");
}

TEST_F(DetailScreens, ConnectWithoutAnAddressFocusesTheAddressField) {
    auto s = ServerInfo::create();
    auto screen = open<ServerViewAddress>(s);
    // Ends any editing that opening the screen may have begun, so the focus found below comes from
    // the button.
    endEditing();
    screen->navigationItem().rightBarButtonItem()->trigger();
    runFor0();
    EXPECT_TRUE(connected.empty());
    EXPECT_TRUE(hasFocus(screen->addressTextField()));
    type(screen->addressTextField(), "pc9");
    // The address is still being edited when the button is pressed. It has to be written to the
    // record before the check for an empty address, or the press would only focus the field again.
    screen->navigationItem().rightBarButtonItem()->trigger();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(s->address(), "pc9");
}

}  // namespace
}  // namespace ql::test
