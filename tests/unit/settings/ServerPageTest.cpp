// The server page and the settings services, headless: rows for each kind of record, saving,
// deleting, connecting, the status row with waking and offline help, and the probe.
#include <algorithm>

#include "catalogue/SettingsServices.h"
#include "session/ConnectionManager.h"
#include "session/SessionServices.h"
#include "settings/ServerViewAddress.h"
#include "settings/ServerViewRdpGateway.h"
#include "settings/ServerViewController.h"
#include "settings/ServerViewEncryption.h"
#include "settings/ServerViewPassword.h"
#include "settings/SettingsRegistration.h"
#include "unit/settings/SettingsTestSupport.h"

namespace ql::test {
namespace {

// Remembers who was asked to wake and sets the record's waking flag at once, which is what a page
// opened afterwards reads to show TRYING_TO_WAKE_COMPUTER. It posts no notification, so a test has
// to post the timeout or the online news itself.
class FakeWake : public WOLManager {
public:
    void setDelegate(WOLManagerDelegate*) override {}
    void sendWakeOnLanToServer(const std::shared_ptr<ServerInfo>& s) override {
        woken.push_back(s);
        s->setIsWaking(true);
    }
    std::vector<ServerInfoRef> woken;
};

// The account's sign-in state as the account manager reports it.
class FakeAccount : public JingleServerManager {
public:
    std::string username() const override { return "ann@example.com"; }
    void setUsername(const std::string&) override {}
    std::string password() const override { return ""; }
    void setPassword(const std::string&) override {}
    bool savePassword() const override { return false; }
    void setSavePassword(bool) override {}
    int loginState() const override { return state; }
    // In the status row test only 1 lets the wake row appear; 0, 2 and 4 all turn the same account
    // computer's row to OFFLINE.
    int state = 1;
};

// Gives a plain page for whatever key it is asked and keeps the keys in order, so a test can tell
// which help topic the status row chose.
class FakeHelp : public HelpManager {
public:
    bool showHelpPageForKey(const std::string&) override { return false; }
    std::shared_ptr<ViewController> helpViewContainerForKey(const std::string& key, ViewController*) override {
        asked.push_back(key);
        auto page = std::make_shared<ViewController>();
        page->setTitle("help " + key);
        return page;
    }
    std::vector<std::string> asked;
};

// A probe that does nothing by itself: a test sets the answers and then calls report with the
// probe as argument. Left alone, it stands for a host that stays silent. Its constructor and
// destructor count it in and out, which lets tests see when the page has really let it go.
class FakeProbe : public ServerProbe {
public:
    // The counter is borrowed, not owned, so it has to outlive the probes that point to it.
    explicit FakeProbe(int* alive) : alive_(alive) { ++*alive_; }
    ~FakeProbe() override { --*alive_; }
    bool didSucceed() const override { return succeeded; }
    int osType() const override { return os; }
    bool supportsDHAuthentication() const override { return dh; }
    bool isLion() const override { return lion; }
    // Reported unchanged, these defaults make the page write authentication type 1, the lion flag
    // and computer type 0 to the record.
    bool succeeded = true, dh = true, lion = true;
    int os = 0;
    // Holds the page's callback. It can be called again after a first report, which is how the
    // test of late reports works.
    std::function<void(ServerProbe&)> report;

private:
    int* alive_;
};

// A screen that stands for a page another part provides.
class StandIn : public ServerViewGenericDetailController {
public:
    explicit StandIn(std::string title) : title_(std::move(title)) {}
    void loadView() override {
        ServerViewGenericDetailController::loadView();
        // Set after the base has loaded its view, so this title stands whatever the base did with
        // its own.
        setTitle(title_);
    }

private:
    std::string title_;
};

class ServerPage : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        DetailScreenHooks hooks;
        hooks.makeProbe = [this](const std::string& host, int port, std::function<void(ServerProbe&)> done) {
            probed.push_back(host + ":" + std::to_string(port));
            auto p = std::make_unique<FakeProbe>(&probesAlive);
            // The callback is only stored, never called here, so no result reaches the page before
            // the test asks for one.
            p->report = std::move(done);
            // A raw look at the probe, taken before ownership passes to the caller with the
            // return.
            lastProbe = p.get();
            return p;
        };
        hooks.makeAdvancedController = [] { return std::make_shared<StandIn>("options"); };
        hooks.makeRdpPreferences = [] { return std::make_shared<StandIn>("rdp settings"); };
        setHooks(hooks);
    }
    std::shared_ptr<ServerViewController> page(const ServerInfoRef& s) { return open<ServerViewController>(s); }

    std::vector<std::string> probed;
    // Does not own the probe and is not reset when the page frees it, so it may be used only while
    // the page still holds that probe.
    FakeProbe* lastProbe = nullptr;
    // Goes back to 0 only when the probes have been destroyed, not merely when the page stops
    // listening to them.
    int probesAlive = 0;
};

// ---------------------------------------------------------------- rows

