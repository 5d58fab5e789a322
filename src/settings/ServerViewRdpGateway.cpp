/*
 * Two table screens edit the gateway part of the record si_: one the switch, host and port, the
 * other, pushed from row 3 of the first, the sign-in. Their controls are made once in the
 * constructors, and cellForRow only places them in cells, so reloading a table does not recreate
 * them. updateViewFromServer copies the record into the controls and updateServerFromView copies
 * them back; both do nothing without a record. On each screen one switch also decides whether the
 * table has one row or five.
 */
#include "settings/ServerViewRdpGateway.h"

#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "settings/ServerViewAddress.h"

namespace ql {

namespace {

// A release inside, a release outside and a cancelled touch all count as the end of a touch, so
// the handlers run whichever way the finger leaves the switch.
constexpr unsigned kTouchEnded = kControlEventTouchUpInside | kControlEventTouchUpOutside | kControlEventTouchCancel;

// Rows 1 to 4 appear or go as the controlling switch says; every switch touch then stores
// the screen and shows the record again.
void showOrHideDetailRows(QLTableView* table, bool shown) {
    if (!table) return;
    const std::vector<IndexPath> rows = {{0, 1}, {0, 2}, {0, 3}, {0, 4}};
    // The present count decides whether there is work to do: one row and shown true inserts four,
    // while five rows and shown true matches neither branch, so repeating a state changes nothing.
    // The four paths must stay equal to the difference between the two counts, 5 and 1, that
    // numberOfRows returns on both screens.
    int n = table->numberOfRows(0);
    if (n == 1 && shown) {
        table->beginUpdates();
        table->insertRows(rows, TableViewRowAnimation::Fade);
        table->endUpdates();
    } else if (n >= 2 && !shown) {
        table->beginUpdates();
        table->deleteRows(rows, TableViewRowAnimation::Fade);
        table->endUpdates();
    }
}

// The port typed, when it can be a TCP port.
std::optional<int> typedPort(const TextField& field) {
    // The range is tested on the 64-bit value before it is narrowed to int. 65535 passes and 65536
    // does not; 4294970685, which would wrap to 3389 in 32 bits, is refused as well.
    int64_t v = leadingInteger(field.text());
    if (v < 1 || v > 65535) return std::nullopt;
    return int(v);
}

}  // namespace

// ---------------------------------------------------------------- gateway

ServerViewRdpGateway::ServerViewRdpGateway() {
    gatewaySwitch_ = std::make_shared<Switch>();
    gatewaySwitch_->addTarget(kTouchEnded, [this](Control&, unsigned) { settingsChanged(); });
    gatewayHostTextField_ = makeTextFieldWithLongLabel();
    gatewayHostTextField_->setKeyboardType(KeyboardType::URL);
    gatewayPortTextField_ = makeTextField();
    gatewayPortTextField_->setKeyboardType(KeyboardType::NumberPad);
    gatewayHostTextField_->setDelegate(this);
    gatewayPortTextField_->setDelegate(this);
}

// The controls are handed to cells as shared pointers and may outlive this screen, while the
// delegates and the switch's handler hold a plain pointer to it. Both links are cut here so that
// no late event reaches a destroyed object.
ServerViewRdpGateway::~ServerViewRdpGateway() {
    gatewayHostTextField_->setDelegate(nullptr);
    gatewayPortTextField_->setDelegate(nullptr);
    gatewaySwitch_->removeAllTargets();
}

void ServerViewRdpGateway::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L("RD_GATEWAY"));
}

// Row 3 takes its text from the record when its cell is built, so the reload is what lets it
// follow a choice made on the credentials screen.
void ServerViewRdpGateway::viewWillAppear(bool animated) {
    if (myTableView_) myTableView_->reloadData();
    ServerViewGenericDetailController::viewWillAppear(animated);
}

// The text colour is the only place the mark is kept; code that recolours the field also changes
// this answer.
bool ServerViewRdpGateway::isPortMarked() const {
    return gatewayPortTextField_->textColor() == ServerViewAddress::kMarkedTextColor;
}

// Storing must come before showing: the other way round, the record's old values would overwrite
// text typed but not yet stored. Because the record is shown last, a typed port of 70000 is
// replaced by the port the record kept.
void ServerViewRdpGateway::settingsChanged() {
    showOrHideDetailRows(myTableView_.get(), gatewaySwitch_->isOn());
    updateServerFromView();
    updateViewFromServer();
}

void ServerViewRdpGateway::updateServerFromView() {
    if (!si_) return;
    si_->setIsRdpGatewayEnabled(gatewaySwitch_->isOn());
    si_->setRdpGatewayHostname(gatewayHostTextField_->text());
    // A port no connection could use is not stored; the record keeps its own.
    if (auto port = typedPort(*gatewayPortTextField_)) si_->setRdpGatewayPort(*port);
    // The base class runs last, when the record already holds the new values.
    ServerViewGenericDetailController::updateServerFromView();
}

