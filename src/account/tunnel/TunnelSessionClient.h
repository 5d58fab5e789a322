// Peer-to-peer tunnels over the account's XMPP connection: a Jingle session (XEP-0166)
// whose content carries a tunnel description in the "http://www.google.com/talk/tunnel"
// namespace naming the service wanted, and an ICE transport run by libnice's reliable
// agent, whose pseudo-TCP gives one ordered byte stream.
//
// This device only starts tunnels (the initiator side): session-initiate with the
// description and our candidates, candidates from the peer in session-accept and
// transport-info, session-terminate at the end. Tunnels that peers offer are declined.
// Session messages are taken only from the session's own peer.
//
// The ICE dialect is a setting. The Google-compatible one is what companion servers speak
// (candidates in "http://www.google.com/transport/p2p" with a user name each); it can use
// a STUN server but relays only through Google's old relay protocol. RFC 5245 (candidates
// in "urn:xmpp:jingle:transports:ice-udp:1") works with standard STUN and TURN servers.
#pragma once

#include <glib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/tasks/JingleInfoTask.h"
#include "account/tunnel/StreamInterface.h"
#include "account/xmpp/Jid.h"
#include "account/xmpp/XmlElement.h"
#include "account/xmpp/XmppClientSettings.h"

namespace ql::buzz {
class XmppClient;
}

namespace ql::tunnel {

inline const std::string NS_JINGLE = "urn:xmpp:jingle:1";
inline const std::string NS_TUNNEL = "http://www.google.com/talk/tunnel";
inline const std::string NS_GOOGLE_P2P = "http://www.google.com/transport/p2p";
inline const std::string NS_ICE_UDP = "urn:xmpp:jingle:transports:ice-udp:1";

enum class IceDialect { Google = 0, Rfc5245 = 1 };

struct IceConfig {
    IceDialect dialect = IceDialect::Google;
    std::vector<buzz::SocketAddress> stunHosts;
    std::vector<buzz::RelayServer> relayHosts;
    bool forceRelay = false;  // only relayed candidates (hides the host's addresses)
    // The host addresses ICE may use (numeric); empty: every interface but loopback.
    std::vector<std::string> localAddresses;
};

class TunnelSession;
class JingleTask;

class TunnelSessionClient {
public:
    // How long a tunnel may take to open (ICE checks and the pseudo-TCP handshake).
    static constexpr unsigned kOpenTimeoutMs = 30000;
    static constexpr size_t kMaxRemoteCandidates = 32;

    // Runs on the calling thread's GLib main context, with the client's stanzas.
    TunnelSessionClient(buzz::XmppClient* client, IceConfig config);
    // Closes every tunnel still open (their owners see SE_CLOSE).
    ~TunnelSessionClient();

    // The account's XMPP connection went away (`Detach`) or opened again (`Attach`, with
    // the new connection's client). Tunnels that are open go on meanwhile over their own
    // peer-to-peer paths; what they would say to their peers over XMPP is dropped, and
    // tunnels asked for meanwhile wait for the connection (their open time-out running).
    void Detach();
    void Attach(buzz::XmppClient* client);
    bool attached() const { return client_ != nullptr; }
    TunnelSessionClient(const TunnelSessionClient&) = delete;
    TunnelSessionClient& operator=(const TunnelSessionClient&) = delete;

    // The STUN and relay servers are asked of the account's server once the connection
    // opens. Until setIceConfig brings the answer, new tunnels wait for it (their open
    // time-out already running): gathered without them, a relay-only tunnel would have
    // no candidate at all.
    void awaitServers() { serversPending_ = true; }
    void setIceConfig(const IceConfig& config);
    const IceConfig& iceConfig() const { return config_; }

    // Starts a tunnel to `to` (a full JID) for the service named by `description`. The
    // caller owns the stream; it reports SE_OPEN when bytes can flow and SE_CLOSE when the
    // tunnel failed or ended. Closing or destroying it ends the session.
    StreamInterface* CreateTunnel(const buzz::Jid& to, const std::string& description);

    size_t sessionCount() const { return sessions_.size(); }

private:
    friend class TunnelSession;
    friend class JingleTask;
    bool HandleStanza(const buzz::XmlElement& stanza);
    // Sends over the current connection; dropped while there is none.
    void Send(const buzz::XmlElement& stanza);
    std::string NextId();
    buzz::Jid ownJid() const;
    // The sessions that wait for the servers or the connection start gathering.
    void GatherWaiting();
    void Forget(TunnelSession* session);
    void Decline(const buzz::XmlElement& iq, const buzz::XmlElement& jingle);

    buzz::XmppClient* client_;
    IceConfig config_;
    JingleTask* task_ = nullptr;
    std::map<std::string, TunnelSession*> sessions_;  // by session id
    bool serversPending_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql::tunnel
