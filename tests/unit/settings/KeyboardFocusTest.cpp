// The settings screens worked with the keyboard alone, headless: New Computer filled in and
// saved with Tab, the arrows and Return; every page with fields opens on its first field (or
// the one its record lacks), Return goes on from field to field and does the page's own
// Return in the last one; Tab and the arrows go through a page's rows, fields and switches in
// one fixed order, rows that appear later included; the options list and the connection
// method screen open on their first or their checked row; Home, End, Page Up and Page Down
// work on every list screen whatever item has the focus.
#include <map>

#include "settings/ChoiceListScreens.h"
#include "settings/OptionsGoogleConnectController.h"
#include "settings/OptionsList.h"
#include "settings/ServerViewAdvancedController.h"
#include "settings/ServerViewAddress.h"
#include "settings/ServerViewController.h"
#include "settings/ServerViewEncodings.h"
#include "settings/ServerViewEncryption.h"
#include "settings/ServerViewPassword.h"
#include "settings/ServerViewProtocol.h"
#include "settings/ServerViewRdpGateway.h"
#include "settings/SettingsTab.h"
#include "unit/settings/SettingsTestSupport.h"

namespace ql::test {
namespace {

void key(uint16_t usage, uint32_t mods = 0) {
    Application::shared().sendKey({KeyEvent::KeyDown, usage, mods});
    Application::shared().sendKey({KeyEvent::KeyUp, usage, mods});
}

// A screen that stands for the session options.
class StandIn : public ServerViewGenericDetailController {};

class KeyboardFocusTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        DetailScreenHooks hooks;
        hooks.makeAdvancedController = [] { return std::make_shared<StandIn>(); };
        setHooks(hooks);
    }
    void TearDown() override {
        ServerManager::sharedManager().setJingleConnectionType(0);
        SettingsFixture::TearDown();
    }
    // Where the focus is: a field or switch by its name here (a field not being edited
    // marked so), a row by its label, a button by its title.
    std::string where() {
        View* v = KeyboardFocus::shared().focusedView();
        if (!v) return "nothing";
        if (auto* t = dynamic_cast<TableView*>(v)) {
            auto* cell = t->focusedRow() ? t->cellForRow(*t->focusedRow()) : nullptr;
            return cell ? "row " + cell->textLabel()->text() : "a list without a row";
        }
        if (v == nav->navigationBar().backButton()) return "back";
        auto it = names.find(v);
        if (auto* b = dynamic_cast<Button*>(v); b && it == names.end()) return "button " + b->currentTitle();
        std::string name = it == names.end() ? "an unnamed view" : it->second;
        if (dynamic_cast<TextField*>(v) && !v->isFirstResponder()) name += " (not editing)";
        return name;
    }
    // The keys in turn and where each left the focus.
    std::vector<std::string> walk(uint16_t usage, int times, uint32_t mods = 0) {
        std::vector<std::string> out;
        for (int i = 0; i < times; ++i) {
            key(usage, mods);
            out.push_back(where());
        }
        return out;
    }
    // From where the focus is up to the page's first item, then down to its last: every item
    // top to bottom, once each.
    std::vector<std::string> topToBottom() {
        for (int i = 0; i < 30; ++i) key(kHidUp);
        std::vector<std::string> out{where()};
        for (int i = 0; i < 30; ++i) {
            key(kHidDown);
            if (where() == out.back()) break;
            out.push_back(where());
        }
        return out;
    }
    void pushAnimated(const ViewControllerRef& vc) {
        nav->pushViewController(vc, true);
        settle();
    }
    std::map<View*, std::string> names;
};

