// The security (credentials) and SSH tunnel screens, headless.
#include "session/ConnectionManager.h"
#include "settings/ServerViewEncryption.h"
#include "settings/ServerViewPassword.h"
#include "settings/SettingsRegistration.h"
#include "unit/settings/SettingsTestSupport.h"

namespace ql::test {
namespace {

// Works the security and SSH tunnel screens through their own controls and reads the outcome from
// the record, the rows, the focus and the list of connections. A test makes a record, opens a
// screen on it, types or flips a switch, and calls endEditing() so that typed text reaches the
// record. After a record is changed directly, the test goes back and opens the screen anew before
// reading its rows. The refused-login flags sit on a shared connection controller that outlives
// each test, so TearDown clears them.
class SecurityScreens : public SettingsFixture {
protected:
    void TearDown() override {
        auto cc = ConnectionManager::sharedManager().connectionController();
        // A flag left set would move the focus in whichever test opens one of these screens next.
        // The SSH focus test ends with its flag still on and relies on this.
        cc->setIncorrectPassword(false);
        cc->setIncorrectSSHPassword(false);
        SettingsFixture::TearDown();
    }
};

// ---------------------------------------------------------------- security

TEST_F(SecurityScreens, RowsFollowTheProtocolAndTheLoginKind) {
    // One record is changed step by step and the screen opened again after each change. The row
    // texts are compared as whole lists, so their order counts as well as their presence.
    auto s = savedRecord("Office", "10.0.0.1");
    auto screen = open<ServerViewPassword>(s);
    EXPECT_EQ(screen->title(), L("SECURITY"));
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{L("AUTHENTICATION"), L("PASSWORD"), L("SAVE_PASSWORD"),
                                                           L("ENCRYPTION")}));
    EXPECT_EQ(detail(*screen, 0, 0), L("VNC"));
    EXPECT_EQ(screen->passwordTextField().placeholder(), L("VNC_PASSWORD"));
    EXPECT_TRUE(screen->passwordTextField().isSecureTextEntry());
    back();

    // Login kind 1 adds a user name row and renames the password row, and both fields lose their
    // placeholders.
    s->setAuthenticationType(1);
    screen = open<ServerViewPassword>(s);
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{L("AUTHENTICATION"), "Mac Username", "Mac Password",
                                                           L("SAVE_PASSWORD"), L("ENCRYPTION")}));
    EXPECT_EQ(screen->usernameTextField().placeholder(), "");
    EXPECT_EQ(screen->passwordTextField().placeholder(), "");
    // The login-kind row opens its list.
    tap(*screen, 0, 0);
    EXPECT_EQ(nav->topViewController()->title(), L("AUTHENTICATION"));
    // The first step leaves the login-kind list, the second the security screen itself.
    back();
    back();

    // The login kind is still 1 here, but with protocol 2 the authentication row and the Mac
    // labels are gone.
    s->setProtocol(2);
    screen = open<ServerViewPassword>(s);
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{L("USERNAME"), L("PASSWORD"), L("DOMAIN"),
                                                           L("SAVE_PASSWORD"), L("ENCRYPTION")}));
    EXPECT_EQ(screen->usernameTextField().placeholder(), L("REQUIRED"));
    EXPECT_EQ(screen->domainTextField().placeholder(), L("OPTIONAL"));
    back();

    // A record that cannot have SSH encryption has no encryption row.
    s->setCanHaveSSHEncryption(false);
    screen = open<ServerViewPassword>(s);
    // The five RDP rows above less the encryption row.
    EXPECT_EQ(screen->myTableView()->numberOfRows(0), 4);
}

