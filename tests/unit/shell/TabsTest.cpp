// The root tab bar and the server tabs, headless on a manual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "shell/PalmdeckAppDelegate.h"
#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "unit/catalogue/TestUtil.h"
#include "unit/shell/ShellTestSupport.h"
#include "unit/ui/UiTestSupport.h"

using namespace ql;
using namespace ql::test;

namespace {

// The account manager as the account subsystem will register it, signed in.
class SignedInAccount : public JingleServerManager {
public:
    std::string username() const override { return "ann@example"; }
    void setUsername(const std::string&) override {}
    std::string password() const override { return ""; }
    void setPassword(const std::string&) override {}
    bool savePassword() const override { return true; }
    void setSavePassword(bool) override {}
    int loginState() const override { return 1; }
};

// A settings page as the settings screens register them: it shows one record.
struct FakePage : ViewController {
    FakePage(ServerSettingsPage k, ServerInfoRef s) : kind(k), server(std::move(s)) {}
    ServerSettingsPage kind;
    ServerInfoRef server;
};

class TabsTest : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        Screen::resetScreens({1024, 768});
        Logger::sharedLogger().setConsoleEnabled(false);
        loadStringTables();
        // Images by name only (no decoder without a display).
        Image::setLoader([](const std::string&) { return std::make_shared<Image>(29, 29); });
        JingleServerManager::registerShared(std::make_shared<SignedInAccount>());
        settingsServices().serverPage = [](ServerSettingsPage k, const ServerInfoRef& s) {
            return std::make_shared<FakePage>(k, s);
        };
        clearCatalogue();
        launch();
    }
    void TearDown() override {
        delegate.reset();
        waitForCatalogueWrites();
        JingleServerManager::registerShared(nullptr);
        settingsServices() = {};
        Image::setLoader(nullptr);
        UiFixture::TearDown();
    }
    void launch() {
        delegate.reset();
        delegate = std::make_unique<PalmdeckAppDelegate>();
        delegate->applicationDidFinishLaunching();
        advance(1);
    }
    ServerListController& slc() { return *delegate->slc(); }
    // Shows a tab as a tap on the tab bar does (coming from another tab, so that it
    // reads the lists again).
    void select(int tab) {
        if (slc().selectedIndex() == tab) {
            slc().tapTab(tab == 4 ? 3 : 4);
            advance(1);
        }
        slc().tapTab(tab);
        advance(1);
    }
    static ServerInfoRef record(const std::string& name, int type, bool online = false) {
        auto s = ServerInfo::create();
        s->setName(name);
        s->setSoulname(name);
        s->setAddress(asciiLowercase(name) + ".example");
        s->setServerType(type);
        s->setIsOnline(online);
        if (type == 2) s->setXmppJid(asciiLowercase(name) + "@example/companion");
        return s;
    }
    static std::vector<std::string> rowTexts(TableView& t) {
        std::vector<std::string> out;
        for (int s = 0; s < t.numberOfSections(); ++s)
            for (int r = 0; r < t.numberOfRows(s); ++r) {
                auto* cell = t.cellForRow({s, r});
                out.push_back(cell ? cell->textLabel()->text() : "?");
            }
        return out;
    }
    // The table's rows equal what the lists hold under the filter.
    void expectBonjourTableMatchesLists() {
        ServerManager& sm = ServerManager::sharedManager();
        TableView& t = *slc().bonjourTab()->tableView();
        bool f = sm.onlyShowReachable();
        int discovered = ServerManager::serverCount(sm.discoveredBonjourServerList(), f);
        ASSERT_EQ(t.numberOfSections(), discovered > 0 ? 2 : 1);
        EXPECT_EQ(t.numberOfRows(0), ServerManager::serverCount(sm.bonjourServerList(), f));
        if (discovered > 0) {
            EXPECT_EQ(t.numberOfRows(1), discovered);
        }
        EXPECT_EQ(t.inconsistentUpdateCount(), 0);
    }

    std::unique_ptr<PalmdeckAppDelegate> delegate;
};

