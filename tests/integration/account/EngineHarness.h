// Runs the account engine against the real peers (prosody, coturn, the companion) and
// records what its delegate hears, for the account and tunnel tests.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/engine/JingleEngine.h"
#include "support/Peer.h"
#include "support/TestDeadline.h"

namespace ql::test {

// Turns the engine's callbacks into lists a test can wait on. Callbacks append under one mutex and
// wake the condition variable, and waitFor tests its predicate under that same mutex. Account ties
// an engine to its recorder, configures it through configure and then waits for the sign-in or a
// presence. Proxy sits between engine and server on its own thread, so that a test can drop or
// stall the connection. What happens in the companion's process is read from its event file
// instead, and waitUntil polls for conditions that no callback announces.
struct Recorder : JingleEngineDelegate {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> states;  // (state, error) at each change
    std::vector<buzz::Status> presences;
    std::vector<buzz::Wol> wols;
    std::vector<buzz::AvailableList> appLists;
    std::vector<buzz::ExecuteRequest> executes;
    std::vector<buzz::CurrentApplication> currentApps;
    std::vector<std::pair<int, int>> listening;  // (port, id)
    std::vector<int> accepted, closed;
    std::vector<std::string> log;
    // Must be set before the first login-state callback, which dereferences it; Account does so in
    // its constructor.
    JingleEngine* engine = nullptr;

