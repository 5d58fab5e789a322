#include "catalogue/ReplacedRecord.h"

#include "platform/TextScan.h"

namespace ql {

namespace {

bool sameHost(const std::string& a, const std::string& b) { return asciiLowercase(a) == asciiLowercase(b); }

bool sameSSHHost(const ServerInfo& a, const ServerInfo& b) {
    return sameHost(a.sshHostName(), b.sshHostName()) && a.sshHostPort() == b.sshHostPort();
}

// The address and port reached the same way: directly by both, or through the same SSH
// host (from which the address is seen).
bool sameComputer(const ServerInfo& a, const ServerInfo& b) {
    if (a.sshEnabled() != b.sshEnabled()) return false;
    if (a.sshEnabled() && !sameSSHHost(a, b)) return false;
    return sameHost(a.address(), b.address()) && a.port() == b.port();
}

bool sameGatewayHost(const ServerInfo& a, const ServerInfo& b) {
    return sameHost(a.rdpGatewayHostname(), b.rdpGatewayHostname()) && a.rdpGatewayPort() == b.rdpGatewayPort();
}

// A password of one service never goes to another one at the same address and port.
bool sameProtocol(const ServerInfo& a, const ServerInfo& b) { return a.isRDP() == b.isRDP(); }

bool sameVNCLogin(const ServerInfo& saved, const ServerInfo& imported) {
    // The login kind decides what is sent: a response to the server's challenge (VNC
    // password), or the user name and the password itself (Mac login).
    return sameProtocol(saved, imported) && sameComputer(saved, imported) &&
           saved.authenticationType() == imported.authenticationType() && saved.username() == imported.username();
}

bool sameRDPLogin(const ServerInfo& saved, const ServerInfo& imported) {
    if (!sameProtocol(saved, imported) || !sameComputer(saved, imported) ||
        saved.isRdpGatewayEnabled() != imported.isRdpGatewayEnabled())
        return false;
    if (imported.isRdpGatewayEnabled()) {
        if (!sameGatewayHost(saved, imported)) return false;
        // The gateway signs in with the RDP login only where it did so before.
        if (imported.useRdpCredentialsForGateway() && !saved.useRdpCredentialsForGateway()) return false;
    }
    // Standard RDP security does not check who the computer is: a password saved for a
    // computer that had to prove it never goes where it need not.
    if (imported.rdpAllowStandardSecurity() && !saved.rdpAllowStandardSecurity()) return false;
    return saved.rdpUsername() == imported.rdpUsername() && saved.rdpDomain() == imported.rdpDomain();
}

bool sameSSHLogin(const ServerInfo& a, const ServerInfo& b) {
    return sameSSHHost(a, b) && a.sshUsername() == b.sshUsername();
}

bool sameGatewayLogin(const ServerInfo& a, const ServerInfo& b) {
    return sameProtocol(a, b) && sameGatewayHost(a, b) && a.rdpGatewayUsername() == b.rdpGatewayUsername() &&
           a.rdpGatewayDomain() == b.rdpGatewayDomain();
}

}  // namespace

bool usesPassword(const ServerInfo& s, ServerInfo::Secret which) {
    switch (which) {
        case ServerInfo::kLogin: return !s.isRDP();
        case ServerInfo::kRDP: return s.isRDP();
        case ServerInfo::kSSH: return s.sshEnabled();
        case ServerInfo::kGateway:
            return s.isRDP() && s.isRdpGatewayEnabled() && !s.useRdpCredentialsForGateway();
        case ServerInfo::kSecretCount: break;
    }
    return false;
}

HandedOnSecrets handOnSavedSecrets(const ServerInfo& saved, ServerInfo& imported,
                                   std::vector<ServerInfo::Secret>* asked) {
    bool held = false, dropped = false;
    if (asked) asked->clear();
    auto handOn = [&](ServerInfo::Secret which, bool samePlace) {
        if (!saved.holdsPassword(which)) return;
        if (samePlace) imported.takePassword(which, saved);
        if (!usesPassword(imported, which)) return;
        held = true;
        if (samePlace) return;
        dropped = true;
        if (asked) asked->push_back(which);
    };
    const bool vnc = sameVNCLogin(saved, imported);
    const bool rdp = sameRDPLogin(saved, imported);
    const bool ssh = sameSSHLogin(saved, imported);
    const bool gateway = sameGatewayLogin(saved, imported);
    handOn(ServerInfo::kLogin, vnc);
    handOn(ServerInfo::kRDP, rdp);
    handOn(ServerInfo::kSSH, ssh);
    handOn(ServerInfo::kGateway, gateway);

    // The login of the protocol the imported record speaks.
    if (imported.isRDP() ? rdp : vnc) {
        imported.setShouldSavePassword(saved.shouldSavePassword());
        imported.setTempPassword(saved.tempPassword());
        imported.setHasSeenPasswordPage(saved.hasSeenPasswordPage());
    } else {
        imported.setHasSeenPasswordPage(false);
    }
    // An RDP password that did not go on (or one still to be asked for) is asked for.
    imported.setRdpPasswordDropped(saved.rdpPasswordDropped() || (saved.holdsPassword(ServerInfo::kRDP) && !rdp));
    if (ssh) {
        imported.setShouldSaveSSHPassword(saved.shouldSaveSSHPassword());
        imported.setTempSSHPassword(saved.tempSSHPassword());
    }
    if (sameSSHHost(saved, imported) && !saved.sshOldFingerPrint().empty())
        imported.setSshOldFingerPrint(saved.sshOldFingerPrint());
    if (gateway) {
        imported.setShouldSaveGatewayPassword(saved.shouldSaveGatewayPassword());
        imported.setTempGatewayPassword(saved.tempGatewayPassword());
    }
    if (!held) return HandedOnSecrets::NoneSaved;
    return dropped ? HandedOnSecrets::Asked : HandedOnSecrets::Kept;
}

}  // namespace ql