TEST_F(TabsTest, TabsTheirTitlesAndTheSelectedTabAcrossRestarts) {
    auto& tabs = slc().viewControllers();
    ASSERT_EQ(tabs.size(), 5u);
    std::vector<std::string> titles;
    for (const auto& t : tabs) titles.push_back(t->tabBarItemRef()->title());
    EXPECT_EQ(titles, (std::vector<std::string>{L("COMPUTERS"), L("DISCOVERED"), L("MANUAL"), L("SETTINGS"), L("HELP")}));
    for (const auto& t : tabs) EXPECT_TRUE(t->tabBarItemRef()->image()) << t->tabBarItemRef()->title();
    EXPECT_EQ(slc().selectedIndex(), 0);
    // The account tab's filter shows ALL on first launch.
    EXPECT_EQ(slc().jingleTab()->serverSegment()->selectedSegmentIndex(), 0);

    select(1);
    EXPECT_EQ(ServerManager::sharedManager().selectedServerTab(), 1);
    launch();
    EXPECT_EQ(slc().selectedIndex(), 1);
    // Settings and help are placeholders until those screens register themselves.
    select(3);
    EXPECT_EQ(ServerManager::sharedManager().selectedServerTab(), 3);
    EXPECT_EQ(delegate->nav()->topViewController(), slc().settingsTab().get());
}

TEST_F(TabsTest, TheFilterIsSharedByTheServerTabs) {
    ServerManager& sm = ServerManager::sharedManager();
    sm.setJingleServerList({record("Online", 2, true), record("Sleeper", 2)});
    sm.jingleServerList()[1]->setIsWakeable(true);
    select(0);
    TableView& account = *slc().jingleTab()->tableView();
    EXPECT_EQ(account.numberOfSections(), 3);
    EXPECT_EQ(slc().jingleTab()->titleForHeader(account, 1), L("WAKEABLE"));
    EXPECT_EQ(slc().jingleTab()->titleForHeader(account, 2), "");  // no offline computer

    select(1);
    auto* segment = slc().bonjourTab()->serverSegment();
    segment->setSelectedSegmentIndex(1);
    segment->sendActionsForControlEvents(kControlEventValueChanged);
    EXPECT_TRUE(sm.onlyShowReachable());

    select(0);
    EXPECT_EQ(slc().jingleTab()->serverSegment()->selectedSegmentIndex(), 1);
    EXPECT_EQ(account.numberOfSections(), 1);
    EXPECT_EQ(slc().jingleTab()->titleForHeader(account, 0), "");
    EXPECT_EQ(rowTexts(account), (std::vector<std::string>{"Online"}));
    // The manual tab has no filter at all: its title shows instead.
    EXPECT_TRUE(slc().manualTab()->segmentRemoved());
    EXPECT_FALSE(slc().manualTab()->navigationItem().titleView());
    EXPECT_EQ(slc().manualTab()->navigationItem().title(), L("MANUAL"));
}

TEST_F(TabsTest, RowsShowIconColourAndAccessory) {
    ServerManager& sm = ServerManager::sharedManager();
    auto mac = record("Mac", 1, true);
    mac->setComputerType(0);
    auto companion = record("Companion", 3, true);
    companion->setComputerType(1);
    auto away = record("Away", 3, false);
    auto gone = record("Gone", 1, false);
    gone->setComputerType(2);
    auto waking = record("Waking", 1, false);
    waking->setIsWaking(true);
    sm.setBonjourServerList({away, companion, gone, mac, waking});
    auto found = record("Found", 1, true);
    found->setComputerType(7);
    sm.setDiscoveredBonjourServerList({found});
    select(1);
    TableView& t = *slc().bonjourTab()->tableView();
    struct Row {
        IndexPath ip;
        std::string text;
        Color colour;
        TableViewCellAccessory accessory;
        std::string icon;
    };
    const Row rows[] = {
        {{0, 0}, "Away", Color(0.5, 0.5, 1, 1), TableViewCellAccessory::DetailDisclosureButton, "generic_computer_icon.png"},
        {{0, 1}, "Companion", Color(0, 0, 1, 1), TableViewCellAccessory::DetailDisclosureButton, "microsoft_icon.png"},
        {{0, 2}, "Gone", Color::gray(), TableViewCellAccessory::DisclosureIndicator, "tux_icon.png"},
        {{0, 3}, "Mac", Color::black(), TableViewCellAccessory::DetailDisclosureButton, "mac_icon_scaled.png"},
        {{1, 0}, "Found", Color::black(), TableViewCellAccessory::DisclosureIndicator, "generic_computer_icon.png"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto* cell = t.cellForRow(r.ip);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->textLabel()->text(), r.text);
        EXPECT_EQ(cell->textLabel()->textColor(), r.colour);
        EXPECT_EQ(cell->accessoryType(), r.accessory);
        ASSERT_TRUE(cell->imageView()->image());
        EXPECT_EQ(cell->imageView()->image()->name(), r.icon);
    }
    // A computer being woken spins in place of its accessory.
    auto* cell = t.cellForRow({0, 4});
    ASSERT_TRUE(cell);
    auto spinner = std::dynamic_pointer_cast<ActivityIndicatorView>(cell->accessoryView());
    ASSERT_TRUE(spinner);
    EXPECT_TRUE(spinner->isAnimating());
    // Manual computers always offer their details.
    sm.setManualServerList({record("Desk", 0)});
    select(2);
    EXPECT_EQ(slc().manualTab()->tableView()->cellForRow({0, 0})->accessoryType(),
              TableViewCellAccessory::DetailDisclosureButton);
}