TEST_F(ServerPage, RowsForEachKindOfRecord) {
    struct Case {
        const char* name;
        // A function rather than a finished record, so that a saved record enters the catalogue
        // only when its own turn in the loop comes.
        std::function<ServerInfoRef()> make;
        std::vector<std::string> nameSection;
        // Runs parallel to nameSection: the text at one index is the detail of the row with the
        // label at that index. The first is empty throughout because the name is shown in a text
        // field, not as a detail.
        std::vector<std::string> details;
    } cases[] = {
        {"saved VNC",
         [] {
             auto s = savedRecord("Office", "10.0.0.1", 5901);
             s->setComputerType(1);
             s->setPassword("pw");
             return s;
         },
         {L("NAME"), L("PROTOCOL"), L("ADDRESS"), L("SECURITY"), L("COMPUTER")},
         {"", "VNC", "10.0.0.1:5901", L("SAVED"), L("WINDOWS")}},
        {"saved RDP",
         [] {
             // An IPv6 address is full of colons, so the row puts it in brackets to keep the port
             // apart: "fe80::2" with 3389 becomes "[fe80::2]:3389".
             auto s = savedRecord("Win", "fe80::2", 3389);
             s->setProtocol(2);
             return s;
         },
         {L("NAME"), L("PROTOCOL"), L("ADDRESS"), L("IDENTITY"), L("RDP_SETTINGS")},
         {"", "RDP", "[fe80::2]:3389", "", ""}},
        {"SSH",
         [] {
             // No port is given here, and the address row still shows one: 5900.
             auto s = savedRecord("Tunnelled", "10.0.0.3");
             // With SSH on, the security row says ENABLED. The first case, with a stored password
             // and no SSH, says SAVED in the same row.
             s->setSshEnabled(true);
             return s;
         },
         {L("NAME"), L("PROTOCOL"), L("ADDRESS"), L("SECURITY"), L("COMPUTER")},
         {"", "VNC", "10.0.0.3:5900", L("ENABLED"), ""}},
        {"account VNC",
         [] {
             auto s = ServerInfo::create();
             // Records of type 2 have no address row, which moves the security or identity row up
             // to index 2. Rows therefore have to be found through the page's row members and not
             // by fixed numbers.
             s->setServerType(2);
             s->setName("Home Mac");
             s->setIsOnline(true);
             s->setComputerType(0);
             return s;
         },
         {L("NAME"), L("PROTOCOL"), L("SECURITY"), L("COMPUTER")},
         {"", "VNC", "", L("MAC")}},
        {"account RDP",
         [] {
             auto s = ServerInfo::create();
             s->setServerType(2);
             s->setProtocol(2);
             s->setRdpPassword("x");
             return s;
         },
         {L("NAME"), L("PROTOCOL"), L("IDENTITY"), L("RDP_SETTINGS")},
         {"", "RDP", L("SAVED"), ""}},
        {"discovered",
         [] {
             auto s = ServerInfo::create();
             s->setServerType(1);
             // Marked as probed so that opening the page starts no probe for this discovered
             // record.
             s->setHasBeenProbed(true);
             // The address is set, yet the row is expected to say AUTOMATIC: for a discovered
             // computer the page does not show the number.
             s->setAddress("192.168.1.9");
             return s;
         },
         {L("NAME"), L("PROTOCOL"), L("ADDRESS"), L("SECURITY"), L("COMPUTER")},
         {"", "VNC", L("AUTOMATIC"), "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = c.make();
        auto p = page(s);
        EXPECT_EQ(texts(*p, p->kUINameSection), c.nameSection);
        std::vector<std::string> details;
        // The loop runs over the expected labels, so the details line up only if the label check
        // just before it held.
        for (int r = 0; r < int(c.nameSection.size()); ++r) details.push_back(detail(*p, p->kUINameSection, r));
        EXPECT_EQ(details, c.details);
        // The name is checked in its field, since the detail of row 0 is empty.
        EXPECT_EQ(p->nameTextField().text(), s->name());
        EXPECT_EQ(p->titleForHeader(*p->myTableView(), p->kUINameSection), L("COMPUTER_INFORMATION"));
        // Every row but the name leads somewhere.
        for (int r = 1; r < int(c.nameSection.size()); ++r)
            EXPECT_EQ(cell(*p, p->kUINameSection, r)->accessoryType(), TableViewCellAccessory::DisclosureIndicator);
        EXPECT_EQ(text(*p, p->kUIAdvancedSection, 0), L("ADVANCED"));
        back();
    }
}

TEST_F(ServerPage, RowsOfPagesNotYetProvidedAreLeftOut) {
    // Replaces all the hooks from SetUp, and must come before the page opens because the rows are
    // laid out from them.
    setHooks({});
    auto s = savedRecord("Win", "10.0.0.2");
    s->setProtocol(2);
    auto p = page(s);
    // A row or section that is left out has index -1, so code that uses these members has to check
    // for it before addressing a cell.
    EXPECT_EQ(p->kRdpPreferencesRow, -1);
    EXPECT_EQ(p->kUIAdvancedSection, -1);
    // Without the advanced section there remain status, name and delete.
    EXPECT_EQ(p->myTableView()->numberOfSections(), 3);
    EXPECT_EQ(texts(*p, p->kUINameSection), (std::vector<std::string>{L("NAME"), L("PROTOCOL"), L("ADDRESS"),
                                                                       L("IDENTITY")}));
    EXPECT_EQ(text(*p, p->kUIDeleteSection, 0), L("DELETE_SERVER"));
}

TEST_F(ServerPage, RowsOpenTheirScreensWithTheSameRecord) {
    auto s = savedRecord("Office", "10.0.0.1");
    auto p = page(s);
    struct Step {
        int section, row;
        std::string title;
    } steps[] = {
        {p->kUINameSection, p->kProtocolRow, L("PROTOCOL")}, {p->kUINameSection, p->kAddressRow, L("ADDRESS")},
        {p->kUINameSection, p->kPasswordRow, L("SECURITY")}, {p->kUINameSection, p->kMacModeRow, L("COMPUTER")},
        {p->kUIAdvancedSection, 0, "options"},
    };
    // The indices in the steps were read once, before the first tap. That works because none of
    // these visits changes the record, so the rows stay where they were.
    for (const auto& st : steps) {
        tap(*p, st.section, st.row);
        auto* top = dynamic_cast<ServerViewGenericDetailController*>(nav->topViewController());
        ASSERT_NE(top, nullptr) << st.title;
        EXPECT_EQ(top->title(), st.title);
        // Compares pointers: the screen edits the very record of the page, not a copy that would
        // have to be written back.
        EXPECT_EQ(top->server(), s);
        back();
    }
    // A protocol changed on its screen swaps the computer row for the RDP settings row.
    tap(*p, p->kUINameSection, p->kProtocolRow);
    auto* protocol = dynamic_cast<ServerViewGenericDetailController*>(nav->topViewController());
    // Row 1 of the protocol screen is RDP, protocol 2 in the record.
    tap(*protocol, 0, 1);
    back();
    // The page has laid out its rows anew on return, so the row members must be read again from
    // here on; the values in the steps above no longer hold.
    EXPECT_EQ(p->kMacModeRow, -1);
    EXPECT_EQ(text(*p, p->kUINameSection, p->kRdpPreferencesRow), L("RDP_SETTINGS"));
    tap(*p, p->kUINameSection, p->kRdpPreferencesRow);
    EXPECT_EQ(nav->topViewController()->title(), "rdp settings");
}

// ---------------------------------------------------------------- new, known, save, delete

// The catalogue keeps one manual computer per name: a new one named like a saved one (in
// another case) would not be kept, so New Computer's save says so, names the saved one, and
// stays. Connecting is not saving: it connects, from the page and from a screen opened
// from it, whatever the name.
TEST_F(ServerPage, ANewRecordNamedLikeASavedOneIsToldAtSaveAndConnects) {
    auto existing = savedRecord("Office", "10.0.0.1");
    auto fresh = ServerInfo::create();
    fresh->setAddress("10.0.0.99");
    fresh->setPort(5901);
    auto p = page(fresh);
    type(p->nameTextField(), "OFFICE");
    endEditing();
    EXPECT_EQ(p->kUIStatusSection, -1);
    // With no status section on a new record, the name section moves up to 0.
    EXPECT_EQ(p->kUINameSection, 0);
    EXPECT_EQ(p->title(), L("NEW_COMPUTER"));
    EXPECT_EQ(text(*p, p->kUIDeleteSection, 0), L("SAVE_SERVER"));
    EXPECT_EQ(p->heightForFooter(*p->myTableView(), p->kUIDeleteSection), 40);
    // The title is looked up on the root's item, because a navigation bar labels its back button
    // from the screen beneath the one shown.
    EXPECT_EQ(root->navigationItem().backBarButtonItem()->title(), L("CANCEL"));
    // A reference, so the later size and count checks see the list as it is at that moment.
    auto& list = ServerManager::sharedManager().manualServerList();
    // Presses save and expects a refusal that names the saved computer as it spells itself: typing
    // "OFFICE" must report "Office". A failed ASSERT in here ends only the lambda, and the test
    // goes on.
    auto toldAtSave = [&](const std::string& savedName) {
        SCOPED_TRACE(savedName);
        tap(*p, p->kUIDeleteSection, 0);
        auto alerts = AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->title(), L("COMPUTER_NAME_TAKEN"));
        EXPECT_EQ(alerts[0]->message(), formatString(L("COMPUTER_NAME_TAKEN_MESSAGE"), {savedName}));
        alerts[0]->tapButton(0);
        settle();
        // The page has to stay on top after the alert, so that the user can type another name.
        EXPECT_EQ(nav->topViewController(), p.get());
        // Counts by pointer, so a different record with the same name would not be mistaken for
        // the new one.
        EXPECT_EQ(std::count(list.begin(), list.end(), fresh), 0);
        EXPECT_EQ(existing->address(), "10.0.0.1");
    };
    auto connectsWithoutAWord = [&](const char* from, const std::function<void()>& press) {
        SCOPED_TRACE(from);
        // Cleared first, so that the comparison below proves exactly one connection from this
        // press.
        connected.clear();
        press();
        EXPECT_TRUE(AlertView::visibleAlerts().empty());
        EXPECT_EQ(connected, ServerManager::List{fresh});
        // Connecting must not slip the unsaved record into the catalogue as a side effect.
        EXPECT_EQ(std::count(list.begin(), list.end(), fresh), 0);
    };

    toldAtSave("Office");
    connectsWithoutAWord("the page", [&] { p->navigationItem().rightBarButtonItem()->trigger(); });
    tap(*p, p->kUINameSection, p->kAddressRow);
    auto* address = dynamic_cast<ServerViewAddress*>(nav->topViewController());
    ASSERT_TRUE(address);
    connectsWithoutAWord("the address screen", [&] { address->navigationItem().rightBarButtonItem()->trigger(); });
    back();
    // A blank name is saved as the address: a saved computer named after that address (as
    // links make them) is told at save, and is no reason not to connect to another port.
    savedRecord("10.0.0.99", "10.0.0.99", 5900);
    type(p->nameTextField(), "");
    endEditing();
    toldAtSave("10.0.0.99");
    // Typed again so that the connection starts from a blank name, whatever the refused save left
    // in the field.
    type(p->nameTextField(), "");
    endEditing();
    connectsWithoutAWord("the page, blank", [&] { p->navigationItem().rightBarButtonItem()->trigger(); });
    // The record keeps its own port. The saved computer of that name uses 5900, so a mix-up of the
    // two would show here.
    EXPECT_EQ(fresh->port(), 5901);
    ASSERT_EQ(list.size(), 2u);

    // Under a name of its own it is saved and left.
    type(p->nameTextField(), "Office 2");
    endEditing();
    tap(*p, p->kUIDeleteSection, 0);
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    ASSERT_EQ(list.size(), 3u);
    // A saved record goes to the end of the list.
    EXPECT_EQ(list[2], fresh);
    EXPECT_EQ(nav->topViewController(), root.get());

    // Its page now offers delete.
    p = page(fresh);
    // Now that the catalogue holds the record, the status section exists and pushes the name
    // section down from 0.
    EXPECT_EQ(p->kUIStatusSection, 0);
    EXPECT_EQ(text(*p, p->kUIDeleteSection, 0), L("DELETE_SERVER"));
    EXPECT_EQ(text(*p, p->kUIStatusSection, 0), L("CONNECT"));
    EXPECT_EQ(p->title(), "Office 2");
    EXPECT_EQ(root->navigationItem().backBarButtonItem()->title(), L("COMPUTERS"));
    // Renamed to its own name in another case, it connects under it.
    type(p->nameTextField(), "OFFICE 2");
    endEditing();
    connected.clear();
    p->navigationItem().rightBarButtonItem()->trigger();
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_EQ(connected, ServerManager::List{fresh});
    EXPECT_EQ(fresh->name(), "OFFICE 2");
    // Comparing names without regard to case must leave out the record itself, or "OFFICE 2" would
    // clash with its own "Office 2".
    EXPECT_EQ(list.size(), 3u);
}

// A saved computer renamed on its page to a name another saved computer holds (in any case
// and script, or a blank name where the address is another's name) keeps its name, and the
// page says so as New Computer does: when the name field is left, when the page goes, and
// before a connection, which then waits.
TEST_F(ServerPage, ARenameToASavedComputersNameIsToldAndRefused) {
    // The address is chosen to equal the name of the fourth record below, so that blanking the
    // name runs into that computer.
    auto first = savedRecord("First", "second.example");
    auto second = savedRecord("Second", "10.0.0.2");
    savedRecord("B\u00FCro", "10.0.0.3");
    savedRecord("second.example", "10.0.0.4");
    auto& list = ServerManager::sharedManager().manualServerList();
    auto p = page(first);
    // Expects the rename alert, closes it, and checks that both the record and the field are back
    // at "First". It captures p by reference because p is later set to a newly opened page.
    auto refused = [&](const std::string& holder) {
        auto alerts = AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->title(), L("COMPUTER_NAME_TAKEN"));
        EXPECT_EQ(alerts[0]->message(), formatString(L("COMPUTER_NAME_TAKEN_RENAME_MESSAGE"), {holder, "First"}));
        alerts[0]->tapButton(0);
        settle();
        EXPECT_EQ(first->name(), "First");
        EXPECT_EQ(p->nameTextField().text(), "First");
        EXPECT_EQ(second->name(), "Second");
        // A refused rename neither adds a record nor drops one.
        EXPECT_EQ(list.size(), 4u);
    };
    const struct {
        const char* typed;
        std::string holder;
    } taken[] = {{"second", "Second"}, {"SECOND", "Second"}, {"B\u00DCRO", "B\u00FCro"}, {"", "second.example"}};
    for (const auto& t : taken) {
        SCOPED_TRACE(t.typed);
        type(p->nameTextField(), t.typed);
        endEditing();
        refused(t.holder);
    }
    // Typed and the page left at once, or typed and Connect pressed: told, and nothing
    // connects until the user has seen it.
    type(p->nameTextField(), "Second");
    back();
    // The page has already left the stack, but p still owns it, so its field can be read for the
    // check.
    refused("Second");
    p = page(first);
    type(p->nameTextField(), "Second");
    // There is no endEditing before this, so the button itself has to take over the typed name and
    // notice the clash before it connects.
    p->navigationItem().rightBarButtonItem()->trigger();
    refused("Second");
    EXPECT_TRUE(connected.empty());
    // The refusal put "First" back in the field, so the second press finds no clash and connects.
    p->navigationItem().rightBarButtonItem()->trigger();
    EXPECT_EQ(connected, ServerManager::List{first});
    // A name of its own is taken at once.
    type(p->nameTextField(), "Third");
    endEditing();
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_EQ(first->name(), "Third");
}