    template <class F>
    void add(F f) {
        {
            // The mutex is not recursive, so f must not call add or waitFor.
            std::lock_guard<std::mutex> lk(m);
            f();
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        cv.notify_all();
    }
    void OnLoginStateChange() override {
        // The state is read from the engine when the callback runs, so an entry holds what the
        // engine reports at that moment.
        add([&] { states.emplace_back(engine->getLoginState(), engine->getError()); });
    }
    void OnRemoteStatusChange(const buzz::Status& s) override { add([&] { presences.push_back(s); }); }
    void OnWolRequest(const buzz::Wol& w) override { add([&] { wols.push_back(w); }); }
    void OnAppListUpdate(const buzz::AvailableList& l) override { add([&] { appLists.push_back(l); }); }
    void OnExecuteRequest(const buzz::ExecuteRequest& r) override { add([&] { executes.push_back(r); }); }
    void OnCurrentAppUpdate(const buzz::CurrentApplication& a) override { add([&] { currentApps.push_back(a); }); }
    void OnIncomingTunnel(const std::string&, int) override {}
    void OnTunnelAccepted(const std::string&, int id) override { add([&] { accepted.push_back(id); }); }
    void OnTunnelClosed(int id) override { add([&] { closed.push_back(id); }); }
    void OnJingleListenerStopped() override {}
    void OnLocalListening(int port, int id) override { add([&] { listening.emplace_back(port, id); }); }
    void OnLog(const std::string& text) override { add([&] { log.push_back(text); }); }

    // Waits until pred holds (or the test's time is up), with the lock held while it is
    // evaluated.
    bool waitFor(const std::function<bool()>& pred) {
        // The predicate may read the lists directly, but must not lock m or call waitFor again.
        // With no time left it is still evaluated once, and its last value is returned.
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(int(test::testSecondsLeft() * 1000)), pred);
    }
    // Takes no lock itself: call it from a waitFor predicate or while holding m. It searches the
    // whole history, not just the latest state.
    bool hasState(int state) {
        for (auto& s : states)
            if (s.first == state) return true;
        return false;
    }
    // Gives -1 until the listener of this tunnel id has been announced. With (5901, 1) and (5902,
    // 2) recorded, id 2 gives 5902.
    int portFor(int id) {
        for (auto& [port, i] : listening)
            if (i == id) return port;
        return -1;
    }
    bool logHas(const std::string& text) {
        for (auto& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// The engine's settings for the prosody peer's user account.
inline void configure(JingleEngine& e, const Peer& p, const std::string& password, const std::string& method) {
    buzz::XmppServerSettings s;
    s.host = p.host();
    s.portXMPP = p.getInt("PORT");
    s.portHTTP = p.getInt("PORT");
    s.portHTTPS = p.getInt("TLS_PORT");
    s.mailDomains = {p.get("DOMAIN", "localhost")};
    s.caFile = p.get("CA_FILE");
    e.setServerSettings(s);
    // One counter for the whole process, so each call gets its own resource and several engines
    // can use the same account side by side: the second call in process 4321 yields "t4321-2".
    static std::atomic<int> n{0};
    const std::string resource = "t" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    const std::pair<const char*, std::string> settings[] = {
        {"JingleKVUsername", p.get("USER_JID")},
        {"JingleKVPassword", password},
        {"JingleKVAppName", "Quenlo"},
        {"JingleKVOSTyype", "linux"},
        {"JingleKVResourceID", resource},
        {"JingleKVHostname", "Test Tablet"},
        {"JingleKVIsClient", "true"},
        {"JingleKVIsServer", "false"},
        {"JingleKVServiceName", "vnc"},
        {"JingleKVVersion", "1.0"},
        {"JingleKVEncryptionEnabled", "true"},
        {"JingleKVConnectionType", method},
        {"JingleKVIceLocalAddresses", "127.0.0.1"},  // the tests' traffic stays on loopback
    };
    // setValueForKey takes the value first and the key second, the reverse of the table's order.
    for (auto& [k, v] : settings) e.setValueForKey(v.c_str(), k);
}

// One engine with its recorder.
struct Account {
    // Declared before the engine, so it is built first and destroyed last: the engine holds its
    // address for its whole life.
    Recorder rec;
    JingleEngine engine{&rec};
    Account() { rec.engine = &engine; }
    bool signIn(const Peer& p, const std::string& method = "JingleConnectionXMPP") {
        configure(engine, p, p.get("USER_PASSWORD"), method);
        engine.setLoginTarget(JingleEngine::LOGIN_TARGET_ONCE);
        // The wait ends on success or on a return to state 0. A 0 recorded as the very first
        // change does not end it, since at least two changes are needed: 2 then 0 does.
        return rec.waitFor([&] { return engine.getLoginState() == JingleEngine::LOGIN_STATE_SIGNED_IN ||
                                        (rec.hasState(0) && rec.states.size() > 1); });
    }
    // Waits for the companion's presence and returns its full JID ("" when it never came).
    std::string companion(const Peer& c) {
        const std::string jid = c.get("JID");
        // Searches every presence recorded so far, so one that arrived before this call counts
        // too. An unavailable presence of the same JID does not.
        rec.waitFor([&] {
            for (auto& s : rec.presences)
                if (s.jid.Str() == jid && s.available) return true;
            return false;
        });
        return jid;
    }
};

// A loopback TCP connection to a port.
inline int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // No descriptor is left open on failure; on success the caller owns the one returned and
        // must close it.
        return -1;
    }
    return fd;
}

// A TCP relay between the engine and prosody that the test can cut (the connection drops;
// the next one is relayed again) or freeze.
class Proxy {
public:
    explicit Proxy(int target) : target_(target) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the system picks a free one, which is read back below for
        // port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, once the listening socket and its port are ready.
        thread_ = std::thread([this] { run(); });
    }
    ~Proxy() {
        // The order matters: the flag ends both loops, the shutdown wakes a waiting poll, and the
        // descriptor is closed only after the join, when the thread can no longer use it.
        stop_ = true;
        ::shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        ::close(lfd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }
    void cut() { cut_ = true; }
    void freeze(bool f) { frozen_ = f; }

private:
    void run() {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            // The 100 ms limit makes the loop look at stop_ again even when nobody connects.
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(lfd_, nullptr, nullptr);
            if (c < 0) continue;
            int s = connectTo(target_);
            ++connections_;
            // A cut applies to the connection being relayed; one requested while none was is
            // forgotten here, so the new connection starts whole.
            cut_ = false;
            // Blocks until this connection ends. Further clients wait in the listen backlog
            // meanwhile.
            pump(c, s);
            ::close(c);
            ::close(s);
        }
    }
    void pump(int a, int b) {
        char buf[16384];
        while (!stop_ && !cut_) {
            // Frozen, neither side is polled for input: bytes stay in the socket buffers and are
            // relayed after thawing. The flags are read again each round, so a cut or freeze on an
            // idle connection takes effect within about 100 ms.
            pollfd p[2] = {{a, short(frozen_ ? 0 : POLLIN), 0}, {b, short(frozen_ ? 0 : POLLIN), 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                // End of stream or an error on one side ends the relay for both, and run then
                // closes the two sockets.
                if (n <= 0) return;
                ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL);
            }
        }
    }
    int target_, lfd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false}, cut_{false}, frozen_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// The companion's record of what it received and served.
inline std::vector<std::string> companionEvents(const Peer& c, const std::string& kind) {
    std::vector<std::string> out;
    // Read from the start on each call, so the result holds all events so far, and is empty if the
    // file cannot be opened. The match is on text, including the space after the colon.
    std::ifstream in(c.get("EVENTS"));
    std::string line;
    while (std::getline(in, line))
        if (line.find("\"kind\": \"" + kind + "\"") != std::string::npos) out.push_back(line);
    return out;
}

inline bool waitUntil(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(test::testSecondsLeft() * 1000));
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline, so a condition met during the final 50 ms sleep still
    // counts. Unlike waitFor, no lock is held around the predicate.
    return pred();
}

}  // namespace ql::test