TEST_F(TabsTest, TapsOpenTheDetailScreenOfWhatCannotConnectAtOnce) {
    ServerManager& sm = ServerManager::sharedManager();
    auto found = record("Found", 1, true);
    found->setPassword("left over");
    sm.setDiscoveredBonjourServerList({found});
    select(1);
    TableView& t = *slc().bonjourTab()->tableView();
    t.tapRow({1, 0});
    advance(1);
    auto* page = dynamic_cast<FakePage*>(delegate->nav()->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->kind, ServerSettingsPage::Detail);
    EXPECT_EQ(page->server.get(), found.get());
    EXPECT_EQ(found->password(), "");
    auto back = slc().bonjourTab()->navigationItem().backBarButtonItem();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title(), L("Cancel"));
    delegate->nav()->popViewController(false);
    advance(1);

    // An account computer that is offline opens its details too.
    sm.setJingleServerList({record("Sleeper", 2)});
    select(0);
    slc().jingleTab()->tableView()->tapRow({2, 0});
    advance(1);
    page = dynamic_cast<FakePage*>(delegate->nav()->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->server->name(), "Sleeper");
}

TEST_F(TabsTest, ASavedComputerAnnouncedElsewhereAsksBeforeConnecting) {
    ServerManager& sm = ServerManager::sharedManager();
    auto office = record("Office", 1, false);
    office->setAddress("192.168.1.5");
    sm.setBonjourServerList({office});
    select(1);
    auto moved = ServerInfo::create();
    moved->setServerType(1);
    moved->setName("Office");
    moved->setSoulname("Office");
    moved->setAddress("192.168.1.77");
    moved->setIsOnline(true);
    sm.serversDiscovered({moved});
    advance(1);
    TableView& t = *slc().bonjourTab()->tableView();
    auto* cell = t.cellForRow({0, 0});
    ASSERT_TRUE(cell && cell->detailTextLabel());
    EXPECT_NE(cell->detailTextLabel()->text().find("192.168.1.77"), std::string::npos);

    t.tapRow({0, 0});
    auto alerts = AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->title(), L("ADDRESS_CHANGED"));
    alerts[0]->tapButton(alerts[0]->cancelButtonIndex());
    advance(1);
    EXPECT_EQ(office->address(), "192.168.1.5");
    EXPECT_FALSE(t.indexPathForSelectedRow());
}

TEST_F(TabsTest, WhatCanBeDeleted) {
    ServerManager& sm = ServerManager::sharedManager();
    sm.setManualServerList({record("Desk", 0)});
    sm.setBonjourServerList({record("Saved", 1, true)});
    sm.setDiscoveredBonjourServerList({record("Found", 1, true)});
    sm.setJingleServerList({record("Online", 2, true), record("Offline", 2)});
    select(0);
    auto& account = *slc().jingleTab();
    EXPECT_EQ(account.editingStyleForRow(*account.tableView(), {0, 0}), TableViewCellEditingStyle::None);
    // An account computer that is offline can be deleted.
    EXPECT_EQ(account.editingStyleForRow(*account.tableView(), {2, 0}), TableViewCellEditingStyle::Delete);
    EXPECT_TRUE(account.tableView()->swipeToDelete({2, 0}));
    account.tableView()->cellForRow({2, 0})->deleteConfirmationButton()->sendActionsForControlEvents(
        kControlEventTouchUpInside);
    advance(1);
    ASSERT_EQ(sm.jingleServerCount(), 1);
    EXPECT_EQ(sm.jingleServerList()[0]->name(), "Online");

    select(1);
    auto& bonjour = *slc().bonjourTab();
    EXPECT_EQ(bonjour.editingStyleForRow(*bonjour.tableView(), {0, 0}), TableViewCellEditingStyle::Delete);
    EXPECT_EQ(bonjour.editingStyleForRow(*bonjour.tableView(), {1, 0}), TableViewCellEditingStyle::None);
    // A saved computer on the network goes back among the discovered ones.
    sm.bonjourServerList()[0]->setExistsInThisRefresh(true);
    bonjour.commitEditingStyle(*bonjour.tableView(), TableViewCellEditingStyle::Delete, {0, 0});
    advance(1);
    EXPECT_EQ(sm.bonjourServerCount(), 0);
    EXPECT_EQ(sm.discoveredBonjourServerList().size(), 2u);
    expectBonjourTableMatchesLists();

    select(2);
    auto& manual = *slc().manualTab();
    manual.commitEditingStyle(*manual.tableView(), TableViewCellEditingStyle::Delete, {0, 0});
    advance(1);
    EXPECT_EQ(manual.tableView()->numberOfRows(0), 0);
    EXPECT_GE(manual.noServerHelpView()->alpha(), 1);
}

