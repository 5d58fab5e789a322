/*
 * Builds the five tabs, wraps each in a navigation controller and selects the one saved in the
 * catalogue's options. A tap on a tab comes back through the delegate call, which writes the new
 * index to the options and saves them at once. The notification centre and the tab bar both hold a
 * plain pointer to this object, so the destructor withdraws from both.
 */
#include "shell/ServerListController.h"

#include "shell/ShellScreens.h"
#include "platform/Strings.h"

namespace ql {

ServerListController::ServerListController() {
    ServerManager& sm = ServerManager::sharedManager();
    setTitle("Servers");
    Application::shared().setStatusBarStyle(0);
    tabBar().setTranslucent(false);

    jingleTab_ = std::make_shared<JingleServerTab>();
    bonjourTab_ = std::make_shared<BonjourServerTab>();
    manualTab_ = std::make_shared<ManualServerTab>();
    settingsTab_ = makeSettingsTab();
    helpTab_ = makeHelpTab();
    std::vector<ViewControllerRef> navs;
    // The order here must match the Tab enum, since the saved index is a position in this list.
    for (const ViewControllerRef& tab : std::vector<ViewControllerRef>{jingleTab_, bonjourTab_, manualTab_, settingsTab_, helpTab_}) {
        auto nav = NavigationController::make(tab);
        NavigationBar& bar = nav->navigationBar();
        bar.setBarTintColor(Color(245 / 255.0, 245 / 255.0, 245 / 255.0, 1));
        bar.setTranslucent(false);
        bar.setTitleTextColor(Color::black());
        navs.push_back(nav);
    }
    setViewControllers(std::move(navs), false);
    int selected = sm.selectedServerTab();
    // An index outside 0 to 4 falls back to the first tab: a stored 5 or -1 selects 0.
    setSelectedIndex(selected >= 0 && selected < kTabCount ? selected : 0);

    // Set after the saved tab is selected, so that restoring it cannot come back as a user's
    // choice and be saved again.
    setDelegate(this);
    jm_ = JingleServerManager::sharedJingleServerManager();
    NotificationCenter::defaultCenter().addObserver(this, kJingleLoginStateChangeNotification,
                                                    [this](const Notification& n) { loginStateChange(n); });
}

ServerListController::~ServerListController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    setDelegate(nullptr);
}

void ServerListController::viewDidLoad() {
    TabBarController::viewDidLoad();
    setEdgesForExtendedLayout(0);
}

void ServerListController::didSelectViewController(TabBarController& t, ViewController*) {
    ServerManager& sm = ServerManager::sharedManager();
    sm.setSelectedServerTab(t.selectedIndex());
    sm.savePrefs();
}

void ServerListController::loginStateChange(const Notification&) {}

// A pad may always turn; other devices may only while the status bar is already in landscape.
bool ServerListController::shouldAutorotate() {
    Application& app = Application::shared();
    if (app.userInterfaceIdiom() == InterfaceIdiom::Pad) return true;
    auto o = app.statusBarOrientation();
    return o == InterfaceOrientation::LandscapeRight || o == InterfaceOrientation::LandscapeLeft;
}

unsigned ServerListController::supportedInterfaceOrientations() {
    return shouldAutorotate() ? unsigned(kOrientationMaskAll) : 0u;
}

NavigationController* ServerListController::selectedNavigationController() const {
    return dynamic_cast<NavigationController*>(selectedViewController());
}

}  // namespace ql
