/*
 * Draws a list of exclusive choices and writes a tapped row's number into the server record. The
 * record is the only state: cells take their checkmark from value(), and a tap goes through
 * setValue, a reload and then updateServerFromView. Subclasses supply the rows and the field.
 */
#include "settings/ChoiceListScreens.h"

#include "platform/Strings.h"

namespace ql {

void ServerViewChoiceList::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L(titleKey()));
}

TableViewCellRef ServerViewChoiceList::cellForRow(TableView&, const IndexPath& ip) {
    // The checkmark comes from the record each time a cell is made, never from a cell kept
    // across reloads.
    auto cell = dequeueCell(TableViewCellStyle::Default);
    cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
    // Without a record the subclasses' value() is -1, which matches no row, so nothing is checked.
    cell->setAccessoryType(ip.row == value() ? TableViewCellAccessory::Checkmark : TableViewCellAccessory::None);
    cell->textLabel()->setText(rowText(ip.row));
    return cell;
}

void ServerViewChoiceList::didSelectRow(TableView& table, const IndexPath& ip) {
    // The subclasses' setValue uses si_ without testing it, so a screen without a record must stop
    // here.
    if (!si_ || ip.row < 0 || ip.row >= rowCount()) return;
    setValue(ip.row);
    // Reloading the whole section after the write moves the checkmark: the old row loses it as the
    // new one gains it.
    table.reloadSections({ip.section}, TableViewRowAnimation::None);
    flashRow(ip);
    updateServerFromView();
}

std::string ServerViewQualityController::rowText(int row) const {
    return ServerInfo::getQualityTitleForValue(row, si_ && si_->isRDP());
}

std::string ServerViewQualityController::footerText() const {
    if (!si_ || si_->isRDP()) return "";
    if (si_->computerType() == 1) return L("SELECT_HUNDREDS_FOR_FASTER_SCREEN_REFRESHES_ON_SLOW_CONNECTIONS");
    if (si_->computerType() == 0)
        return formatString(L("APPLE_REMOTE_DESKTOP_AND_SCREEN_SHARING_DO_NOT_SUPPORT_HUNDREDS_OR_FEWER_COLORS_TO_USE_"
                              "THESE_SETTINGS_PLEASE_DOWNLOAD_VINE_SERVER_FROM"),
                            {ServerInfo::getFriendlyURL()});
    return "";
}

ViewRef ServerViewQualityController::viewForFooter(TableView&, int) {
    return footerLabel(footerText(), 12, 2, 35, Color::clear(), 5);
}

}  // namespace ql
