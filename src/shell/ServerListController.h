// The root of the user interface: a tab bar with the account, Bonjour and manual server
// tabs and the settings and help tabs, each in its own navigation controller. The
// selected tab is kept in the catalogue's options across restarts.
#pragma once

#include <memory>

#include "shell/ServerTabs.h"

namespace ql {

class ServerListController : public TabBarController, public TabBarControllerDelegate {
public:
    enum Tab { kJingleTab = 0, kBonjourTab, kManualTab, kSettingsTab, kHelpTab, kTabCount };

    ServerListController();
    ~ServerListController() override;

    void viewDidLoad() override;
    // TabBarControllerDelegate: keeps the selected tab.
    void didSelectViewController(TabBarController& t, ViewController* vc) override;
    void loginStateChange(const Notification& n);
    bool shouldAutorotate() override;
    unsigned supportedInterfaceOrientations() override;

    const std::shared_ptr<JingleServerTab>& jingleTab() const { return jingleTab_; }
    const std::shared_ptr<BonjourServerTab>& bonjourTab() const { return bonjourTab_; }
    const std::shared_ptr<ManualServerTab>& manualTab() const { return manualTab_; }
    const std::shared_ptr<ViewController>& settingsTab() const { return settingsTab_; }
    const std::shared_ptr<ViewController>& helpTab() const { return helpTab_; }
    // The navigation controller of the selected tab.
    NavigationController* selectedNavigationController() const;

private:
    std::shared_ptr<JingleServerTab> jingleTab_;
    std::shared_ptr<BonjourServerTab> bonjourTab_;
    std::shared_ptr<ManualServerTab> manualTab_;
    std::shared_ptr<ViewController> settingsTab_, helpTab_;
    std::shared_ptr<JingleServerManager> jm_;
};

}  // namespace ql
