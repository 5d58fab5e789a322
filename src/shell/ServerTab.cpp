/*
 * Holds what the server tabs share: the filter control, the table with its help view, the drawing
 * of a row and the handling of taps and swipes. Subclasses supply the records through
 * serverAtIndexPath() and the row counts; the base answers with none. Catalogue and wake
 * notifications end in reload(), which redraws the table and then updates the help view. A tap
 * leads to a connection, to a question about a changed address, or to the computer's page, which
 * pushDetailScreen() notes in pageServer_ so that viewWillAppear() can put the focus back on its
 * row.
 */
#include "shell/ServerTabs.h"

#include "shell/ShellScreens.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "session/ConnectionManager.h"

#include <utility>

namespace ql {

namespace {
// One value for all tabs: a tab that changes the filter writes it here, and the others copy it
// into their own control when they next appear.
int gSharedFilterState = 0;
}

int ServerTab::sharedFilterState() { return gSharedFilterState; }
void ServerTab::setSharedFilterState(int index) { gSharedFilterState = index; }

ServerTab::ServerTab(int noServerHelpType) : sm_(ServerManager::sharedManager()), noServerHelpType_(noServerHelpType) {
    // The saved option is the source: each tab built sets the shared index from it again, 1 for
    // reachable only and 0 for all.
    setSharedFilterState(sm_.onlyShowReachable() ? 1 : 0);
    serverSegment_ = std::make_shared<SegmentedControl>(std::vector<std::string>{L("ALL"), L("ONLINE")});
    serverSegment_->sizeToFit();
    serverSegment_->setSelectedSegmentIndex(sharedFilterState());
    serverSegment_->addTarget(kControlEventValueChanged, [this](Control&, unsigned) { segmentSelected(); });
    navigationItem().setTitleView(serverSegment_);
    // The application-wide options, where the settings subsystem provides them.
    if (settingsServices().optionsList)
        navigationItem().setLeftBarButtonItem(std::make_shared<BarButtonItem>(
            L("OPTIONS"), BarButtonItemStyle::Plain, [this](BarButtonItem&) { options(); }));
    // The handlers capture a plain this, so they must not outlive the tab; the destructor removes
    // them all by the observer.
    NotificationCenter::defaultCenter().addObserver(this, kWOLManagerWakeTimeoutNotification,
                                                    [this](const Notification& n) { didWakeTimeout(n); });
    // The lists arrive after the first frame (and change when another process saves).
    NotificationCenter::defaultCenter().addObserver(this, kServerManagerListsLoadedNotification,
                                                    [this](const Notification&) { reload(); });
}

void ServerTab::options() {
    auto nav = navigationController();
    const auto& make = settingsServices().optionsList;
    if (!nav || !make) return;
    auto screen = make();
    // Without a screen to push, the back button is left as it was.
    if (!screen) return;
    // Back to this tab, by its name.
    const std::string& tabTitle = tabBarItem().title();
    navigationItem().setBackBarButtonItem(std::make_shared<BarButtonItem>(
        tabTitle.empty() ? title() : tabTitle, BarButtonItemStyle::Plain, BarButtonItem::Action{}));
    nav->pushViewController(screen, true);
}

ServerTab::~ServerTab() {
    NotificationCenter::defaultCenter().removeObserver(this);
    // The table is null if the view was never loaded. Otherwise it holds plain pointers to this
    // tab and, being shared, may live longer, so both are cleared.
    if (myTableView_) {
        myTableView_->setDataSource(nullptr);
        myTableView_->setDelegate(nullptr);
    }
}

// ---------------------------------------------------------------- view

void ServerTab::loadView() {
    Rect frame = Screen::mainScreen() ? Screen::mainScreen()->bounds() : Rect{0, 0, 320, 480};
    auto root = std::make_shared<View>(frame);
    root->setBackgroundColor(Color::whiteColor());
    root->setAutoresizesSubviews(true);
    root->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    myTableView_ = std::make_shared<TableView>(root->bounds(), TableViewStyle::Plain);
    myTableView_->setSeparatorStyle(TableViewSeparatorStyle::SingleLine);
    myTableView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    // An empty footer is the usual UIKit way to keep separator lines from being drawn below the
    // last row.
    myTableView_->setTableFooterView(std::make_shared<View>(Rect{0, 0, frame.width(), 0}));
    root->addSubview(myTableView_);
    noServerHelpView_ = makeNoServerHelpView(root->bounds(), noServerHelpType_);
    if (noServerHelpView_) {
        noServerHelpView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        // Starts hidden. setViewVisible() reads the alpha as the view's state, so this must agree
        // with what is on screen.
        noServerHelpView_->setAlpha(0);
        root->addSubview(noServerHelpView_);
    }
    ViewController::setView(root);
    myTableView_->setDelegate(this);
    myTableView_->setDataSource(this);
}

void ServerTab::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    // Another tab may have changed the filter since this one was last seen. A tab without the
    // control has nothing to bring up to date.
    if (!segmentRemoved_) serverSegment_->setSelectedSegmentIndex(sharedFilterState());
    if (auto sel = myTableView_->indexPathForSelectedRow()) myTableView_->deselectRow(*sel, false);
    reload();
    // Back from a computer's page: the list's focus is on that computer, where its row is
    // now; after a Save on New Computer, the focus goes there rather than back to the add
    // button.
    if (ServerInfoRef back = std::exchange(pageServer_, nullptr))
        if (auto row = indexPathOfServer(*back)) {
            // The row was looked up after reload(), so it counts in the new list. pageServer_ was
            // emptied by the exchange, so a later appearance does not move the focus again.
            myTableView_->setFocusedRow(*row);
            KeyboardFocus::shared().rememberFocus(*this, *myTableView_);
        }
}

