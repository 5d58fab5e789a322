// Runs real sign-ins on a signalling thread and collects what happened, for the XMPP
// integration tests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

#include "account/xmpp/Constants.h"
#include "account/xmpp/PeerRecords.h"
#include "account/xmpp/SignallingThread.h"
#include "account/xmpp/StanzaLog.h"
#include "account/xmpp/XmppPump.h"
#include "account/xmpp/XmppSocket.h"
#include "account/xmpp/XmppTask.h"
#include "support/Peer.h"
#include "support/TestDeadline.h"

namespace ql::test {

// Takes every stanza of one name at HL_TYPE and keeps a copy.
class CollectTask : public buzz::XmppTask {
public:
    // The mutex and the vector are borrowed, so both must outlive the task. XmppSession passes its
    // own members and drops the pump in close() before they are destroyed.
    CollectTask(buzz::XmppClient* client, buzz::QName name, std::mutex* m, std::vector<buzz::XmlElement>* out)
        : XmppTask(client, buzz::HL_TYPE), name_(std::move(name)), m_(m), out_(out) {}
    bool HandleStanza(const buzz::XmlElement* stanza) override {
        // A stanza of another name is declined with false and not stored. A matching one is copied
        // under the lock, because the test thread reads the same vector.
        if (stanza->Name() != name_) return false;
        std::lock_guard<std::mutex> lk(*m_);
        out_->push_back(*stanza);
        return true;
    }

protected:
    // The task has no steps of its own to run: it starts out blocked, and its work happens in
    // HandleStanza.
    int ProcessStart() override { return STATE_BLOCKED; }

private:
    buzz::QName name_;
    std::mutex* m_;
    std::vector<buzz::XmlElement>* out_;
};

// One account connection on its own signalling thread.
class XmppSession {
public:
    XmppSession() = default;
    ~XmppSession() { close(); }

    // A resource of its own for every session: tests run in parallel on one account, and
    // a second sign-in with the same resource would end the first.
    static std::string uniqueResource(const std::string& base = "Quenlo.linux.") {
        // The process id separates test programs running side by side, the counter separates
        // sessions within one. In process 4321 the first default call gives "Quenlo.linux.4321-1",
        // the next "Quenlo.linux.4321-2".
        static std::atomic<int> n{0};
        return base + std::to_string(::getpid()) + "-" + std::to_string(++n);
    }

    // The default resource is evaluated anew on each call, so two sessions built from the same
    // account still differ. directTls picks the port and the TLS mode together; they have to
    // match, since one port expects TLS from the first byte and the other a STARTTLS request.
    static buzz::XmppClientSettings settingsFor(const Peer& p, const std::string& user, const std::string& pass,
                                                bool directTls, const std::string& resource = uniqueResource()) {
        buzz::XmppClientSettings s;
        s.set_user(user);
        s.set_host(p.get("DOMAIN", "localhost"));
        s.set_pass(pass);
        s.set_resource(resource);
        s.set_server({p.host(), std::atoi(p.get(directTls ? "TLS_PORT" : "PORT").c_str())});
        s.set_use_tls(directTls ? buzz::TLS_REQUIRED : buzz::TLS_ENABLED);
        s.set_ca_file(p.get("CA_FILE"));
        return s;
    }