// A record keeps RDP credentials apart from the VNC ones. The VNC pair is filled in first so that
// a write to the wrong fields would show.
TEST_F(SecurityScreens, CredentialsAreWrittenToTheProtocolsFieldsExactlyAsTyped) {
    auto s = savedRecord("Office", "10.0.0.1");
    s->setProtocol(2);
    s->setUsername("vnc-user");
    s->setPassword("vnc-pass");
    auto screen = open<ServerViewPassword>(s);
    // User name and domain lose their outer spaces, the password keeps all of its own: "  admin "
    // is stored as "admin", "  pa ss  " unchanged, since a space may belong to a password.
    type(screen->usernameTextField(), "  admin ");
    type(screen->passwordTextField(), "  pa ss  ");
    type(screen->domainTextField(), " CORP ");
    endEditing();
    EXPECT_EQ(s->rdpUsername(), "admin");
    EXPECT_EQ(s->rdpPassword(), "  pa ss  ");
    EXPECT_EQ(s->rdpDomain(), "CORP");
    EXPECT_EQ(s->username(), "vnc-user");
    EXPECT_EQ(s->password(), "vnc-pass");
    // The field shows the trimmed name too, so the user sees what was stored.
    EXPECT_EQ(screen->usernameTextField().text(), "admin");
    EXPECT_EQ(screen->passwordTextField().text(), "  pa ss  ");
    // At least one save is asked for; how many the three fields cause is left open.
    EXPECT_GE(savesOf(s), 1);
}

// The password is in one place at a time: password() while saving is on, tempPassword() while it
// is off. The other one is empty, and turning the switch moves the text across.
TEST_F(SecurityScreens, ASessionOnlyPasswordIsKeptApartAndClearedOnceSavingIsChosen) {
    auto s = savedRecord("Office", "10.0.0.1");
    s->setPassword("old");
    auto screen = open<ServerViewPassword>(s);
    screen->saveSwitch().setOn(false);
    // Sent by hand so that the screen's handler runs, as after a touch.
    screen->saveSwitch().sendActionsForControlEvents(kControlEventValueChanged);
    type(screen->passwordTextField(), "for-now");
    endEditing();
    EXPECT_FALSE(s->shouldSavePassword());
    EXPECT_EQ(s->tempPassword(), "for-now");
    // The saved "old" must go as well, or a password would stay stored after the user chose not to
    // save it.
    EXPECT_EQ(s->password(), "");
    back();

    // Viewing the screen again changes nothing: the session-only password is still there.
    screen = open<ServerViewPassword>(s);
    EXPECT_EQ(screen->passwordTextField().text(), "for-now");
    back();
    // Leaving the screen without an edit must not write the shown text back into the wrong place
    // or clear it.
    EXPECT_EQ(s->tempPassword(), "for-now");

    screen = open<ServerViewPassword>(s);
    screen->saveSwitch().setOn(true);
    // Nothing is typed this time; the switch alone turns the session-only password into the saved
    // one.
    screen->saveSwitch().sendActionsForControlEvents(kControlEventValueChanged);
    EXPECT_TRUE(s->shouldSavePassword());
    EXPECT_EQ(s->password(), "for-now");
    EXPECT_EQ(s->tempPassword(), "");
}

// Connecting is held back only when the password is empty, saving is off and the protocol is not
// RDP. The three records each change one of these, and the connection count runs on from 1 to 3.
TEST_F(SecurityScreens, ConnectNeedsAPasswordUnlessOneIsSaved) {
    auto s = savedRecord("Office", "10.0.0.1");
    s->setShouldSavePassword(false);
    auto screen = open<ServerViewPassword>(s);
    // Takes away any focus given on opening, so the focus found below was put there by connect().
    endEditing();
    screen->connect();
    runFor0();
    EXPECT_TRUE(connected.empty());
    EXPECT_TRUE(hasFocus(screen->passwordTextField()));
    // The newline acts as the Return key: a connection starts although connect() is not called
    // again.
    type(screen->passwordTextField(), "x\n");
    runFor0();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(s->tempPassword(), "x");

    // Saving with an empty password is the user's choice (a server without one).
    auto open2 = savedRecord("Open", "10.0.0.2");
    auto other = open<ServerViewPassword>(open2);
    other->connect();
    // The first connection is still in the list, so this one makes two.
    EXPECT_EQ(connected.size(), 2u);

    // RDP always may.
    auto rdp = savedRecord("Win", "10.0.0.3");
    rdp->setProtocol(2);
    rdp->setShouldSavePassword(false);
    auto third = open<ServerViewPassword>(rdp);
    third->connect();
    EXPECT_EQ(connected.size(), 3u);
}