void ServerTab::reload() {
    // Notifications can arrive before the view is loaded; the table then reads the current lists
    // when it is first shown.
    if (!myTableView_) return;
    // The list's focus stays on its computer, wherever the change moved its row (one added
    // or imported above it, a new name).
    auto row = myTableView_->focusedRow();
    // Must be read before reloadData(): the focused index belongs to the old rows, and afterwards
    // the same index may stand for another computer.
    ServerInfoRef focused = row ? shownServerAt(*row) : nullptr;
    myTableView_->reloadData();
    // If a computer is added above the focused row 2, its record is now found at row 3 and the
    // focus follows. When the row is unchanged, or the tab cannot find the record, the focus is
    // not touched.
    if (focused)
        if (auto now = indexPathOfServer(*focused); now && now != row) myTableView_->setFocusedRow(*now, false);
    updateHelpView();
}

// The shared index and the catalogue's option both change before the reload, so the rows are
// counted with the new filter; the options are written to storage last.
void ServerTab::segmentSelected() {
    setSharedFilterState(serverSegment_->selectedSegmentIndex());
    sm_.setOnlyShowReachable(sharedFilterState() == 1);
    reload();
    sm_.savePrefs();
}

void ServerTab::removeSegmentedControl() {
    // The control itself stays alive; this flag keeps viewWillAppear() from setting its segment.
    segmentRemoved_ = true;
    navigationItem().setTitleView(nullptr);
}

void ServerTab::serverAdded(const Notification&) { reload(); }
void ServerTab::serverUpdated(const Notification&) { reload(); }
void ServerTab::serverRemoved(const Notification&) { reload(); }
void ServerTab::didWakeTimeout(const Notification&) { reload(); }

// ---------------------------------------------------------------- rows

ServerInfoRef ServerTab::serverAtIndexPath(const IndexPath&) { return nullptr; }

std::optional<IndexPath> ServerTab::indexPathOfServer(const ServerInfo&) { return std::nullopt; }

std::string ServerTab::textForServer(const ServerInfo& s) { return s.name(); }

// Type 3 is judged by isOnline() and drawn in blue or pale blue; the other types go by
// isReachable(), in black or gray.
Color ServerTab::textColorForServer(const ServerInfo& s) {
    if (s.serverType() == 3) return s.isOnline() ? Color(0, 0, 1, 1) : Color(0.5, 0.5, 1, 1);
    return s.isReachable() ? Color::black() : Color::gray();
}

// The detail button is needed where a tap on the row connects, as it is then the way to the
// computer's page. Where the tap itself opens the page, a plain disclosure arrow is enough. Type 0
// gets the button in either case.
TableViewCellAccessory ServerTab::accessoryTypeForServer(const ServerInfo& s) {
    if (s.serverType() == 0) return TableViewCellAccessory::DetailDisclosureButton;
    if (!s.isReachable()) return TableViewCellAccessory::DisclosureIndicator;
    return sm_.knowsAboutServer(s) ? TableViewCellAccessory::DetailDisclosureButton
                                   : TableViewCellAccessory::DisclosureIndicator;
}

