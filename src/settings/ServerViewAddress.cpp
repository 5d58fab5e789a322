/*
 * Ties two text fields to the address and port of a server record. When editing ends in either
 * field, updateServerFromView trims and splits the text, stores what is valid and writes the
 * tidied text back; updateViewFromServer goes the other way. For an automatically managed record
 * the fields are disabled, show a local and an external address, and are not written back. A
 * refused port is remembered in one flag that governs both the field's colour and the footer.
 */
#include "settings/ServerViewAddress.h"

#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "settings/ServerViewEncryption.h"
#include "settings/ServerViewProtocol.h"

namespace ql {

ServerViewAddress::ServerViewAddress() {
    // The fields are made here and not in loadView, because canConnect and the update methods use
    // them without asking whether the view is loaded.
    addressTextField_ = makeTextField();
    addressTextField_->setPlaceholder(L("HOSTNAME_OR_IP"));
    addressTextField_->setKeyboardType(KeyboardType::URL);
    addressTextField_->setDelegate(this);
    portTextField_ = makeTextField();
    portTextField_->setKeyboardType(KeyboardType::NumberPad);
    portTextField_->setDelegate(this);
}

ServerViewAddress::~ServerViewAddress() {
    // Cells share ownership of the fields, so a field can outlive this screen and must not keep a
    // pointer to it.
    addressTextField_->setDelegate(nullptr);
    portTextField_->setDelegate(nullptr);
}

void ServerViewAddress::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L("ADDRESS"));
}

void ServerViewAddress::viewWillAppear(bool animated) {
    ServerViewGenericDetailController::viewWillAppear(animated);
    if (myTableView_)
        if (auto sel = myTableView_->indexPathForSelectedRow()) myTableView_->deselectRow(*sel, false);
}

void ServerViewAddress::viewDidAppear(bool animated) {
    ServerViewGenericDetailController::viewDidAppear(animated);
    if (addressTextField_->text().empty()) addressTextField_->becomeFirstResponder();
}

void ServerViewAddress::markPort(bool marked) {
    portMarked_ = marked;
    bool automatic = si_ && si_->isBonjour();
    portTextField_->setTextColor(marked ? kMarkedTextColor : automatic ? Color::gray() : Color::darkGray());
}

void ServerViewAddress::updateViewFromServer() {
    if (si_) {
        bool automatic = si_->isBonjour();
        for (auto* f : {addressTextField_.get(), portTextField_.get()}) {
            f->setEnabled(!automatic);
            f->setTextColor(automatic ? Color::gray() : Color::darkGray());
        }
        // The field is about to be refilled from the record, so a refused text and its mark go
        // together.
        portMarked_ = false;
        if (automatic) {
            addressTextField_->setText(addressWithPort(si_->address(), si_->port()));
            // An external address without a dot is shown whole.
            portTextField_->setText(si_->serverType() == 3
                                        ? si_->sanitizedExternalAddress() + ":" + std::to_string(si_->externalPort())
                                        : L("NOT_CONFIGURED"));
        } else {
            addressTextField_->setText(si_->address());
            portTextField_->setText(std::to_string(si_->port()));
        }
    }
    ServerViewGenericDetailController::updateViewFromServer();
}

void ServerViewAddress::updateServerFromView() {
    // An automatic record's fields hold text for display, such as an address joined with its port,
    // which must not be parsed back into the record.
    if (!si_ || si_->isBonjour()) return;
    std::string typed = trimFieldText(*addressTextField_);
    // Typing "host:5901" gives the host "host" and the port text "5901". The address field is cut
    // down to the host, and 5901 replaces the port field's text, to be checked below like a port
    // typed there.
    HostAndPort hp = splitHostAndPort(typed);
    if (hp.host != typed) addressTextField_->setText(hp.host);
    if (!hp.portText.empty()) portTextField_->setText(trimWhitespace(hp.portText));
    si_->setAddress(hp.host);

    bool wasMarked = portMarked_;
    std::string portText = trimFieldText(*portTextField_);
    // An empty port means the default of the record's protocol, which is then shown in the field.
    if (portText.empty()) {
        si_->setPort(ServerViewProtocol::defaultPortForProtocol(si_->protocol()));
        portTextField_->setText(std::to_string(si_->port()));
        markPort(false);
    } else if (auto port = portNumber(portText)) {
        si_->setPort(*port);
        portTextField_->setText(std::to_string(*port));
        markPort(false);
    } else {
        // Refused: the record keeps its port, the field keeps what was typed, marked.
        markPort(true);
    }
    // The footer says why a port was refused.
    if (wasMarked != portMarked_ && myTableView_) myTableView_->reloadData();
    ServerViewGenericDetailController::updateServerFromView();
}