// The screen picks the field to focus when it opens, so the flag and the record are prepared
// before each open().
TEST_F(SecurityScreens, AWrongPasswordPutsTheFocusInThePasswordField) {
    auto s = savedRecord("Office", "10.0.0.1");
    s->setPassword("wrong");
    ConnectionManager::sharedManager().connectionController()->setIncorrectPassword(true);
    auto screen = open<ServerViewPassword>(s);
    EXPECT_TRUE(hasFocus(screen->passwordTextField()));

    // Mac login with an empty user name: the user name first; the hint about newer Macs once.
    ConnectionManager::sharedManager().connectionController()->setIncorrectPassword(false);
    endEditing();
    auto mac = savedRecord("Mac", "10.0.0.2");
    mac->setAuthenticationType(1);
    mac->setIsLion(true);
    int hints = 0;
    // (Other alerts may come too: where the passwords are kept, when this is the first
    // test to save one.)
    ServerManager::sharedManager().setAlertPresenter([&](const CatalogueAlert& a) { hints += a.title == L("CONNECT_TO_LION"); });
    auto macScreen = open<ServerViewPassword>(mac);
    EXPECT_TRUE(hasFocus(macScreen->usernameTextField()));
    back();
    // The second visit to the same record adds no hint, so the count stays at 1.
    open<ServerViewPassword>(mac);
    EXPECT_EQ(hints, 1);
    // The presenter holds a reference to the local counter and must be removed before the counter
    // goes out of scope.
    ServerManager::sharedManager().setAlertPresenter({});
}

// The screen is not shown here: giving it the record is enough to set the mark.
TEST_F(SecurityScreens, OpeningTheScreenMarksThePasswordPageSeen) {
    auto s = ServerInfo::create();
    EXPECT_FALSE(s->hasSeenPasswordPage());
    auto screen = std::make_shared<ServerViewPassword>();
    screen->setServer(s);
    EXPECT_TRUE(s->hasSeenPasswordPage());
}

// The row to read depends on the kind of record. VNC has authentication, password, save and
// encryption, so it is row 3; RDP has user name, password, domain, save and encryption, so it is
// row 4.
TEST_F(SecurityScreens, EncryptionRowSaysWhatProtectsTheConnection) {
    auto s = savedRecord("Office", "10.0.0.1");
    auto screen = open<ServerViewPassword>(s);
    EXPECT_EQ(detail(*screen, 0, 3), L("DISABLED"));
    EXPECT_EQ(cell(*screen, 0, 3)->accessoryType(), TableViewCellAccessory::DisclosureIndicator);
    // The row leads to the SSH tunnel, and the page says so.
    tap(*screen, 0, 3);
    EXPECT_EQ(nav->topViewController()->title(), L("SSH_PROXY"));
    back();
    back();
    s->setSshEnabled(true);
    screen = open<ServerViewPassword>(s);
    EXPECT_EQ(detail(*screen, 0, 3), L("ENABLED"));
    back();

    // An account computer without SSH: its stream encryption, no way to the SSH screen, and
    // a footer pointing to the companion program while it is off.
    auto account = ServerInfo::create();
    account->setServerType(2);
    screen = open<ServerViewPassword>(account);
    EXPECT_EQ(detail(*screen, 0, 3), L("DISABLED"));
    EXPECT_EQ(cell(*screen, 0, 3)->accessoryType(), TableViewCellAccessory::None);
    EXPECT_EQ(screen->titleForFooter(*screen->myTableView(), 0),
              L("YOU_CAN_CHANGE_ENCRYPTION_SETTINGS_FROM_QUENLO_CONNECT_ON_YOUR_COMPUTER"));
    // Without the disclosure arrow a tap must lead nowhere, so the same screen is still on top.
    tap(*screen, 0, 3);
    EXPECT_EQ(nav->topViewController(), screen.get());
    back();
    account->setEncryptionEnabled(true);
    screen = open<ServerViewPassword>(account);
    EXPECT_EQ(detail(*screen, 0, 3), L("ENABLED"));
    EXPECT_EQ(screen->titleForFooter(*screen->myTableView(), 0), "");
    back();

    // RDP: what the RDP layer enforces, not a fixed "on".
    auto rdp = savedRecord("Win", "10.0.0.3");
    rdp->setProtocol(2);
    bool enforced = false;
    DetailScreenHooks hooks;
    // Reads the local by reference, so changing enforced changes the answer at the next opening
    // without registering the hooks again.
    hooks.rdpEnforcesEncryption = [&](const ServerInfo&) { return enforced; };
    setHooks(hooks);
    screen = open<ServerViewPassword>(rdp);
    EXPECT_EQ(detail(*screen, 0, 4), L("DISABLED"));
    EXPECT_EQ(cell(*screen, 0, 4)->accessoryType(), TableViewCellAccessory::None);
    back();
    enforced = true;
    screen = open<ServerViewPassword>(rdp);
    EXPECT_EQ(detail(*screen, 0, 4), L("ENABLED"));
    back();
    // Drops the hook that refers to the local, and leaves the SSH tunnel as the only thing that
    // can turn the row to ENABLED below.
    setHooks({});
    rdp->setSshEnabled(true);
    screen = open<ServerViewPassword>(rdp);
    EXPECT_EQ(detail(*screen, 0, 4), L("ENABLED"));
}