// A link's record named like a saved computer runs its session on a record of its own (the
// catalogue keeps the saved one): the screen a session opens for it connects as asked.
TEST_F(ServerPage, ALinksRecordNamedLikeASavedOneConnectsFromItsScreens) {
    savedRecord("Office", "10.0.0.1");
    auto linked = ServerInfo::create();
    linked->setName("office");
    linked->setAddress("10.0.0.3");
    // Opened directly, with no server page beneath it, as the record was never put in the
    // catalogue.
    auto password = open<ServerViewPassword>(linked);
    password->navigationItem().rightBarButtonItem()->trigger();
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_EQ(connected, ServerManager::List{linked});
}

// Back leads to the list the page was opened from, and says so by the name of its tab.
TEST_F(ServerPage, BackIsNamedAfterTheTabOfTheList) {
    auto s = savedRecord("Office", "10.0.0.1");
    for (const char* key : {"MANUAL", "DISCOVERED", "COMPUTERS"}) {
        SCOPED_TRACE(key);
        // The tab is named before the page opens, and each opening has to pick up the name the tab
        // has then.
        root->tabBarItem().setTitle(L(key));
        page(s);
        EXPECT_EQ(root->navigationItem().backBarButtonItem()->title(), L(key));
        back();
    }
    // A computer that is not saved yet: Cancel, from any tab.
    root->tabBarItem().setTitle(L("MANUAL"));
    page(ServerInfo::create());
    EXPECT_EQ(root->navigationItem().backBarButtonItem()->title(), L("CANCEL"));
}