void ServerViewRdpGateway::updateViewFromServer() {
    if (!si_) return;
    gatewayHostTextField_->setText(si_->rdpGatewayHostname());
    gatewayPortTextField_->setText(std::to_string(si_->rdpGatewayPort()));
    // The port just shown comes from the record, so a mark left by an earlier entry no longer
    // applies.
    gatewayPortTextField_->setTextColor(Color::darkGray());
    gatewaySwitch_->setOn(si_->isRdpGatewayEnabled());
}

// Both fields report here, but only the port has a rule to check. An unusable port is coloured and
// left in place for correction; nothing is stored at this point.
void ServerViewRdpGateway::textFieldDidEndEditing(TextField& field) {
    if (&field == gatewayPortTextField_.get())
        field.setTextColor(typedPort(field) ? Color::darkGray() : ServerViewAddress::kMarkedTextColor);
}

TableViewCellRef ServerViewRdpGateway::cellForRow(TableView&, const IndexPath& ip) {
    // Each call takes a fresh cell, so no field or switch of another row has to be removed first.
    // Value1 supplies the detail label that row 3 fills.
    auto cell = freshCell(ip.row == 4 ? TableViewCellStyle::Default : TableViewCellStyle::Value1);
    // Row 3 alone opens another screen, so it alone keeps a visible selection.
    if (ip.row != 3) cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    switch (ip.row) {
        case 0:
            cell->textLabel()->setText(L("ENABLED"));
            cell->setAccessoryView(gatewaySwitch_);
            break;
        case 1:
            cell->textLabel()->setText(L("HOSTNAME_OR_IP"));
            addFieldToCell(*cell, gatewayHostTextField_);
            break;
        case 2:
            cell->textLabel()->setText(L("PORT"));
            addFieldToCell(*cell, gatewayPortTextField_);
            break;
        case 3:
            cell->textLabel()->setText(L("RD_SECURITY"));
            cell->detailTextLabel()->setText(
                L(si_ && si_->useRdpCredentialsForGateway() ? "USE_LOGIN_CREDENTIALS" : "CREDENTIALS_SET"));
            cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
            break;
        default:
            // The last row is a notice rather than a setting. Zero lines means no limit, which
            // lets the text wrap as far as it needs.
            cell->textLabel()->setText(L("RD_GATEWAY_EXPERIMENTAL_WARNING"));
            cell->textLabel()->setTextColor(Color::gray());
            cell->textLabel()->setFont(Font::systemFont(12));
            cell->textLabel()->setTextAlignment(TextAlignment::Center);
            cell->textLabel()->setNumberOfLines(0);
            cell->textLabel()->setLineBreakMode(LineBreakMode::WordWrap);
            break;
    }
    return cell;
}

void ServerViewRdpGateway::didSelectRow(TableView& table, const IndexPath& ip) {
    if (ip.row != 3) return;
    table.deselectRow(ip, true);
    pushDetailScreen(std::make_shared<ServerViewRdpGatewayCredentials>());
}

// ---------------------------------------------------------------- credentials

ServerViewRdpGatewayCredentials::ServerViewRdpGatewayCredentials() {
    useLoginCredentialsSwitch_ = std::make_shared<Switch>();
    saveGatewayPasswordSwitch_ = std::make_shared<Switch>();
    // Both switches share one handler, so touching either stores and shows the whole screen again.
    for (auto* s : {useLoginCredentialsSwitch_.get(), saveGatewayPasswordSwitch_.get()})
        s->addTarget(kTouchEnded, [this](Control&, unsigned) { settingsChanged(); });
    gatewayUsernameTextField_ = makeTextFieldWithLongLabel();
    gatewayPasswordTextField_ = makeTextFieldWithLongLabel();
    gatewayPasswordTextField_->setSecureTextEntry(true);
    gatewayDomainTextField_ = makeTextFieldWithLongLabel();
    gatewayDomainTextField_->setPlaceholder(L("OPTIONAL"));
    gatewayDomainTextField_->setKeyboardType(KeyboardType::URL);
    for (auto* f : {gatewayUsernameTextField_.get(), gatewayPasswordTextField_.get(), gatewayDomainTextField_.get()})
        f->setDelegate(this);
}

// As on the gateway screen, the fields and switches can live on in cells, so their links back to
// this object are removed first.
ServerViewRdpGatewayCredentials::~ServerViewRdpGatewayCredentials() {
    for (auto* f : {gatewayUsernameTextField_.get(), gatewayPasswordTextField_.get(), gatewayDomainTextField_.get()})
        f->setDelegate(nullptr);
    useLoginCredentialsSwitch_->removeAllTargets();
    saveGatewayPasswordSwitch_->removeAllTargets();
}