std::string ServerTab::iconNameForComputerType(int computerType) {
    switch (computerType) {
        case 0: return "mac_icon_scaled.png";
        case 1: return "microsoft_icon.png";
        case 2: return "tux_icon.png";
        case 3: return "amx_icon.png";
        default: return "generic_computer_icon.png";
    }
}

TableViewCellRef ServerTab::cellForRow(TableView& t, const IndexPath& ip) {
    ServerInfoRef s = serverAtIndexPath(ip);
    // A saved computer that now announces another address says so under its name.
    bool moved = s && s->hasAnnouncedAddressChange();
    // A cell's style is fixed when it is made, so the two styles need separate reuse identifiers;
    // with one, a moved computer could be given a cell that has no second line.
    const char* identifier = moved ? kMovedCellIdentifier : kCellIdentifier;
    TableViewCellRef cell = t.dequeueReusableCell(identifier);
    if (!cell)
        cell = std::make_shared<TableViewCell>(moved ? TableViewCellStyle::Subtitle : TableViewCellStyle::Default,
                                               identifier);
    cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
    // A reused cell still carries its former row's content, so a row without a record has to be
    // emptied piece by piece.
    if (!s) {
        cell->textLabel()->setText("");
        cell->setAccessoryType(TableViewCellAccessory::None);
        cell->setAccessoryView(nullptr);
        cell->imageView()->setImage(nullptr);
        return cell;
    }
    cell->textLabel()->setText(textForServer(*s));
    cell->textLabel()->setTextColor(textColorForServer(*s));
    if (moved && cell->detailTextLabel()) {
        std::string at = s->announcedAddress();
        // Port 5900 gives "host:5900"; a port of 0 or less leaves the address alone.
        if (s->announcedPort() > 0) at += ":" + std::to_string(s->announcedPort());
        cell->detailTextLabel()->setText(formatString(L("NOW_ANNOUNCED_AT"), {at}));
        cell->detailTextLabel()->setTextColor(Color::gray());
    }
    cell->imageView()->setImage(Image::named(iconNameForComputerType(s->computerType())));
    if (s->isWaking()) {
        auto spinner = std::make_shared<ActivityIndicatorView>(ActivityIndicatorStyle::Gray);
        spinner->startAnimating();
        cell->setAccessoryView(spinner);
    } else {
        // A reused cell may still hold a spinner, and in UIKit an accessory view hides the
        // accessory type, so it is removed first.
        cell->setAccessoryView(nullptr);
        cell->setAccessoryType(accessoryTypeForServer(*s));
    }
    return cell;
}

// ---------------------------------------------------------------- taps

void ServerTab::connectLater(const ServerInfoRef& server) {
    // The closure holds its own reference, so the record lives until the connection starts even if
    // the list drops it in between. The tap or alert handler has returned by then.
    RunLoop::main().perform([server] { ConnectionManager::sharedManager().connectToServer(server); });
}

// Three cases: a saved, reachable computer is connected, after a question if it announces another
// address; a saved but unreachable one opens its page; an unsaved one opens its page too, with
// Cancel as the back title.
void ServerTab::didSelectRow(TableView& t, const IndexPath& ip) {
    ServerInfoRef r = serverAtIndexPath(ip);
    if (!r) {
        t.deselectRow(ip, false);
        return;
    }
    ServerInfoRef known = sm_.knowsAboutServer(*r);
    if (known && r->isReachable()) {
        // The row stays selected until the tab comes into view again.
        if (r->hasAnnouncedAddressChange()) askAboutAnnouncedAddress(r);
        else connectLater(r);
    } else if (known) {
        // Takes the same way as the detail button, so the page and its back title are the same for
        // both.
        accessoryButtonTapped(t, ip);
    } else {
        // The page of an unsaved computer starts with an empty password, whatever the record held.
        r->setPassword("");
        showDetailScreen(r, L("Cancel"));
    }
}

void ServerTab::askAboutAnnouncedAddress(const ServerInfoRef& server) {
    std::string saved = server->address() + ":" + std::to_string(server->port());
    std::string now = server->announcedAddress();
    if (server->announcedPort() > 0) now += ":" + std::to_string(server->announcedPort());
    auto alert = AlertView::make(L("ADDRESS_CHANGED"),
                                 formatString(L("ADDRESS_CHANGED_MESSAGE"), {server->name(), now, saved}), nullptr,
                                 L("CANCEL"), {L("USE_NEW_ADDRESS"), L("KEEP_SAVED_ADDRESS")});
    std::weak_ptr<TableView> table = myTableView_;
    // The alert may still be open when the tab is gone, so the callback captures the record and a
    // weak table, not the tab.
    alert->setCallback([server, table](AlertView& a, int button) {
        // Cancelling opens no other screen, so viewWillAppear() will not come to clear the
        // selection; it is cleared here.
        if (button == a.cancelButtonIndex()) {
            if (auto t = table.lock())
                if (auto sel = t->indexPathForSelectedRow()) t->deselectRow(*sel, true);
            return;
        }
        // The new address is handed to the catalogue before the connection is queued. Keeping the
        // saved address skips this step and just connects.
        if (button == a.firstOtherButtonIndex()) ServerManager::sharedManager().takeAnnouncedAddress(server);
        connectLater(server);
    });
    alert->show();
}