// Through the hooks the application registers at start-up: an RDP computer's connections
// insist on TLS (or network-level authentication) unless its record allows standard RDP
// security.
TEST_F(SecurityScreens, TheApplicationsRegistrationSaysWhatAnRdpComputerInsistsOn) {
    registerSettingsServices();
    auto rdp = savedRecord("Win", "10.0.0.3", 3389);
    rdp->setProtocol(2);
    auto screen = open<ServerViewPassword>(rdp);
    EXPECT_EQ(text(*screen, 0, 4), L("ENCRYPTION"));
    EXPECT_EQ(detail(*screen, 0, 4), L("ENABLED"));
    back();
    // With SSH off, this one flag on the record is what turns the row from ENABLED to DISABLED.
    rdp->setRdpAllowStandardSecurity(true);
    screen = open<ServerViewPassword>(rdp);
    EXPECT_EQ(detail(*screen, 0, 4), L("DISABLED"));
    back();
}

// ---------------------------------------------------------------- SSH tunnel

TEST_F(SecurityScreens, SshRowsFollowTheSwitchAndTheTableNeverDisagrees) {
    auto s = savedRecord("Office", "10.0.0.1");
    auto screen = open<ServerViewEncryption>(s);
    EXPECT_EQ(screen->title(), L("SSH_PROXY"));
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{L("SSH_PROXY")}));
    EXPECT_TRUE(screen->canConnect());

    // Forgets the saves made so far, so that savesOf() counts only what the switch causes.
    saved.clear();
    screen->encryptionEnabledSwitch().setOn(true);
    screen->encryptionEnabledSwitch().sendActionsForControlEvents(kControlEventValueChanged);
    // Time has to pass for the rows to finish moving before they are read.
    advance(1);
    EXPECT_TRUE(s->sshEnabled());
    EXPECT_GE(savesOf(s), 1);
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{L("SSH_PROXY"), L("USERNAME"), L("PASSWORD"), L("HOST"),
                                                           L("SAVE_PASSWORD")}));
    // With the tunnel on and its fields empty there is nothing to log in with, whereas
    // canConnect() was true while it was off.
    EXPECT_FALSE(screen->canConnect());

    // Off again while a field is being edited: the keyboard goes, the rows go.
    ASSERT_TRUE(screen->usernameTextField().becomeFirstResponder());
    screen->encryptionEnabledSwitch().setOn(false);
    screen->encryptionEnabledSwitch().sendActionsForControlEvents(kControlEventValueChanged);
    advance(1);
    EXPECT_FALSE(s->sshEnabled());
    EXPECT_FALSE(hasFocus(screen->usernameTextField()));
    EXPECT_EQ(screen->myTableView()->numberOfRows(0), 1);
    // Counts updates in which the table's inserted or removed rows did not match its row count. By
    // now it covers both switching on and switching off.
    EXPECT_EQ(screen->myTableView()->inconsistentUpdateCount(), 0);
    back();

    // The hosted provider's computers always go through their tunnel: the switch shows it
    // on and cannot be turned off, and the record's stored flag is left alone.
    auto hosted = savedRecord("Desk", "10.0.0.4");
    hosted->setComputerType(5);
    screen = open<ServerViewEncryption>(hosted);
    EXPECT_TRUE(screen->encryptionEnabledSwitch().isOn());
    EXPECT_FALSE(screen->encryptionEnabledSwitch().isEnabled());
    EXPECT_EQ(screen->myTableView()->numberOfRows(0), 5);
    // The event is sent although the switch is disabled, to show that the handler does not take
    // the rows away; all five stay.
    screen->encryptionEnabledSwitch().sendActionsForControlEvents(kControlEventValueChanged);
    advance(1);
    EXPECT_EQ(screen->myTableView()->numberOfRows(0), 5);
    EXPECT_EQ(screen->myTableView()->inconsistentUpdateCount(), 0);
    back();
    // Computer type 5 forces the tunnel on, so the type is set back to 0 to read the stored flag
    // by itself.
    hosted->setComputerType(0);
    EXPECT_FALSE(hosted->sshEnabled()) << "viewing the page must not store the tunnel as on";

    // An account computer: only the credentials.
    auto account = ServerInfo::create();
    // Server type 2 has neither the switch nor a host row, which leaves three rows.
    account->setServerType(2);
    screen = open<ServerViewEncryption>(account);
    EXPECT_EQ(texts(*screen, 0), (std::vector<std::string>{L("USERNAME"), L("PASSWORD"), L("SAVE_PASSWORD")}));
    back();

    // RDP calls it the SSH tunnel.
    auto rdp = savedRecord("Win", "10.0.0.5");
    rdp->setProtocol(2);
    screen = open<ServerViewEncryption>(rdp);
    EXPECT_EQ(screen->title(), L("SSH_PROXY"));
    EXPECT_EQ(text(*screen, 0, 0), L("SSH_PROXY"));
}

