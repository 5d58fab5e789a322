/*
 * Lists the saved computers in section 0 and the merely discovered ones in section 1, which exists
 * only while it has rows. Discovery runs while the tab is on screen, and its notifications edit
 * the table row by row instead of reloading it. A begin and an end notification bracket a batch of
 * such edits, with isCurrentlyUpdating_ set in between. hasDiscoveredServers_ records whether the
 * table has its second section, so it has to change together with the insertion or deletion of
 * that section.
 */
#include "shell/ServerTabs.h"

#include "platform/Strings.h"
#include "session/ConnectionManager.h"

namespace ql {

BonjourServerTab::BonjourServerTab() : ServerTab(2) {
    tabBarItem().setTitle(L("DISCOVERED"));
    tabBarItem().setImage(Image::named("discovered_icon.png"));
    navigationItem().setTitle(L("COMPUTERS"));
    auto& nc = NotificationCenter::defaultCenter();
    nc.addObserver(this, kBonjourServerAddedNotification, [this](const Notification& n) { serverAdded(n); });
    nc.addObserver(this, kBonjourServerRemovedNotification, [this](const Notification& n) { serverRemoved(n); });
    nc.addObserver(this, kBonjourServerUpdatedNotification, [this](const Notification& n) { serverUpdated(n); });
    nc.addObserver(this, kBonjourServerUpdateBeginNotification, [this](const Notification& n) { serverUpdateBegin(n); });
    nc.addObserver(this, kBonjourServerUpdateEndNotification, [this](const Notification& n) { serverUpdateEnd(n); });
    // A discovered computer that is saved moves to the first section without a Bonjour
    // notification: read the lists again, so that the next refresh meets the table as the
    // lists are.
    nc.addObserver(this, kServerManagerServerSavedNotification, [this](const Notification&) {
        // Left out during a batch, because a reload has to stand outside beginUpdates and
        // endUpdates, as it does in serverRemoved.
        if (!isCurrentlyUpdating_ && isViewLoaded()) reload();
    });
    setEdgesForExtendedLayout(0);
}

void BonjourServerTab::viewWillAppear(bool animated) {
    ServerTab::viewWillAppear(animated);
    if (!segmentRemoved()) serverSegment()->setHidden(false);
}

void BonjourServerTab::viewDidAppear(bool animated) {
    ServerTab::viewDidAppear(animated);
    if (sm_.doBonjourDiscovery())
        if (auto cc = ConnectionManager::sharedManager().connectionController()) cc->startLookingForBonjourServers();
}

void BonjourServerTab::viewDidDisappear(bool animated) {
    ServerTab::viewDidDisappear(animated);
    // Stops without asking for the option, so that a search begun before discovery was switched
    // off ends too.
    if (auto cc = ConnectionManager::sharedManager().connectionController()) cc->stopLookingForBonjourServers();
}

// ---------------------------------------------------------------- sections and rows

ServerInfoRef BonjourServerTab::serverAtIndexPath(const IndexPath& ip) {
    // The list and the filter have to be those of numberOfRows, or a tapped row would stand for
    // another computer than the one counted there.
    bool reachable = sm_.onlyShowReachable();
    if (ip.section == 0) return ServerManager::serverAtIndex(ip.row, sm_.shownList(ServerManager::ListKind::Bonjour), reachable);
    if (ip.section == 1) return ServerManager::serverAtIndex(ip.row, sm_.shownList(ServerManager::ListKind::Discovered), reachable);
    return nullptr;
}

int BonjourServerTab::numberOfSections(TableView&) {
    // Worked out from the list whenever the table asks, so a reload also brings the flag back in
    // line with the sections shown.
    hasDiscoveredServers_ = ServerManager::serverCount(sm_.shownList(ServerManager::ListKind::Discovered), sm_.onlyShowReachable()) > 0;
    updateHelpView();
    return hasDiscoveredServers_ ? 2 : 1;
}

std::string BonjourServerTab::titleForHeader(TableView& t, int section) {
    // No heading over an empty list of saved computers.
    if (section == 0) return numberOfRows(t, 0) > 0 ? L("LOCAL_SERVERS") : "";
    if (section == 1) return L("DISCOVERED_SERVERS");
    return "";
}

int BonjourServerTab::numberOfRows(TableView&, int section) {
    bool reachable = sm_.onlyShowReachable();
    if (section == 0) return ServerManager::serverCount(sm_.shownList(ServerManager::ListKind::Bonjour), reachable);
    if (section == 1) return ServerManager::serverCount(sm_.shownList(ServerManager::ListKind::Discovered), reachable);
    return 0;
}

void BonjourServerTab::updateHelpView() {
    bool reachable = sm_.onlyShowReachable();
    bool empty = ServerManager::serverCount(sm_.shownList(ServerManager::ListKind::Bonjour), reachable) == 0 &&
                 ServerManager::serverCount(sm_.shownList(ServerManager::ListKind::Discovered), reachable) == 0;
    // Waits for the lists to be loaded, so that the help does not show up during start-up. The
    // second argument ignores the filter: with three saved computers, none reachable and the
    // filter on, both counts are 0 and the help appears, but the argument is true because saved
    // computers exist.
    setNoServerHelpViewVisible(empty && sm_.listsLoaded(), !sm_.shownList(ServerManager::ListKind::Bonjour).empty());
}

IndexPath BonjourServerTab::indexPathForServer(const ServerInfo& q) {
    int section = sm_.knowsAboutServer(q) ? 0 : 1;
    const auto& list = section == 0 ? sm_.shownList(ServerManager::ListKind::Bonjour) : sm_.shownList(ServerManager::ListKind::Discovered);
    int row = ServerManager::indexOfServer(q, list, sm_.onlyShowReachable());
    // A negative index, for a computer not found in the list, becomes row 0, so the path never
    // holds a negative row.
    return {section, row < 0 ? 0 : row};
}

// ---------------------------------------------------------------- discovery updates

void BonjourServerTab::serverUpdateBegin(const Notification&) {
    if (!tableView()) return;
    tableView()->beginUpdates();
    isCurrentlyUpdating_ = true;
}

void BonjourServerTab::serverUpdateEnd(const Notification&) {
    if (!tableView()) return;
    // The view may have loaded after the begin notification, which then opened nothing; the flag
    // keeps endUpdates paired with a beginUpdates.
    if (isCurrentlyUpdating_) tableView()->endUpdates();
    isCurrentlyUpdating_ = false;
    updateHelpView();
}

void BonjourServerTab::serverAdded(const Notification& n) {
    auto q = n.objectAs<ServerInfoRef>();
    TableView* t = tableView();
    if (!q || !t) return;
    IndexPath ip = indexPathForServer(*q);
    // Section 0 is always there, but a row can go into section 1 only once the table has it.
    if (ip.section == 0 || hasDiscoveredServers_) {
        t->insertRows({ip}, TableViewRowAnimation::Fade);
    } else {
        // The first discovered computer brings in the whole section. The table asks numberOfRows
        // for its contents, so no row is inserted besides.
        hasDiscoveredServers_ = true;
        t->insertSections({1}, TableViewRowAnimation::Fade);
    }
    // Each insertion is applied on its own, so that the rows of the next one are counted
    // with it in place.
    if (isCurrentlyUpdating_) {
        t->endUpdates();
        t->beginUpdates();
    }
    // In a batch the help view is left to serverUpdateEnd, which updates it once for all the
    // changes.
    if (!isCurrentlyUpdating_) updateHelpView();
}

void BonjourServerTab::serverRemoved(const Notification& n) {
    auto removal = n.objectAs<BonjourServerRemoval>();
    TableView* t = tableView();
    if (!t) return;
    // The removal names its list and row itself, because the computer can't be looked up in a list
    // that has already lost it.
    int section = removal.isDiscoveredList ? 1 : 0;
    bool discoveredNowEmpty =
        ServerManager::serverCount(sm_.shownList(ServerManager::ListKind::Discovered), sm_.onlyShowReachable()) == 0;
    // When the last discovered row goes, the section goes with it and the index is not used. With
    // the filter on, this also happens when the computers left are all unreachable.
    if (removal.isDiscoveredList && hasDiscoveredServers_ && discoveredNowEmpty) {
        hasDiscoveredServers_ = false;
        t->deleteSections({1}, TableViewRowAnimation::Fade);
    } else if (removal.index < 0 || section >= t->numberOfSections() || removal.index >= t->numberOfRows(section)) {
        // A row the table does not show: nothing to delete, the table reads the lists again.
        if (isCurrentlyUpdating_) {
            // The batch is closed for the reload and opened again, so that serverUpdateEnd still
            // finds one to end.
            t->endUpdates();
            t->reloadData();
            t->beginUpdates();
        } else {
            t->reloadData();
        }
    } else {
        // Reached only for a row the table has: of three rows, indexes 0 to 2 come here, while -1
        // and 3 lead to the reload. The bounds are asked of the table, as the lists have already
        // changed, and the section is tested before its rows are counted.
        t->deleteRows({{section, removal.index}}, TableViewRowAnimation::Fade);
    }
    if (!isCurrentlyUpdating_) updateHelpView();
}

void BonjourServerTab::serverUpdated(const Notification& n) {
    auto q = n.objectAs<ServerInfoRef>();
    TableView* t = tableView();
    if (!q || !t) return;
    // Only a row on screen is drawn again (a refresh of a thousand computers updates each),
    // and only the row of that very computer.
    IndexPath ip;
    ServerInfoRef s;
    for (const IndexPath& v : t->indexPathsForVisibleRows()) {
        ServerInfoRef r = serverAtIndexPath(v);
        if (r && r->compareServerSoul(*q) == 0) {
            ip = v;
            // The list's own record is kept, and the cell is drawn from it rather than from the
            // notified object.
            s = r;
            break;
        }
    }
    TableViewCell* cell = s ? t->cellForRow(ip) : nullptr;
    // A computer off screen needs nothing now; its cell is filled from the list when the row is
    // next built.
    if (!cell) return;
    // A computer with an announced address change has its own kind of cell. When the state and the
    // cell's kind disagree, as just after such an announcement, new texts are not enough and the
    // row is built again. When they agree, the cell is changed in place.
    if (s->hasAnnouncedAddressChange() != (cell->reuseIdentifier() == kMovedCellIdentifier)) {
        t->reloadRows({ip}, TableViewRowAnimation::None);
        return;
    }
    cell->textLabel()->setText(textForServer(*s));
    cell->textLabel()->setTextColor(textColorForServer(*s));
    cell->setAccessoryType(accessoryTypeForServer(*s));
}

}  // namespace ql
