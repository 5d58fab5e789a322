// Which RFB encodings a VNC record lets its sessions announce: one switch per supported
// encoding (Raw always stays on) and a row that leads to the Tight screen, where Tight is
// switched on or off with its JPEG quality and compression levels. The screens change only
// the set of enabled numbers; the order a connection announces them in is the record's.
#pragma once

#include <vector>

#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewEncodings : public ServerViewGenericDetailController {
public:
    ServerViewEncodings();
    ~ServerViewEncodings() override;

    std::string getUniqueID() const override { return "SVEncodings"; }
    void setServer(const ServerInfoRef& server) override;
    void updateViewFromServer() override;
    void loadView() override;
    // A switch of the list changed: its encoding follows it and the record is saved.
    void switchChanged(Switch& sender);
    // The switch of entry i of the supported list.
    Switch& switchAt(int i) const { return *switchArray_[size_t(i)]; }
    int switchCount() const { return int(switchArray_.size()); }

    int numberOfSections(TableView&) override { return 2; }
    int numberOfRows(TableView&, int section) override;
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    bool shouldHighlightRow(TableView&, const IndexPath& ip) override { return ip.section == 0; }
    void didSelectRow(TableView& table, const IndexPath& ip) override;

private:
    void updateSwitches();
    std::vector<std::shared_ptr<Switch>> switchArray_;
};

class ServerViewEncodingsTight : public ServerViewGenericDetailController {
public:
    ServerViewEncodingsTight();
    ~ServerViewEncodingsTight() override;

    std::string getUniqueID() const override { return "SVEncodingsTight"; }
    void loadView() override;
    // A control was let go: the rows follow the switch and the record the controls.
    void settingsChanged();
    // Writes the controls into the record and saves a record the catalogue holds.
    void updateServerFromView() override;
    // Reads the record into the controls; a record without exactly one level of each kind
    // while Tight is on is brought to the levels shown.
    void updateViewFromServer() override;
    // A slider's level: its value rounded to the nearest whole number, halves upward.
    static int levelOf(const Slider& slider);

    Switch& tightSwitch() const { return *tightSwitch_; }
    Slider& qualitySlider() const { return *qualitySlider_; }
    Slider& compressionSlider() const { return *compressionSlider_; }

    int numberOfRows(TableView&, int) override { return tightSwitch_->isOn() ? 3 : 1; }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    bool shouldHighlightRow(TableView&, const IndexPath&) override { return false; }

private:
    void writeLevels();
    std::shared_ptr<Switch> tightSwitch_;
    std::shared_ptr<Slider> qualitySlider_, compressionSlider_;
    int shownRows_ = 1;
};

}  // namespace ql