TEST_F(SecurityScreens, SshCredentialsAsTypedAndTheSessionOnlyPassword) {
    auto s = savedRecord("Office", "10.0.0.1");
    s->setSshEnabled(true);
    // Filled in beforehand so that the check after the edit can show it being cleared.
    s->setTempSSHPassword("stale");
    auto screen = open<ServerViewEncryption>(s);
    // The same rule as on the security screen: user name and host are trimmed, the password is
    // kept with its spaces. The port stays part of the host text, as in "gw.example:2222".
    type(screen->usernameTextField(), " me ");
    type(screen->passwordTextField(), " p w ");
    type(screen->hostTextField(), " gw.example:2222 ");
    endEditing();
    EXPECT_EQ(s->sshUsername(), "me");
    EXPECT_EQ(s->sshPassword(), " p w ");
    EXPECT_EQ(s->sshHost(), "gw.example:2222");
    EXPECT_EQ(s->tempSSHPassword(), "") << "saving the password clears the session-only one";

    // Turning saving off moves the SSH password to the session-only field and empties the saved
    // one.
    screen->saveSwitch().setOn(false);
    screen->saveSwitch().sendActionsForControlEvents(kControlEventValueChanged);
    EXPECT_FALSE(s->shouldSaveSSHPassword());
    EXPECT_EQ(s->tempSSHPassword(), " p w ");
    EXPECT_EQ(s->sshPassword(), "");
    back();
    screen = open<ServerViewEncryption>(s);
    EXPECT_EQ(screen->passwordTextField().text(), " p w ");
    back();
    EXPECT_EQ(s->tempSSHPassword(), " p w ");
}

// On opening, an empty user name gets the focus. Once it is filled, connect() stops at the empty
// password and moves the focus there.
TEST_F(SecurityScreens, SshFocusGoesToWhatIsMissing) {
    auto s = savedRecord("Office", "10.0.0.1");
    s->setSshEnabled(true);
    auto screen = open<ServerViewEncryption>(s);
    EXPECT_TRUE(hasFocus(screen->usernameTextField()));
    type(screen->usernameTextField(), "me");
    endEditing();
    screen->connect();
    EXPECT_TRUE(connected.empty());
    EXPECT_TRUE(hasFocus(screen->passwordTextField()));
    type(screen->passwordTextField(), "pw");
    endEditing();
    back();

    // A refused SSH login: back to the user name.
    ConnectionManager::sharedManager().connectionController()->setIncorrectSSHPassword(true);
    screen = open<ServerViewEncryption>(s);
    EXPECT_TRUE(hasFocus(screen->usernameTextField()));
    screen->connect();
    // The flag does not block another try. The earlier connect() was held back, so this is the
    // first connection in the list.
    EXPECT_EQ(connected.size(), 1u);
}

}  // namespace
}  // namespace ql::test
