// The help a server tab shows while its list is empty: a picture of the kind of tab, the
// text "NO_SERVERS_FOUND" and one row that leads to the matching help (the setup guides or
// a web help page, through the Help tab).
#pragma once

#include <memory>
#include <string>

#include "catalogue/SettingsServices.h"
#include "platform/ui/UI.h"
#include "settings/QLTableView.h"

namespace ql {

class NoServerHelpPlaceholder : public NoServerHelpView, public TableViewDataSource, public TableViewDelegate {
public:
    enum Type { kAccount = 1, kDiscovered = 2, kManual = 3 };

    NoServerHelpPlaceholder(const Rect& frame, int noServerHelpType);
    ~NoServerHelpPlaceholder() override;

    // Stores the flag and reloads the help row.
    void hasHadServers(bool had) override;
    bool hasHadServersFlag() const { return hasHadServers_; }
    int noServerHelpType() const { return noServerHelpType_; }
    ImageView* imageView() const { return imageView_.get(); }
    Label* infoLabel() const { return infoLabel_.get(); }
    QLTableView* helpTable() const { return helpTable_.get(); }
    // The picture's name for the type and the device ("noserver-cloud-light-ipad.png").
    static std::string pictureName(int type, bool tablet);
    // Where the row leads: "setup" for the setup guides, else the web help section.
    std::string helpTarget() const;

    void layoutSubviews() override;

    int numberOfRows(TableView&, int) override { return 1; }
    TableViewCellRef cellForRow(TableView&, const IndexPath&) override;
    void didSelectRow(TableView&, const IndexPath&) override;
    bool canEditRow(TableView&, const IndexPath&) override { return false; }

private:
    int noServerHelpType_;
    bool hasHadServers_ = false;
    std::shared_ptr<ImageView> imageView_;
    std::shared_ptr<Label> infoLabel_;
    std::shared_ptr<QLTableView> helpTable_;
};

}  // namespace ql
