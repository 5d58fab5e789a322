// SSH tunnel benchmark: full-screen update throughput of a real session (the session
// controller, its connection thread and decoding into the frame buffer) from an RFB server
// that answers every update request with a whole 1920x1080 screen of Raw pixels, reached
//   direct      over TCP on 127.0.0.1,
//   tunnel      through our SSH tunnel on the harness's sshd,
//   ssh -L      through OpenSSH's own forwarding (ssh -L) on the same sshd.
// Run by bench/ssh_bench.sh, which starts the sshd and passes its env file.
//
// Both SSH roads use the same cipher and MAC, kCipher and kMac: `ssh -L` is given them
// (-c, -m; OpenSSH would otherwise take chacha20-poly1305), and the tunnel's libssh2 1.10
// offers them first (it has neither chacha20-poly1305 nor AES-GCM); the bench prints what
// the tunnel agreed on and says so when it is not the same.
//
//   QUENLO_PEER_DIR=FOLDER_OF_sshd.env ssh_bench [SECONDS [REPEATS]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/ServerManager.h"
#include "integration/transport/SocketHelpers.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/UI.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "session/ssh/SSHManager.h"
#include "support/Peer.h"

using namespace ql;

namespace {

// The size used for the prebuilt update, for the ServerInit message and in the printed heading;
// the three have to agree.
constexpr int kW = 1920, kH = 1080;
constexpr const char* kCipher = "aes128-ctr";
constexpr const char* kMac = "hmac-sha2-256";

// Answers each FramebufferUpdateRequest with one Raw rectangle of the whole screen.
class FullScreenServer {
public:
    // Builds the whole reply once, so that answering a request costs only the sending. The thread
    // starts last because run() reads listen_ and serve() sends update_, and both must be ready by
    // then.
    FullScreenServer() {
        uint16_t port = 0;
        listen_ = test::listenLoopback(4, port);
        port_ = port;
        // 4 bytes of message header and 12 of rectangle header, then 1920 * 1080 * 4 = 8,294,400
        // bytes of pixels: 8,294,416 in all.
        update_.resize(16 + size_t(kW) * kH * 4);
        uint8_t* p = update_.data();
        p[0] = 0, p[1] = 0, p[2] = 0, p[3] = 1;
        p[4] = 0, p[5] = 0, p[6] = 0, p[7] = 0;
        p[8] = kW >> 8, p[9] = kW & 255, p[10] = kH >> 8, p[11] = kH & 255;
        p[12] = p[13] = p[14] = p[15] = 0;  // Raw
        // Takes bits 24 to 31 of the product, which gives a scattered pattern that is the same in
        // every run: i = 16 gives 227 and i = 17 gives 129.
        for (size_t i = 16; i < update_.size(); ++i) update_[i] = uint8_t(i * 2654435761u >> 24);
        thread_ = std::thread([this] { run(); });
    }
    // The thread must be joined before listen_ is closed, since it polls that socket. It notices
    // stop_ soon, because its polls wait 50 ms at most.
    ~FullScreenServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    // Written by the server's thread and read by the measuring one, hence atomic. It counts over
    // all sessions, so a caller takes the difference of two readings.
    uint64_t updates() const { return updates_; }
    uint64_t updateBytes() const { return uint64_t(update_.size()); }

private:
    // True only when all n bytes arrived; a stop, a closed connection or an error gives false. n
    // == 0 gives true, which an empty encoding list needs.
    bool readN(int fd, uint8_t* b, size_t n) {
        size_t got = 0;
        while (got < n && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t r = ::recv(fd, b + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return got == n;
    }
    bool sendAll(int fd, const uint8_t* b, size_t n) {
        while (n && !stop_) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            b += r, n -= size_t(r);
        }
        return n == 0;
    }
    // Serves one client until it leaves, breaks the protocol or stop_ is set. Each failure simply
    // returns, and run() closes the socket.
    void serve(int fd) {
        uint8_t b[64];
        const char* hello = "RFB 003.008\n";
        if (!sendAll(fd, reinterpret_cast<const uint8_t*>(hello), 12) || !readN(fd, b, 12)) return;
        // Offers the single security type 1 (None), reads the client's choice, sends a result of
        // zero and reads the client's shared flag. Neither answer is looked at.
        uint8_t types[] = {1, 1}, ok[] = {0, 0, 0, 0};
        if (!sendAll(fd, types, 2) || !readN(fd, b, 1) || !sendAll(fd, ok, 4) || !readN(fd, b, 1)) return;
        // Screen size, then the pixel format: 32 bits a pixel, depth 24, little-endian, true
        // colour, maxima of 255, shifts 16, 8 and 0, three bytes of padding. The name's length, 5,
        // and the name follow.
        uint8_t init[] = {kW >> 8, kW & 255, kH >> 8, kH & 255, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0,
                          0, 0, 0, 5, 'b', 'e', 'n', 'c', 'h'};
        if (!sendAll(fd, init, sizeof init)) return;
        while (!stop_) {
            if (!readN(fd, b, 1)) return;
            // How many bytes follow the type byte in each client message; for SetEncodings (2)
            // only the fixed part. Any other type gives 0 and ends the session, since without its
            // length the start of the next message could not be found.
            size_t more = b[0] == 0 ? 19 : b[0] == 2 ? 3 : b[0] == 3 ? 9 : b[0] == 4 ? 7 : b[0] == 5 ? 5 : 0;
            if (!more) return;
            if (!readN(fd, b + 1, more)) return;
            // The list has four bytes for each encoding, so a count of 3 means 12 more bytes. It
            // is read only to stay in step with the stream: the reply is Raw whatever the client
            // lists.
            if (b[0] == 2) {
                std::vector<uint8_t> e(size_t(b[2] << 8 | b[3]) * 4);
                if (!readN(fd, e.data(), e.size())) return;
            }
            // The incremental flag and the area asked for are ignored, so every request costs a
            // full screen.
            if (b[0] != 3) continue;
            if (!sendAll(fd, update_.data(), update_.size())) return;
            // Counted once the socket has taken the last byte, so the count can run ahead of what
            // the client has decoded by whatever is still under way.
            ++updates_;
        }
    }
    // Clients are served one after another: a new connection waits in the listen queue until the
    // session before it has ended.
    void run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }

