// The XMPP client: one stream to the server over an AsyncSocket, the sign-in (see
// XmppLoginTask), then the stanzas of the open stream handed to the tasks below it by
// handler level. It is itself a task under a TaskRunner (the pump), which owns it.
//
// TLS is never optional: a server that does not offer STARTTLS is refused before any
// credential leaves, and SASL PLAIN runs only inside a verified TLS connection.
#pragma once

#include <glib.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "account/xmpp/AsyncSocket.h"
#include "account/xmpp/Jid.h"
#include "account/xmpp/Signal.h"
#include "account/xmpp/Task.h"
#include "account/xmpp/XmlStreamParser.h"
#include "account/xmpp/XmppClientSettings.h"
#include "account/xmpp/XmppEngine.h"

namespace ql::buzz {

class XmppTask;
class XmppLoginTask;

class XmppClient : public Task, public XmlStreamParser::Handler {
public:
    explicit XmppClient(TaskParent* parent);
    ~XmppClient() override;

    // Starts connecting with `settings` over `socket`, which the client then owns. A
    // client connects once: later calls return an error and change nothing.
    XmppEngine::Error Connect(const XmppClientSettings& settings, const std::string& lang,
                              std::unique_ptr<AsyncSocket> socket, void* preauth = nullptr);
    // Ends the stream and closes; the state becomes STATE_CLOSED with no error.
    XmppEngine::Error Disconnect();

    XmppEngine::State GetState() const { return state_; }
    // The last error; `subcode` receives its detail (a Linux error number for socket
    // errors and closes).
    XmppEngine::Error GetError(int* subcode) const;
    // Words for the last error (the stream error's condition, the TLS failure...).
    const std::string& GetErrorText() const { return errorText_; }
    // The full JID the server bound (empty until the stream is open).
    const Jid& jid() const { return jid_; }
    const XmppClientSettings& settings() const { return settings_; }
    bool IsEncrypted() const { return encrypted_; }
    // The next stanza id: a decimal counter.
    std::string NextId();

    XmppEngine::Error SendStanza(const XmlElement& stanza);
    XmppEngine::Error SendRaw(const std::string& text);
    XmppEngine::Error SendStanzaError(const XmlElement& original, const std::string& type,
                                      const std::string& condition, const std::string& text);

    void AddXmppTask(XmppTask* task, XmppHandlerLevel level);
    void RemoveXmppTask(XmppTask* task);

    AsyncSocket* socket() const { return socket_.get(); }

    Signal<int> SignalStateChange;  // XmppEngine::State
    // The stream's bytes as text (after TLS decryption / before TLS encryption).
    Signal<const char*, int> SignalLogInput;
    Signal<const char*, int> SignalLogOutput;

protected:
    int ProcessStart() override;
    int ProcessResponse() override;

private:
    friend class XmppLoginTask;

    // From the login task.
    void InternalSendStart(const std::string& domain);
    bool StartTls(const std::string& domain);
    void RaiseReset() { parser_->Reset(); }
    void LoginDone(const Jid& boundJid);
    void SignalError(XmppEngine::Error error, int subcode, const std::string& text = "");

    // Socket events.
    void OnConnected();
    void OnRead();
    void OnCloseEvent(int err);

    // Stream events.
    void StreamStart(const XmlElement& header) override;
    void Stanza(std::unique_ptr<XmlElement> stanza) override;
    void StreamEnd() override;
    void ParseError(const std::string& what) override;

    void Dispatch(const XmlElement& stanza);
    void SetState(XmppEngine::State s);
    void CloseWithError(XmppEngine::Error error, int subcode, const std::string& text);
    void Write(const std::string& text);
    void StopLoginTimer();

    static constexpr int kMaxReadsPerEvent = 64;  // 1 MiB at most per socket event

    XmppClientSettings settings_;
    std::unique_ptr<AsyncSocket> socket_;
    std::unique_ptr<XmlStreamParser> parser_;
    std::unique_ptr<XmppLoginTask> login_;
    XmppEngine::State state_ = XmppEngine::STATE_NONE;
    XmppEngine::Error error_ = XmppEngine::ERROR_NONE;
    int subcode_ = 0;
    std::string errorText_;
    Jid jid_;
    bool connectCalled_ = false;
    bool streamStarted_ = false;  // we sent a stream header on the current connection
    bool encrypted_ = false;
    bool childrenAborted_ = false;
    TlsOptions tls_ = TLS_ENABLED;
    uint64_t nextId_ = 0;
    std::array<std::vector<XmppTask*>, 6> handlers_;
    GSource* loginTimer_ = nullptr;  // the sign-in deadline, while signing in
    bool readPosted_ = false;        // a later turn will go on reading
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql::buzz
