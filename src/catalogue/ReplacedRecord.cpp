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

bool sameVNCLogin(const ServerInfo& a, const ServerInfo& b) {
    return sameComputer(a, b) && a.username() == b.username();
}

bool sameRDPLogin(const ServerInfo& a, const ServerInfo& b) {
    if (!sameComputer(a, b) || a.isRdpGatewayEnabled() != b.isRdpGatewayEnabled()) return false;
    if (a.isRdpGatewayEnabled() && !sameGatewayHost(a, b)) return false;
    return a.rdpUsername() == b.rdpUsername() && a.rdpDomain() == b.rdpDomain();
}

bool sameSSHLogin(const ServerInfo& a, const ServerInfo& b) {
    return sameSSHHost(a, b) && a.sshUsername() == b.sshUsername();
}

bool sameGatewayLogin(const ServerInfo& a, const ServerInfo& b) {
    return sameGatewayHost(a, b) && a.rdpGatewayUsername() == b.rdpGatewayUsername() &&
           a.rdpGatewayDomain() == b.rdpGatewayDomain();
}

}  // namespace

HandedOnSecrets handOnSavedSecrets(const ServerInfo& saved, ServerInfo& imported) {
    bool held = false, dropped = false;
    auto handOn = [&](ServerInfo::Secret which, bool samePlace) {
        if (!saved.holdsPassword(which)) return;
        held = true;
        if (samePlace) imported.takePassword(which, saved);
        else dropped = true;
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
    if (saved.isRDP() == imported.isRDP() && (imported.isRDP() ? rdp : vnc)) {
        imported.setShouldSavePassword(saved.shouldSavePassword());
        imported.setTempPassword(saved.tempPassword());
        imported.setHasSeenPasswordPage(saved.hasSeenPasswordPage());
    } else {
        imported.setHasSeenPasswordPage(false);
    }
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
