/*
 * Moves login details between a server record and three text fields and a switch, and lays out the
 * rows that the kind of login needs. Loading fills the controls, recomputes the row numbers and
 * then lets the base reload the table. Ending an edit or flipping the switch copies the controls
 * back into the record before the base saves it. Cells, taps and keyboard focus all compare a row
 * with the same computed numbers, so these must match the record whenever the table is asked for
 * its rows.
 */
#include "settings/ServerViewPassword.h"

#include "catalogue/ServerManager.h"
#include "platform/Strings.h"
#include "session/ConnectionManager.h"
#include "settings/ChoiceListScreens.h"
#include "settings/DetailScreenHooks.h"
#include "settings/ServerViewEncryption.h"

namespace ql {

// The controls are made once and live as long as the screen, so typed text survives table reloads.
// There is no record yet, so the row count starts at 0.
ServerViewPassword::ServerViewPassword() {
    usernameTextField_ = makeTextFieldWithLongLabel();
    passwordTextField_ = makeTextFieldWithLongLabel();
    passwordTextField_->setSecureTextEntry(true);
    domainTextField_ = makeTextFieldWithLongLabel();
    domainTextField_->setPlaceholder(L("DOMAIN"));
    for (auto* f : {usernameTextField_.get(), passwordTextField_.get(), domainTextField_.get()}) f->setDelegate(this);
    saveSwitch_ = std::make_shared<Switch>();
    // The handler holds a plain pointer to the screen, which is why the destructor removes it.
    saveSwitch_->addTarget(kControlEventValueChanged, [this](Control&, unsigned) { updateServerFromView(); });
    initSectionIDs();
}

// Cells may still share the fields and the switch after the screen is gone, so their links back to
// it are cut.
ServerViewPassword::~ServerViewPassword() {
    for (auto* f : {usernameTextField_.get(), passwordTextField_.get(), domainTextField_.get()}) f->setDelegate(nullptr);
    saveSwitch_->removeAllTargets();
}

// Rows are numbered from 0, so a label of -1 matches no row. Code that compares rows with these
// labels needs no separate test for an absent row.
void ServerViewPassword::initSectionIDs() {
    if (!si_) {
        kPasswordRowLabelAuthentication = kPasswordRowLabelUsername = kPasswordRowLabelPassword =
            kPasswordRowLabelDomain = kPasswordRowLabelSavePassword = kPasswordRowLabelEncryption =
                kPasswordRowLabelTotal = 0;
        return;
    }
    if (si_->isRDP()) {
        kPasswordRowLabelAuthentication = -1;
        kPasswordRowLabelUsername = 0;
        kPasswordRowLabelPassword = 1;
        kPasswordRowLabelDomain = 2;
        kPasswordRowLabelSavePassword = 3;
        kPasswordRowLabelEncryption = 4;
        kPasswordRowLabelTotal = 5;
    } else if (si_->authenticationType() == 1) {
        kPasswordRowLabelAuthentication = 0;
        kPasswordRowLabelUsername = 1;
        kPasswordRowLabelPassword = 2;
        kPasswordRowLabelDomain = -1;
        kPasswordRowLabelSavePassword = 3;
        kPasswordRowLabelEncryption = 4;
        kPasswordRowLabelTotal = 5;
    } else {
        // The VNC password; a login kind the application never makes shows the same rows.
        kPasswordRowLabelAuthentication = 0;
        kPasswordRowLabelUsername = -1;
        kPasswordRowLabelPassword = 1;
        kPasswordRowLabelDomain = -1;
        kPasswordRowLabelSavePassword = 2;
        kPasswordRowLabelEncryption = 3;
        kPasswordRowLabelTotal = 4;
    }
    // This relies on encryption being the last row in each layout above: making its index the
    // count drops just that row. For RDP the count goes from 5 to 4, and label 4 is then out of
    // the table's reach. A row added after encryption would be lost too.
    if (!si_->canHaveSSHEncryption()) kPasswordRowLabelTotal = kPasswordRowLabelEncryption;
}

void ServerViewPassword::setServer(const ServerInfoRef& server) {
    // The base stores the record in si_, so the null test has to follow this call.
    ServerViewGenericDetailController::setServer(server);
    if (!si_) return;
    si_->setHasSeenPasswordPage(true);
}

void ServerViewPassword::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L("SECURITY"));
}

void ServerViewPassword::viewWillAppear(bool animated) {
    passwordTextField_->setReturnKeyType(ReturnKeyType::Go);
    ServerViewGenericDetailController::viewWillAppear(animated);
}