    int listen_ = -1, port_ = 0;
    std::vector<uint8_t> update_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> updates_{0};
};

// Tells whether something is listening on a loopback port by connecting and closing again at once.
// Through the ssh forward this can reach FullScreenServer as a client that leaves during the
// handshake, which serve() just returns from.
bool portAnswers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// ok tells a session that never started from one with a rate of zero; main leaves a repeat with a
// failed session out of its figures.
struct Result {
    double updatesPerSecond = 0;
    double megabytesPerSecond = 0;
    bool ok = false;
};

// Holds the window and controller that the application's session code needs, and runs one session
// at a time on the main run loop. The hooks set in the constructor capture `this`, so the object
// has to outlive whatever may call them.
class Bench {
public:
    Bench() {
        RunLoop::current().makeMain();
        loadStringTables();
        VNCView::registerFactory();
        ConnectionManager::sharedManager();
        ServerManager::sharedManager();
        Screen::resetScreens(Size(1024, 768));
        window_ = std::make_shared<Window>(Rect(0, 0, 1024, 768));
        list_ = std::make_shared<ViewController>();
        window_->setRootViewController(list_);
        window_->makeKeyAndVisible();
        SessionAppHooks hooks;
        hooks.window = [this] { return window_.get(); };
        hooks.serverListController = [this] { return list_; };
        setSessionAppHooks(hooks);
        setReachabilityProvider([] { return ReachabilityStatuses{0, 2, 2}; });
    }

