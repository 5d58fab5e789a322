/*
 * Keeps the link to the account: hands the device's settings and the user's credentials to the
 * client, asks it to sign in or out, and turns what it reports into notifications, server records
 * and alerts. A subclass constructor runs start(), which makes the client that the later calls
 * rely on. A tunnel request leaves with a number; the local port comes back later under that
 * number and goes to the session only if it is still waiting for it.
 */
#include "account/manager/JingleManager.h"

#include <cstdlib>

#include "account/manager/AuthenticationManager.h"
#include "account/xmpp/Jid.h"
#include "account/xmpp/XmppServerSettings.h"
#include "catalogue/BundleInfo.h"
#include "catalogue/Device.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "platform/NotificationCenter.h"
#include "platform/Strings.h"
#include "platform/UserDefaults.h"
#include "session/ConnectionManager.h"
#include "session/transport/NetUtilities.h"

namespace ql::account {

namespace {

std::string installIdPrefix() {
    try {
        return NetCopyUniqueID().substr(0, 8);
    } catch (const std::exception&) {
        return std::string();
    }
}

// Passwords shorter than this are not searched for in log lines: they would match
// ordinary words. The lines are built without secrets; this is a second guard.
constexpr size_t kShortestRedactedPassword = 4;

}  // namespace

// ---------------------------------------------------------------- JingleManager

JingleManager::JingleManager() = default;

// The client is missing if start() never ran. The delegate is cleared before the client goes,
// because the subclass part of this object is already destroyed here and an event sent during the
// teardown would reach a pure virtual method.
JingleManager::~JingleManager() {
    if (!client_) return;
    client_->setDelegate(nullptr);
    client_.reset();
}

void JingleManager::start() {
    // The starting line opens the log: the client reads the stored settings, which may have
    // something to say about the defaults file.
    OnLog(BundleInfo::displayName() + " v" + BundleInfo::version() + " for " + deviceName() + " starting...");
    client_ = std::make_unique<JingleClient>();
    client_->setDelegate(this);
}

void JingleManager::login() {
    const std::string settings[][2] = {
        {"JingleKVResourceID", installIdPrefix()},
        {"JingleKVHostname", NetCopyDeviceName()},
        {"JingleKVUsername", username_},
        {"JingleKVPassword", password_},
        {"JingleKVServiceName", serviceName()},
        {"JingleKVIsServer", isServer()},
        {"JingleKVIsClient", isClient()},
        {"JingleKVOSTyype", osType()},
        {"JingleKVAppName", BundleInfo::displayName()},
        {"JingleKVVersion", BundleInfo::version()},
        {"JingleKVConnectionType", connectionType()},
        {"JingleKVEncryptionEnabled", "true"},
    };
    // Each pair holds the key first, while setValue takes the value first, hence the swapped
    // indices.
    for (const auto& kv : settings) client_->setValue(kv[1].c_str(), kv[0].c_str());
    // The XMPP traffic reaches the log only when the user turns diagnostics on.
    bool stanzaLog = UserDefaults::standard().boolForKey(kStanzaLogDefaultsKey);
    client_->setValue(stanzaLog ? "true" : "false", "JingleKVStanzaLog");
    // Comes last so that the client has the settings before it is told to sign in; 1 asks for
    // signed in, 0 in logout() for signed out.
    client_->setLoginTarget(1);
}

void JingleManager::logout() { client_->setLoginTarget(0); }

void JingleManager::attemptAutoLogin() {
    if (username_.empty() || password_.empty() || !savePassword_) return;
    if (client_->getLoginState() != 0) return;
    login();
}

// Works as a toggle: a sign-in still pending has a state other than 0, so a second request goes to
// logout(). The result says that a request was made, not that it succeeded.
bool JingleManager::userRequestedStateChange() {
    if (client_->getLoginState() == 0) login();
    else logout();
    return true;
}

// True means only that the request was passed on; the port arrives later in OnLocalListening()
// with the same number. Numbers count up from 0, so the first request carries 0.
bool JingleManager::connectToJID(const std::string& jid, int serviceType) {
    if (jid.empty()) return false;
    int id = globalDelegateID_++;
    client_->listenOnLocalLoopbackAndConnectToRemoteJID(jid, serviceType, id);
    return true;
}

void JingleManager::sendExecuteRequest(const std::string& request, const std::string& jid) {
    if (jid.empty()) return;
    client_->sendExecuteRequest(request, jid);
}

void JingleManager::OnLog(const std::string& text) {
    std::string line = text;
    // One line each: the log stamps it and ends it.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return;
    if (password_.size() >= kShortestRedactedPassword) {
        for (size_t at = line.find(password_); at != std::string::npos; at = line.find(password_, at))
            line.replace(at, password_.size(), "[redacted]");
    }
    Logger::sharedLogger().infoNoConsole(line);
}

// ---------------------------------------------------------------- JingleServerManager

JingleServerManager::JingleServerManager() {
    connectionTypeSource_ = [] { return ServerManager::sharedManager().jingleConnectionType(); };
    start();
}

JingleServerManager::~JingleServerManager() = default;

std::string JingleServerManager::connectionType() const {
    int type = connectionTypeSource_ ? connectionTypeSource_() : 1;
    return ServerManager::jingleConstantForConnectionType(type);
}

std::string JingleServerManager::osType() const { return deviceIsTablet() ? "IPAD" : "IPHONE"; }

// The platform this client runs on, as the log's first line names it.
std::string JingleServerManager::deviceName() const { return "Linux"; }

std::vector<std::string> JingleServerManager::mailDomains() const {
    return buzz::XmppServerSettings::fromDefaults(UserDefaults::standard()).mailDomains;
}

bool JingleServerManager::hasAuthenticated() const {
    return AuthenticationManager::sharedAuthenticationManager().hasAuthenticated();
}

std::string JingleServerManager::authenticationID() const {
    return AuthenticationManager::sharedAuthenticationManager().authenticationID();
}

std::shared_ptr<JingleLoginView> JingleServerManager::makeLoginView(ViewController& parent) {
    auto factory = loginViewFactory();
    return factory ? factory(parent) : nullptr;
}

void JingleServerManager::showAlert(const std::string& titleKey, const std::string& messageKey) {
    AlertView::make(titleKey.empty() ? std::string() : L(titleKey), L(messageKey), nullptr, L("OK"))->show();
}

void JingleServerManager::OnLoginStateChange() {
    NotificationCenter::defaultCenter().post(kJingleLoginStateChangeNotification);
    const JingleClient& c = jingleClient();
    // An alert needs state 0, a nonzero error and the ignore flag off, so reaching state 0 without
    // an error stays quiet.
    if (c.getLoginState() == 0 && !ignoreJingleErrors_ && c.getError() != 0) handleError(c.getError());
}

void JingleServerManager::handleError(int code) {
    // Only code 13 blames the user name and password. Codes not listed fall to the network error,
    // and so would 0, which OnLoginStateChange() keeps out.
    switch (code) {
        case 13: showAlert("COULD_NOT_SIGN_IN", "CHECK_YOUR_USERNAME_&_PASSWORD_VERIFY"); break;
        // A closed connection or a socket error says nothing about the user name.
        case 14:
        case 16:
        case 17: showAlert("COULD_NOT_CONNECT", "PLEASE_MAKE_SURE_YOUR_INTERNET_CONNECTION_IS_ACTIVE"); break;
        case 15:
        case 18: showAlert("DISCONNECTED", "PLEASE_MAKE_SURE_YOUR_INTERNET_CONNECTION_IS_ACTIVE"); break;
        default: showAlert("NETWORK_ERROR", "PLEASE_MAKE_SURE_YOUR_INTERNET_CONNECTION_IS_ACTIVE"); break;
    }
}

bool JingleServerManager::preprocessCredentials() {
    if (username().empty() || password().empty()) {
        showAlert("", "ENTER_A_USERNAME_&_PASSWORD_TO_SIGN_IN");
        return false;
    }
    // The user name is the account's address: a JID with a user part, any domain.
    buzz::Jid jid(username());
    if (!jid.IsValid() || jid.node().empty() || !jid.resource().empty()) {
        showAlert("GOOGLE_APPS_ACCOUNT_REQUIRED", "PLEASE_ENTER_A_GOOGLE_APPS_ACCOUNT_TO_CONNECT");
        return false;
    }
    return true;
}

bool JingleServerManager::userRequestedStateChange() {
    // Credentials matter only on the way in: with any state but 0 the request is a sign-out and
    // goes through even with empty fields. False means nothing was asked of the client.
    if (jingleClient().getLoginState() == 0 && !preprocessCredentials()) return false;
    return JingleManager::userRequestedStateChange();
}

// ---------------------------------------------------------------- presences

void JingleServerManager::splitRdpUsername(const std::string& text, std::string& domain, std::string& user) {
    // OFFICE\ann gives the domain OFFICE and the user ann; plain ann gives an empty domain. With
    // more than one backslash the rest stays in the user: A\b\c gives A and b\c.
    size_t slash = text.find('\\');
    if (slash == std::string::npos) {
        domain.clear();
        user = text;
        return;
    }
    domain = text.substr(0, slash);
    user = text.substr(slash + 1);
}

ServerInfoRef JingleServerManager::serverFromPresence(const Value& d) {
    auto text = [&](const char* key) { return d[key].asString(); };
    auto flag = [&](const char* key) { return d[key].asBool(); };
    ServerInfoRef s = ServerInfo::create();
    s->setIsOnline(flag("available"));
    s->setSoulname(text("nickname"));
    s->setName(text("nickname"));
    s->setServerType(2);
    s->setXmppJid(text("jid"));
    s->setComputerType(ServerManager::getComputerTypeFromJabberOSType(text("ostype")));
    s->setSshEnabled(flag("sshEnabled"));
    s->setSshUsername(text("sshUsername"));
    s->setAutoManageVNCPwd(flag("autoManageVNCPwd"));
    s->setEncryptionEnabled(flag("encryptionEnabled"));
    s->setHostMacAddress(text("hostMacAddress"));
    s->setRouterMacAddress(text("routerMacAddress"));

    const std::string service = text("serviceName");
    // A bit set: 1 for vnc, 2 for rdp. The names are searched for within the text, so a service
    // name that holds both gives 3.
    int types = 0;
    if (service.find("vnc") != std::string::npos) types |= 1;
    if (service.find("rdp") != std::string::npos) {
        types |= 2;
        std::string domain, user;
        splitRdpUsername(text("rdpUsername"), domain, user);
        s->setRdpUsername(user);
        if (!domain.empty()) s->setRdpDomain(domain);
    }
    s->setProtocolTypes(types);
    // Only rdp alone (types 2) changes the protocol; with both (3) or neither (0) the default
    // stays.
    if (!(types & 1) && (types & 2)) s->setProtocol(2);

    s->setAuthenticationType(0);
    if (d.has("supportsDHAuthentication")) {
        bool dh = flag("supportsDHAuthentication");
        // A version that does not begin with a number reads as 0 and stays below the limit. A
        // presence without supportsDHAuthentication skips this block, so it gets neither the
        // version flags nor the user name.
        double osVersion = std::strtod(text("osVersion").c_str(), nullptr);
        if (osVersion >= 1110) {
            if (dh) s->setAuthenticationType(1);
            s->setIsLion(true);
            s->setIsScrollingInverted(true);
        }
        if (dh && d.has("macUsername")) s->setUsername(text("macUsername"));
    }

    // Relies on setSshEnabled() above having run. Text with no leading number reads as 0; that,
    // 70000 or a negative number leaves the record's default port.
    if (d.has("sshTunnelPort") && s->sshEnabled()) {
        long port = std::strtol(text("sshTunnelPort").c_str(), nullptr, 10);
        if (port > 0 && port <= 65535) s->setPort(int(port));
    }

    static const std::pair<const char*, int> kQualities[] = {
        {"ServerDecides", 5}, {"ConnectionDecides", 6}, {"BlackAndWhite", 0}, {"Tens", 1},
        {"Millions", 4},      {"Hundreds", 2},          {"Thousands", 3},
    };
    const std::string colors = text("colorSettings");
    for (const auto& [name, quality] : kQualities)
        if (colors == name) {
            s->setQuality(quality);
            break;
        }

    if (d.has("hostIPs")) {
        std::vector<std::string> ips;
        for (const Value& ip : d["hostIPs"].array()) ips.push_back(ip.asString());
        s->setHostIPs(std::move(ips));
    }
    return s;
}

void JingleServerManager::OnRemoteStatusChange(const Value& presence) {
    // An offline presence of the account passes the tests below whether or not it is marked as a
    // server, so a computer that goes offline still reaches the catalogue.
    const JingleClient& c = jingleClient();
    // A contact's presence, or this device's own.
    if (presence["bareJID"].asString() != c.getBareJIDStr()) return;
    if (presence["jid"].asString() == c.getJIDStr()) return;
    // Another client of the account that is online.
    if (!presence["isServer"].asBool() && presence["available"].asBool()) return;
    // The catalogue merges it into its account list.
    NotificationCenter::defaultCenter().post(kJingleUserChangeNotification, serverFromPresence(presence));
}

// ---------------------------------------------------------------- tunnels

bool JingleServerManager::connectToJID(const std::string& jid, int serviceType) {
    if (jid.empty()) return false;
    // Notes the number the base call below is about to take, so it must run first: after that call
    // globalDelegateID() already names the next one. A newer request overwrites the pending
    // number, and the answer to the older one is then turned away.
    pendingDelegateId_ = globalDelegateID();
    pendingJid_ = jid;
    return JingleManager::connectToJID(jid, serviceType);
}

void JingleServerManager::OnLocalListening(const Value& info) {
    const int port = int(info["port"].asInt());
    // An answer without a number reads as -1, which also stands for no pending request; the id < 0
    // test below keeps the two from matching.
    const int id = int(info["delegateID"].asInt(-1));
    // Only the request of the session now connecting gets a port; an earlier one (its
    // session ended or was replaced) is closed instead of reaching another session.
    if (id != pendingDelegateId_ || id < 0) {
        jingleClient().closeTunnel(id);
        return;
    }
    pendingDelegateId_ = -1;
    auto cc = ConnectionManager::sharedManager().connectionController();
    ServerInfoRef s = cc ? cc->serverInfo() : nullptr;
    // The session may have ended or changed since the request, so it must still be connecting, to
    // an account computer (type 2), at the address asked for.
    if (!cc || !s || !cc->connecting() || s->serverType() != 2 || s->xmppJid() != pendingJid_) {
        jingleClient().closeTunnel(id);
        return;
    }
    if (port == 0) {
        cc->connectionErrorWithText("Could not create connection");
        return;
    }
    // The port and the application list are in place before the connection starts, as the
    // connection may run on a thread of its own.
    s->setJingleListenPort(port);
    auto apps = applicationLists_.find(s->xmppJid());
    if (apps != applicationLists_.end()) cc->setApplicationList(apps->second);
    cc->startSSHThreadOrConnectThread();
}

void JingleServerManager::OnAppListUpdate(const Value& list) {
    const std::string jid = list["jid"].asString();
    if (jid.empty()) return;
    ConnectionController::ApplicationList apps;
    for (const Value& app : list["apps"].array())
        apps.emplace_back(app["name"].asString(), app["displayName"].asString());
    // Only an address not yet in the map can push an entry out. At 64 lists the one with the
    // lowest address in map order goes, which need not be the oldest.
    if (!applicationLists_.count(jid) && applicationLists_.size() >= kMaxApplicationLists)
        applicationLists_.erase(applicationLists_.begin());
    // Copied, not moved, because the running session may still need the list below.
    applicationLists_[jid] = apps;
    // The session now running to that computer gets it at once.
    auto cc = ConnectionManager::sharedManager().connectionController();
    ServerInfoRef s = cc ? cc->serverInfo() : nullptr;
    if (cc && s && s->serverType() == 2 && s->xmppJid() == jid) cc->setApplicationList(std::move(apps));
}

}  // namespace ql::account