TEST_F(ServerPage, ABlankNameBecomesTheAddressOnSaveAndConnect) {
    auto fresh = ServerInfo::create();
    fresh->setAddress("pc7");
    auto p = page(fresh);
    // Spaces alone count as blank, so the name becomes "pc7" and not three spaces.
    type(p->nameTextField(), "   ");
    endEditing();
    // Calls the save directly instead of tapping its row; the name must be filled in on this path
    // too.
    p->saveNewServer();
    runFor0();
    EXPECT_EQ(fresh->name(), "pc7");
    ASSERT_EQ(ServerManager::sharedManager().manualServerList().size(), 1u);

    auto other = ServerInfo::create();
    other->setAddress("pc8");
    p = page(other);
    // The name field was never touched here, so connecting has to fill in the name from the
    // address by itself.
    p->navigationItem().rightBarButtonItem()->trigger();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(other->name(), "pc8");
}

TEST_F(ServerPage, DeletingHandsTheRecordToTheCatalogueAndLeaves) {
    auto s = savedRecord("Office", "10.0.0.1");
    auto p = page(s);
    tap(*p, p->kUIDeleteSection, 0);
    auto sheets = AlertView::visibleAlerts();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0]->title(), L("ARE_YOU_SURE"));
    // Cancel keeps it.
    sheets[0]->tapButton(sheets[0]->cancelButtonIndex());
    EXPECT_EQ(ServerManager::sharedManager().manualServerList().size(), 1u);
    tap(*p, p->kUIDeleteSection, 0);
    // Emptied just before the deletion, so that a write recorded after this comes from the
    // deletion or from leaving the page.
    saved.clear();
    sheets = AlertView::visibleAlerts();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0]->buttonTitleAtIndex(0), L("DELETE"));
    sheets[0]->tapButton(0);
    settle();
    EXPECT_TRUE(ServerManager::sharedManager().manualServerList().empty());
    EXPECT_EQ(nav->topViewController(), root.get());
    // The page gives up its record on deletion. A page normally takes over its name field when it
    // goes, and a record still held then could be written back after the catalogue dropped it.
    EXPECT_EQ(p->server(), nullptr);
    EXPECT_TRUE(saved.empty()) << "the deleted record was written back";
}

