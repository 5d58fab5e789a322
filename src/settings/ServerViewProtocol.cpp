#include "settings/ServerViewProtocol.h"

#include "platform/Strings.h"

namespace ql {

void ServerViewProtocol::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L("PROTOCOL"));
}

TableViewCellRef ServerViewProtocol::cellForRow(TableView&, const IndexPath& ip) {
    auto cell = dequeueCell(TableViewCellStyle::Default);
    int protocol = ip.row == 1 ? 2 : 1;
    cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
    cell->textLabel()->setText(ServerInfo::getProtocolTitleForValue(protocol));
    bool checked = si_ && si_->protocol() == protocol;
    cell->setAccessoryType(checked ? TableViewCellAccessory::Checkmark : TableViewCellAccessory::None);
    return cell;
}

void ServerViewProtocol::didSelectRow(TableView& table, const IndexPath& ip) {
    if (!si_ || ip.row < 0 || ip.row > 1) return;
    int old = si_->protocol();
    int chosen = ip.row == 1 ? 2 : 1;
    si_->setProtocol(chosen);
    if ((chosen & si_->protocolTypes()) == 0)
        showQuenloConnectWarningForProtocolName(ServerInfo::getProtocolTitleForValue(chosen));
    // Only the other protocol's standard port follows the protocol: a port the user typed
    // stays, and tapping the current protocol again changes nothing.
    if (chosen != old && si_->port() == defaultPortForProtocol(old)) si_->setPort(defaultPortForProtocol(chosen));
    // RDP computers are Windows computers; back on VNC the computer is what it was, unless
    // its type was changed meanwhile.
    if (chosen == 2) {
        if (old != 2) si_->setComputerTypeBeforeRDP(si_->computerType());
        si_->setComputerType(1);
    } else if (old == 2) {
        const int before = si_->computerTypeBeforeRDP();
        if (before != ServerInfo::kNoComputerTypeBeforeRDP && si_->computerType() == 1) si_->setComputerType(before);
        si_->setComputerTypeBeforeRDP(ServerInfo::kNoComputerTypeBeforeRDP);
    }
    table.reloadSections({ip.section}, TableViewRowAnimation::None);
    flashRow(ip);
    updateServerFromView();
}

ViewRef ServerViewProtocol::viewForFooter(TableView&, int) {
    std::string text = si_ && si_->isRDP() && si_->serverType() != 2 ? L("RDP_REQUIRES_WINDOWS") : "";
    return footerLabel(text, 14, 2, 60, Color::whiteColor());
}

void ServerViewProtocol::showQuenloConnectWarningForProtocolName(const std::string& name) {
    AlertView::make(formatString(L("PROTOCOL_NOT_ENABLED_IN_QUENLO_CONNECT"), {name}),
                    formatString(L("TO_ENABLE_THE_PROTOCOL_INFO"), {name}), this, L("OK"))
        ->show();
}

}  // namespace ql