void ServerViewRdpGatewayCredentials::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L("GATEWAY_CREDENTIALS"));
}

void ServerViewRdpGatewayCredentials::viewWillAppear(bool animated) {
    gatewayPasswordTextField_->setReturnKeyType(ReturnKeyType::Go);
    if (myTableView_) myTableView_->reloadData();
    ServerViewGenericDetailController::viewWillAppear(animated);
}

// Whether the gateway is on comes from the record, but the sign-in is judged by the controls, so
// text typed and not yet stored already counts. A user name without a password gives false. The
// domain is optional and is not looked at.
bool ServerViewRdpGatewayCredentials::canConnect() {
    if (!si_ || !si_->isRdpGatewayEnabled() || useLoginCredentialsSwitch_->isOn()) return true;
    return !gatewayUsernameTextField_->text().empty() && !gatewayPasswordTextField_->text().empty();
}

void ServerViewRdpGatewayCredentials::viewDidAppear(bool animated) {
    ServerViewGenericDetailController::viewDidAppear(animated);
    // With the login's credentials in use the field rows are absent, so there is nothing to focus.
    if (!si_ || useLoginCredentialsSwitch_->isOn()) return;
    // The user name goes first: with both fields empty it gets the focus, and the password gets it
    // only when a user name is present.
    if (gatewayUsernameTextField_->text().empty())
        gatewayUsernameTextField_->becomeFirstResponder();
    else if (gatewayPasswordTextField_->text().empty())
        gatewayPasswordTextField_->becomeFirstResponder();
}

void ServerViewRdpGatewayCredentials::settingsChanged() {
    // The sense is the reverse of the gateway screen's: this switch being on hides the four rows.
    showOrHideDetailRows(myTableView_.get(), !useLoginCredentialsSwitch_->isOn());
    updateServerFromView();
    updateViewFromServer();
}

void ServerViewRdpGatewayCredentials::updateServerFromView() {
    if (!si_) return;
    si_->setUseRdpCredentialsForGateway(useLoginCredentialsSwitch_->isOn());
    si_->setRdpGatewayUsername(gatewayUsernameTextField_->text());
    // The password is stored with the record only when the user wants it saved; otherwise
    // it is kept for this run only and a saved one is dropped.
    const bool save = saveGatewayPasswordSwitch_->isOn();
    const std::string& password = gatewayPasswordTextField_->text();
    // Each branch fills one password slot and empties the other, so the two never hold different
    // passwords after a store. Turning saving off moves the password to the temporary slot, and
    // turning it on moves it back.
    if (save) {
        si_->setRdpGatewayPassword(password);
        si_->setTempGatewayPassword("");
    } else {
        si_->setTempGatewayPassword(password);
        si_->setRdpGatewayPassword("");
    }
    si_->setRdpGatewayDomain(gatewayDomainTextField_->text());
    si_->setShouldSaveGatewayPassword(save);
    ServerViewGenericDetailController::updateServerFromView();
}

void ServerViewRdpGatewayCredentials::updateViewFromServer() {
    if (!si_) return;
    gatewayUsernameTextField_->setText(si_->rdpGatewayUsername());
    // The slot is picked by the same flag that updateServerFromView stored, so the password is
    // read from where it was last written.
    gatewayPasswordTextField_->setText(si_->shouldSaveGatewayPassword() ? si_->rdpGatewayPassword()
                                                                        : si_->tempGatewayPassword());
    gatewayDomainTextField_->setText(si_->rdpGatewayDomain());
    useLoginCredentialsSwitch_->setOn(si_->useRdpCredentialsForGateway());
    saveGatewayPasswordSwitch_->setOn(si_->shouldSaveGatewayPassword());
}

TableViewCellRef ServerViewRdpGatewayCredentials::cellForRow(TableView&, const IndexPath& ip) {
    auto cell = freshCell(TableViewCellStyle::Default);
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    switch (ip.row) {
        case 0:
            cell->textLabel()->setText(L("USE_LOGIN_CREDENTIALS"));
            cell->setAccessoryView(useLoginCredentialsSwitch_);
            break;
        case 1:
            cell->textLabel()->setText(L("GATEWAY_USERNAME"));
            addFieldToCell(*cell, gatewayUsernameTextField_);
            break;
        case 2:
            cell->textLabel()->setText(L("GATEWAY_PASSWORD"));
            addFieldToCell(*cell, gatewayPasswordTextField_);
            break;
        case 3:
            cell->textLabel()->setText(L("DOMAIN"));
            addFieldToCell(*cell, gatewayDomainTextField_);
            break;
        // The fifth row holds the save switch. It is among the rows that go when the login's
        // credentials are used, but its state is still stored.
        default:
            cell->textLabel()->setText(L("SAVE_PASSWORD"));
            cell->setAccessoryView(saveGatewayPasswordSwitch_);
            break;
    }
    return cell;
}

}  // namespace ql