void ServerViewPassword::updateViewFromServer() {
    if (si_) {
        bool rdp = si_->isRDP();
        usernameTextField_->setText(rdp ? si_->rdpUsername() : si_->username());
        // What was typed for this session only stays in the field while it is not saved.
        const std::string& saved = rdp ? si_->rdpPassword() : si_->password();
        passwordTextField_->setText(si_->shouldSavePassword() ? saved : si_->tempPassword());
        domainTextField_->setText(si_->rdpDomain());
        saveSwitch_->setOn(si_->shouldSavePassword());
        if (rdp) {
            usernameTextField_->setPlaceholder(L("REQUIRED"));
            passwordTextField_->setPlaceholder(L("REQUIRED"));
            domainTextField_->setPlaceholder(L("OPTIONAL"));
        } else if (si_->authenticationType() == 1) {
            // The same field objects serve each kind of login, so hints left from another kind are
            // cleared. The branch below leaves the user name's hint alone because that row is
            // absent there.
            usernameTextField_->setPlaceholder("");
            passwordTextField_->setPlaceholder("");
        } else {
            passwordTextField_->setPlaceholder(L("VNC_PASSWORD"));
        }
    }
    // The numbers must be renewed before the base reloads the table; otherwise cells would be
    // built for the previous layout.
    initSectionIDs();
    ServerViewGenericDetailController::updateViewFromServer();
}

void ServerViewPassword::updateServerFromView() {
    if (!si_) return;
    bool save = saveSwitch_->isOn();
    si_->setShouldSavePassword(save);
    // A password is taken exactly as typed; choosing to save it clears the session-only one.
    std::string password = passwordTextField_->text();
    // With "abc" typed and saving on, the stored password becomes "abc" and the session one "";
    // with saving off it is the reverse. Switching saving off therefore also removes the stored
    // password from the record.
    std::string stored = save ? password : "";
    si_->setTempPassword(save ? "" : password);
    if (si_->isRDP()) {
        si_->setRdpUsername(usernameTextField_->text());
        si_->setRdpPassword(stored);
        // A computer that needs its password (one an import could not keep, or one that
        // said it takes no one without) is asked for it at every connection until one is
        // given, saved or for the session only.
        if (!password.empty()) si_->setRdpPasswordDropped(false);
    } else {
        si_->setUsername(usernameTextField_->text());
        si_->setPassword(stored);
    }
    // Written for each kind of login. Where the domain row is absent, the field still holds what
    // was loaded from the record, so the value goes back as it was.
    si_->setRdpDomain(domainTextField_->text());
    // Comes last because the base saves the record, which must already hold all the values set
    // above.
    ServerViewGenericDetailController::updateServerFromView();
}

// Reads the fields and not the record, so text still being typed counts. An RDP login may be left
// empty unless the gateway is enabled and shares it; then both the user name and the password are
// needed.
bool ServerViewPassword::canConnect() {
    if (!si_) return true;
    // An RD gateway that takes the RDP login cannot be signed in to without it.
    if (si_->isRDP())
        return !(si_->isRdpGatewayEnabled() && si_->useRdpCredentialsForGateway()) ||
               (!usernameTextField_->text().empty() && !passwordTextField_->text().empty());
    // An empty password is accepted when saving is on, and the session then starts with none
    // stored. With saving off, something must be typed first.
    return !passwordTextField_->text().empty() || si_->shouldSavePassword();
}

// Puts the keyboard where input is missing: an empty user name comes first if this login has one,
// then an empty password. When both are filled, no field takes the focus.
void ServerViewPassword::viewDidAppear(bool animated) {
    ServerViewGenericDetailController::viewDidAppear(animated);
    if (!si_) return;
    TextField* target = passwordTextField_.get();
    if ((si_->isRDP() || si_->authenticationType() == 1) && usernameTextField_->text().empty())
        target = usernameTextField_.get();
    auto cc = ConnectionManager::sharedManager().connectionController();
    // After a wrong password the field takes the focus even though it has text, so that it can be
    // retyped.
    if (cc && cc->incorrectPassword() && si_->authenticationType() == 0)
        passwordTextField_->becomeFirstResponder();
    else if (target->text().empty())
        target->becomeFirstResponder();
    auto& manager = ServerManager::sharedManager();
    if (si_->authenticationType() == 1 && si_->isLion() && !manager.hasShownLionAuthHelp()) manager.showLionAuthHelp();
}

