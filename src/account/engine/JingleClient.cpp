/*
 * Moves engine events from the signalling thread to the thread that made the client, and passes
 * calls the other way to the engine. The nested Relay is the engine's delegate: it copies what an
 * event carries into values, with texts made valid UTF-8, and queues a closure on the creating
 * thread's run loop. loginState_ and error_ are written in such closures, so they change in step
 * with the events. The closures hold a weak reference to alive_ and do nothing once the client is
 * gone, which the destructor's order relies on.
 */
#include "account/engine/JingleClient.h"

#include <glib.h>

#include "catalogue/AccountServices.h"
#include "catalogue/Logger.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

namespace ql {

// Receives the engine's callbacks on the signalling thread and queues each, as values,
// for the creating thread. It never waits for that thread.
class JingleClient::Relay : public JingleEngineDelegate {
public:
    // Reads loop_ and alive_ from a client still under construction, so both must be set before
    // the constructor's body makes the relay.
    explicit Relay(JingleClient* client) : client_(client), loop_(client->loop_), alive_(client->alive_) {}

    // Runs fn with the delegate on the creating thread, unless the client is gone by then.
    template <class F>
    void deliver(F fn) {
        // Local copies, so that the closure doesn't capture the relay itself, which may be
        // destroyed before the closure runs.
        std::weak_ptr<int> alive = alive_;
        JingleClient* client = client_;
        // By the loop's id: once that thread's loop has ended (the process is ending),
        // nothing is delivered.
        RunLoop::performOn(loop_, [alive, client, fn = std::move(fn)] {
            // The check and the call stay together as long as the client is destroyed on its
            // creating thread: nothing else can run there in between.
            if (alive.expired()) return;
            fn(*client);
        });
    }

