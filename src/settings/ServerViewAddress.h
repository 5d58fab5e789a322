// Edits a server's host name or IP address and port. The address field takes "host",
// "host:port", "[v6]:port" and a bare IPv6 address; a port typed with the address moves to
// the port field. A port outside 1..65535 is refused: the record keeps its port and the
// field is marked. A discovered or companion computer's address is managed automatically
// and only shown. An RDP record also reaches its SSH tunnel from here.
#pragma once

#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewAddress : public ServerViewGenericDetailController {
public:
    ServerViewAddress();
    ~ServerViewAddress() override;

    std::string getUniqueID() const override { return "SVAddress"; }
    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void updateViewFromServer() override;
    void updateServerFromView() override;
    bool canConnect() override { return !addressTextField_->text().empty(); }

    int numberOfSections(TableView&) override;
    int numberOfRows(TableView&, int section) override;
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    void didSelectRow(TableView& table, const IndexPath& ip) override;
    ViewRef viewForFooter(TableView&, int section) override;
    double heightForFooter(TableView&, int) override { return 60; }
    bool shouldHighlightRow(TableView&, const IndexPath& ip) override;

    void textFieldDidEndEditing(TextField& field) override;

    TextField& addressTextField() { return *addressTextField_; }
    TextField& portTextField() { return *portTextField_; }
    // True while the port field holds a port that was refused.
    bool isPortMarked() const { return portMarked_; }

    static constexpr Color kMarkedTextColor{0.85, 0.1, 0.1, 1};

private:
    void markPort(bool marked);
    std::shared_ptr<TextField> addressTextField_, portTextField_;
    bool portMarked_ = false;
};

}  // namespace ql