std::string ServerViewPassword::encryptionTitle() const {
    if (!si_) return "";
    if (si_->isRDP()) {
        // What the RDP layer insists on, not a promise of its own.
        const auto& hooks = detailScreenHooks();
        // The hook is optional. When it is not set, SSH alone decides the title.
        bool enforced = si_->sshEnabled() || (hooks.rdpEnforcesEncryption && hooks.rdpEnforcesEncryption(*si_));
        return L(enforced ? "ENABLED" : "DISABLED");
    }
    return L(si_->sshEnabled() || si_->encryptionEnabled() ? "ENABLED" : "DISABLED");
}

bool ServerViewPassword::encryptionRowOpensSSH() const {
    // A server of type 2 opens the screen only once SSH is on, other non-RDP servers in either
    // case, and RDP not at all. The arrow, the keyboard focus and the tap all use this test, so a
    // row can't show an arrow and then ignore the tap.
    return si_ && !si_->isRDP() && !(si_->serverType() == 2 && !si_->sshEnabled());
}

TableViewCellRef ServerViewPassword::cellForRow(TableView&, const IndexPath& ip) {
    // A new cell each time, because the fields and the switch are single objects placed into
    // cells; a reused cell could still carry the control of another row.
    auto cell = freshCell(TableViewCellStyle::Value1);
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    if (!si_) return cell;
    bool macLogin = !si_->isRDP() && si_->authenticationType() == 1;
    int r = ip.row;
    if (r == kPasswordRowLabelAuthentication) {
        cell->textLabel()->setText(L("AUTHENTICATION"));
        cell->detailTextLabel()->setText(ServerInfo::getAuthenticationTypeTitleForValue(si_->authenticationType()));
        cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
    } else if (r == kPasswordRowLabelUsername) {
        cell->textLabel()->setText(macLogin ? "Mac Username" : L("USERNAME"));
        addFieldToCell(*cell, usernameTextField_);
    } else if (r == kPasswordRowLabelPassword) {
        cell->textLabel()->setText(macLogin ? "Mac Password" : L("PASSWORD"));
        addFieldToCell(*cell, passwordTextField_);
    } else if (r == kPasswordRowLabelDomain) {
        cell->textLabel()->setText(L("DOMAIN"));
        addFieldToCell(*cell, domainTextField_);
    } else if (r == kPasswordRowLabelSavePassword) {
        cell->textLabel()->setText(L("SAVE_PASSWORD"));
        cell->setAccessoryView(saveSwitch_);
    } else if (r == kPasswordRowLabelEncryption) {
        cell->textLabel()->setText(L("ENCRYPTION"));
        cell->detailTextLabel()->setText(encryptionTitle());
        if (encryptionRowOpensSSH()) cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
    }
    return cell;
}

bool ServerViewPassword::rowTakesKeyboardFocus(TableView&, const IndexPath& ip) {
    return ip.row == kPasswordRowLabelAuthentication || (ip.row == kPasswordRowLabelEncryption && encryptionRowOpensSSH());
}

void ServerViewPassword::didSelectRow(TableView&, const IndexPath& ip) {
    if (!si_) return;
    // The pushed screen edits the same record object, so what it changes is already in si_ when
    // the user comes back.
    if (ip.row == kPasswordRowLabelAuthentication)
        pushDetailScreen(std::make_shared<ServerViewAuthentication>());
    else if (ip.row == kPasswordRowLabelEncryption && encryptionRowOpensSSH())
        pushDetailScreen(std::make_shared<ServerViewEncryption>());
}

std::string ServerViewPassword::titleForHeader(TableView&, int) {
    // The header depends on a flag that updateServerFromView() clears once an RDP password is
    // typed, whether or not it is saved.
    if (si_ && si_->isRDP() && si_->rdpPasswordDropped()) return L("RDP_PASSWORD_REQUIRED");
    return "";
}

std::string ServerViewPassword::titleForFooter(TableView&, int) {
    if (si_ && si_->serverType() == 2 && !si_->encryptionEnabled())
        return L("YOU_CAN_CHANGE_ENCRYPTION_SETTINGS_FROM_QUENLO_CONNECT_ON_YOUR_COMPUTER");
    return "";
}

// Trimming has to come before the write-back, which reads the fields: " anna " is put back as
// "anna" and stored that way. The password field is told apart by its address.
void ServerViewPassword::textFieldDidEndEditing(TextField& field) {
    // Blanks around a user name or a domain are dropped; a password is taken as typed.
    if (&field != passwordTextField_.get()) trimFieldText(field);
    updateServerFromView();
}

}  // namespace ql