int ServerViewAddress::numberOfSections(TableView&) {
    // An RDP record gets its tunnel as a section of its own that opens the encryption screen;
    // other records can only show it as a third row of section 0.
    return si_ && si_->canHaveSSHEncryption() && si_->isRDP() ? 2 : 1;
}

int ServerViewAddress::numberOfRows(TableView&, int section) {
    if (section == 1) return 1;
    // The third row appears only when the tunnel runs through a named host other than the address;
    // otherwise it would repeat row 0.
    if (si_ && !si_->isRDP() && si_->sshEnabled() && !si_->sshHostName().empty() &&
        si_->sshHostName() != si_->address())
        return 3;
    return 2;
}

TableViewCellRef ServerViewAddress::cellForRow(TableView&, const IndexPath& ip) {
    bool automatic = si_ && si_->isBonjour();
    bool sshRow = ip.section == 1 || ip.row == 2;
    auto cell = freshCell(sshRow ? TableViewCellStyle::Value1 : TableViewCellStyle::Default);
    if (sshRow) {
        cell->textLabel()->setText(L("SSH_PROXY"));
        cell->detailTextLabel()->setText(si_ && si_->sshEnabled() ? si_->sshHost() : "");
        cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
        if (ip.section == 1) cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
        return cell;
    }
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    if (ip.row == 0) {
        cell->textLabel()->setText(automatic ? "Local" : "Address");
        addFieldToCell(*cell, addressTextField_);
    } else {
        cell->textLabel()->setText(automatic ? "Internet" : "Port");
        addFieldToCell(*cell, portTextField_);
    }
    // For server type 3 the tick stands on the Local row while isOnline() holds, and on the
    // Internet row otherwise.
    if (si_ && si_->serverType() == 3 && ip.row == (si_->isOnline() ? 0 : 1))
        cell->setAccessoryType(TableViewCellAccessory::Checkmark);
    return cell;
}

bool ServerViewAddress::shouldHighlightRow(TableView&, const IndexPath& ip) { return ip.section == 1 || ip.row == 2; }

void ServerViewAddress::didSelectRow(TableView& table, const IndexPath& ip) {
    if (ip.section == 1) {
        pushDetailScreen(std::make_shared<ServerViewEncryption>());
        return;
    }
    // Row 2 only informs, so its highlight is cleared and no screen opens.
    table.deselectRow(ip, true);
}

ViewRef ServerViewAddress::viewForFooter(TableView&, int section) {
    std::string text;
    // The message about a refused port takes the place of the hint for the server type until the
    // mark is cleared.
    if (section == 0 && portMarked_) {
        text = L("INVALID_PORT");
    } else if (section == 0) {
        int type = si_ ? si_->serverType() : 0;
        text = type == 3   ? L("YOUR_CONNECTION_HAS_BEEN_AUTOMATICALLY_CONFIGURED_USING_QUENLO_CONNECT.")
               : type == 1 ? L("YOUR_COMPUTER_IS_ACCESSIBLE_ONLY_FROM_YOUR_LOCAL_NETWORK_TO_CONFIGURE_INTERNET_BASED_"
                               "ACCESS_PLEASE_USE_THE_INTERNET_TAB")
                           : L("FOR_A_SIMPLER_SET_UP_USE_THE_INTERNET_TAB");
    }
    return footerLabel(text, 14, 3, 60, Color::whiteColor());
}

void ServerViewAddress::textFieldDidEndEditing(TextField& field) {
    trimFieldText(field);
    updateServerFromView();
}

}  // namespace ql
