// The Settings tab (the fourth tab of the root tab bar): the application-wide options as
// switches, the export of the manually added servers by mail, the switch of usage
// reporting, and the account connection method.
#pragma once

#include <memory>

#include "settings/GlobalOptionsScreen.h"

namespace ql {

class SettingsTab : public GlobalOptionsScreen {
public:
    enum Section { kOptionsSection = 0, kUsageSection = 1, kMethodSection = 2 };
    enum OptionsRow { kExportRow = 5 };

    SettingsTab();
    ~SettingsTab() override;

    // The switch of usage reporting.
    Switch* usageSwitch() const { return usageSwitch_.get(); }
    // The export of the manual servers (row 5 of the options): a mail with the server list
    // file, or an alert when there is no mail program or no manual server.
    void exportServers();

    void loadView() override;
    void viewWillAppear(bool animated) override;

    int numberOfSections(TableView&) override { return 3; }
    int numberOfRows(TableView&, int section) override;
    TableViewCellRef cellForRow(TableView&, const IndexPath&) override;
    void didSelectRow(TableView&, const IndexPath&) override;
    bool shouldHighlightRow(TableView&, const IndexPath& ip) override;
    std::string titleForHeader(TableView&, int section) override;
    ViewRef viewForFooter(TableView&, int section) override;
    double heightForFooter(TableView&, int section) override;

private:
    std::shared_ptr<Switch> usageSwitch_;
};

}  // namespace ql
