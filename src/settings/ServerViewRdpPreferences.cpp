/*
 * The rows of this table either carry a switch or open a further screen. Switch states travel in
 * bulk between the controls and the record si_, through updateViewFromServer and
 * updateServerFromView, and flipping a switch does not itself write the record. The rows that open
 * a screen show a summary read from the record each time their cell is built. The Row enum ties
 * cellForRow, didSelectRow and the highlighting together, so a new row has to be handled in each.
 */
#include "settings/ServerViewRdpPreferences.h"

#include "platform/Strings.h"
#include "settings/ServerViewRdpGateway.h"
#include "settings/ServerViewRdpStartupApp.h"
#include "settings/ServerViewResolution.h"

namespace ql {

ServerViewRdpPreferences::ServerViewRdpPreferences() {
    // The loop goes over the addresses of the members, because the shared pointers themselves are
    // still empty and are filled here.
    for (auto* s : {&consoleAudio_, &consoleSession_, &fontSmoothingSwitch_, &disableWallpaperSwitch_,
                    &enableAnimationsSwitch_, &enableWindowDragSwitch_, &enableThemingSwitch_})
        *s = std::make_shared<Switch>();
    consoleAudio_->addTarget(kControlEventValueChanged, [this](Control&, unsigned) { consoleAudioChanged(); });
}

// Only the console audio switch has a handler, and that handler captures this object, so it must
// not outlast it.
ServerViewRdpPreferences::~ServerViewRdpPreferences() { consoleAudio_->removeAllTargets(); }

void ServerViewRdpPreferences::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L("RDP Settings"));
    // Ten rows and a footer are taller than a phone's screen.
    if (myTableView_) myTableView_->setScrollEnabled(true);
}

void ServerViewRdpPreferences::viewWillAppear(bool animated) {
    // Resolution, gateway and startup app may have changed on their own screens; the reload
    // rebuilds their summaries.
    if (myTableView_) myTableView_->reloadData();
    ServerViewGenericDetailController::viewWillAppear(animated);
}

void ServerViewRdpPreferences::updateViewFromServer() {
    if (!si_) return;
    consoleAudio_->setOn(si_->isRdpAudioOn());
    consoleSession_->setOn(si_->isRdpConsoleSession());
    fontSmoothingSwitch_->setOn(si_->rdpFontSmoothing());
    disableWallpaperSwitch_->setOn(si_->rdpDisableWallpaper());
    // The record keeps these three as "disable" flags while the switches read as "enable", hence
    // the negation: a stored true shows as off. Wallpaper is worded as "disable" on both sides and
    // is copied unchanged.
    enableAnimationsSwitch_->setOn(!si_->rdpDisableMenuAnimations());
    enableWindowDragSwitch_->setOn(!si_->rdpDisableWindowDrag());
    enableThemingSwitch_->setOn(!si_->rdpDisableTheming());
}

void ServerViewRdpPreferences::updateServerFromView() {
    if (!si_) return;
    si_->setIsRdpAudioOn(consoleAudio_->isOn());
    si_->setIsRdpConsoleSession(consoleSession_->isOn());
    si_->setRdpFontSmoothing(fontSmoothingSwitch_->isOn());
    si_->setRdpDisableWallpaper(disableWallpaperSwitch_->isOn());
    // These negations mirror those in updateViewFromServer. Changing one side alone would flip the
    // setting each time the screen is shown and stored.
    si_->setRdpDisableMenuAnimations(!enableAnimationsSwitch_->isOn());
    si_->setRdpDisableWindowDrag(!enableWindowDragSwitch_->isOn());
    si_->setRdpDisableTheming(!enableThemingSwitch_->isOn());
    ServerViewGenericDetailController::updateServerFromView();
}

void ServerViewRdpPreferences::consoleAudioChanged() {
    // The footer text depends on the switch, so the table has to ask for it again. The switches
    // are members and keep their states through the reload.
    if (myTableView_) myTableView_->reloadData();
}

std::string ServerViewRdpPreferences::titleForFooter(TableView&, int) {
    return consoleAudio_->isOn()
               ? "Enabling console audio will play audio on the server. Audio streaming is not currently supported."
               : "";
}

TableViewCellRef ServerViewRdpPreferences::cellForRow(TableView&, const IndexPath& ip) {
    auto cell = freshCell(TableViewCellStyle::Value1);
    auto withSwitch = [&](const char* label, const std::shared_ptr<Switch>& sw) {
        cell->textLabel()->setText(label);
        cell->setAccessoryView(sw);
        cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    };
    auto opening = [&](const std::string& label, const std::string& detail) {
        cell->textLabel()->setText(label);
        cell->detailTextLabel()->setText(detail);
        cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
    };
    switch (ip.row) {
        case kResolutionRow:
            // A 1024 by 768 record reads "1024x768"; without a record the detail stays empty.
            opening("Resolution", si_ ? std::to_string(si_->screenWidth()) + "x" + std::to_string(si_->screenHeight()) : "");
            break;
        case kGatewayRow:
            opening(L("RD_GATEWAY"), L(si_ && si_->isRdpGatewayEnabled() ? "ENABLED" : "DISABLED"));
            break;
        case kConsoleAudioRow: withSwitch("Console Audio", consoleAudio_); break;
        case kConsoleSessionRow: withSwitch("Console Session", consoleSession_); break;
        case kStartupAppRow: opening("Startup App", si_ && !si_->rdpStartupAppPath().empty() ? "On" : "Off"); break;
        case kFontSmoothingRow: withSwitch("Font smoothing", fontSmoothingSwitch_); break;
        case kWallpaperRow: withSwitch("Disable wallpaper", disableWallpaperSwitch_); break;
        case kMenuAnimationRow: withSwitch("Menu animation", enableAnimationsSwitch_); break;
        case kWindowDragRow: withSwitch("Window drag", enableWindowDragSwitch_); break;
        // The default case stands for kThemesRow, so a row added to the enum without a case here
        // would show the themes switch.
        default: withSwitch("Show themes", enableThemingSwitch_); break;
    }
    return cell;
}

void ServerViewRdpPreferences::didSelectRow(TableView& table, const IndexPath& ip) {
    DetailScreenRef next;
    switch (ip.row) {
        case kResolutionRow: next = std::make_shared<ServerViewResolution>(); break;
        case kGatewayRow: next = std::make_shared<ServerViewRdpGateway>(); break;
        case kStartupAppRow: next = std::make_shared<ServerViewRdpStartupApp>(); break;
        // Rows with a switch leave here, before anything is deselected or pushed. The rows with a
        // case must match those in opensScreen.
        default: return;
    }
    table.deselectRow(ip, true);
    pushDetailScreen(next);
}

}  // namespace ql
