// A shorter screen of application-wide options, pushed from a server tab: the settings
// tab's first three switches, the maker's pages, the account connection method, and an
// about box in the navigation bar.
#pragma once

#include <memory>

#include "settings/GlobalOptionsScreen.h"

namespace ql {

class OptionsList : public GlobalOptionsScreen, public AlertViewDelegate {
public:
    OptionsList();
    ~OptionsList() override;

    void about();
    void launchWebsite();
    // "%@ v%@" with the display name and the version.
    static std::string aboutTitle();
    const std::shared_ptr<AlertView>& aboutAlert() const { return aboutAlert_; }

    void loadView() override;

    int numberOfSections(TableView&) override { return 3; }
    int numberOfRows(TableView&, int section) override;
    TableViewCellRef cellForRow(TableView&, const IndexPath&) override;
    void didSelectRow(TableView&, const IndexPath&) override;
    bool shouldHighlightRow(TableView&, const IndexPath& ip) override { return ip.section != 0; }
    std::string titleForFooter(TableView&, int section) override;

    void alertViewClickedButton(AlertView& alert, int buttonIndex) override;

private:
    std::shared_ptr<AlertView> aboutAlert_;
};

}  // namespace ql
