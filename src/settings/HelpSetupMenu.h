// The entry to the setup guides: a short introduction and a choice between the guide for
// a Windows computer and the guide for a Mac, each a help topic in its paged viewer.
#pragma once

#include <memory>

#include "platform/ui/UI.h"
#include "settings/QLTableView.h"

namespace ql {

class HelpSetupMenu : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    static constexpr double kPictureRowHeight = 80;

    HelpSetupMenu();
    ~HelpSetupMenu() override;

    QLTableView* tableView() const { return myTableView_.get(); }

    void loadView() override;
    void viewWillAppear(bool animated) override;

    int numberOfSections(TableView&) override { return 2; }
    int numberOfRows(TableView&, int section) override { return section == 0 ? 1 : 2; }
    TableViewCellRef cellForRow(TableView&, const IndexPath&) override;
    std::string titleForHeader(TableView&, int section) override;
    double heightForRow(TableView&, const IndexPath&) override;
    void didSelectRow(TableView&, const IndexPath&) override;
    bool canEditRow(TableView&, const IndexPath&) override { return false; }

private:
    std::shared_ptr<QLTableView> myTableView_;
};

}  // namespace ql