// New Computer as the issue met it: the name typed first lands in the name, Tab and the
// arrows reach the name and go down the page in one order, Tab, Tab, Return from the name
// opens the address (not Cancel), Return goes from the address to the port, and Save Computer
// keeps all of it.
TEST_F(KeyboardFocusTest, NewComputerIsTypedInAndSavedByKeyboardAlone) {
    auto record = ServerInfo::create();
    std::shared_ptr<ServerViewController> page;
    // The list's add button, reached with Tab and pressed with Return, as on the manual tab.
    root->navigationItem().setRightBarButtonItem(std::make_shared<BarButtonItem>(BarButtonSystemItem::Add, [&](BarButtonItem&) {
        page = std::make_shared<ServerViewController>();
        page->setServer(record);
        root->navigationItem().setBackBarButtonItem(
            std::make_shared<BarButtonItem>(L("Cancel"), BarButtonItemStyle::Plain, BarButtonItem::Action{}));
        nav->pushViewController(page, true);
    }));
    runFor0();
    key(kHidTab);
    key(kHidReturn);
    settle();
    ASSERT_TRUE(page);
    names[&page->nameTextField()] = "name";
    EXPECT_EQ(where(), "name");
    EXPECT_TRUE(KeyboardFocus::shared().isRingVisible());
    Application::shared().sendText("Desk");

    // Tab round the page: its rows top to bottom, the bar's Cancel and Connect, the name.
    EXPECT_EQ(walk(kHidTab, 9), (std::vector<std::string>{"row " + L("PROTOCOL"), "row " + L("ADDRESS"),
                                                          "row " + L("SECURITY"), "row " + L("COMPUTER"),
                                                          "row " + L("ADVANCED"), "row " + L("SAVE_SERVER"), "back",
                                                          "button " + L("CONNECT"), "name"}));
    EXPECT_EQ(page->nameTextField().text(), "Desk");
    EXPECT_EQ(walk(kHidTab, 2, kKeyModifierShift), (std::vector<std::string>{"button " + L("CONNECT"), "back"}));
    EXPECT_EQ(walk(kHidTab, 2, kKeyModifierShift), (std::vector<std::string>{"row " + L("SAVE_SERVER"), "row " + L("ADVANCED")}));
    // The arrows go the same way and stop at the ends, the name included.
    EXPECT_EQ(topToBottom(), (std::vector<std::string>{"name", "row " + L("PROTOCOL"), "row " + L("ADDRESS"),
                                                       "row " + L("SECURITY"), "row " + L("COMPUTER"),
                                                       "row " + L("ADVANCED"), "row " + L("SAVE_SERVER")}));
    for (int i = 0; i < 10; ++i) key(kHidUp);
    EXPECT_EQ(where(), "name");

    // Tab, Tab, Return: the address screen, its field ready; Return goes on to the port.
    key(kHidTab);
    key(kHidTab);
    key(kHidReturn);
    settle();
    auto* address = dynamic_cast<ServerViewAddress*>(nav->topViewController());
    ASSERT_TRUE(address);
    names[&address->addressTextField()] = "address";
    names[&address->portTextField()] = "port";
    EXPECT_EQ(where(), "address");
    Application::shared().sendText("10.0.0.5");
    key(kHidReturn);
    EXPECT_EQ(where(), "port");
    key(kHidA, kKeyModifierControl);
    Application::shared().sendText("5901");
    // Return in the last field ends editing there; what was typed is in the record.
    key(kHidReturn);
    EXPECT_EQ(where(), "port (not editing)");
    EXPECT_TRUE(KeyboardFocus::shared().isRingVisible());
    EXPECT_EQ(record->address(), "10.0.0.5");
    EXPECT_EQ(record->port(), 5901);
    // Return again edits it again.
    EXPECT_EQ(walk(kHidReturn, 2), (std::vector<std::string>{"port", "port (not editing)"}));

    // Back on New Computer where the focus was; End, Return: saved, nothing lost.
    key(kHidEscape);
    settle();
    ASSERT_EQ(nav->topViewController(), page.get());
    EXPECT_EQ(where(), "row " + L("ADDRESS"));
    EXPECT_EQ(detail(*page, 0, 2), "10.0.0.5:5901");
    key(kHidEnd);
    EXPECT_EQ(where(), "row " + L("SAVE_SERVER"));
    key(kHidReturn);
    settle();
    EXPECT_EQ(nav->topViewController(), root.get());
    auto saved = ServerManager::sharedManager().manualServerList();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], record);
    EXPECT_EQ(record->name(), "Desk");
    EXPECT_EQ(record->address(), "10.0.0.5");
    EXPECT_EQ(record->port(), 5901);
}