    // One session to `record` for `seconds` after its first update; `methods` gets what a
    // tunnel's SSH session agreed on.
    Result measure(const ServerInfoRef& record, FullScreenServer& server, double seconds, std::string* methods = nullptr) {
        auto cc = ConnectionManager::sharedManager().vncConnectionController();
        ConnectionManager::sharedManager().connectToServer(record);
        Result r;
        // Time is taken only from here on, so connecting, logging in and the first update do not
        // count in the rate. The condition also answers the host key alert, as nobody is there to
        // tap it and the session would wait.
        bool up = RunLoop::main().runUntil(
            [&] {
                for (const auto& a : AlertView::visibleAlerts())
                    if (a->tag() == 401) a->tapButton(1);  // accept the host key
                return cc->didGetFirstUpdate() && server.updates() > 2;
            },
            60);
        // Asked while the session is still up. Without a tunnel, or when the session did not
        // start, *methods keeps what it held before.
        if (up && methods)
            if (auto t = SSHManager::sharedManager().theTunnel()) *methods = t->transportMethods();
        if (up) {
            uint64_t start = server.updates();
            auto t0 = std::chrono::steady_clock::now();
            // Runs the loop instead of sleeping, so that work queued on the main thread goes on
            // during the measurement. The rate uses the time really taken, in case the loop runs a
            // little over.
            RunLoop::main().runFor(seconds);
            double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            double n = double(server.updates() - start);
            r.updatesPerSecond = n / dt;
            // Millions of bytes a second, headers included: 10 updates a second are about 82.9
            // MB/s. SSH's own overhead is not counted, which keeps the roads comparable.
            r.megabytesPerSecond = n * double(server.updateBytes()) / dt / 1e6;
            r.ok = true;
        } else {
            std::fprintf(stderr, "ssh_bench: the session did not start\n");
            for (const auto& a : AlertView::visibleAlerts())
                std::fprintf(stderr, "  alert: %s: %s\n", a->title().c_str(), a->message().c_str());
        }
        // Done after success and failure alike. The short run of the loop gives the closing
        // session time to finish, as the server takes no new client before the old one is gone.
        cc->hideScreenView();
        AlertView::dismissAll();
        RunLoop::main().runFor(0.2);
        return r;
    }

private:
    std::shared_ptr<Window> window_;
    std::shared_ptr<ViewController> list_;
};

// The same record serves the direct road and ssh -L; only the port differs, the server's own or
// the local end of the forward.
ServerInfoRef baseRecord(int port) {
    auto s = ServerInfo::create();
    s->setName("bench");
    s->setAddress("127.0.0.1");
    s->setPort(port);
    s->setQuality(4);
    s->setRefreshRate(1);  // the next request as soon as an update is drawn
    s->setHasSeenPasswordPage(true);
    s->setIsTemporaryServer(true);
    return s;
}

// "median [min, max]" of `v`, each printed with `format`.
std::string spread(std::vector<double> v, const char* format) {
    // Sorts its own copy, so the caller's order stays as it was. There must be at least one value,
    // since the median, front and back are read without a check.
    std::sort(v.begin(), v.end());
    auto f = [&](double x) {
        char b[32];
        std::snprintf(b, sizeof b, format, x);
        return std::string(b);
    };
    const size_t n = v.size();
    // An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3.
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return f(median) + " [" + f(v.front()) + ", " + f(v.back()) + "]";
}

void print(const char* what, const Result& r) {
    if (r.ok)
        std::printf("%-8s %8.1f updates/s %9.1f MB/s\n", what, r.updatesPerSecond, r.megabytesPerSecond);
    else
        std::printf("%-8s failed\n", what);
    // Shows each line as its session ends, even when the output goes to a pipe or a file.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    test::Peer sshd("sshd");
    double seconds = argc > 1 ? std::atof(argv[1]) : 4;
    int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!sshd.available()) {
        std::fprintf(stderr, "ssh_bench: no sshd.env in $QUENLO_PEER_DIR (run bench/ssh_bench.sh)\n");
        return 1;
    }
    auto env = [&](const char* key) { return sshd.get(key); };
    Bench bench;
    FullScreenServer server;
    std::printf("full-screen Raw updates, %dx%d, 32 bits per pixel, %.0f s each, %d repeats taking the SSH roads in turn; "
                "both SSH roads %s with %s\n",
                kW, kH, seconds, repeats, kCipher, kMac);

    // Measured once, as a reference for the plain road; it takes no part in the ratios.
    print("direct", bench.measure(baseRecord(server.port()), server, seconds));

