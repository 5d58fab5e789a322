// Screens that show one integer field of the record as a list of exclusive choices with
// the current one checked: colours, refresh rate, computer type and the VNC login kind. A
// tap writes the row's number into the field and saves a record the catalogue holds.
#pragma once

#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewChoiceList : public ServerViewGenericDetailController {
public:
    void loadView() override;
    int numberOfRows(TableView&, int) override { return rowCount(); }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    void didSelectRow(TableView& table, const IndexPath& ip) override;

    virtual int rowCount() const = 0;
    virtual std::string rowText(int row) const = 0;
    // The record's field (a record-less screen checks nothing).
    virtual int value() const = 0;
    virtual void setValue(int row) = 0;
    virtual std::string titleKey() const = 0;
};

class ServerViewQualityController : public ServerViewChoiceList {
public:
    std::string getUniqueID() const override { return "SVQuality"; }
    std::string titleKey() const override { return "COLORS"; }
    int rowCount() const override { return 7; }
    std::string rowText(int row) const override;
    int value() const override { return si_ ? si_->quality() : -1; }
    void setValue(int row) override { si_->setQuality(row); }
    // The hint under the list (empty for none).
    std::string footerText() const;
    ViewRef viewForFooter(TableView&, int section) override;
    double heightForFooter(TableView&, int) override { return 44; }
    std::string titleForFooter(TableView&, int) override { return ""; }
};

class ServerViewRefreshController : public ServerViewChoiceList {
public:
    std::string getUniqueID() const override { return "SVRefresh"; }
    std::string titleKey() const override { return "REFRESH_RATE"; }
    int rowCount() const override { return 3; }
    std::string rowText(int row) const override { return ServerInfo::getRefreshTitleForValue(row); }
    int value() const override { return si_ ? si_->refreshRate() : -1; }
    void setValue(int row) override { si_->setRefreshRate(row); }
};

class ServerViewMacModeController : public ServerViewChoiceList {
public:
    std::string getUniqueID() const override { return "SVMacMode"; }
    std::string titleKey() const override { return "COMPUTER"; }
    int rowCount() const override { return 4; }
    std::string rowText(int row) const override { return ServerInfo::getShortNameForComputerType(row); }
    int value() const override { return si_ ? si_->computerType() : -1; }
    void setValue(int row) override { si_->setComputerType(row); }
};

class ServerViewAuthentication : public ServerViewChoiceList {
public:
    std::string getUniqueID() const override { return "ServerViewAuthentication"; }
    std::string titleKey() const override { return "AUTHENTICATION"; }
    int rowCount() const override { return 2; }
    std::string rowText(int row) const override { return ServerInfo::getAuthenticationTypeTitleForValue(row); }
    int value() const override { return si_ ? si_->authenticationType() : -1; }
    void setValue(int row) override { si_->setAuthenticationType(row); }
};

}  // namespace ql