// A computer's page opened by keys and typed in at once, as it slides in: New Computer keeps
// the name typed (Return, End and Return typed on save it), a saved computer's page replaces
// the name it opens with by the one typed (Escape typed on goes back and saves it).
TEST_F(KeyboardFocusTest, NamesTypedAsTheirPageSlidesInAreSaved) {
    struct Case {
        const char* what;
        bool known;
        std::vector<uint16_t> after;  // the keys typed after the name
    } cases[] = {
        {"New Computer", false, {kHidReturn, kHidEnd, kHidReturn}},
        {"a saved computer's page", true, {kHidEscape}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearCatalogue();
        saved.clear();
        auto record = c.known ? savedRecord("Office", "10.0.0.1") : ServerInfo::create();
        if (!c.known) record->setAddress("10.0.0.7");
        root->navigationItem().setRightBarButtonItem(std::make_shared<BarButtonItem>(BarButtonSystemItem::Add, [&](BarButtonItem&) {
            auto page = std::make_shared<ServerViewController>();
            page->setServer(record);
            nav->pushViewController(page, true);
        }));
        runFor0();
        key(kHidTab);
        key(kHidReturn);
        ASSERT_TRUE(dynamic_cast<ServerViewController*>(nav->topViewController()));
        typeIn("Np50t4");
        for (uint16_t k : c.after) key(k);
        settle();
        settle();
        EXPECT_EQ(nav->topViewController(), root.get());
        EXPECT_EQ(record->name(), "Np50t4");
        auto list = ServerManager::sharedManager().manualServerList();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], record);
        EXPECT_NE(std::find(saved.begin(), saved.end(), record), saved.end());
        KeyboardFocus::shared().reset();
    }
}

// A page of a computer, as its opener makes it, with names for its fields and switches.
struct Page {
    std::shared_ptr<ServerViewGenericDetailController> screen;
    std::map<View*, std::string> names;
};

