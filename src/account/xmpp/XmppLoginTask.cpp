/*
 * Drives a sign-in as a loop over states: a state sends something and returns to wait, or checks
 * the server's answer and moves on. The path runs up to three times from LOGINSTATE_INIT, because
 * XMPP restarts the stream after STARTTLS and again after authentication; the client's encrypted_
 * and this task's authenticated_ decide where a pass goes once the features arrive. Start() runs
 * the first step, IncomingStanza() feeds the later ones, and client_ does the writing. Failure()
 * ends the sign-in for good, while LOGINSTATE_DONE hands the bound address to the client.
 */
#include "account/xmpp/XmppLoginTask.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "account/xmpp/Constants.h"
#include "account/xmpp/Jid.h"
#include "account/xmpp/XmppClient.h"

namespace ql::buzz {

namespace {

// EVP_EncodeBlock writes four characters for every three input bytes or part of them, then a NUL:
// 7 bytes need 12 characters, so the buffer holds 13. The buffer is cleansed because the input may
// hold a password.
std::string base64(const std::string& in) {
    std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
    std::string s(reinterpret_cast<char*>(out.data()), size_t(n));
    OPENSSL_cleanse(out.data(), out.size());
    return s;
}

// OPENSSL_cleanse is not optimised away as a plain memset of a dying buffer can be; clear() alone
// would leave the bytes in memory.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

XmppLoginTask::XmppLoginTask(XmppClient* client) : client_(client) {}

void XmppLoginTask::Start() {
    state_ = LOGINSTATE_INIT;
    Advance(nullptr);
}

void XmppLoginTask::IncomingStanza(const XmlElement* element, bool isStart) {
    if (failed_ || state_ == LOGINSTATE_DONE) return;
    // A header is accepted in LOGINSTATE_STREAMSTART_SENT and nowhere else, and nothing but a
    // header is accepted there. A stanza arriving before the header fails, and so does a second
    // header during SASL.
    if (isStart != (state_ == LOGINSTATE_STREAMSTART_SENT)) {
        // A stream header where a stanza was due, or the other way round.
        Failure(XmppEngine::ERROR_XML, 0, "unexpected stream header");
        return;
    }
    Advance(element);
}

void XmppLoginTask::Failure(XmppEngine::Error error, int subcode, const std::string& text) {
    // Set before the signal, so that an element delivered while handlers run is dropped by
    // IncomingStanza(). Callers return straight after this call.
    failed_ = true;
    client_->SignalError(error, subcode, text);
}

void XmppLoginTask::Advance(const XmlElement* element) {
    const XmppClientSettings& s = client_->settings_;
    // Each turn runs one state. A break goes on to the next state at once; a return waits for
    // another element or ends the sign-in. A state that has used up its element sets it to
    // nullptr, so that a later waiting state cannot take the same element for its own answer.
    for (;;) {
        if (failed_) return;
        switch (state_) {
            case LOGINSTATE_INIT: {
                // Features of the previous stream no longer hold: before TLS a server offers
                // STARTTLS, afterwards its mechanisms, and after authentication binding.
                features_.reset();
                // TLS from the first byte: the handshake starts before the stream header,
                // which waits in the socket's queue and leaves encrypted.
                if (client_->tls_ == TLS_REQUIRED && !client_->encrypted_) {
                    std::string host = s.server().host;
                    if (!client_->StartTls(host)) {
                        Failure(XmppEngine::ERROR_TLS, 0, "cannot start TLS");
                        return;
                    }
                    client_->tls_ = TLS_DISABLED;  // no STARTTLS inside TLS
                }
                client_->InternalSendStart(s.host());
                state_ = LOGINSTATE_STREAMSTART_SENT;
                return;  // wait for the server's header
            }
            case LOGINSTATE_STREAMSTART_SENT: {
                if (!element) return;
                if (element->Attr(QName("", "version")) != "1.0") {
                    Failure(XmppEngine::ERROR_VERSION, 0, "the server does not speak XMPP 1.0");
                    return;
                }
                state_ = LOGINSTATE_STARTED_XMPP;
                return;  // wait for the features
            }
            case LOGINSTATE_STARTED_XMPP: {
                if (!element) return;
                if (element->Name() != QN_STREAM_FEATURES) {
                    Failure(XmppEngine::ERROR_XML, 0, "stream features expected");
                    return;
                }
                // A copy, because element is cleared below while LOGINSTATE_AUTH_INIT and
                // LOGINSTATE_BIND_INIT still look up their offers in it.
                features_ = std::make_unique<XmlElement>(*element);
                element = nullptr;
                if (!client_->encrypted_) {
                    // TLS is required, whatever the server offers: no STARTTLS offer (or an
                    // offer stripped on the way) ends the sign-in before any credential.
                    if (features_->FirstNamed(QN_TLS_STARTTLS) && client_->tls_ != TLS_DISABLED) {
                        state_ = LOGINSTATE_TLS_INIT;
                    } else {
                        Failure(XmppEngine::ERROR_TLS, 0, "the server does not offer TLS");
                        return;
                    }
                } else if (!authenticated_) {
                    // Encrypted but not signed in is the pass after TLS; the pass after SASL
                    // success goes on to binding.
                    state_ = LOGINSTATE_AUTH_INIT;
                } else {
                    state_ = LOGINSTATE_BIND_INIT;
                }
                break;
            }
            case LOGINSTATE_TLS_INIT: {
                XmlElement starttls(QN_TLS_STARTTLS, true);
                client_->Write(starttls.Str(NS_CLIENT));
                state_ = LOGINSTATE_TLS_REQUESTED;
                return;
            }
            case LOGINSTATE_TLS_REQUESTED: {
                if (!element) return;
                if (element->Name() != QN_TLS_PROCEED) {
                    Failure(XmppEngine::ERROR_TLS, 0, "the server refused STARTTLS");
                    return;
                }
                element = nullptr;
                if (!client_->StartTls(s.host())) {
                    Failure(XmppEngine::ERROR_TLS, 0, "cannot start TLS");
                    return;
                }
                client_->tls_ = TLS_ENABLED;
                client_->RaiseReset();
                // The stream inside TLS begins from scratch with a new header and new features;
                // what the server offered in clear text is not used again.
                state_ = LOGINSTATE_INIT;
                break;
            }
            case LOGINSTATE_AUTH_INIT: {
                // PLAIN carries the password itself: only ever inside TLS.
                if (!client_->encrypted_) {
                    Failure(XmppEngine::ERROR_TLS, 0, "refusing to authenticate without TLS");
                    return;
                }
                bool plain = false;
                if (const XmlElement* mechs = features_->FirstNamed(QN_SASL_MECHANISMS)) {
                    for (auto* m : mechs->ElementsNamed(QN_SASL_MECHANISM))
                        if (m->BodyText() == "PLAIN") plain = true;
                }
                if (!plain) {
                    Failure(XmppEngine::ERROR_AUTH, 0, "no supported authentication mechanism");
                    return;
                }
                // Reserving the full size keeps the string from growing in steps, which would
                // leave copies of the password in freed memory. The SASL PLAIN message is an empty
                // authorisation identity, NUL, user, NUL, password: user ann with password pw
                // gives 7 bytes.
                std::string message;
                message.reserve(s.user().size() + s.pass().size() + 2);
                message.push_back('\0');
                message += s.user();
                message.push_back('\0');
                message += s.pass();
                std::string payload = base64(message);
                wipe(message);
                std::string auth = "<auth xmlns=\"" + NS_SASL + "\" mechanism=\"PLAIN\">" + payload + "</auth>";
                wipe(payload);
                client_->Write(auth);
                wipe(auth);
                state_ = LOGINSTATE_SASL_RUNNING;
                return;
            }
            case LOGINSTATE_SASL_RUNNING: {
                if (!element) return;
                if (element->Name() == QN_SASL_SUCCESS) {
                    // Has to be set before the restart: it sends the next features to binding, and
                    // without it the task would authenticate again.
                    authenticated_ = true;
                    client_->RaiseReset();
                    element = nullptr;
                    state_ = LOGINSTATE_INIT;
                    break;
                }
                if (element->Name() == QN_SASL_FAILURE) {
                    std::string cond;
                    // The first child names the reason, such as not-authorized or
                    // account-disabled; a failure without children reports not-authorized.
                    if (auto* first = element->FirstElement()) cond = first->Name().local;
                    Failure(XmppEngine::ERROR_UNAUTHORIZED, 0, cond.empty() ? "not-authorized" : cond);
                    return;
                }
                Failure(XmppEngine::ERROR_AUTH, 0, "unexpected answer to authentication");
                return;
            }
            case LOGINSTATE_BIND_INIT: {
                const XmlElement* bind = features_->FirstNamed(QN_BIND_BIND);
                if (!bind) {
                    Failure(XmppEngine::ERROR_BIND, 0, "the server offers no resource binding");
                    return;
                }
                // A session is requested when the server offers it and does not mark it optional.
                // No offer, or an offer with an optional child, ends the sign-in right after
                // binding.
                const XmlElement* session = features_->FirstNamed(QN_SESSION_SESSION);
                sessionWanted_ = session && !session->FirstNamed(QN_SESSION_OPTIONAL);
                iqId_ = "bind_" + client_->NextId();
                XmlElement iq(QN_IQ);
                iq.SetAttr(QN_TYPE, STR_SET);
                iq.SetAttr(QN_ID, iqId_);
                XmlElement* b = iq.AddElement(QN_BIND_BIND, true);
                if (!s.resource().empty()) b->AddElement(QN_BIND_RESOURCE)->SetBodyText(s.resource());
                client_->Write(iq.Str(NS_CLIENT));
                state_ = LOGINSTATE_BIND_REQUESTED;
                return;
            }
            case LOGINSTATE_BIND_REQUESTED: {
                if (!element) return;
                if (element->Name() != QN_IQ || element->Attr(QN_ID) != iqId_) return;  // not ours: ignore
                if (element->Attr(QN_TYPE) != STR_RESULT) {
                    Failure(XmppEngine::ERROR_BIND, 0, "resource binding refused");
                    return;
                }
                const XmlElement* b = element->FirstNamed(QN_BIND_BIND);
                const XmlElement* j = b ? b->FirstNamed(QN_BIND_JID) : nullptr;
                // A missing bind or jid element becomes an empty address and meets the same check
                // as a real one. An answer naming user bob when ann signed in is refused, even
                // with the right domain and a resource.
                Jid bound(j ? j->BodyText() : "");
                // The server may choose the resource, never another account.
                if (!bound.IsFull() || !bound.BareEquals(Jid(s.user(), s.host(), ""))) {
                    Failure(XmppEngine::ERROR_BIND, 0, "the server bound an unexpected address");
                    return;
                }
                client_->jid_ = bound;
                element = nullptr;
                if (sessionWanted_) {
                    iqId_ = "sess_" + client_->NextId();
                    XmlElement iq(QN_IQ);
                    iq.SetAttr(QN_TYPE, STR_SET);
                    iq.SetAttr(QN_ID, iqId_);
                    iq.AddElement(QN_SESSION_SESSION, true);
                    client_->Write(iq.Str(NS_CLIENT));
                    state_ = LOGINSTATE_SESSION_REQUESTED;
                    return;
                }
                state_ = LOGINSTATE_DONE;
                break;
            }
            case LOGINSTATE_SESSION_REQUESTED: {
                if (!element) return;
                if (element->Name() != QN_IQ || element->Attr(QN_ID) != iqId_) return;
                if (element->Attr(QN_TYPE) != STR_RESULT) {
                    Failure(XmppEngine::ERROR_BIND, 0, "session refused");
                    return;
                }
                element = nullptr;
                state_ = LOGINSTATE_DONE;
                break;
            }
            case LOGINSTATE_DONE:
                features_.reset();
                client_->LoginDone(client_->jid_);
                return;
        }
    }
}

}  // namespace ql::buzz