    // Starts signing in and waits until the stream is open or closed.
    void signIn(const buzz::XmppClientSettings& settings) {
        thread_.invoke([&] {
            pump_ = std::make_unique<buzz::XmppPump>();
            auto* c = pump_->client();
            log_.setOwnJid(settings.user() + "@" + settings.host());
            log_.setSink([this](const std::string& line) {
                std::lock_guard<std::mutex> lk(m_);
                logLines_.push_back(line);
            });
            log_.Reset();
            // The handlers are connected before DoLogin so that the record begins with the very
            // first stream header.
            c->SignalLogOutput.connect([this](const char* d, int n) {
                // Feed the log before taking m_: its sink locks the same mutex, which is not
                // recursive, so a line reported from within this call would deadlock.
                log_.FeedOut(d, size_t(n));
                std::lock_guard<std::mutex> lk(m_);
                sent_.append(d, size_t(n));
            });
            c->SignalLogInput.connect([this](const char* d, int n) {
                log_.FeedIn(d, size_t(n));
                std::lock_guard<std::mutex> lk(m_);
                received_.append(d, size_t(n));
            });
            c->SignalStateChange.connect([this, c](int s) {
                state_ = s;
                if (s == buzz::XmppEngine::STATE_OPEN) {
                    for (auto* t : {new CollectTask(c, buzz::QN_PRESENCE, &m_, &presences_),
                                    new CollectTask(c, buzz::QN_MESSAGE, &m_, &messages_)})
                        t->Start();
                }
                if (s == buzz::XmppEngine::STATE_CLOSED) {
                    // GetError fills a plain int, which an atomic cannot stand in for, hence the
                    // local.
                    int sub = 0;
                    error_ = c->GetError(&sub);
                    subcode_ = sub;
                    std::lock_guard<std::mutex> lk(m_);
                    errorText_ = c->GetErrorText();
                }
            });
            pump_->DoLogin(settings, std::make_unique<buzz::XmppSocket>(buzz::TLS_ENABLED));
        });
        // A timeout is not reported here; callers find out by checking state().
        waitFor([this] { return state_ == buzz::XmppEngine::STATE_OPEN || state_ == buzz::XmppEngine::STATE_CLOSED; });
    }

    // Until pred holds, or the test's time is up.
    bool waitFor(const std::function<bool()>& pred) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(test::testSecondsLeft() * 1000));
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred();
    }

    // Sends a stanza on the signalling thread.
    void send(const std::string& raw) {
        thread_.invoke([&] {
            // After close() there is no pump, and the stanza is silently dropped.
            if (pump_) pump_->client()->SendRaw(raw);
        });
    }

    std::string jid() {
        std::string j;
        // The client is only asked on its own thread; without a pump the result is empty.
        thread_.invoke([&] { j = pump_ ? pump_->client()->jid().Str() : ""; });
        return j;
    }

    // May be called repeatedly, as the destructor does after a test's own call. The pump is
    // destroyed on the thread that created it, while the collected text, log lines and stanzas
    // stay readable.
    void close() {
        thread_.invoke([&] {
            if (pump_) {
                pump_->DoDisconnect();
                pump_.reset();
            }
            log_.Free();
        });
    }

    int state() const { return state_; }
    int error() const { return error_; }
    int subcode() const { return subcode_; }
    std::string errorText() {
        std::lock_guard<std::mutex> lk(m_);
        return errorText_;
    }
    // This and the accessors below return copies made under the lock, so a test can search or
    // iterate while more data arrives.
    std::string sent() {
        std::lock_guard<std::mutex> lk(m_);
        return sent_;
    }
    std::string received() {
        std::lock_guard<std::mutex> lk(m_);
        return received_;
    }
    std::vector<std::string> logLines() {
        std::lock_guard<std::mutex> lk(m_);
        return logLines_;
    }
    std::vector<buzz::XmlElement> presences() {
        std::lock_guard<std::mutex> lk(m_);
        return presences_;
    }
    std::vector<buzz::XmlElement> messages() {
        std::lock_guard<std::mutex> lk(m_);
        return messages_;
    }

private:
    SignallingThread thread_;
    std::unique_ptr<buzz::XmppPump> pump_;
    buzz::StanzaLog log_;
    // Written by the state handler and polled from the test thread, so these are atomic rather
    // than guarded by m_.
    std::atomic<int> state_{0};
    std::atomic<int> error_{0};
    std::atomic<int> subcode_{0};
    // Guards the strings and vectors declared below it.
    std::mutex m_;
    std::string errorText_, sent_, received_;
    std::vector<std::string> logLines_;
    std::vector<buzz::XmlElement> presences_, messages_;
};

// Standard base64 of a text (how SASL PLAIN credentials travel).
inline std::string base64(const std::string& in) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // appends. For "ok" that is 4 * (4 / 3) + 1 = 5; the call returns 4 and the resize leaves
    // "b2s=". Lengths are passed explicitly, so the NULs inside a PLAIN payload are encoded too.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
    out.resize(size_t(n));
    return out;
}

inline size_t countOf(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // Moves on by one character, not by the needle's length, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace ql::test