// ---------------------------------------------------------------- viewing changes nothing

TEST_F(ServerPage, TheHostedProvidersComputerShowsComputedTextsAndViewingChangesNothing) {
    auto s = savedRecord("my desk", "10.0.0.4");
    s->setComputerType(5);
    // Taken before the page opens, so that the comparison at the end covers opening, tapping and
    // leaving.
    Value before = s->serverToExportDictionary();
    auto p = page(s);
    // The field shows a computed text while the record keeps "my desk". Taking the field's text
    // over on leaving would overwrite the real name, which the later checks rule out.
    EXPECT_EQ(p->nameTextField().text(), L("EVERDESK"));
    EXPECT_FALSE(p->nameTextField().isEnabled());
    EXPECT_EQ(p->title(), L("EVERDESK"));
    EXPECT_EQ(detail(*p, p->kUINameSection, p->kAddressRow), ServerViewController::kHostedProviderDomain);
    EXPECT_EQ(cell(*p, p->kUINameSection, p->kAddressRow)->accessoryType(), TableViewCellAccessory::None);
    EXPECT_EQ(text(*p, p->kUINameSection, p->kPasswordRow), L("IDENTITY"));
    EXPECT_EQ(detail(*p, p->kUINameSection, p->kPasswordRow), L("REQUIRED"));
    // The row shows no disclosure indicator, and a tap on it must lead nowhere.
    tap(*p, p->kUINameSection, p->kAddressRow);
    EXPECT_EQ(nav->topViewController(), p.get());
    back();
    EXPECT_EQ(s->name(), "my desk");
    EXPECT_EQ(s->serverToExportDictionary(), before);

    // A user name set on the record replaces REQUIRED as the detail of the identity row when the
    // page is next opened.
    s->setSshUsername("desk-user");
    p = page(s);
    EXPECT_EQ(detail(*p, p->kUINameSection, p->kPasswordRow), "desk-user");
}