void ServerTab::accessoryButtonTapped(TableView&, const IndexPath& ip) {
    ServerInfoRef r = serverAtIndexPath(ip);
    // Unsaved computers are ignored here; their page is opened by a tap on the row.
    if (!r || !sm_.knowsAboutServer(*r)) return;
    showDetailScreen(r, tabBarItem().title().empty() ? title() : tabBarItem().title());
}

void ServerTab::showDetailScreen(const ServerInfoRef& server, const std::string& backTitle) {
    if (server && server->hasLockedPasswords()) {
        // The page shows the saved passwords: it opens once the keychain has given them.
        std::weak_ptr<Responder> self = weak_from_this();
        // The passwords may come much later or after the tab has gone, so only a weak reference
        // waits; if it no longer leads to a tab, nothing is pushed.
        sm_.whenPasswordsReadable(server, [self, server, backTitle] {
            if (auto tab = std::dynamic_pointer_cast<ServerTab>(self.lock())) tab->pushDetailScreen(server, backTitle);
        });
        return;
    }
    pushDetailScreen(server, backTitle);
}

void ServerTab::pushDetailScreen(const ServerInfoRef& server, const std::string& backTitle) {
    auto nav = navigationController();
    if (!nav) return;
    auto page = makeServerPage(ServerSettingsPage::Detail, server);
    // Leaving here keeps the back button, svc_ and pageServer_ as they were, so they change only
    // for a page that is really pushed.
    if (!page) return;
    navigationItem().setBackBarButtonItem(
        std::make_shared<BarButtonItem>(backTitle, BarButtonItemStyle::Plain, BarButtonItem::Action{}));
    svc_ = page;
    // Used up by the next viewWillAppear(), which moves the list's focus to this computer.
    pageServer_ = server;
    nav->pushViewController(page, true);
}

// ---------------------------------------------------------------- deleting

TableViewCellEditingStyle ServerTab::editingStyleForRow(TableView&, const IndexPath& ip) {
    ServerInfoRef r = serverAtIndexPath(ip);
    // Only saved computers; an account computer that is online would come straight back.
    if (!r || !sm_.knowsAboutServer(*r)) return TableViewCellEditingStyle::None;
    if (r->serverType() == 2 && r->isReachable()) return TableViewCellEditingStyle::None;
    return TableViewCellEditingStyle::Delete;
}

void ServerTab::commitEditingStyle(TableView& t, TableViewCellEditingStyle style, const IndexPath& ip) {
    if (style != TableViewCellEditingStyle::Delete) return;
    // Asked again because the state may have changed since the swipe: a type 2 computer that
    // became reachable meanwhile is no longer deleted.
    if (editingStyleForRow(t, ip) != TableViewCellEditingStyle::Delete) return;
    // The record is held in a local reference while the catalogue removes it from its lists.
    if (ServerInfoRef r = serverAtIndexPath(ip)) sm_.deleteServer(r, true);
}

// ---------------------------------------------------------------- help view

void ServerTab::setNoServerHelpViewVisible(bool visible, bool hasHadServers) {
    // There is no help view until loadView() has run.
    if (!noServerHelpView_) return;
    setViewVisible(*noServerHelpView_, visible);
    noServerHelpView_->hasHadServers(hasHadServers);
}

// Showing takes effect at once, while hiding fades over 0.2 seconds. A view already in the wanted
// state is left alone, so repeated reloads start no new animation.
void ServerTab::setViewVisible(View& v, bool visible) {
    if (visible) {
        if (v.alpha() >= 1) return;
        // The layout is brought up to date while the view is still transparent, so its content is
        // in place when it appears.
        v.setNeedsLayout();
        v.layoutIfNeeded();
        v.setAlpha(1);
    } else if (v.alpha() > 0) {
        View::animate(0.2, [&v] { v.setAlpha(0); });
    }
}

}  // namespace ql
