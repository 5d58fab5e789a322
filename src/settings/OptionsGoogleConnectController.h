// How the application reaches the account service (HTTP, HTTPS or XMPP; the catalogue's
// option jingleConnectionType, read by the account manager when it next signs in), and
// the mailing of the application log to the maker's support.
#pragma once

#include <memory>

#include "catalogue/ServerManager.h"
#include "platform/ui/UI.h"
#include "settings/QLTableView.h"

namespace ql {

class OptionsGoogleConnectController : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    OptionsGoogleConnectController();
    ~OptionsGoogleConnectController() override;

    QLTableView* tableView() const { return myTableView_.get(); }
    // Shows the log as it will be mailed, then mails it.
    void emailLog();

    void loadView() override;
    void viewWillAppear(bool animated) override;

    int numberOfSections(TableView&) override { return 2; }
    int numberOfRows(TableView&, int section) override { return section == 0 ? 3 : 1; }
    TableViewCellRef cellForRow(TableView&, const IndexPath&) override;
    void didSelectRow(TableView&, const IndexPath&) override;
    bool canEditRow(TableView&, const IndexPath&) override { return false; }

private:
    ServerManager& sm_;
    std::shared_ptr<QLTableView> myTableView_;
};

}  // namespace ql