// Walks through the texts of the status row and what a tap on each does: connect, present help, or
// ask for a wake and leave. The steps share the registered fakes and the account record, so their
// order matters: a later step starts from the flags an earlier one left.
TEST_F(ServerPage, StatusRowForEachKindOfRecord) {
    auto wake = std::make_shared<FakeWake>();
    WOLManager::registerShared(wake);
    auto signedIn = std::make_shared<FakeAccount>();
    JingleServerManager::registerShared(signedIn);
    auto help = std::make_shared<FakeHelp>();
    HelpManager::registerShared(help);
    auto& sm = ServerManager::sharedManager();

    // A companion found by its access code is always reachable: Connect.
    auto companion = ServerInfo::create();
    companion->setServerType(3);
    companion->setSoulname("companion-1");
    sm.setBonjourServerList({companion});
    auto p = page(companion);
    ASSERT_EQ(p->kUIStatusSection, 0);
    EXPECT_EQ(text(*p, 0, 0), L("CONNECT"));
    // For this kind the header is built from the computer's friendly type name and not from
    // COMPUTER_INFORMATION.
    EXPECT_EQ(p->titleForHeader(*p->myTableView(), p->kUINameSection),
              formatString("%@ Information", {companion->computerTypeFriendlyName()}));
    tap(*p, 0, 0);
    ASSERT_EQ(connected.size(), 1u);
    back();

    // A discovered computer offline: the offline help, presented.
    auto discovered = ServerInfo::create();
    discovered->setServerType(1);
    discovered->setSoulname("bonjour-1");
    // Keeps the probe out of this test.
    discovered->setHasBeenProbed(true);
    // Setting the list replaces it, so the companion is passed along again to stay in the
    // catalogue.
    sm.setBonjourServerList({companion, discovered});
    p = page(discovered);
    EXPECT_EQ(text(*p, 0, 0), L("OFFLINE"));
    tap(*p, 0, 0);
    ASSERT_EQ(help->asked, std::vector<std::string>{"discovered-offline"});
    ASSERT_NE(nav->presentedViewController(), nullptr);
    // The help is presented over the stack, not pushed on it, so it has to be dismissed before
    // going back.
    nav->dismissViewController(false);
    runFor0();
    back();

    // An account computer that can be woken: the wake row; a tap asks and leaves.
    auto account = ServerInfo::create();
    account->setServerType(2);
    account->setXmppJid("me@example/desk");
    account->setIsWakeable(true);
    sm.setJingleServerList({account});
    p = page(account);
    EXPECT_EQ(text(*p, 0, 0), L("TRY_TO_WAKE_COMPUTER"));
    ASSERT_NE(p->wakeSpinner(), nullptr);
    EXPECT_FALSE(p->wakeSpinner()->isAnimating());
    tap(*p, 0, 0);
    EXPECT_EQ(wake->woken, std::vector<ServerInfoRef>{account});
    // After asking for the wake the page closes by itself, which is why it is opened again below.
    EXPECT_EQ(nav->topViewController(), root.get());
    p = page(account);
    EXPECT_EQ(text(*p, 0, 0), L("TRYING_TO_WAKE_COMPUTER"));
    // The new page finds the waking flag that the fake set when it was asked.
    EXPECT_TRUE(p->wakeSpinner()->isAnimating());

    // Notifications about another record leave the row alone; about this one, refresh it.
    account->setIsWaking(false);
    // The record no longer says it is waking, but the row is redrawn only on a notification about
    // its own record. The old text after this post shows that the news about the companion was
    // ignored.
    NotificationCenter::defaultCenter().post(kWOLManagerWakeTimeoutNotification, companion);
    EXPECT_EQ(text(*p, 0, 0), L("TRYING_TO_WAKE_COMPUTER"));
    NotificationCenter::defaultCenter().post(kWOLManagerWakeTimeoutNotification, account);
    EXPECT_EQ(text(*p, 0, 0), L("TRY_TO_WAKE_COMPUTER"));
    account->setIsOnline(true);
    NotificationCenter::defaultCenter().post(kServerWentOnlineNotification, account);
    EXPECT_EQ(text(*p, 0, 0), L("CONNECT"));
    back();

    // Wake is offered only while signed in: a request could go nowhere otherwise.
    account->setIsOnline(false);
    for (int state : {0, 2, 4}) {
        SCOPED_TRACE("login state " + std::to_string(state));
        signedIn->state = state;
        // Opened anew for each state, so the row is worked out from the state just set.
        p = page(account);
        EXPECT_EQ(text(*p, 0, 0), L("OFFLINE"));
        back();
    }
    signedIn->state = 1;

    // Without a wake component the offline help stands in; a Windows computer's topic.
    WOLManager::registerShared(nullptr);
    account->setIsOnline(false);
    // Type 1 is what makes the tap below ask for "internet-offline-win".
    account->setComputerType(1);
    p = page(account);
    EXPECT_EQ(text(*p, 0, 0), L("OFFLINE"));
    // A computer that can be neither reached nor woken gets no connect button either.
    EXPECT_EQ(p->navigationItem().rightBarButtonItem(), nullptr);
    tap(*p, 0, 0);
    EXPECT_EQ(help->asked.back(), "internet-offline-win");
    // The registration is shared by the whole process, so it is cleared here to keep this sign-in
    // state out of later tests.
    JingleServerManager::registerShared(nullptr);
}

