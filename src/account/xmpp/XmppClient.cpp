/*
 * Runs one client connection from connecting to close. Bytes read from the socket go through the
 * parser, which calls back with the stream header and whole stanzas; these go to the login task
 * until it is done, and after that stanzas are dispatched to the registered tasks by level. Errors
 * and a Disconnect of a started client meet in CloseWithError, where the first cause wins and the
 * change to STATE_CLOSED wakes the task to abort its children. Deferred callbacks hold a weak copy
 * of alive_ and must check it before touching the client.
 */
#include "account/xmpp/XmppClient.h"

#include <algorithm>
#include <cerrno>

#include "account/xmpp/Constants.h"
#include "account/xmpp/SignallingThread.h"
#include "account/xmpp/XmppLog.h"
#include "account/xmpp/XmppLoginTask.h"
#include "account/xmpp/XmppTask.h"

namespace ql::buzz {

XmppClient::XmppClient(TaskParent* parent) : Task(parent) {}

XmppClient::~XmppClient() {
    // Expires the weak copies first, so that a callback raised during the teardown below does
    // nothing.
    alive_.reset();
    StopLoginTimer();
    // Children are gone by now (the runner deletes them first).
    login_.reset();
    socket_.reset();
    parser_.reset();
}

// The first id is "0", since the counter is advanced after it is read.
std::string XmppClient::NextId() { return std::to_string(nextId_++); }

XmppEngine::Error XmppClient::GetError(int* subcode) const {
    if (subcode) *subcode = subcode_;
    return error_;
}

XmppEngine::Error XmppClient::Connect(const XmppClientSettings& settings, const std::string& lang,
                                      std::unique_ptr<AsyncSocket> socket, void*) {
    // A null socket leaves connectCalled_ unset, so a later call may still connect. A socket
    // passed to a refused second call is destroyed with the parameter.
    if (connectCalled_ || !socket) return XmppEngine::ERROR_SOCKET;
    connectCalled_ = true;
    settings_ = settings;
    if (!lang.empty()) settings_.set_lang(lang);
    socket_ = std::move(socket);
    tls_ = settings_.use_tls();
    parser_ = std::make_unique<XmlStreamParser>(this);
    login_ = std::make_unique<XmppLoginTask>(this);

    std::weak_ptr<int> alive = alive_;
    socket_->SignalConnected.connect([this, alive] {
        if (!alive.expired()) OnConnected();
    });
    socket_->SignalRead.connect([this, alive] {
        if (!alive.expired()) OnRead();
    });
    // The client hears a failed connection before anyone else, so that every later
    // observer already reads the error it caused.
    socket_->SignalCloseEvent.connectFirst([this, alive](int err) {
        if (!alive.expired()) OnCloseEvent(err);
    });
    socket_->SetTrustedCertificates(settings_.ca_file());

    // Must precede socket_->Connect: OnConnected ignores a connection reported in any state but
    // STATE_START.
    SetState(XmppEngine::STATE_START);
    if (settings_.user().empty() || settings_.host().empty() || !Jid(settings_.user(), settings_.host(), "").IsValid()) {
        CloseWithError(XmppEngine::ERROR_MISSING_USERNAME, 0, "no user name");
        return XmppEngine::ERROR_MISSING_USERNAME;
    }
    if (!socket_->Connect(settings_.server())) {
        CloseWithError(XmppEngine::ERROR_SOCKET, EINVAL, "cannot connect");
        return XmppEngine::ERROR_SOCKET;
    }
    // The connection may already have failed inside socket_->Connect, in which case no deadline is
    // needed. ERROR_NONE is still returned then, and the failure is found through the state and
    // GetError.
    if (settings_.login_timeout_ms() > 0 && state_ != XmppEngine::STATE_CLOSED) {
        loginTimer_ = contextPost(
            g_main_context_get_thread_default(),
            [this, alive] {
                if (alive.expired()) return;
                StopLoginTimer();
                if (state_ != XmppEngine::STATE_OPEN)
                    CloseWithError(XmppEngine::ERROR_NETWORK_TIMEOUT, ETIMEDOUT, "sign-in timed out");
            },
            settings_.login_timeout_ms(), true);
    }
    return XmppEngine::ERROR_NONE;
}

// Destroying the source keeps it from firing, and the unref gives up the reference held in
// loginTimer_. Clearing the pointer makes repeated calls harmless, which matters because the timer
// callback, LoginDone and CloseWithError all come here.
void XmppClient::StopLoginTimer() {
    if (!loginTimer_) return;
    g_source_destroy(loginTimer_);
    g_source_unref(loginTimer_);
    loginTimer_ = nullptr;
}

XmppEngine::Error XmppClient::Disconnect() {
    // A client that is already closed keeps its first error, and one that never connected has no
    // socket or stream to end.
    if (state_ == XmppEngine::STATE_CLOSED || state_ == XmppEngine::STATE_NONE) {
        if (state_ == XmppEngine::STATE_NONE) SetState(XmppEngine::STATE_CLOSED);
        return XmppEngine::ERROR_NONE;
    }
    CloseWithError(XmppEngine::ERROR_NONE, 0, "");
    return XmppEngine::ERROR_NONE;
}

void XmppClient::SetState(XmppEngine::State s) {
    if (s == state_) return;
    state_ = s;
    // Waking leads the pump to ProcessResponse, which aborts the child tasks.
    if (s == XmppEngine::STATE_CLOSED) Wake();
    SignalStateChange(int(s));
}

void XmppClient::CloseWithError(XmppEngine::Error error, int subcode, const std::string& text) {
    if (state_ == XmppEngine::STATE_CLOSED) return;
    StopLoginTimer();
    // The error is stored before the state changes, so that observers of STATE_CLOSED can read it
    // at once.
    error_ = error;
    subcode_ = subcode;
    errorText_ = text;
    if (error != XmppEngine::ERROR_NONE)
        XmppLog(LS_INFO, "XMPP connection closed: error " + std::to_string(int(error)) +
                             (text.empty() ? "" : " (" + text + ")"));
    if (socket_) {
        auto st = socket_->state();
        bool writable = st == AsyncSocket::STATE_OPEN || st == AsyncSocket::STATE_TLS_OPEN;
        // The end tag is sent only if our header went out and the peer may still be listening.
        // After a lost connection, a socket error or a time-out it is left out; after a stream or
        // XML error, or a plain Disconnect, it is sent.
        if (streamStarted_ && writable && error != XmppEngine::ERROR_CONNECTION_CLOSED &&
            error != XmppEngine::ERROR_SOCKET && error != XmppEngine::ERROR_NETWORK_TIMEOUT)
            Write("</stream:stream>");
        socket_->Close();
    }
    SetState(XmppEngine::STATE_CLOSED);
}

void XmppClient::SignalError(XmppEngine::Error error, int subcode, const std::string& text) {
    CloseWithError(error, subcode, text);
}

int XmppClient::ProcessStart() { return STATE_RESPONSE; }

int XmppClient::ProcessResponse() {
    if (state_ == XmppEngine::STATE_CLOSED && !childrenAborted_) {
        // The tasks of a closed stream end; the client itself stays with its pump.
        childrenAborted_ = true;
        AbortAllChildren();
    }
    // The client stays blocked until the next Wake. childrenAborted_ keeps later wakes from
    // aborting the children twice.
    return STATE_BLOCKED;
}

void XmppClient::OnConnected() {
    if (state_ != XmppEngine::STATE_START) return;
    SetState(XmppEngine::STATE_OPENING);
    login_->Start();
}

void XmppClient::OnRead() {
    std::weak_ptr<int> alive = alive_;
    char buf[16384];
    size_t n = 0;
    // A server that never stops sending must not hold the thread: after a bounded amount
    // the rest is read on a later turn, so timers (the sign-in deadline, pings) and the
    // tunnels still run. Bytes TLS has already decrypted raise no socket event: post.
    for (int reads = 0;; ++reads) {
        // 64 reads of at most 16384 bytes make 1048576 bytes per turn. Bytes dropped after a close
        // count towards this too.
        if (reads == kMaxReadsPerEvent) {
            if (!readPosted_) {  // one pending turn at a time, however many events come
                readPosted_ = true;
                contextPost(g_main_context_get_thread_default(), [this, alive] {
                    if (alive.expired()) return;
                    readPosted_ = false;
                    OnRead();
                });
            }
            return;
        }
        if (!socket_ || !socket_->Read(buf, sizeof buf, &n)) return;
        // After a close the connection may linger until the pump goes; what still
        // arrives is read and dropped, so that the socket never stays readable.
        if (state_ == XmppEngine::STATE_CLOSED) continue;
        SignalLogInput(buf, int(n));
        // A log listener may have destroyed the client, so no member may be touched before this
        // check.
        if (alive.expired()) return;
        // The result can be ignored: a failure arrives through ParseError, which closes the
        // client, and the next pass drops what follows.
        parser_->Parse(buf, n);
        if (alive.expired()) return;
    }
}

void XmppClient::OnCloseEvent(int err) {
    if (state_ == XmppEngine::STATE_CLOSED) return;
    // Read before CloseWithError closes the socket.
    std::string detail = socket_ ? socket_->FailureDetail() : "";
    auto st = socket_ ? socket_->state() : AsyncSocket::STATE_CLOSED;
    // The handshake is tested first, as state_ alone cannot tell it from other sign-in steps.
    // Otherwise the state decides: ECONNRESET in STATE_START gives ERROR_SOCKET, while the same
    // number once the stream is opening or open gives ERROR_CONNECTION_CLOSED.
    if (st == AsyncSocket::STATE_TLS_CONNECTING)
        CloseWithError(XmppEngine::ERROR_TLS, err, detail.empty() ? "TLS handshake failed" : detail);
    else if (state_ == XmppEngine::STATE_START && err == ETIMEDOUT)
        CloseWithError(XmppEngine::ERROR_NETWORK_TIMEOUT, err, "connection timed out");
    else if (state_ == XmppEngine::STATE_START)
        CloseWithError(XmppEngine::ERROR_SOCKET, err, "cannot connect");
    else
        CloseWithError(XmppEngine::ERROR_CONNECTION_CLOSED, err, "connection closed");
}

void XmppClient::Write(const std::string& text) {
    if (!socket_) return;
    SignalLogOutput(text.data(), int(text.size()));
    socket_->Write(text.data(), text.size());
}

void XmppClient::InternalSendStart(const std::string& domain) {
    streamStarted_ = true;
    // Written by hand because the element has to stay open for the whole stream; CloseWithError
    // writes its end tag. The default namespace declared here is the one SendStanza passes to Str.
    Write("<stream:stream to=\"" + XmlEscapeAttr(domain) + "\" xml:lang=\"" + XmlEscapeAttr(settings_.lang()) +
          "\" version=\"1.0\" xmlns:stream=\"" + NS_STREAM + "\" xmlns=\"" + NS_CLIENT + "\">");
}

bool XmppClient::StartTls(const std::string& domain) {
    std::string name = settings_.tls_server_domain().empty() ? domain : settings_.tls_server_domain();
    if (!socket_ || !socket_->StartTls(name)) return false;
    encrypted_ = true;
    return true;
}

void XmppClient::LoginDone(const Jid& boundJid) {
    // Set before the state changes, so that observers of STATE_OPEN already see the bound JID.
    jid_ = boundJid;
    StopLoginTimer();
    SetState(XmppEngine::STATE_OPEN);
}

XmppEngine::Error XmppClient::SendStanza(const XmlElement& stanza) {
    if (state_ != XmppEngine::STATE_OPEN) return XmppEngine::ERROR_CONNECTION_CLOSED;
    Write(stanza.Str(NS_CLIENT));
    return XmppEngine::ERROR_NONE;
}

// The text goes out unchanged, so the caller must supply well-formed XML that fits inside the open
// stream.
XmppEngine::Error XmppClient::SendRaw(const std::string& text) {
    if (state_ != XmppEngine::STATE_OPEN) return XmppEngine::ERROR_CONNECTION_CLOSED;
    Write(text);
    return XmppEngine::ERROR_NONE;
}

XmppEngine::Error XmppClient::SendStanzaError(const XmlElement& original, const std::string& type,
                                              const std::string& condition, const std::string& text) {
    // Never answer an error with an error.
    if (original.Attr(QN_TYPE) == STR_ERROR) return XmppEngine::ERROR_NONE;
    XmlElement reply(original.Name());
    if (original.HasAttr(QN_FROM)) reply.SetAttr(QN_TO, original.Attr(QN_FROM));
    if (original.HasAttr(QN_ID)) reply.SetAttr(QN_ID, original.Attr(QN_ID));
    reply.SetAttr(QN_TYPE, STR_ERROR);
    XmlElement* err = reply.AddElement(QN_ERROR);
    err->SetAttr(QN_TYPE, type);
    err->AddElement(QName(NS_STANZA_ERRORS, condition), true);
    if (!text.empty()) err->AddElement(QName(NS_STANZA_ERRORS, "text"), true)->SetBodyText(text);
    return SendStanza(reply);
}

void XmppClient::AddXmppTask(XmppTask* task, XmppHandlerLevel level) {
    // The level indexes handlers_, so one out of range is silently ignored and the task receives
    // nothing.
    if (level <= HL_NONE || level > HL_ALL) return;
    handlers_[level].push_back(task);
}

// The lists hold plain pointers, so a task must be removed before it is destroyed. It is taken out
// of every level, and this may happen while Dispatch is running.
void XmppClient::RemoveXmppTask(XmppTask* task) {
    for (auto& v : handlers_) v.erase(std::remove(v.begin(), v.end(), task), v.end());
}

void XmppClient::StreamStart(const XmlElement& header) {
    if (header.Name() != QN_STREAM_STREAM) {
        CloseWithError(XmppEngine::ERROR_XML, 0, "not an XMPP stream");
        return;
    }
    // A new header also arrives after each parser reset during sign-in. Once the login task is
    // done, headers are ignored.
    if (login_ && !login_->IsDone()) login_->IncomingStanza(&header, true);
}

void XmppClient::Stanza(std::unique_ptr<XmlElement> stanza) {
    // Closing does not stop the parser, so the rest of a chunk can still deliver stanzas.
    if (state_ == XmppEngine::STATE_CLOSED) return;
    // Checked ahead of the login task, so a stream error ends the client in either phase. With the
    // children conflict and text, the error text becomes "conflict".
    if (stanza->Name() == QN_STREAM_ERROR) {
        std::string cond;
        for (auto* e : stanza->Elements())
            if (e->Name().ns == NS_STREAM_ERRORS && e->Name().local != "text") cond = e->Name().local;
        CloseWithError(XmppEngine::ERROR_STREAM, 0, cond.empty() ? "stream error" : cond);
        return;
    }
    if (login_ && !login_->IsDone()) {
        // The login task only borrows the stanza, which is freed on return. The stanza that
        // completes the sign-in is not dispatched as well.
        login_->IncomingStanza(stanza.get(), false);
        return;
    }
    if (state_ == XmppEngine::STATE_OPEN) Dispatch(*stanza);
}

void XmppClient::Dispatch(const XmlElement& stanza) {
    std::weak_ptr<int> alive = alive_;
    // Tasks at HL_PEEK all see the stanza and their result is ignored; from the next level on, the
    // first task to return true ends the search.
    for (int level = HL_PEEK; level <= HL_ALL; ++level) {
        auto list = handlers_[level];  // tasks may come and go while handling
        for (XmppTask* t : list) {
            auto& cur = handlers_[level];
            // The copy may name a task that an earlier handler removed and deleted, so its pointer
            // is only compared here, not followed, until it is found in the live list.
            if (std::find(cur.begin(), cur.end(), t) == cur.end()) continue;
            bool taken = t->HandleStanza(&stanza);
            if (alive.expired()) return;
            if (taken && level != HL_PEEK) return;
        }
    }
    // Nobody took it: a request still deserves an answer.
    if (stanza.Name() == QN_IQ) {
        const std::string& type = stanza.Attr(QN_TYPE);
        // Results and errors get no reply, as they are answers themselves.
        if (type == STR_GET || type == STR_SET) SendStanzaError(stanza, "cancel", "service-unavailable", "");
    }
}

// The connection still works at this point, so CloseWithError answers with our own end tag.
void XmppClient::StreamEnd() { CloseWithError(XmppEngine::ERROR_DOCUMENT_CLOSED, 0, "the server ended the stream"); }

void XmppClient::ParseError(const std::string& what) { CloseWithError(XmppEngine::ERROR_XML, 0, what); }

}  // namespace ql::buzz
