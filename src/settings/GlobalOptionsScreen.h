// What the settings tab and the options list share: the application-wide options as row
// switches, written to the catalogue's options and saved whenever one changes or the screen
// goes; the account connection method row; and the footer that points to the companion
// server's web site.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "catalogue/ServerManager.h"
#include "platform/ui/UI.h"
#include "settings/QLTableView.h"

namespace ql {

class GlobalOptionsScreen : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    enum Option { kBonjour, kConfirmDisconnect, kAlternativeRightClick, kStatusBar, kAutoZoom };

    ~GlobalOptionsScreen() override;

    Switch* switchFor(Option o) const;
    QLTableView* tableView() const { return myTableView_.get(); }
    // Sets each switch from its option.
    void updateViewFromGlobalOptions();
    // Writes every switch into its option, in table order, then saves the catalogue.
    void updateGlobalOptionsFromView();
    // Pushes the account connection method screen.
    void pushConnectionMethodScreen();

    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    bool canEditRow(TableView&, const IndexPath&) override { return false; }

protected:
    explicit GlobalOptionsScreen(std::vector<Option> options);
    // Builds the root view with a grouped table filling it.
    void buildView();
    // A row with the option's text and its switch; no highlight.
    TableViewCellRef optionCell(Option o);
    // "GOOGLE_CONNECT_METHOD" with the current method's name.
    TableViewCellRef connectionMethodCell();
    // The text of the footer under the connection method.
    static std::string companionFooterText();

    ServerManager& sm_;
    std::shared_ptr<QLTableView> myTableView_;

private:
    std::vector<Option> options_;
    std::map<Option, std::shared_ptr<Switch>> switches_;
};

}  // namespace ql
