// The three server tabs of the root tab bar: table views over the catalogue's account,
// Bonjour and manual lists. Each row shows a computer with its icon, colour and accessory;
// the ALL/ONLINE filter hides unreachable rows; a tap connects (or opens the detail screen
// of a computer that cannot be connected at once); saved computers can be deleted by
// swiping. The account and manual tabs reload on every catalogue change; the Bonjour tab
// inserts, removes and redraws single rows and sections, one table update per discovery
// refresh. All on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/AccountServices.h"
#include "catalogue/ServerManager.h"
#include "catalogue/SettingsServices.h"
#include "platform/ui/UI.h"

namespace ql {

class ServerTab : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    static constexpr const char* kCellIdentifier = "SLCIdentifier";
    static constexpr const char* kMovedCellIdentifier = "SLCIdentifierMoved";

    explicit ServerTab(int noServerHelpType);
    ~ServerTab() override;

    // The filter shared by every server tab: 0 ALL, 1 ONLINE.
    static int sharedFilterState();
    static void setSharedFilterState(int index);

    void loadView() override;
    void viewWillAppear(bool animated) override;

    // The filter control changed.
    void segmentSelected();
    // For a tab without the filter.
    void removeSegmentedControl();
    // Pushes the options list (the navigation bar's left button).
    void options();
    SegmentedControl* serverSegment() const { return serverSegment_.get(); }
    bool segmentRemoved() const { return segmentRemoved_; }

    // Catalogue notifications (the base reloads the table).
    virtual void serverAdded(const Notification& n);
    virtual void serverUpdated(const Notification& n);
    virtual void serverRemoved(const Notification& n);
    void didWakeTimeout(const Notification& n);

    // The record of a row; null when there is none.
    virtual ServerInfoRef serverAtIndexPath(const IndexPath& ip);
    // The row that shows a record (the same computer, whatever its name now); none when
    // the tab does not show it, or cannot tell.
    virtual std::optional<IndexPath> indexPathOfServer(const ServerInfo& s);
    // The record a row showed when the list was last reloaded; null when the tab does not
    // keep them.
    virtual ServerInfoRef shownServerAt(const IndexPath& ip) { (void)ip; return nullptr; }
    virtual std::string textForServer(const ServerInfo& s);
    virtual Color textColorForServer(const ServerInfo& s);
    virtual TableViewCellAccessory accessoryTypeForServer(const ServerInfo& s);
    static std::string iconNameForComputerType(int computerType);

    // TableViewDataSource
    int numberOfRows(TableView&, int) override { return 0; }
    TableViewCellRef cellForRow(TableView& t, const IndexPath& ip) override;
    bool implementsCommitEditing() const override { return true; }
    void commitEditingStyle(TableView& t, TableViewCellEditingStyle style, const IndexPath& ip) override;
    // TableViewDelegate
    void didSelectRow(TableView& t, const IndexPath& ip) override;
    void accessoryButtonTapped(TableView& t, const IndexPath& ip) override;
    bool implementsEditingStyle() const override { return true; }
    TableViewCellEditingStyle editingStyleForRow(TableView& t, const IndexPath& ip) override;

    // The empty-list help view.
    void setNoServerHelpViewVisible(bool visible, bool hasHadServers);
    NoServerHelpView* noServerHelpView() const { return noServerHelpView_.get(); }
    int noServerHelpType() const { return noServerHelpType_; }
    TableView* tableView() const { return myTableView_.get(); }
    // The detail screen last pushed.
    const std::shared_ptr<ViewController>& svc() const { return svc_; }
    const ServerInfoRef& newServer() const { return newServer_; }
    void setNewServer(ServerInfoRef s) { newServer_ = std::move(s); }

protected:
    // Reloads the table and brings the help view up to date.
    void reload();
    // Shows or hides the help view for what the table shows now.
    virtual void updateHelpView() {}
    // Pushes the detail screen of a record, the back button titled `backTitle`.
    void showDetailScreen(const ServerInfoRef& server, const std::string& backTitle);
    void pushDetailScreen(const ServerInfoRef& server, const std::string& backTitle);
    // Connects on the next turn of the main loop.
    static void connectLater(const ServerInfoRef& server);
    // A saved computer announced at another address: asks which address to use.
    void askAboutAnnouncedAddress(const ServerInfoRef& server);
    static void setViewVisible(View& v, bool visible);

    ServerManager& sm_;
    std::shared_ptr<TableView> myTableView_;
    std::shared_ptr<SegmentedControl> serverSegment_;
    bool segmentRemoved_ = false;
    std::shared_ptr<NoServerHelpView> noServerHelpView_;
    int noServerHelpType_;
    std::shared_ptr<ViewController> svc_;
    ServerInfoRef newServer_;
    // The computer whose page the tab opened last: back on the tab, the list's focus is on
    // its row (which a new name may have moved, or a Save on New Computer made).
    ServerInfoRef pageServer_;
    bool isCurrentlyUpdating_ = false;
};

// Tab 0: the computers of the user's account.
class JingleServerTab : public ServerTab {
public:
    JingleServerTab();
    void loadView() override;
    void viewWillAppear(bool animated) override;
    void updateUI();
    void loginStateChange(const Notification& n);
    void rightButtonTapped();
    void showLoginView();
    void hideLoginView();
    JingleLoginView* loginView() const { return loginView_.get(); }

    ServerInfoRef serverAtIndexPath(const IndexPath& ip) override;
    int numberOfSections(TableView& t) override;
    std::string titleForHeader(TableView& t, int section) override;
    int numberOfRows(TableView& t, int section) override;

protected:
    void updateHelpView() override;

private:
    int filterForSection(int section) const;
    std::shared_ptr<JingleServerManager> jm_;
    std::shared_ptr<JingleLoginView> loginView_;
};

// Tab 1: saved Bonjour computers (section 0) and those discovered but not saved (section 1).
class BonjourServerTab : public ServerTab {
public:
    BonjourServerTab();
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

    void serverAdded(const Notification& n) override;
    void serverRemoved(const Notification& n) override;
    void serverUpdated(const Notification& n) override;
    void serverUpdateBegin(const Notification& n);
    void serverUpdateEnd(const Notification& n);
    bool hasDiscoveredServers() const { return hasDiscoveredServers_; }
    bool isCurrentlyUpdating() const { return isCurrentlyUpdating_; }

    ServerInfoRef serverAtIndexPath(const IndexPath& ip) override;
    int numberOfSections(TableView& t) override;
    std::string titleForHeader(TableView& t, int section) override;
    int numberOfRows(TableView& t, int section) override;

protected:
    void updateHelpView() override;

private:
    // Section and row of a record's identity (row 0 when none matches).
    IndexPath indexPathForServer(const ServerInfo& s);
    bool hasDiscoveredServers_ = false;
};

// Tab 2: the computers added by hand or imported.
class ManualServerTab : public ServerTab {
public:
    ManualServerTab();
    void serversImported(const Notification& n);
    void serverRemoved(const Notification& n) override;
    void newServerOption();

    ServerInfoRef serverAtIndexPath(const IndexPath& ip) override;
    std::optional<IndexPath> indexPathOfServer(const ServerInfo& s) override;
    ServerInfoRef shownServerAt(const IndexPath& ip) override;
    int numberOfSections(TableView&) override { return 1; }
    std::string titleForHeader(TableView&, int) override { return ""; }
    int numberOfRows(TableView& t, int section) override;

protected:
    void updateHelpView() override;

private:
    // The rows as the list last counted them.
    std::vector<std::weak_ptr<ServerInfo>> shown_;
};

}  // namespace ql
