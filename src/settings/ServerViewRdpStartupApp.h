// The program an RDP server starts at logon instead of the desktop: its path and,
// optionally, its working folder, stored exactly as typed.
#pragma once

#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewRdpStartupApp : public ServerViewGenericDetailController {
public:
    ServerViewRdpStartupApp();
    ~ServerViewRdpStartupApp() override;

    std::string getUniqueID() const override { return "SVRdpStartupApp"; }
    void loadView() override;
    void viewWillAppear(bool animated) override;
    void updateViewFromServer() override;
    void updateServerFromView() override;

    int numberOfRows(TableView&, int) override { return 2; }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    bool shouldHighlightRow(TableView&, const IndexPath&) override { return false; }

    TextField& pathField() { return *pathField_; }
    TextField& dirField() { return *dirField_; }

private:
    std::shared_ptr<TextField> pathField_, dirField_;
};

}  // namespace ql