    // engine_ can be null here: reset() clears the pointer before it deletes the engine, whose
    // destructor still reports a sign-out. That event carries 0 and is dropped, because alive_ has
    // gone by then.
    void OnLoginStateChange() override {
        // The state and error of this change travel with it.
        int state = client_->engine_ ? client_->engine_->getLoginState() : 0;
        int error = client_->engine_ ? client_->engine_->getError() : 0;
        deliver([state, error](JingleClient& c) {
            // Stored before the delegate is called, so that its getLoginState() gives the state of
            // this event even when the engine has since moved on.
            c.loginState_ = state;
            c.error_ = error;
            if (c.delegate_) c.delegate_->OnLoginStateChange();
        });
    }
    void OnRemoteStatusChange(const buzz::Status& status) override {
        // The dictionary is built here, on the signalling thread, so that the closure holds no
        // reference to the engine's record.
        deliver([v = presenceDictionary(status)](JingleClient& c) {
            if (c.delegate_) c.delegate_->OnRemoteStatusChange(v);
        });
    }
    void OnWolRequest(const buzz::Wol& wol) override {
        // Handled on the signalling thread without a trip through the run loop, so a wake request
        // doesn't wait for a busy user interface.
        MACAddress mac(validText(wol.macAddress));
        WOLManager::sendWakeOnLanTo(mac.asString());
    }
    void OnAppListUpdate(const buzz::AvailableList& list) override {
        deliver([v = appListDictionary(list)](JingleClient& c) {
            if (c.delegate_) c.delegate_->OnAppListUpdate(v);
        });
    }
    void OnExecuteRequest(const buzz::ExecuteRequest& request) override {
        deliver([t = validText(request.request)](JingleClient& c) {
            if (c.delegate_) c.delegate_->OnExecuteRequest(t);
        });
    }
    void OnCurrentAppUpdate(const buzz::CurrentApplication& app) override {
        deliver([t = validText(app.name)](JingleClient& c) {
            if (c.delegate_) c.delegate_->OnCurrentAppUpdate(t);
        });
    }
    void OnIncomingTunnel(const std::string&, int) override {}
    void OnTunnelAccepted(const std::string& jid, int delegateId) override {
        Value v;
        v.set("jid", validText(jid));
        v.set("delegateID", delegateId);
        deliver([v](JingleClient& c) {
            if (c.delegate_) c.delegate_->OnTunnelAccepted(v);
        });
    }
    void OnTunnelClosed(int delegateId) override {
        deliver([delegateId](JingleClient& c) {
            if (c.delegate_) c.delegate_->OnTunnelClosed(delegateId);
        });
    }
    void OnJingleListenerStopped() override {
        deliver([](JingleClient& c) {
            if (c.delegate_) c.delegate_->OnJingleListenerStopped();
        });
    }
    void OnLocalListening(int port, int delegateId) override {
        Value v;
        v.set("port", port);
        v.set("delegateID", delegateId);
        deliver([v](JingleClient& c) {
            if (c.delegate_) c.delegate_->OnLocalListening(v);
        });
    }
    void OnLog(const std::string& text) override {
        deliver([t = validText(text)](JingleClient& c) {
            if (c.delegate_ && c.delegate_->implementsOnLog()) c.delegate_->OnLog(t);
        });
    }

private:
    JingleClient* client_;
    uint64_t loop_;
    std::weak_ptr<int> alive_;
};

JingleClient::JingleClient() : loop_(RunLoop::current().id()) {
    // The engine is given a pointer to the relay, so the relay is made first.
    relay_ = std::make_unique<Relay>(this);
    engine_ = std::make_unique<JingleEngine>(relay_.get());
    const UserDefaults& d = UserDefaults::standard();
    engine_->setServerSettings(buzz::XmppServerSettings::fromDefaults(d));
    int64_t timeout = d.integerForKey("login_timeout_ms");
    // A value outside 1 to 600000 (ten minutes) is ignored, and the engine keeps its own time-out.
    if (timeout > 0 && timeout <= 600000) engine_->setLoginTimeoutMs(unsigned(timeout));
}

JingleClient::~JingleClient() {
    // The order matters. Dropping the token first turns events already queued into no-ops; the
    // engine goes next and may still call the relay while it signs out; the relay can go once the
    // signalling thread has stopped.
    alive_.reset();
    engine_.reset();  // signs out and stops the signalling thread
    relay_.reset();
}

std::string JingleClient::validText(const std::string& text) {
    // The length is passed along, so a zero byte inside the text counts as invalid too instead of
    // ending it.
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return text;
    // Invalid bytes become U+FFFD, so "a", 0xFF, "b" turns into "a", U+FFFD, "b". The result
    // belongs to GLib's allocator and is copied out before it is freed.
    gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

void JingleClient::setValue(const char* value, const char* key) {
    if (!key) {
        Logger::sharedLogger().debug("key is null");
        return;
    }
    if (!value) {
        Logger::sharedLogger().debug(std::string("value is null for key ") + key);
        return;
    }
    engine_->setValueForKey(value, key);
}

void JingleClient::setLoginTarget(int target) { engine_->setLoginTarget(target); }

// The engine sets this JID when a connection opens and doesn't clear it on sign-out, so it shows
// the last sign-in, not whether one is active.
std::string JingleClient::getJIDStr() const { return validText(engine_->getJid()); }

std::string JingleClient::getBareJIDStr() const {
    // Drops the resource: "user@host/res" becomes "user@host".
    return validText(buzz::Jid(engine_->getJid()).BareJid().Str());
}

void JingleClient::listenOnLocalLoopbackAndConnectToRemoteJID(const std::string& jid, int serviceType,
                                                              int delegateId) {
    engine_->listenOnLocalLoopbackAndConnectToRemoteJID(jid, serviceType, delegateId);
}

void JingleClient::closeTunnel(int delegateId) { engine_->closeTunnel(delegateId); }

void JingleClient::sendWolRequestToMACAddress(const MACAddress& mac, const std::vector<std::string>& ips,
                                              const std::string& jid) {
    buzz::Wol w;
    w.jid = buzz::Jid(jid);
    w.macAddress = mac.asString();
    for (size_t i = 0; i < ips.size(); ++i) w.ips += (i ? ";" : "") + ips[i];
    engine_->sendWolRequest(w);
}

void JingleClient::sendExecuteRequest(const std::string& request, const std::string& jid) {
    buzz::ExecuteRequest r;
    r.jid = buzz::Jid(jid);
    r.request = request;
    engine_->sendExecuteRequest(r);
}

void JingleClient::sendFileLaunchRequest(const std::string& file, const std::string& jid) {
    // A file launch has no message of its own; the file's text goes out as an ordinary execute
    // request.
    sendExecuteRequest(file, jid);
}

Value JingleClient::presenceDictionary(const buzz::Status& s) {
    Value d;
    d.set("jid", validText(s.jid.Str()));
    d.set("bareJID", validText(s.jid.BareJid().Str()));
    // For an out-of-date companion the notice takes the place of the name it sent, so a list that
    // shows nicknames shows the notice.
    d.set("nickname", s.oldServer ? std::string("Upgrade Required") : validText(s.nickname));
    d.set("ostype", validText(s.ostype));
    d.set("available", s.available);
    d.set("isServer", s.isServer);
    d.set("isClient", s.isClient);
    d.set("sshEnabled", s.sshEnabled);
    d.set("sshUsername", validText(s.sshUsername));
    d.set("sshTunnelPort", validText(s.sshTunnelPort));
    d.set("autoManageVNCPwd", s.autoManageVNCPwd);
    d.set("encryptionEnabled", s.encryptionEnabled);
    d.set("colorSettings", validText(s.colorSettings));
    d.set("hostMacAddress", validText(s.hostMacAddress));
    d.set("routerMacAddress", validText(s.routerMacAddress));
    d.set("supportsDHAuthentication", s.supportsDHAuthentication);
    d.set("macUsername", validText(s.macUsername));
    d.set("rdpUsername", validText(s.rdpUsername));
    d.set("vncVersion", validText(s.vncVersion));
    d.set("osVersion", validText(s.osVersion));
    d.set("hostId", validText(s.hostId));
    d.set("serviceName", validText(s.serviceName));
    // Joined and cut again: an empty list, or one of a single empty text, is no address.
    Value::Array ips;
    const std::string joined = s.hostIPs.Join();
    if (!joined.empty()) {
        buzz::IPList again;
        again.Split(joined);
        for (const auto& ip : again.items) ips.emplace_back(validText(ip));
    }
    d.set("hostIPs", std::move(ips));
    return d;
}

Value JingleClient::appListDictionary(const buzz::AvailableList& list) {
    Value d;
    d.set("jid", validText(list.jid.Str()));
    // The order of the engine's list is kept, and an empty list still gives an "apps" array, so
    // readers needn't handle a missing key.
    Value::Array apps;
    for (const auto& a : list.apps) {
        Value app;
        app.set("name", validText(a.name));
        app.set("displayName", validText(a.displayName));
        apps.push_back(std::move(app));
    }
    d.set("apps", std::move(apps));
    return d;
}

}  // namespace ql