// ---------------------------------------------------------------- shared ownership

TEST_F(ServerPage, ADiscoveredRecordDroppedByTheCatalogueLivesOnUnderItsPage) {
    // Watches the record without owning it. Once the inner block ends, only the catalogue and the
    // page can be keeping it alive.
    std::weak_ptr<ServerInfo> weak;
    {
        auto s = ServerInfo::create();
        s->setServerType(1);
        s->setSoulname("gone-soon");
        s->setAddress("192.168.1.30");
        s->setHasBeenProbed(true);
        ServerManager::sharedManager().setDiscoveredBonjourServerList({s});
        weak = s;
        // The returned pointer is dropped on purpose: the navigation stack alone is to own the
        // page.
        page(s);
    }
    ServerManager::sharedManager().setDiscoveredBonjourServerList({});
    // A plain pointer, because an owning one would keep the page, and the record with it, past the
    // final check.
    auto* p = dynamic_cast<ServerViewController*>(nav->topViewController());
    ASSERT_NE(p, nullptr);
    ASSERT_FALSE(weak.expired());
    tap(*p, p->kUINameSection, p->kMacModeRow);
    // Row 2 is Linux. The edit has to reach the record even though the catalogue no longer lists
    // it.
    tap(*dynamic_cast<ServerViewGenericDetailController*>(nav->topViewController()), 0, 2);
    back();
    EXPECT_EQ(weak.lock()->computerType(), 2);
    EXPECT_EQ(detail(*p, p->kUINameSection, p->kMacModeRow), L("LINUX"));
    back();
    // Gives the page time to be torn down before the record is checked; the release is not
    // expected at the moment of going back.
    advance(1);
    EXPECT_TRUE(weak.expired()) << "the page kept the record after it was gone";
}

// ---------------------------------------------------------------- probe

TEST_F(ServerPage, ADiscoveredComputerIsProbedOncePerVisit) {
    auto s = ServerInfo::create();
    s->setServerType(1);
    s->setAddress("192.168.1.40");
    s->setPort(5901);
    // Begins as Linux, so that the Mac the probe reports, type 0, shows as a change.
    s->setComputerType(2);
    auto p = page(s);
    ASSERT_EQ(probed, std::vector<std::string>{"192.168.1.40:5901"});
    ASSERT_TRUE(p->isProbing());

    // A sub-screen and back: still the one probe.
    tap(*p, p->kUINameSection, p->kProtocolRow);
    back();
    // Coming back from a screen above shows the page again, and that must not count as a new
    // visit.
    EXPECT_EQ(probed.size(), 1u);

    FakeProbe* probe = lastProbe;
    probe->os = 0;
    probe->report(*probe);
    EXPECT_EQ(s->computerType(), 0);
    // The probe says it supports DH authentication, which the page stores as type 1; the next test
    // stores 0 for a probe without it.
    EXPECT_EQ(s->authenticationType(), 1);
    EXPECT_TRUE(s->isLion());
    EXPECT_TRUE(s->hasBeenProbed());
    EXPECT_EQ(detail(*p, p->kUINameSection, p->kMacModeRow), L("MAC"));
    EXPECT_FALSE(p->isProbing());
    advance(0.1);
    // The report runs inside a function the probe owns, so the page must not destroy the probe
    // during that call. It goes a moment later, hence the short wait before counting.
    EXPECT_EQ(probesAlive, 0);
    EXPECT_TRUE(saved.empty()) << "a discovered record is not saved by a probe";
    back();

    // Probed records are not probed again; records of other kinds never.
    page(s);
    EXPECT_EQ(probed.size(), 1u);
    back();
    page(savedRecord("Office", "10.0.0.1"));
    EXPECT_EQ(probed.size(), 1u);
}

TEST_F(ServerPage, AProbeThatSaysLittleOrFailsOrHangsChangesNothing) {
    auto s = ServerInfo::create();
    s->setServerType(1);
    s->setAddress("192.168.1.41");
    s->setComputerType(1);
    auto p = page(s);
    FakeProbe* probe = lastProbe;
    probe->succeeded = false;
    probe->report(*probe);
    // A failed probe leaves the record unprobed, so the next visit tries again, as it does below.
    EXPECT_FALSE(s->hasBeenProbed());
    EXPECT_EQ(s->computerType(), 1);
    // Later reports of a probe the page let go are ignored.
    probe->succeeded = true;
    // Has to come before the clock moves on: the page has stopped listening, but the probe object
    // still exists until then.
    probe->report(*probe);
    EXPECT_FALSE(s->hasBeenProbed());
    advance(0.1);
    EXPECT_EQ(probesAlive, 0);
    back();

    // A greeting that does not say which system: the computer type stays.
    p = page(s);
    // The first probe is gone by now, so the pointer must be fetched again for the new visit.
    probe = lastProbe;
    // With -1 the system is unknown and type 1 stays, yet the probe succeeded: the record is still
    // marked as probed and its authentication type is written.
    probe->os = -1;
    probe->dh = false;
    probe->report(*probe);
    EXPECT_TRUE(s->hasBeenProbed());
    EXPECT_EQ(s->computerType(), 1);
    EXPECT_EQ(s->authenticationType(), 0);
    back();

    // No answer: given up after about 5 seconds.
    auto silent = ServerInfo::create();
    silent->setServerType(1);
    silent->setAddress("192.168.1.42");
    p = page(silent);
    ASSERT_TRUE(p->isProbing());
    // Stops half a second short of the limit; the step of 1 below then ends half a second past it.
    // Together they catch a timeout that fires too early or too late.
    advance(kServerProbeTimeout - 0.5);
    EXPECT_TRUE(p->isProbing());
    advance(1);
    EXPECT_FALSE(p->isProbing());
    // No report was ever made, so giving up on the timeout must free the probe by itself.
    EXPECT_EQ(probesAlive, 0);
    EXPECT_FALSE(silent->hasBeenProbed());

    // Leaving the page gives a running probe up.
    back();
    auto other = ServerInfo::create();
    other->setServerType(1);
    other->setAddress("192.168.1.43");
    page(other);
    EXPECT_EQ(probesAlive, 1);
    back();
    advance(0.1);
    // Nothing but leaving the page ended this probe, as neither a report nor the time limit came
    // into play.
    EXPECT_EQ(probesAlive, 0);
}

