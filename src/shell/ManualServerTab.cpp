/*
 * Fills a tab with the manually added computers and opens a page for adding another. Counting the
 * rows also takes a snapshot of the computers shown, in row order, which later lookups by row can
 * use while the manager's list changes. Notifications of a removal or an import reload the table.
 */
#include "shell/ServerTabs.h"

#include "shell/ShellScreens.h"
#include "platform/Strings.h"

namespace ql {

ManualServerTab::ManualServerTab() : ServerTab(3) {
    tabBarItem().setTitle(L("MANUAL"));
    tabBarItem().setImage(Image::named("manual_icon.png"));
    navigationItem().setTitle(L("MANUAL"));
    removeSegmentedControl();
    navigationItem().setRightBarButtonItem(
        std::make_shared<BarButtonItem>(BarButtonSystemItem::Add, [this](BarButtonItem&) { newServerOption(); }));
    auto& nc = NotificationCenter::defaultCenter();
    nc.addObserver(this, kManualServerRemovedNotification, [this](const Notification& n) { serverRemoved(n); });
    nc.addObserver(this, kManualServersImportedNotification, [this](const Notification& n) { serversImported(n); });
    setEdgesForExtendedLayout(0);
}

void ManualServerTab::serversImported(const Notification&) { reload(); }
void ManualServerTab::serverRemoved(const Notification&) { reload(); }

// The new record is shared by the tab and its page; without a navigation controller none is
// created.
void ManualServerTab::newServerOption() {
    auto nav = navigationController();
    if (!nav) return;
    newServer_ = ServerInfo::create();
    auto page = makeServerPage(ServerSettingsPage::Detail, newServer_);
    if (!page) return;
    page->setTitle(L("NEW_SERVER"));
    navigationItem().setBackBarButtonItem(
        std::make_shared<BarButtonItem>(L("Cancel"), BarButtonItemStyle::Plain, BarButtonItem::Action{}));
    svc_ = page;
    pageServer_ = newServer_;
    nav->pushViewController(page, true);
}

ServerInfoRef ManualServerTab::serverAtIndexPath(const IndexPath& ip) {
    if (ip.section != 0) return nullptr;
    return ServerManager::serverAtIndex(ip.row, sm_.shownList(ServerManager::ListKind::Manual), sm_.onlyShowReachable());
}

// Counts just the rows that are shown: with an unreachable A before B and C, and only reachable
// ones shown, C is in row 1.
std::optional<IndexPath> ManualServerTab::indexPathOfServer(const ServerInfo& s) {
    // The record itself: two saved computers may share a name.
    bool onlyReachable = sm_.onlyShowReachable();
    int row = 0;
    for (const auto& shown : sm_.shownList(ServerManager::ListKind::Manual)) {
        if (onlyReachable && !shown->isReachable()) continue;
        if (shown.get() == &s) return IndexPath{0, row};
        ++row;
    }
    return std::nullopt;
}

// Answers from the last snapshot, unlike serverAtIndexPath, which asks the current list. Null for
// a row out of range or a record that has since been freed.
ServerInfoRef ManualServerTab::shownServerAt(const IndexPath& ip) {
    if (ip.section != 0 || ip.row < 0 || size_t(ip.row) >= shown_.size()) return nullptr;
    return shown_[size_t(ip.row)].lock();
}

int ManualServerTab::numberOfRows(TableView&, int section) {
    if (section != 0) return 0;
    updateHelpView();
    bool onlyReachable = sm_.onlyShowReachable();
    // Rebuilt at every count, with the same filter as indexPathOfServer, so that both number the
    // rows alike.
    shown_.clear();
    for (const auto& s : sm_.shownList(ServerManager::ListKind::Manual))
        if (!onlyReachable || s->isReachable()) shown_.push_back(s);
    return int(shown_.size());
}

void ManualServerTab::updateHelpView() {
    // Waits for the lists to load, as an empty list means nothing before that. Computers hidden as
    // unreachable still count as present.
    setNoServerHelpViewVisible(sm_.listsLoaded() && sm_.shownList(ServerManager::ListKind::Manual).empty(), false);
}

}  // namespace ql