// Every page with fields: where it opens, its items top to bottom (Up and Down), and where
// Return leads from field to field until the last field's own Return (Go connects, Done
// ends editing there).
TEST_F(KeyboardFocusTest, PagesWithFieldsOpenOnTheirFirstFieldAndReturnGoesOnToTheNext) {
    const std::string user = L("USERNAME"), ssh = L("SSH_PROXY");
    struct Case {
        const char* what;
        std::function<void(ServerInfo&)> record;
        std::function<Page(const ServerInfoRef&)> open;
        std::string opensOn;
        std::vector<std::string> items, returns;
        bool connects;
    };
    auto address = [this](const ServerInfoRef& s) {
        auto p = open<ServerViewAddress>(s);
        return Page{p, {{&p->addressTextField(), "address"}, {&p->portTextField(), "port"}}};
    };
    auto security = [this](const ServerInfoRef& s) {
        auto p = open<ServerViewPassword>(s);
        return Page{p, {{&p->usernameTextField(), "user"}, {&p->passwordTextField(), "password"},
                        {&p->domainTextField(), "domain"}, {&p->saveSwitch(), "save"}}};
    };
    auto tunnel = [this](const ServerInfoRef& s) {
        auto p = open<ServerViewEncryption>(s);
        return Page{p, {{&p->encryptionEnabledSwitch(), "tunnel"}, {&p->usernameTextField(), "ssh user"},
                        {&p->passwordTextField(), "ssh password"}, {&p->hostTextField(), "ssh host"},
                        {&p->saveSwitch(), "save"}}};
    };
    auto gateway = [this](const ServerInfoRef& s) {
        auto p = open<ServerViewRdpGateway>(s);
        return Page{p, {{&p->gatewaySwitch(), "gateway"}, {&p->gatewayHostTextField(), "host"},
                        {&p->gatewayPortTextField(), "port"}}};
    };
    auto credentials = [this](const ServerInfoRef& s) {
        auto p = open<ServerViewRdpGatewayCredentials>(s);
        return Page{p, {{&p->useLoginCredentialsSwitch(), "use login"}, {&p->gatewayUsernameTextField(), "user"},
                        {&p->gatewayPasswordTextField(), "password"}, {&p->gatewayDomainTextField(), "domain"},
                        {&p->saveGatewayPasswordSwitch(), "save"}}};
    };
    auto serverPage = [this](const ServerInfoRef& s) {
        auto p = open<ServerViewController>(s);
        return Page{p, {{&p->nameTextField(), "name"}}};
    };
    const std::vector<Case> cases = {
        {"address of a new computer", [](ServerInfo& s) { s.setAddress(""); }, address, "address",
         {"address", "port"}, {"port", "port (not editing)"}, false},
        {"address of an RDP computer, with its SSH row", [](ServerInfo& s) { s.setProtocol(2); }, address, "address",
         {"address", "port", "row " + ssh}, {"port", "port (not editing)"}, false},
        {"VNC password", [](ServerInfo& s) { s.setPassword(""); }, security, "password",
         {"row " + L("AUTHENTICATION"), "password", "save", "row " + L("ENCRYPTION")}, {"password (not editing)"}, true},
        // The field the record lacks, not the first one.
        {"Mac login with its user name", [](ServerInfo& s) { s.setAuthenticationType(1), s.setUsername("ann"); },
         security, "password", {"row " + L("AUTHENTICATION"), "user", "password", "save", "row " + L("ENCRYPTION")},
         {"password (not editing)"}, true},
        {"RDP login", [](ServerInfo& s) { s.setProtocol(2); }, security, "user",
         {"user", "password", "domain", "save"}, {"password", "password (not editing)"}, true},
        {"SSH tunnel", [](ServerInfo& s) { s.setSshEnabled(true); }, tunnel, "ssh user",
         {"tunnel", "ssh user", "ssh password", "ssh host", "save"},
         {"ssh password", "ssh host", "ssh host (not editing)"}, false},
        {"SSH tunnel off", [](ServerInfo& s) { s.setSshEnabled(false); }, tunnel, "tunnel", {"tunnel"}, {}, false},
        {"RD gateway", [](ServerInfo& s) { s.setProtocol(2), s.setIsRdpGatewayEnabled(true); }, gateway, "host",
         {"gateway", "host", "port", "row " + L("RD_SECURITY")}, {"port", "port (not editing)"}, false},
        {"gateway credentials", [](ServerInfo& s) { s.setProtocol(2), s.setUseRdpCredentialsForGateway(false); },
         credentials, "user", {"use login", "user", "password", "domain", "save"},
         {"password", "password (not editing)"}, true},
        {"a saved computer's page", [](ServerInfo&) {}, serverPage, "name",
         {"row " + L("CONNECT"), "name", "row " + L("PROTOCOL"), "row " + L("ADDRESS"), "row " + L("SECURITY"),
          "row " + L("COMPUTER"), "row " + L("ADVANCED"), "row " + L("DELETE_SERVER")},
         {"name (not editing)"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = savedRecord("Office", "10.0.0.1");
        c.record(*s);
        Page page = c.open(s);
        names = page.names;
        EXPECT_EQ(where(), c.opensOn);
        // Return from the field it opens on; in the last field the page's own Return.
        connected.clear();
        std::vector<std::string> returns;
        for (size_t i = 0; i < c.returns.size(); ++i) {
            key(kHidReturn);
            returns.push_back(where());
        }
        EXPECT_EQ(returns, c.returns);
        EXPECT_EQ(connected.size(), c.connects ? 1u : 0u);
        EXPECT_EQ(topToBottom(), c.items);
        endEditing();
        while (nav->viewControllers().size() > 1) back();
        names.clear();
    }
}

// Rows that appear (the SSH tunnel switched on with Space) take their place in the order at
// once, and the focus stays on the switch that made them.
TEST_F(KeyboardFocusTest, RowsThatAppearJoinTheOrderInTheirPlace) {
    auto s = savedRecord("Office", "10.0.0.1");
    auto screen = open<ServerViewEncryption>(s);
    names = {{&screen->encryptionEnabledSwitch(), "tunnel"}, {&screen->usernameTextField(), "ssh user"},
             {&screen->passwordTextField(), "ssh password"}, {&screen->hostTextField(), "ssh host"},
             {&screen->saveSwitch(), "save"}};
    EXPECT_EQ(where(), "tunnel");
    key(kHidSpace);
    EXPECT_EQ(where(), "tunnel");
    EXPECT_EQ(walk(kHidDown, 2), (std::vector<std::string>{"ssh user", "ssh password"}));
    advance(1);  // the rows' fade and the reload after it
    EXPECT_EQ(walk(kHidTab, 3), (std::vector<std::string>{"ssh host", "save", "back"}));
    EXPECT_EQ(walk(kHidTab, 3, kKeyModifierShift), (std::vector<std::string>{"save", "ssh host", "ssh password"}));
    EXPECT_TRUE(s->sshEnabled());
}

// The options list opens on its first row and the connection method screen on the method
// chosen; back on the list, the focus is on the row that opened the method.
TEST_F(KeyboardFocusTest, OptionsOpenOnTheFirstRowAndTheConnectionMethodOnTheCheckedOne) {
    ServerManager::sharedManager().setJingleConnectionType(1);
    auto options = std::make_shared<OptionsList>();
    pushAnimated(options);
    names = {{options->switchFor(GlobalOptionsScreen::kBonjour), "discovery"},
             {options->switchFor(GlobalOptionsScreen::kConfirmDisconnect), "confirm"},
             {options->switchFor(GlobalOptionsScreen::kAlternativeRightClick), "right click"}};
    EXPECT_EQ(where(), "discovery");
    // Opened without the keyboard, the focus shows on the first arrow, and moves on the next.
    EXPECT_FALSE(KeyboardFocus::shared().isRingVisible());
    const std::string method = "row " + L("GOOGLE_CONNECT_METHOD");
    EXPECT_EQ(walk(kHidDown, 7), (std::vector<std::string>{"discovery", "confirm", "right click", "row " + L("FOLLOW_MAKER_PAGE"),
                                                          "row " + L("LIKE_QUENLO_ON_FACEBOOK"), method, method}));
    key(kHidReturn);
    settle();
    ASSERT_TRUE(dynamic_cast<OptionsGoogleConnectController*>(nav->topViewController()));
    EXPECT_EQ(where(), "row HTTPS");
    key(kHidDown);
    key(kHidReturn);
    EXPECT_EQ(ServerManager::sharedManager().jingleConnectionType(), 2);
    key(kHidEscape);
    settle();
    EXPECT_EQ(nav->topViewController(), options.get());
    EXPECT_EQ(where(), method);
    EXPECT_EQ(options->tableView()->cellForRow({2, 0})->detailTextLabel()->text(), "XMPP");
}

// Every list screen, whatever item has the focus (a switch, a row): End goes to its last
// item, Home to its first, Page Down and Page Up page by page to its ends, as on the
// computer lists. So Return after End never flips the first switch.
TEST_F(KeyboardFocusTest, HomeEndAndThePageKeysWorkOnEveryListScreen) {
    // An item by what it is and the label of its row.
    auto item = []() -> std::string {
        View* v = KeyboardFocus::shared().focusedView();
        if (!v) return "nothing";
        if (auto* t = dynamic_cast<TableView*>(v)) {
            auto* c = t->focusedRow() ? t->cellForRow(*t->focusedRow()) : nullptr;
            return c ? "row " + c->textLabel()->text() : "a list without a row";
        }
        const char* kind = dynamic_cast<Switch*>(v) ? "switch" : dynamic_cast<TextField*>(v) ? "field" : "view";
        for (View* p = v->superview(); p; p = p->superview())
            if (auto* c = dynamic_cast<TableViewCell*>(p)) return std::string(kind) + " in " + c->textLabel()->text();
        return kind;
    };
    // Every item top to bottom, with the arrows.
    auto items = [&] {
        for (int i = 0; i < 40; ++i) key(kHidUp);
        std::vector<std::string> out{item()};
        for (int i = 0; i < 40; ++i) {
            key(kHidDown);
            if (item() == out.back()) break;
            out.push_back(item());
        }
        return out;
    };
    struct Case {
        const char* what;
        std::function<ViewControllerRef(const ServerInfoRef&)> make;
    };
    auto detail = [](auto screen) {
        return [](const ServerInfoRef& s) -> ViewControllerRef {
            auto p = std::make_shared<typename decltype(screen)::element_type>();
            p->setServer(s);
            return p;
        };
    };
    const std::vector<Case> cases = {
        {"options", [](const ServerInfoRef&) { return std::make_shared<OptionsList>(); }},
        {"settings", [](const ServerInfoRef&) { return std::make_shared<SettingsTab>(); }},
        {"connection method", [](const ServerInfoRef&) { return std::make_shared<OptionsGoogleConnectController>(); }},
        {"protocol", detail(std::shared_ptr<ServerViewProtocol>())},
        {"colours", detail(std::shared_ptr<ServerViewQualityController>())},
        {"computer type", detail(std::shared_ptr<ServerViewMacModeController>())},
        {"session options", [](const ServerInfoRef& s) -> ViewControllerRef {
             auto p = std::make_shared<ServerViewAdvancedController>(false);
             p->setServer(s);
             return p;
         }},
        {"a computer's page", detail(std::shared_ptr<ServerViewController>())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto screen = c.make(savedRecord("Office", "10.0.0.1"));
        pushAnimated(screen);
        auto all = items();
        ASSERT_GE(all.size(), 2u);
        auto at = [&] { return std::find(all.begin(), all.end(), item()) - all.begin(); };
        // From the first item (often a switch), and from one in the middle.
        for (int i = 0; i < 40; ++i) key(kHidUp);
        key(kHidEnd);
        EXPECT_EQ(item(), all.back());
        key(kHidHome);
        EXPECT_EQ(item(), all.front());
        for (size_t i = 0; i < all.size() / 2; ++i) key(kHidDown);
        key(kHidEnd);
        EXPECT_EQ(item(), all.back());
        for (size_t i = 0; i < all.size() / 2; ++i) key(kHidUp);
        key(kHidHome);
        EXPECT_EQ(item(), all.front());
        // Page by page down to the end and up to the start, always on.
        auto was = at();
        for (int i = 0; i < 20 && item() != all.back(); ++i) {
            key(kHidPageDown);
            EXPECT_GT(at(), was);
            was = at();
        }
        EXPECT_EQ(item(), all.back());
        for (int i = 0; i < 20 && item() != all.front(); ++i) {
            key(kHidPageUp);
            EXPECT_LT(at(), was);
            was = at();
        }
        EXPECT_EQ(item(), all.front());
        endEditing();
        while (nav->viewControllers().size() > 1) back();
        clearCatalogue();
    }
}

}  // namespace
}  // namespace ql::test
