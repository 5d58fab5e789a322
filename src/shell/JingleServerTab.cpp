#include "shell/ServerTabs.h"

#include "platform/Strings.h"

namespace ql {

JingleServerTab::JingleServerTab() : ServerTab(1), jm_(JingleServerManager::sharedJingleServerManager()) {
    tabBarItem().setTitle(L("COMPUTERS"));
    tabBarItem().setImage(Image::named("computer_icon.png"));
    navigationItem().setTitle(L("LOGIN"));
    auto& nc = NotificationCenter::defaultCenter();
    auto reloadOn = [this](const Notification&) { reload(); };
    nc.addObserver(this, kJingleServerRemovedNotification, reloadOn);
    nc.addObserver(this, kJingleServerUpdatedNotification, reloadOn);
    nc.addObserver(this, kJingleServerAddedNotification, reloadOn);
    nc.addObserver(this, kJingleLoginStateChangeNotification, [this](const Notification& n) { loginStateChange(n); });
}

void JingleServerTab::loadView() {
    setEdgesForExtendedLayout(0);
    ServerTab::loadView();
    loginView_ = jm_->makeLoginView(*this);
    if (loginView_) {
        loginView_->setFrame(view()->bounds());
        loginView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        loginView_->setAlpha(0);
        view()->addSubview(loginView_);
    }
}

void JingleServerTab::viewWillAppear(bool animated) {
    ServerTab::viewWillAppear(animated);
    if (!segmentRemoved()) serverSegment()->setHidden(false);
    updateUI();
    if (loginView_) {
        loginView_->updateUI();
        loginView_->setNeedsLayout();
        loginView_->layoutIfNeeded();
    }
}

void JingleServerTab::loginStateChange(const Notification&) { updateUI(); }

void JingleServerTab::updateUI() {
    std::string buttonKey;
    switch (jm_->loginState()) {
        case 0:
            navigationItem().setTitle(L("LOGIN"));
            sm_.setJingleServersOffline();
            showLoginView();
            buttonKey = "SIGN_IN";
            break;
        case 1:
            navigationItem().setTitle(L("COMPUTERS"));
            reload();
            hideLoginView();
            buttonKey = "SIGN_OUT";
            break;
        // Signing in, or signing in again after the connection dropped (4: the retry is
        // due): what the list showed is no longer known, so the form covers it, saying
        // that it signs in, and Cancel stops it.
        case 2:
        case 3:
        case 4:
            showLoginView();
            buttonKey = "CANCEL";
            break;
        default: break;
    }
    // Without an account engine there is no form to sign in with, and no button.
    if (!loginView_) {
        navigationItem().setRightBarButtonItem(nullptr);
        reload();
        return;
    }
    navigationItem().setRightBarButtonItem(std::make_shared<BarButtonItem>(
        buttonKey.empty() ? std::string() : L(buttonKey), BarButtonItemStyle::Plain,
        [this](BarButtonItem&) { rightButtonTapped(); }));
}

void JingleServerTab::rightButtonTapped() {
    if (!loginView_) return;
    bool started = loginView_->attemptStateChange();
    if (auto b = navigationItem().rightBarButtonItem()) b->setEnabled(!started);
}

void JingleServerTab::showLoginView() {
    if (loginView_ && loginView_->alpha() < 1) {
        loginView_->setNeedsLayout();
        loginView_->layoutIfNeeded();
        loginView_->setAlpha(1);
    }
    if (loginView_ && serverSegment()) serverSegment()->setHidden(true);
}

void JingleServerTab::hideLoginView() {
    if (loginView_ && loginView_->alpha() > 0) {
        if (serverSegment() && !segmentRemoved()) serverSegment()->setHidden(false);
        loginView_->setAlpha(0);
    }
}

// Section 0 the reachable computers, 1 the wakeable ones, 2 the rest; one section of
// reachable computers while the filter is on.
int JingleServerTab::filterForSection(int section) const { return section + 1; }

ServerInfoRef JingleServerTab::serverAtIndexPath(const IndexPath& ip) {
    std::lock_guard<std::recursive_mutex> lock(sm_.jingleServerListLock());
    return ServerManager::serverAtIndex(ip.row, sm_.shownList(ServerManager::ListKind::Account),
                                        filterForSection(ip.section));
}

int JingleServerTab::numberOfSections(TableView&) {
    updateHelpView();
    return sm_.onlyShowReachable() ? 1 : 3;
}

std::string JingleServerTab::titleForHeader(TableView& t, int section) {
    if (sm_.onlyShowReachable()) return "";
    // An empty section shows no heading of its own.
    if (numberOfRows(t, section) == 0) return "";
    static const char* keys[] = {"ONLINE", "WAKEABLE", "OFFLINE"};
    return section >= 0 && section < 3 ? L(keys[section]) : "";
}

int JingleServerTab::numberOfRows(TableView&, int section) {
    std::lock_guard<std::recursive_mutex> lock(sm_.jingleServerListLock());
    return ServerManager::serverCount(sm_.shownList(ServerManager::ListKind::Account), filterForSection(section));
}

void JingleServerTab::updateHelpView() {
    if (!jm_->hasAuthenticated()) {
        // Signed out: the sign-in form (or nothing) takes the place of the help.
        if (loginView_) return setNoServerHelpViewVisible(false, false);
    }
    setNoServerHelpViewVisible(sm_.listsLoaded() && sm_.shownList(ServerManager::ListKind::Account).empty(), false);
}

}  // namespace ql
