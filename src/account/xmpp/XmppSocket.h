// The XMPP client's socket: a non-blocking TCP connection on the calling thread's GLib
// main context, with OpenSSL TLS that can start at the first byte or after STARTTLS,
// and a send queue that grows while the server is slow to read, up to kMaxQueuedBytes. The server certificate is always verified: against the
// trusted authorities (the system store, or a CA file) and the expected host name.
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "account/xmpp/AsyncSocket.h"
#include "account/xmpp/XmppEngine.h"

namespace ql {
struct GioApi;
}

namespace ql::buzz {

class XmppSocket : public AsyncSocket {
public:
    static constexpr double kConnectTimeoutSeconds = 30;
    // Bytes that may wait to be sent. A write that would queue more fails, and the
    // connection closes with ENOBUFS: the server has stopped reading.
    static constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;

    explicit XmppSocket(TlsOptions tls);
    ~XmppSocket() override;

    State state() override { return state_; }
    Error error() override { return ERROR_NONE; }
    int GetError() override { return 0; }
    bool Connect(const SocketAddress& addr) override;
    bool Read(char* data, size_t len, size_t* len_read) override;
    bool Write(const char* data, size_t len) override;
    bool Close() override;
    bool StartTls(const std::string& domainname) override;
    void SetTrustedCertificates(const std::string& caFile) override { caFile_ = caFile; }
    std::string FailureDetail() const override { return tlsFailure_; }

    // Why the last TLS handshake failed ("" when it did not), e.g. the certificate
    // verification result. Safe to show or log: it holds no secret.
    const std::string& tlsFailure() const { return tlsFailure_; }
    // The verification result of the last handshake (X509_V_OK when it verified).
    long tlsVerifyResult() const { return verifyResult_; }
    size_t queuedBytes() const { return queue_.size() - head_; }
    int fd() const { return fd_; }

private:
    friend struct XmppSocketAccess;
    struct FdSource;
    void resolved(std::vector<std::vector<uint8_t>> addrs, int error);
    void tryNextAddress();
    void connectFinished(int err);
    void onFdEvents(GIOCondition cond);
    void updateWatch();
    void drain();
    void handshake();
    void raiseClose(int err);
    void stopWatching();
    void clearTimeout();

    TlsOptions tls_;
    State state_ = STATE_CLOSED;
    int fd_ = -1;
    GMainContext* context_ = nullptr;
    GSource* watch_ = nullptr;
    gpointer watchTag_ = nullptr;
    GSource* timeout_ = nullptr;
    GCancellable* cancel_ = nullptr;
    const GioApi* gio_ = nullptr;  // loaded by Connect()
    std::vector<std::vector<uint8_t>> addrs_;  // native sockaddrs still to try
    int lastConnectError_ = 0;
    bool connecting_ = false;
    bool closeRaised_ = false;
    bool wantWrite_ = false;  // TLS needs the socket writable to go on

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string caFile_;
    std::string tlsFailure_;
    long verifyResult_ = 0;

    std::vector<char> queue_;
    size_t head_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql::buzz
