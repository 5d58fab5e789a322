/*
 * Shows one checkable list and writes the tapped row into the record. Which list it is, fixed
 * mappings or layout names, is worked out from the record at each call, so the row count, the
 * cells, the taps and the footer agree without any stored mode. A tap sets the value, has the
 * section's cells made again so the checkmark moves, then hands over to the base to save.
 */
#include "settings/ServerViewKeyboardMappingController.h"

#include "platform/Strings.h"
#include "screen/LanguageManager.h"

namespace ql {

ServerViewKeyboardMappingController::ServerViewKeyboardMappingController(const LanguageManager* languages)
    : languages_(languages) {}

// The pointer is borrowed, so a manager passed to the constructor must outlive the screen.
const LanguageManager& ServerViewKeyboardMappingController::languages() const {
    return languages_ ? *languages_ : LanguageManager::sharedLanguageManager();
}

// False also when there is no record, so callers test si_ themselves before taking false to mean
// layouts.
bool ServerViewKeyboardMappingController::showsMappingTypes() const {
    return si_ && si_->authenticationType() == 0 && !si_->isRDP();
}

void ServerViewKeyboardMappingController::loadView() {
    ServerViewGenericDetailController::loadView();
    bool tablet = Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad;
    setTitle(L(tablet ? "Keyboard Mapping" : "Keyboard"));
    myTableView_->setScrollEnabled(true);
}

int ServerViewKeyboardMappingController::numberOfRows(TableView&, int) {
    if (!si_) return 0;
    return showsMappingTypes() ? kMappingCount : int(languages().languageNames().size());
}

TableViewCellRef ServerViewKeyboardMappingController::cellForRow(TableView&, const IndexPath& ip) {
    // The checkmark comes from the record each time a cell is made.
    auto cell = dequeueCell(TableViewCellStyle::Default);
    cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
    bool checked = false;
    std::string text;
    if (si_ && showsMappingTypes()) {
        text = ServerInfo::getKeyboardMappingTitleForValue(ip.row);
        checked = ip.row == si_->keyboardMappingType();
    } else if (si_) {
        const auto& names = languages().languageNames();
        if (ip.row >= 0 && size_t(ip.row) < names.size()) {
            text = names[size_t(ip.row)];
            // A name without an id is shown but gets no checkmark.
            auto id = languages().languageIDForName(text);
            checked = id && *id == si_->macScancodeKeyboardMappingID();
        }
    }
    cell->textLabel()->setText(text);
    cell->setAccessoryType(checked ? TableViewCellAccessory::Checkmark : TableViewCellAccessory::None);
    return cell;
}

void ServerViewKeyboardMappingController::didSelectRow(TableView& table, const IndexPath& ip) {
    // The row is checked against the current list because the layout branch below indexes the
    // names without a check of its own.
    if (!si_ || ip.row < 0 || ip.row >= numberOfRows(table, ip.section)) return;
    if (showsMappingTypes()) {
        si_->setKeyboardMappingType(ip.row);
    } else {
        auto id = languages().languageIDForName(languages().languageNames()[size_t(ip.row)]);
        if (!id) return;
        si_->setMacScancodeKeyboardMappingID(*id);
    }
    // Reloading comes after the setter, since cells read the checkmark from the record.
    table.reloadSections({ip.section}, TableViewRowAnimation::None);
    flashRow(ip);
    updateServerFromView();
}

std::string ServerViewKeyboardMappingController::footerText() const {
    if (!si_) return "";
    if (showsMappingTypes()) return L("KEYBOARD_MAPPING_CAN_BE_USED_WHEN_CONNECTING_TO_SCREEN_SHARING_REMOTE_MANAGEMENT_ON_A_MAC");
    return L(si_->isRDP() ? "KEYBOARD_LAYOUT_OF_THE_WINDOWS_COMPUTER" : "KEYBOARD_LAYOUT_OF_THE_MAC");
}

ViewRef ServerViewKeyboardMappingController::viewForFooter(TableView&, int) {
    return footerLabel(footerText(), 12, 2, 35, Color::clear(), 5);
}

}  // namespace ql
