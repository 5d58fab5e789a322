// The display chooser over a session with an Apple server that has several displays: one
// row per display the server described, in its order, then the row of all displays
// together. A choice (or Done, for no change) goes to the delegate and the screen closes.
#pragma once

#include <vector>

#include "catalogue/SettingsServices.h"
#include "session/rfb/MacDisplayRecords.h"
#include "platform/ui/UI.h"
#include "settings/QLTableView.h"

namespace ql {

class ServerViewMultiMonitorController : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    // The displays of the current session (none without one).
    ServerViewMultiMonitorController();
    // The given displays (tests).
    ServerViewMultiMonitorController(std::vector<_rfbMacMonitor> monitors, const _rfbMacMultiMonitorDetails& details);
    ~ServerViewMultiMonitorController() override;

    void setDelegate(ServerViewMultiMonitorControllerDelegate* d) { delegate_ = d; }
    ServerViewMultiMonitorControllerDelegate* delegate() const { return delegate_; }
    const std::vector<_rfbMacMonitor>& monitorDetails() const { return monitorDetails_; }
    void setMonitorDetails(std::vector<_rfbMacMonitor> m) { monitorDetails_ = std::move(m); }
    QLTableView* monitorTable() const { return monitorTable_.get(); }

    // The row of all displays: after the last display record, whatever count the summary
    // claims.
    int allDisplaysRow() const { return int(monitorDetails_.size()); }
    // What a row says; "" for a row that is neither a display's nor the all-displays row.
    std::string getMonitorDetailsForRow(int row) const;
    // What a row chooses.
    DisplayChoice choiceForRow(int row) const;
    void doneButtonClicked();

    void viewDidLoad() override;
    void viewDidDisappear(bool animated) override;

    int numberOfRows(TableView&, int) override { return int(monitorDetails_.size()) + 1; }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    void didSelectRow(TableView& table, const IndexPath& ip) override;

private:
    void choose(const DisplayChoice& choice);
    std::vector<_rfbMacMonitor> monitorDetails_;
    _rfbMacMultiMonitorDetails displayDetails_;
    std::shared_ptr<QLTableView> monitorTable_;
    ServerViewMultiMonitorControllerDelegate* delegate_ = nullptr;
    bool chosen_ = false;
};

}  // namespace ql