// ---------------------------------------------------------------- services and the session

TEST_F(ServerPage, SettingsServicesMakePagesThatEditTheRecordItself) {
    registerSettingsServices();
    ASSERT_TRUE(settingsServices().serverPage);
    auto s = savedRecord("Office", "10.0.0.1");
    struct Case {
        ServerSettingsPage page;
        std::string title;
    } cases[] = {{ServerSettingsPage::Password, L("SECURITY")},
                 {ServerSettingsPage::Encryption, L("SSH_PROXY")},
                 {ServerSettingsPage::Address, L("ADDRESS")},
                 {ServerSettingsPage::RdpGateway, L("RD_GATEWAY")},
                 {ServerSettingsPage::Detail, "Office"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto vc = settingsServices().serverPage(c.page, s);
        ASSERT_NE(vc, nullptr);
        nav->pushViewController(vc, false);
        runFor0();
        // Read only after the push, as a screen may set its title no earlier than when its view
        // loads.
        EXPECT_EQ(vc->title(), c.title);
        // Each kind of page must hold the same record object that was passed to the service.
        EXPECT_EQ(dynamic_cast<ServerViewGenericDetailController*>(vc.get())->server(), s);
        back();
    }
    // The services are global, so the function is taken out again to leave later tests without it.
    settingsServices().serverPage = nullptr;
}

TEST_F(ServerPage, ASessionMissingItsPasswordOpensTheSecurityScreenAndConnectsOnceFilledIn) {
    registerSettingsServices();
    SessionAppHooks hooks;
    // As the shell does it: the page, unless one of its kind is on top already.
    hooks.showServerSettingsView = [this](ServerSettingsPage page, const ServerInfoRef& s) {
        auto vc = settingsServices().serverPage(page, s);
        // Both pointers are tested before typeid, which throws when given a dereferenced null. The
        // comparison is by exact class, so a repeated request for the same screen is dropped
        // instead of being stacked.
        if (ViewController* top = nav->topViewController(); vc && top && typeid(*top) == typeid(*vc)) return;
        if (vc) nav->pushViewController(vc, true);
    };
    setSessionAppHooks(hooks);
    auto s = savedRecord("Office", "10.0.0.1");
    // No password is stored and none is to be, so the session has to ask. What is typed below
    // therefore lands in tempPassword.
    s->setShouldSavePassword(false);
    ConnectionManager::sharedManager().connectToServer(s);
    advance(1);
    auto* security = dynamic_cast<ServerViewPassword*>(nav->topViewController());
    ASSERT_NE(security, nullptr);
    EXPECT_TRUE(hasFocus(security->passwordTextField()));
    // The line break acts as Return in the password field and starts the connection, with no
    // button pressed.
    Application::shared().sendText("typed\n");
    runFor0();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(s->tempPassword(), "typed");
    endEditing();

    // Without an address: the address screen.
    nav->popToRootViewController(false);
    auto blank = savedRecord("Blank", "");
    blank->setPassword("pw");
    // Together with the stored password this keeps the security screen from coming first, so the
    // empty address is what stops the connection.
    blank->setHasSeenPasswordPage(true);
    ConnectionManager::sharedManager().connectToServer(blank);
    advance(1);
    EXPECT_NE(dynamic_cast<ServerViewAddress*>(nav->topViewController()), nullptr);

    // An RDP computer behind a gateway whose host is missing: the gateway screen, open.
    nav->popToRootViewController(false);
    auto gatewayed = savedRecord("Behind a gateway", "10.0.0.2", 3389);
    gatewayed->setProtocol(2);
    // Switched on without a host, which is the gap that sends the session to the gateway screen.
    gatewayed->setIsRdpGatewayEnabled(true);
    ConnectionManager::sharedManager().connectToServer(gatewayed);
    advance(1);
    auto* gateway = dynamic_cast<ServerViewRdpGateway*>(nav->topViewController());
    ASSERT_NE(gateway, nullptr);
    EXPECT_EQ(gateway->server(), gatewayed);
    // Five rows show that the gateway's fields are already unfolded for typing.
    EXPECT_EQ(gateway->myTableView()->numberOfRows(0), 5);
    // The hook captured this fixture, so it must be removed before the fixture is destroyed.
    setSessionAppHooks({});
    settingsServices().serverPage = nullptr;
}

}  // namespace
}  // namespace ql::test
