// A fixture for the settings screens: the UI model on a manual clock, a window whose root is
// a navigation controller (as a tab's), a clean shared catalogue, and the screens' hooks with
// a recording connect.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "catalogue/AccountServices.h"
#include "catalogue/ServerManager.h"
#include "catalogue/SettingsServices.h"
#include "platform/NotificationCenter.h"
#include "platform/Strings.h"
#include "settings/DetailScreenHooks.h"
#include "settings/ServerViewGenericDetailController.h"
#include "unit/ui/UiTestSupport.h"

namespace ql::test {

class SettingsFixture : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
        clearCatalogue();
        NotificationCenter::defaultCenter().addObserver(this, kServerManagerServerSavedNotification,
                                                        [this](const Notification& n) {
                                                            saved.push_back(n.objectAs<ServerInfoRef>());
                                                        });
        setHooks({});
        window = std::make_shared<Window>(Screen::mainScreen()->bounds());
        root = std::make_shared<ViewController>();
        nav = NavigationController::make(root);
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        if (auto r = Application::shared().firstResponder()) r->resignFirstResponder();
        nav.reset();
        root.reset();
        window.reset();
        NotificationCenter::defaultCenter().removeObserver(this);
        setDetailScreenHooks({});
        WOLManager::registerShared(nullptr);
        HelpManager::registerShared(nullptr);
        clearCatalogue();
        // Nothing may still be writing when the process ends.
        ServerManager::sharedManager().waitUntilSaved();
        UiFixture::TearDown();
    }

    static void clearCatalogue() {
        ServerManager& sm = ServerManager::sharedManager();
        sm.setManualServerList({});
        sm.setBonjourServerList({});
        sm.setDiscoveredBonjourServerList({});
        sm.setJingleServerList({});
        sm.setSavedServerList({});
        sm.setHasShownLionAuthHelp(false);
    }

    // The screens' hooks with connects recorded in `connected`.
    void setHooks(DetailScreenHooks hooks) {
        hooks.connectToServer = [this](const ServerInfoRef& s) { connected.push_back(s); };
        setDetailScreenHooks(std::move(hooks));
    }

    // A record of the manual list.
    static ServerInfoRef savedRecord(const std::string& name, const std::string& address, int port = 5900) {
        auto s = ServerInfo::create();
        s->setName(name);
        s->setAddress(address);
        s->setPort(port);
        auto list = ServerManager::sharedManager().manualServerList();
        list.push_back(s);
        ServerManager::sharedManager().setManualServerList(list);
        return s;
    }

    // Pushes a screen for the record without animation, as the opener does.
    template <class Screen>
    std::shared_ptr<Screen> open(const ServerInfoRef& record) {
        auto screen = std::make_shared<Screen>();
        screen->setServer(record);
        nav->pushViewController(screen, false);
        runFor0();
        return screen;
    }
    void runFor0() {
        Application::shared().layoutWindows();
        RunLoop::main().runFor(0);
    }
    // Pops the top screen without animation.
    void back() {
        nav->popViewController(false);
        runFor0();
    }

    // What a row shows.
    static TableViewCell* cell(ServerViewGenericDetailController& s, int section, int row) {
        return s.myTableView()->cellForRow({section, row});
    }
    static std::string text(ServerViewGenericDetailController& s, int section, int row) {
        auto* c = cell(s, section, row);
        return c ? c->textLabel()->text() : "<no cell>";
    }
    static std::string detail(ServerViewGenericDetailController& s, int section, int row) {
        auto* c = cell(s, section, row);
        return c && c->detailTextLabel() ? c->detailTextLabel()->text() : "";
    }
    static std::vector<std::string> texts(ServerViewGenericDetailController& s, int section) {
        std::vector<std::string> out;
        for (int r = 0; r < s.myTableView()->numberOfRows(section); ++r) out.push_back(text(s, section, r));
        return out;
    }
    // Rows that carry a checkmark.
    static std::vector<int> checked(ServerViewGenericDetailController& s, int section = 0) {
        std::vector<int> out;
        for (int r = 0; r < s.myTableView()->numberOfRows(section); ++r)
            if (auto* c = cell(s, section, r); c && c->accessoryType() == TableViewCellAccessory::Checkmark)
                out.push_back(r);
        return out;
    }
    // A tap on a row, and time for the screen it opens or closes to slide in.
    void tap(ServerViewGenericDetailController& s, int section, int row) {
        s.myTableView()->tapRow({section, row});
        settle();
    }
    void settle() {
        advance(1);
        Application::shared().layoutWindows();
    }
    // Types into a field as the user does: focus, the text, then the return key.
    void type(TextField& field, const std::string& text) {
        ASSERT_TRUE(field.becomeFirstResponder());
        field.setText("");
        Application::shared().sendText(text);
    }
    // Ends editing of whatever field has the keyboard.
    static void endEditing() {
        if (auto r = Application::shared().firstResponder()) r->resignFirstResponder();
    }
    static bool hasFocus(TextField& f) { return Application::shared().firstResponder() == &f; }
    int savesOf(const ServerInfoRef& s) const {
        int n = 0;
        for (auto& p : saved) n += p == s;
        return n;
    }

    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> root;
    std::shared_ptr<NavigationController> nav;
    std::vector<ServerInfoRef> connected;
    std::vector<ServerInfoRef> saved;
};

}  // namespace ql::test
