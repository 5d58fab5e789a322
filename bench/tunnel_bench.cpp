// Peer-to-peer tunnel against a direct TCP connection on loopback: throughput (bytes sent
// and echoed back at once) and round-trip latency (one byte there and back). The tunnel
// runs from the account engine to the companion test peer, whose RDP side is an echo
// service; the direct connection goes to an echo server in this process. Needs the
// prosody, coturn, xvnc-none and companion peers ($QUENLO_PEER_DIR; tunnel.sh starts
// them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/engine/JingleEngine.h"
#include "support/Peer.h"

using namespace ql;
using Clock = std::chrono::steady_clock;

namespace {

// Returns a connected, blocking socket that the caller must close, or -1 when nothing accepts on
// that loopback port.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm may hold a one-byte message back while earlier data is
    // unacknowledged, and the wait would show up in the round-trip figures.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// An echo server on 127.0.0.1 for the direct measurements, one connection at a time.
class EchoServer {
public:
    // The port in the address stays 0, so the kernel picks a free one and getsockname reads it
    // back. The socket listens before the thread starts, so a connect right after construction
    // waits in the backlog instead of being refused.
    EchoServer() {
        lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(lfd_, nullptr, nullptr);
                // accept fails once the destructor shuts the listening socket down, and this
                // return is what lets join() finish.
                if (c < 0) return;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                char buf[65536];
                for (;;) {
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    // Zero means the client closed its end, negative an error; either way the
                    // server goes back to accept the next connection.
                    if (n <= 0) break;
                    // send may take fewer bytes than offered, so the rest goes out from the new
                    // offset.
                    for (ssize_t off = 0; off < n;) {
                        ssize_t w = ::send(c, buf + off, size_t(n - off), MSG_NOSIGNAL);
                        if (w <= 0) break;
                        off += w;
                    }
                }
                ::close(c);
            }
        });
    }
    // The shutdown wakes a thread blocked in accept. A thread still serving an open connection
    // would stay in recv and hold up the join, so clients must close their sockets before the
    // server goes out of scope.
    ~EchoServer() {
        ::shutdown(lfd_, SHUT_RDWR);
        ::close(lfd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int lfd_, port_ = 0;
    std::thread thread_;
};

// MiB/s of `total` bytes sent and echoed back, both directions at once.
double throughput(int fd, size_t total) {
    std::vector<char> out(65536, 'x'), in(65536);
    size_t sent = 0, got = 0;
    auto t0 = Clock::now();
    // The loop ends on bytes that came back, not on bytes sent, so the time covers the full path
    // in both directions.
    while (got < total) {
        // POLLOUT is asked for while something is left to send. Afterwards the socket would be
        // writable nearly all the time, and poll would return at once instead of sleeping until
        // echoed data arrives.
        pollfd p{fd, short(POLLIN | (sent < total ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 30000) <= 0) return -1;
        if (p.revents & POLLOUT) {
            // The cap makes exactly `total` bytes go out. A surplus would leave echoed bytes in
            // the socket, and roundTrip would then read those instead of its own byte.
            ssize_t n = ::send(fd, out.data(), std::min(out.size(), total - sent), MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
        }
        if (p.revents & POLLIN) {
            ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            if (n <= 0) return -1;
            got += size_t(n);
        }
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Dividing by 1 << 20 turns bytes into MiB: 67108864 bytes in 2 seconds are 64 / 2 = 32 MiB/s.
    return double(total) / (1 << 20) / s;
}

// Median round trip of one byte, in microseconds.
double roundTrip(int fd, int count) {
    std::vector<double> t;
    char b = 'p';
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) return -1;
        pollfd p{fd, POLLIN, 0};
        // The poll bounds the wait for the echo to 30 seconds, where a bare recv could block for
        // good. One failed trip gives up the whole measurement with -1.
        if (::poll(&p, 1, 30000) <= 0 || ::recv(fd, &b, 1, 0) != 1) return -1;
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    // For an even count this is the upper of the two middle values: with 2000 samples, index 1000.
    // The median keeps a few slow trips from shifting the result; count must be at least 1.
    return t[t.size() / 2];
}

// Takes the engine's callbacks on its signalling thread and wakes main, which waits on cv. The
// mutex guards companion and port; jid is set before the sign-in starts and isn't changed after
// that.
struct Recorder : JingleEngineDelegate {
    std::mutex m;
    std::condition_variable cv;
    bool companion = false;
    // -1 means no answer yet. The engine may also answer 0, which ends the wait and is then
    // treated as a failure.
    int port = -1;
    std::string jid;
    void OnLoginStateChange() override { cv.notify_all(); }
    void OnRemoteStatusChange(const buzz::Status& s) override {
        std::lock_guard<std::mutex> lk(m);
        // The full JID is compared, so other resources of the account don't count as the
        // companion.
        if (s.jid.Str() == jid && s.available) companion = true;
        cv.notify_all();
    }
    void OnWolRequest(const buzz::Wol&) override {}
    void OnAppListUpdate(const buzz::AvailableList&) override {}
    void OnExecuteRequest(const buzz::ExecuteRequest&) override {}
    void OnCurrentAppUpdate(const buzz::CurrentApplication&) override {}
    void OnIncomingTunnel(const std::string&, int) override {}
    void OnTunnelAccepted(const std::string&, int) override {}
    void OnTunnelClosed(int) override {}
    void OnJingleListenerStopped() override {}
    void OnLocalListening(int p, int) override {
        std::lock_guard<std::mutex> lk(m);
        port = p;
        cv.notify_all();
    }
    void OnLog(const std::string&) override {}
};

}  // namespace

int main() {
    test::Peer p("prosody"), c("companion");
    if (!p.available() || !c.available()) {
        std::fprintf(stderr, "tunnel_bench: the prosody and companion peers are not running (QUENLO_PEER_DIR)\n");
        return 1;
    }
    const size_t total = 64u << 20;
    const int trips = 2000;
    std::printf("%-34s %12s %14s\n", "connection", "MiB/s", "round trip µs");
    {
        // The block ends the echo server before the tunnels are measured. The socket is closed
        // inside it, which the server's destructor needs to join its thread.
        EchoServer echo;
        int fd = connectTo(echo.port());
        double mb = throughput(fd, total);
        double rt = roundTrip(fd, trips);
        ::close(fd);
        std::printf("%-34s %12.1f %14.1f\n", "direct TCP, 127.0.0.1", mb, rt);
    }
    // The first round uses the Google dialect with paths of its own, the second RFC 5245 forced
    // through the relay, each with a new engine and sign-in.
    for (bool rfc : {false, true}) {
        // Declared before the engine and so destroyed after it: the engine still reports its
        // sign-out to this delegate from its destructor.
        Recorder rec;
        rec.jid = c.get("JID");
        JingleEngine engine(&rec);
        buzz::XmppServerSettings s;
        s.host = p.host();
        s.portXMPP = p.getInt("PORT");
        s.caFile = p.get("CA_FILE");
        s.mailDomains = {"localhost"};
        engine.setServerSettings(s);
        // The engine copies its settings when a sign-in begins, so they are handed over before
        // setLoginTarget. The process ID in the resource keeps runs at the same time apart.
        const std::pair<const char*, std::string> settings[] = {
            {"JingleKVUsername", p.get("USER_JID")}, {"JingleKVPassword", p.get("USER_PASSWORD")},
            {"JingleKVAppName", "Quenlo"}, {"JingleKVOSTyype", "linux"},
            {"JingleKVResourceID", "bench" + std::to_string(::getpid())}, {"JingleKVIsClient", "true"},
            {"JingleKVConnectionType", "JingleConnectionXMPP"}, {"JingleKVIceLocalAddresses", "127.0.0.1"},
            {"JingleKVIceDialect", rfc ? "RFC5245" : "Google"}, {"JingleKVIceRelayOnly", rfc ? "true" : "false"}};
        for (auto& [k, v] : settings) engine.setValueForKey(v.c_str(), k);
        engine.setLoginTarget(JingleEngine::LOGIN_TARGET_ONCE);
        {
            std::unique_lock<std::mutex> lk(rec.m);
            // The predicate is checked before sleeping, so a presence that came in before this
            // wait began is not missed.
            if (!rec.cv.wait_for(lk, std::chrono::seconds(60), [&] { return rec.companion; })) {
                std::fprintf(stderr, "tunnel_bench: no companion presence\n");
                return 1;
            }
        }
        engine.listenOnLocalLoopbackAndConnectToRemoteJID(rec.jid, 1, 1);
        int port = -1;
        {
            std::unique_lock<std::mutex> lk(rec.m);
            // The result of the wait is not needed: after a time-out port is still -1, and the
            // check below catches it.
            rec.cv.wait_for(lk, std::chrono::seconds(60), [&] { return rec.port >= 0; });
            port = rec.port;
        }
        int fd = port > 0 ? connectTo(port) : -1;
        if (fd < 0) {
            std::fprintf(stderr, "tunnel_bench: no tunnel port\n");
            return 1;
        }
        double mb = throughput(fd, total);
        double rt = roundTrip(fd, trips);
        ::close(fd);
        std::printf("%-34s %12.1f %14.1f\n", rfc ? "tunnel, RFC 5245 via TURN relay" : "tunnel, Google dialect, host pair",
                    mb, rt);
    }
    return 0;
}