// One refresh is one update of the Bonjour tab's table, whose rows stay equal to the lists.
TEST_F(TabsTest, DiscoveryRefreshesUpdateTheNearbyTable) {
    ServerManager& sm = ServerManager::sharedManager();
    sm.setBonjourServerList({record("Saved", 1)});
    select(1);
    auto announce = [](const std::string& name, int type = 1) {
        auto s = ServerInfo::create();
        s->setServerType(type);
        s->setName(name);
        s->setSoulname(name);
        s->setAddress("10.0.0.9");
        s->setIsOnline(true);
        return s;
    };
    BonjourServerTab& tab = *slc().bonjourTab();
    EXPECT_LE(tab.noServerHelpView()->alpha(), 0);  // the saved computer is listed
    const std::vector<std::vector<std::string>> refreshes = {
        {"bravo"},                      // the first unsaved computer: section 1 appears
        {"alpha", "bravo", "Saved"},    // two more, the saved one comes online
        {"charlie"},                    // three leave, one comes
        {},                             // all gone: section 1 goes
    };
    for (bool filter : {false, true}) {
        sm.setOnlyShowReachable(filter);
        tab.viewWillAppear(false);
        for (const auto& names : refreshes) {
            SCOPED_TRACE(std::string(filter ? "filter on, " : "filter off, ") + std::to_string(names.size()));
            ServerManager::List peers;
            for (const auto& n : names) peers.push_back(announce(n));
            sm.serversDiscovered(peers);
            EXPECT_FALSE(tab.isCurrentlyUpdating());
            expectBonjourTableMatchesLists();
            advance(1);
        }
    }
    EXPECT_EQ(tab.tableView()->numberOfSections(), 1);
    EXPECT_GE(tab.noServerHelpView()->alpha(), 1);
}

// A removal of a row the table does not show (index -1) reads the lists again instead of
// deleting some other row.
TEST_F(TabsTest, RemovalOfARowThatIsNotShownReloads) {
    ServerManager& sm = ServerManager::sharedManager();
    sm.setBonjourServerList({record("One", 1, true), record("Two", 1, true)});
    select(1);
    TableView& t = *slc().bonjourTab()->tableView();
    ASSERT_EQ(t.numberOfRows(0), 2);
    auto gone = sm.bonjourServerList()[1];
    sm.setBonjourServerList({sm.bonjourServerList()[0]});
    BonjourServerRemoval removal;
    removal.serverInfo = gone;
    removal.index = -1;
    NotificationCenter::defaultCenter().post(kBonjourServerRemovedNotification, removal);
    EXPECT_EQ(t.numberOfRows(0), 1);
    EXPECT_EQ(t.inconsistentUpdateCount(), 0);
    EXPECT_EQ(rowTexts(t), (std::vector<std::string>{"One"}));
}

