// A computer added on the Manual tab and connected from its New Computer page, against the
// harness's RDP and VNC servers, in the application's own shell (headless UI model, the
// real settings screens): after the session the Manual tab's list is back with the tab
// bar, and the computer is in the list and in defaults.plist.
#include <fstream>
#include <sstream>

#include "integration/shell/ShellFixture.h"
#include "platform/Paths.h"
#include "settings/ServerViewController.h"
#include "shell/ServerTabs.h"
#include "support/Peer.h"

namespace ql::test {
namespace {

class SessionReturn : public ShellFixture {
protected:
    void SetUp() override {
        std::remove((configDir() + "/rdp-certificates").c_str());
        ShellFixture::SetUp();
    }
    static std::shared_ptr<AlertView> sessionAlert() {
        for (const auto& a : AlertView::visibleAlerts())
            if (a->tag() >= 400 && a->tag() <= 402) return a;
        return nullptr;
    }
    bool showing() const {
        auto cc = ConnectionManager::sharedManager().connectionController();
        auto* v = cc ? dynamic_cast<VNCView*>(cc->vncView()) : nullptr;
        return cc && cc->didGetFirstUpdate() && v && v->scrollView() && !v->hasLoadingImage();
    }
    static std::string defaultsFile() {
        std::ifstream in(configDir() + "/defaults.plist");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Manual, +, the computer's name, protocol, address and port typed on the New Computer
    // page, Connect: the session up (its certificate accepted), then closed by the user.
    ServerInfoRef addAndConnect(const std::string& name, int protocol, int port) {
        slc().tapTab(2);
        RunLoop::main().runFor(0.2);
        EXPECT_EQ(delegate->nav()->topViewController(), slc().manualTab().get());
        slc().manualTab()->navigationItem().rightBarButtonItem()->trigger();
        RunLoop::main().runFor(0.5);
        auto* page = dynamic_cast<ServerViewController*>(delegate->nav()->topViewController());
        EXPECT_NE(page, nullptr);
        if (!page) return nullptr;
        ServerInfoRef s = slc().manualTab()->newServer();
        s->setName(name);
        s->setProtocol(protocol);
        if (protocol == 2) s->setComputerType(1);
        s->setAddress("127.0.0.1");
        s->setPort(port);
        s->setHasSeenPasswordPage(true);
        s->setShouldSavePassword(true);  // no password: the servers ask for none
        page->setServer(s);
        page->connect();
        EXPECT_TRUE(runUntil([&] {
            if (auto a = sessionAlert(); a && a->tag() == 401)
                for (int i = 0; i < a->numberOfButtons(); ++i)
                    if (a->buttonTitleAtIndex(i) == L("Accept")) a->tapButton(i);
            return showing();
        })) << name;
        auto cc = ConnectionManager::sharedManager().connectionController();
        cc->hideScreenView();
        EXPECT_TRUE(runUntil([&] { return !cc->isConnectionThreadRunning() && delegate->window()->rootViewController() == delegate->slcRef(); }))
            << name;
        return s;
    }
    void expectBackOnTheManualListWith(const ServerInfoRef& s) {
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(delegate->window()->rootViewController(), delegate->slcRef());
        EXPECT_EQ(delegate->nav()->viewControllers().size(), 1u) << "one Back to the list is one too many";
        EXPECT_EQ(delegate->nav()->topViewController(), slc().manualTab().get());
        RunLoop::main().runFor(0.3);
        Application::shared().layoutWindows();
        EXPECT_FALSE(slc().tabBar().isHidden()) << "the tab bar is back";
        const auto& list = ServerManager::sharedManager().manualServerList();
        EXPECT_NE(std::find(list.begin(), list.end(), s), list.end()) << s->name() << " is in the list";
        ServerManager::sharedManager().waitUntilSaved();
        EXPECT_NE(defaultsFile().find(s->name()), std::string::npos) << s->name() << " is in defaults.plist";
    }
};

TEST_F(SessionReturn, AnRDPComputerAddedByHandIsKeptAndItsListComesBack) {
    Peer shadow("rdp-shadow-tls");
    QL_REQUIRE_PEER(shadow);
    expectBackOnTheManualListWith(addAndConnect("Lab RDP", 2, shadow.port()));
}

TEST_F(SessionReturn, AVNCComputerAddedByHandIsKeptAndItsListComesBack) {
    Peer xvnc("xvnc-none");
    QL_REQUIRE_PEER(xvnc);
    expectBackOnTheManualListWith(addAndConnect("Lab VNC", 1, xvnc.port()));
}

// Connecting is not saving: a computer added under a saved one's name (in another case, or
// without a name where a saved one is named after the address, as links make them)
// connects; at the session's end, where it would be kept, its page stays and says why it
// is not, and the saved computer stays as it was.
TEST_F(SessionReturn, AComputerAddedUnderASavedOnesNameConnectsAndIsToldAtTheEnd) {
    Peer xvnc("xvnc-none");
    QL_REQUIRE_PEER(xvnc);
    const struct {
        std::string savedName, typed;
    } cases[] = {{"Lab VNC", "LAB VNC"}, {"127.0.0.1", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.savedName);
        auto saved = ServerInfo::create();
        saved->setName(c.savedName);
        saved->setAddress("10.0.0.7");
        saved->setPort(5999);
        ServerManager::sharedManager().setManualServerList({saved});
        ServerInfoRef added = addAndConnect(c.typed, 1, xvnc.port());
        ASSERT_NE(added, nullptr);
        auto* page = dynamic_cast<ServerViewController*>(delegate->nav()->topViewController());
        ASSERT_NE(page, nullptr) << "the New Computer page stays";
        EXPECT_EQ(page->server(), added);
        std::vector<std::shared_ptr<AlertView>> told;
        for (const auto& a : AlertView::visibleAlerts())
            if (a->title() == L("COMPUTER_NAME_TAKEN")) told.push_back(a);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0]->message(), formatString(L("COMPUTER_NAME_TAKEN_MESSAGE"), {c.savedName}));
        told[0]->tapButton(0);
        EXPECT_EQ(ServerManager::sharedManager().manualServerList(), ServerManager::List{saved});
        EXPECT_EQ(saved->address(), "10.0.0.7");
        EXPECT_EQ(saved->port(), 5999);
        delegate->nav()->popToRootViewController(false);
        RunLoop::main().runFor(0.3);
    }
}

}  // namespace
}  // namespace ql::test
