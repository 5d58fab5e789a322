// The RDP session preferences of one server: the desktop size, the RD gateway and the
// startup program (each on a screen of its own), and switches for console audio, the
// console session and the remote desktop's look. The switches reach the record when the
// screen is left or covered, and before a connection started from it.
#pragma once

#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewRdpPreferences : public ServerViewGenericDetailController {
public:
    enum Row {
        kResolutionRow,
        kGatewayRow,
        kConsoleAudioRow,
        kConsoleSessionRow,
        kStartupAppRow,
        kFontSmoothingRow,
        kWallpaperRow,
        kMenuAnimationRow,
        kWindowDragRow,
        kThemesRow,
        kRowCount
    };

    ServerViewRdpPreferences();
    ~ServerViewRdpPreferences() override;

    std::string getUniqueID() const override { return "SVRdpPreferences"; }
    void loadView() override;
    void viewWillAppear(bool animated) override;
    void updateViewFromServer() override;
    void updateServerFromView() override;

    int numberOfRows(TableView&, int) override { return kRowCount; }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    void didSelectRow(TableView&, const IndexPath& ip) override;
    bool shouldHighlightRow(TableView&, const IndexPath& ip) override { return opensScreen(ip.row); }
    std::string titleForFooter(TableView&, int) override;

    // Console audio flipped: the footer follows at once.
    void consoleAudioChanged();

    Switch& consoleAudio() { return *consoleAudio_; }
    Switch& consoleSession() { return *consoleSession_; }
    Switch& fontSmoothingSwitch() { return *fontSmoothingSwitch_; }
    Switch& disableWallpaperSwitch() { return *disableWallpaperSwitch_; }
    Switch& enableAnimationsSwitch() { return *enableAnimationsSwitch_; }
    Switch& enableWindowDragSwitch() { return *enableWindowDragSwitch_; }
    Switch& enableThemingSwitch() { return *enableThemingSwitch_; }

private:
    static bool opensScreen(int row) { return row == kResolutionRow || row == kGatewayRow || row == kStartupAppRow; }
    std::shared_ptr<Switch> consoleAudio_, consoleSession_, fontSmoothingSwitch_, disableWallpaperSwitch_,
        enableAnimationsSwitch_, enableWindowDragSwitch_, enableThemingSwitch_;
};

}  // namespace ql