TEST_F(TabsTest, AddingAComputerThroughItsPage) {
    select(2);
    EXPECT_GE(slc().manualTab()->noServerHelpView()->alpha(), 1);
    slc().manualTab()->navigationItem().rightBarButtonItem()->trigger();
    advance(1);
    auto* page = dynamic_cast<FakePage*>(delegate->nav()->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), L("NEW_SERVER"));
    EXPECT_EQ(page->server, slc().manualTab()->newServer());
    EXPECT_EQ(page->server->name(), "");
    EXPECT_EQ(slc().manualTab()->navigationItem().backBarButtonItem()->title(), L("Cancel"));
    // What the page does on Save, then back to the list.
    page->server->setName("Lab");
    page->server->setAddress("10.1.2.3");
    page->server->save();
    delegate->nav()->popViewController(true);
    advance(1);
    ASSERT_EQ(ServerManager::sharedManager().manualServerCount(), 1);
    EXPECT_EQ(delegate->nav()->topViewController(), slc().manualTab().get());
    EXPECT_EQ(rowTexts(*slc().manualTab()->tableView()), (std::vector<std::string>{"Lab"}));
    EXPECT_LE(slc().manualTab()->noServerHelpView()->alpha(), 0);
}

// The manual tab lists imported computers by name as people read it: accented names among
// their letters, case after the letters (names whose order is the same under the C locale
// and under the languages' collations that a test machine may have).
TEST_F(TabsTest, TheManualTabListsNamesAsPeopleReadThem) {
    ServerManager::List imported;
    for (const char* n : {"\u00C9clair", "Zebra", "B\u00DCRO-2", "\u00E9chelle", "apple", "B\u00FCro"})
        imported.push_back(record(n, 0));
    ServerManager::sharedManager().importServers(imported);
    select(2);
    EXPECT_EQ(rowTexts(*slc().manualTab()->tableView()),
              (std::vector<std::string>{"apple", "B\u00FCro", "B\u00DCRO-2", "\u00E9chelle", "\u00C9clair", "Zebra"}));
}

// Without registered settings pages nothing opens, and nothing breaks.
TEST_F(TabsTest, WithoutSettingsPagesNothingOpens) {
    settingsServices() = {};
    ServerManager::sharedManager().setDiscoveredBonjourServerList({record("Found", 1, true)});
    select(1);
    slc().bonjourTab()->tableView()->tapRow({1, 0});
    advance(1);
    EXPECT_EQ(delegate->nav()->topViewController(), slc().bonjourTab().get());
}

// Without an account engine the account tab is signed out: its computers are offline,
// there is no sign-in button, and the help view says what the tab is for.
TEST_F(TabsTest, AccountTabWithoutAnAccountEngine) {
    JingleServerManager::registerShared(nullptr);
    ServerManager::sharedManager().setJingleServerList({record("Zed", 2, true)});
    launch();
    JingleServerTab& tab = *slc().jingleTab();
    EXPECT_FALSE(tab.navigationItem().rightBarButtonItem());
    EXPECT_EQ(tab.navigationItem().title(), L("LOGIN"));
    EXPECT_FALSE(ServerManager::sharedManager().jingleServerList()[0]->isOnline());
    ServerManager::sharedManager().setJingleServerList({});
    tab.viewWillAppear(false);
    EXPECT_GE(tab.noServerHelpView()->alpha(), 1);
}

// A sign-in that is due again after the connection dropped (state 4) is shown as one under
// way: the form covers the list, whose computers are no longer known to be online, and
// the right button, titled Cancel, stops it.
TEST_F(TabsTest, WhileASignInIsDueAgainTheFormCoversTheListAndCancelStopsIt) {
    struct Form : JingleLoginView {
        bool attemptStateChange() override {
            ++attempts;
            return true;
        }
        int attempts = 0;
    };
    struct Account : SignedInAccount {
        int loginState() const override { return state; }
        std::shared_ptr<JingleLoginView> makeLoginView(ViewController&) override { return form; }
        int state = 1;
        std::shared_ptr<Form> form = std::make_shared<Form>();
    };
    auto account = std::make_shared<Account>();
    JingleServerManager::registerShared(account);
    ServerManager::sharedManager().setJingleServerList({record("Desk", 2, true)});
    launch();
    select(0);
    JingleServerTab& tab = *slc().jingleTab();
    ASSERT_EQ(tab.loginView(), account->form.get());
    auto announce = [&](int state) {
        account->state = state;
        NotificationCenter::defaultCenter().post(kJingleLoginStateChangeNotification);
        advance(1);
    };
    announce(1);
    EXPECT_EQ(tab.loginView()->alpha(), 0);
    EXPECT_EQ(tab.navigationItem().rightBarButtonItem()->title(), L("SIGN_OUT"));
    for (int state : {4, 2, 4}) {
        SCOPED_TRACE("state " + std::to_string(state));
        announce(state);
        auto button = tab.navigationItem().rightBarButtonItem();
        ASSERT_TRUE(button);
        EXPECT_EQ(button->title(), L("CANCEL"));
        EXPECT_TRUE(button->isEnabled());
        EXPECT_EQ(tab.loginView()->alpha(), 1);
        EXPECT_TRUE(tab.serverSegment()->isHidden());
    }
    tab.navigationItem().rightBarButtonItem()->trigger();
    EXPECT_EQ(account->form->attempts, 1);
    EXPECT_FALSE(tab.navigationItem().rightBarButtonItem()->isEnabled());
    announce(1);
    EXPECT_EQ(tab.loginView()->alpha(), 0);
    EXPECT_FALSE(tab.serverSegment()->isHidden());
    EXPECT_EQ(tab.navigationItem().rightBarButtonItem()->title(), L("SIGN_OUT"));
}