    int local = test::closedPort();
    std::string forward = std::to_string(local) + ":127.0.0.1:" + std::to_string(server.port());
    pid_t ssh = ::fork();
    // The child becomes ssh; _exit is reached only when that fails, and the parent then finds that
    // the port never answers. ExitOnForwardFailure makes ssh quit if it cannot listen on the local
    // port, instead of staying up without the forward.
    if (ssh == 0) {
        ::execlp("ssh", "ssh", "-N", "-q", "-c", kCipher, "-m", kMac, "-o", "BatchMode=yes", "-o",
                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
                 "-i", env("CLIENT_KEY").c_str(), "-p",
                 env("PORT").c_str(), "-L", forward.c_str(), (env("USERNAME") + "@127.0.0.1").c_str(), (char*)nullptr);
        ::_exit(127);
    }
    // ssh listens only after it has logged in, so the port is tried up to 200 times, 50 ms apart:
    // about 10 seconds before giving up.
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = portAnswers(local);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Address and port are those of the direct road, as seen from the far end of the tunnel; only
    // the SSH settings are added.
    auto tunnelled = baseRecord(server.port());
    tunnelled->setSshEnabled(true);
    tunnelled->setSshHost("127.0.0.1:" + env("PORT"));
    tunnelled->setSshUsername(env("USERNAME"));
    tunnelled->setSshPassword(env("PASSWORD"));
    // The two SSH roads in turn, the order turning round each repeat, so that a change in
    // the machine's load falls on both alike.
    std::vector<double> viaTunnel, viaSsh, ratios;
    std::string methods;
    for (int i = 0; i < repeats && up; ++i) {
        Result t, o;
        if (i % 2 == 0) {
            t = bench.measure(tunnelled, server, seconds, &methods);
            o = bench.measure(baseRecord(local), server, seconds);
        } else {
            o = bench.measure(baseRecord(local), server, seconds);
            t = bench.measure(tunnelled, server, seconds, &methods);
        }
        print("tunnel", t);
        print("ssh -L", o);
        // A failure on either road drops the whole repeat, which keeps the two roads' figures
        // drawn from the same repeats.
        if (!t.ok || !o.ok) continue;
        viaTunnel.push_back(t.megabytesPerSecond);
        viaSsh.push_back(o.megabytesPerSecond);
        // Each ratio compares two sessions run one right after the other: 90 against 100 MB/s
        // gives 0.90. The median printed below is that of these ratios, not the ratio of the two
        // medians.
        ratios.push_back(t.megabytesPerSecond / o.megabytesPerSecond);
    }
    if (!up) std::printf("ssh -L   failed\n");
    const std::string pinned = std::string(kCipher) + " with " + kMac;
    std::printf("tunnel agreed on: %s\n", methods.c_str());
    // Only the direction the pixels travel is checked. The comma at the end makes the MAC match as
    // a whole name, so a longer one that merely begins with hmac-sha2-256 does not pass. An empty
    // string, when no tunnel was seen, prints the note as well.
    if (methods.find("server to client " + pinned + ",") == std::string::npos)
        std::printf("(not %s: the comparison with ssh -L is not like for like)\n", pinned.c_str());
    // Empty when ssh never came up or each repeat had a failure; spread() needs at least one
    // value.
    if (!ratios.empty()) {
        std::printf("median [min, max] of %zu repeats:\n", ratios.size());
        std::printf("  tunnel          %s MB/s\n", spread(viaTunnel, "%.1f").c_str());
        std::printf("  ssh -L          %s MB/s\n", spread(viaSsh, "%.1f").c_str());
        std::printf("  tunnel / ssh -L %s (target 0.90)\n", spread(ratios, "%.2f").c_str());
    }
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) > 0)
        std::printf("at the end: load average %.1f (1 min), %.1f (5 min) on %ld cores\n", load[0], load[1],
                    ::sysconf(_SC_NPROCESSORS_ONLN));
    ::kill(ssh, SIGTERM);
    ::waitpid(ssh, nullptr, 0);
    // Comes while bench and server still exist. After the return they go in reverse order: the
    // server joins its thread first, then the window and controller are released.
    ConnectionManager::sharedManager().shutdown();
    return 0;
}
