// Presence: the task that announces this device on the account (StatusOutTask) and the
// task that turns the presences of the account's other resources into Status records
// (StatusInTask).
#pragma once

#include <memory>
#include <string>

#include "account/xmpp/PeerRecords.h"
#include "account/xmpp/Signal.h"
#include "account/xmpp/XmppTask.h"

namespace ql::buzz {

// Sends, in this order: a service-discovery info query to the provider's mail domain, a
// shared-status query to the account's bare JID, the device's presence, and the same
// presence directed to the account's bare JID. The broadcast presence reaches every
// contact of the account, so it leaves out what only the account's own resources need
// (the device's addresses, user names and host identifiers); the directed copy carries
// everything and the server hands it to the account's resources only.
class StatusOutTask : public XmppTask {
public:
    StatusOutTask(XmppClient* client, std::string mailDomain);

    int Prepare(const Status& status);

    // The stanzas as Prepare built them (tests).
    const XmlElement* discoQuery() const { return disco_.get(); }
    const XmlElement* sharedStatusQuery() const { return sharedStatus_.get(); }
    const XmlElement* presence() const { return presence_.get(); }
    const XmlElement* privatePresence() const { return private_.get(); }

    // The presence of a record: with `includePrivate`, every element; without, the
    // elements a contact outside the account may see.
    static std::unique_ptr<XmlElement> MakePresence(const Status& status, bool includePrivate);

protected:
    int ProcessStart() override;

private:
    std::string mailDomain_;
    std::unique_ptr<XmlElement> disco_, sharedStatus_, presence_, private_;
};

// Takes every available or unavailable presence. Presences of other accounts are
// consumed and dropped; those of the account's own resources become a Status each,
// signalled one per run in arrival order.
class StatusInTask : public XmppTask {
public:
    explicit StatusInTask(XmppClient* client);

    bool HandleStanza(const XmlElement* stanza) override;
    // Fills a record from one presence (the sender is not checked here).
    static Status ParseStatus(const XmlElement& presence);

    Signal<const Status&> SignalStatus;

protected:
    int ProcessStart() override;
};

}  // namespace ql::buzz