// Each server tab's navigation bar leads to the options list, where the settings
// subsystem provides it; without it there is no button.
TEST_F(TabsTest, TheServerTabsOpenTheOptionsList) {
    struct Options : ViewController {};
    settingsServices().optionsList = [] { return std::make_shared<Options>(); };
    launch();
    for (int t : {0, 1, 2}) {
        SCOPED_TRACE("tab " + std::to_string(t));
        select(t);
        auto* tab = dynamic_cast<ServerTab*>(delegate->nav()->viewControllers().front().get());
        ASSERT_TRUE(tab);
        auto button = tab->navigationItem().leftBarButtonItem();
        ASSERT_TRUE(button);
        EXPECT_EQ(button->title(), L("OPTIONS"));
        button->trigger();
        advance(1);
        EXPECT_TRUE(dynamic_cast<Options*>(delegate->nav()->topViewController()));
        // Back leads to the tab, by its name.
        ASSERT_TRUE(tab->navigationItem().backBarButtonItem());
        EXPECT_EQ(tab->navigationItem().backBarButtonItem()->title(), tab->tabBarItem().title());
        delegate->nav()->popViewController(false);
        advance(1);
    }
    settingsServices().optionsList = nullptr;
    launch();
    EXPECT_FALSE(slc().manualTab()->navigationItem().leftBarButtonItem());
}

// Texts that send the user to a tab name it as the tab bar shows it.
TEST_F(TabsTest, TextsNameTheTabsAsTheTabBarShowsThem) {
    std::set<std::string> titles;
    for (const auto& t : slc().viewControllers()) titles.insert(t->tabBarItemRef()->title());
    const std::regex named("\\b([A-Z][A-Za-z]*) tab\\b");
    std::vector<std::string> files;
    for (const auto& dir : {std::string(QUENLO_RESOURCE_DIR) + "/strings/en", std::string(QUENLO_RESOURCE_DIR) + "/help/en.lproj"})
        for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().string());
    int seen = 0;
    for (const auto& file : files) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            // Values only: a strings file's comments speak of the code's own tabs.
            if (line.rfind("/*", 0) == 0) continue;
            for (std::sregex_iterator m(line.begin(), line.end(), named), end; m != end; ++m, ++seen)
                EXPECT_TRUE(titles.count((*m)[1].str())) << file << ": \"" << (*m)[0].str() << "\" in " << line;
        }
    }
    EXPECT_GT(seen, 0);
}

// The settings and help subsystem plugs its tabs and help views in; a page the session asks
// for is pushed once, not again while one of its kind is on top.
TEST_F(TabsTest, RegisteredSettingsScreensReplaceTheStandIns) {
    struct Tab : ViewController {};
    int helpViews = 0;
    settingsServices().settingsTab = [] { return std::make_shared<Tab>(); };
    settingsServices().noServerHelpView = [&](const Rect& f, int) {
        ++helpViews;
        return std::make_shared<NoServerHelpView>(f);
    };
    launch();
    EXPECT_TRUE(dynamic_cast<Tab*>(slc().settingsTab().get()));
    int before = helpViews;  // one per server tab, when its view loads
    select(2);
    EXPECT_EQ(helpViews, before + 1);
    delegate->showServerSettingsView(ServerSettingsPage::Password, record("x", 0));
    advance(1);
    auto* page = dynamic_cast<FakePage*>(delegate->nav()->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->kind, ServerSettingsPage::Password);
    size_t depth = delegate->nav()->viewControllers().size();
    delegate->showServerSettingsView(ServerSettingsPage::Password, record("x", 0));
    advance(1);
    EXPECT_EQ(delegate->nav()->viewControllers().size(), depth);
}

}  // namespace
