// The byte channel under an XMPP client: connect, read, write, close and TLS.
#pragma once

#include <cstddef>
#include <string>

#include "account/xmpp/Signal.h"
#include "account/xmpp/XmppClientSettings.h"

namespace ql::buzz {

class AsyncSocket {
public:
    enum State {
        STATE_CLOSED = 0,
        STATE_CLOSING = 1,
        STATE_CONNECTING = 2,
        STATE_OPEN = 3,
        STATE_TLS_CONNECTING = 4,
        STATE_TLS_OPEN = 5,
    };
    enum Error { ERROR_NONE = 0 };

    virtual ~AsyncSocket() = default;
    virtual State state() = 0;
    virtual Error error() = 0;
    virtual int GetError() = 0;
    virtual bool Connect(const SocketAddress& addr) = 0;
    virtual bool Read(char* data, size_t len, size_t* len_read) = 0;
    virtual bool Write(const char* data, size_t len) = 0;
    virtual bool Close() = 0;
    // Starts the TLS handshake; `domainname` is the name the certificate must carry.
    virtual bool StartTls(const std::string& domainname) = 0;
    // The trusted authorities for StartTls (PEM file; empty: the system store).
    virtual void SetTrustedCertificates(const std::string& caFile) { (void)caFile; }
    // Why the connection or its TLS failed, in words that hold no secret ("" if unknown).
    virtual std::string FailureDetail() const { return ""; }

    Signal<> SignalConnected;
    Signal<> SignalSSLConnected;
    Signal<> SignalClosed;
    Signal<> SignalRead;
    Signal<> SignalError;
    // The connection closed under us or failed: carries a Linux error number (0 for an
    // orderly close by the peer). The state is left as it was.
    Signal<int> SignalCloseEvent;
};

}  // namespace ql::buzz
