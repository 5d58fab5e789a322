// Closing benchmark: how long the session takes to close (hideScreenView returning, the
// connection and SSH threads joined) in the three cases where something could hold it up:
//   vnc waits     a VNC session whose connection thread waits for the main thread (the
//                 fake server has just sent its ServerInit and the main loop stands still)
//   rdp silent    an RDP session whose server accepted the connection and says nothing
//   ssh silent    a session through an SSH server that accepted and says nothing
//   ssh lines     a session through an SSH server that sends lines, never its version
//   ssh flood     a session through an SSH server that floods SSH_MSG_IGNORE once the
//                 channel is open (tests/peers/ssh-flood.py); also the CPU the whole
//                 process spends per second of the flood, before the close
// Targets: each close well under a second (the tests only check that closing happens),
// and the flood a small share of one core.
//
//   close_bench [ROUNDS]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/ServerManager.h"
#include "integration/session/FakeRfbServer.h"
#include "integration/transport/SocketHelpers.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/UI.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "session/ssh/SSHManager.h"

#include <openssl/evp.h>

using namespace ql;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Sends line after line to whoever connects, never an SSH version line.
class LineStreamer {
public:
    LineStreamer() {
        listen_ = test::listenLoopback(8, port_);
        thread_ = std::thread([this] {
            std::string burst;
            for (int i = 0; i < 20; ++i) burst += "A server that talks and talks.\r\n";
            while (!stop_) {
                pollfd p{listen_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int fd = ::accept(listen_, nullptr, nullptr);
                if (fd < 0) continue;
                while (!stop_ && ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ::close(fd);
            }
        });
    }
    ~LineStreamer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The flooding SSH server of the tests, started from the source tree: its ports, login and
// host key as it prints them.
class Flood {
public:
    Flood() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::string script = std::string(QUENLO_SOURCE_DIR) + "/tests/peers/ssh-flood.py";
            ::execl("/usr/bin/python3", "python3", "-u", script.c_str(), "bench", "floodpass", (char*)nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        char line[512];
        while (f && std::fgets(line, sizeof line, f)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l == "READY") break;
            if (l.rfind("IGNORE_PORT=", 0) == 0) port = std::atoi(l.c_str() + 12);
            if (l.rfind("HOSTKEY_SHA256=", 0) == 0) hostKey = l.substr(15);
        }
        if (f) std::fclose(f);
    }
    ~Flood() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port = 0;
    std::string hostKey;  // base64 without padding

private:
    pid_t pid_ = -1;
};

Bytes fromBase64(std::string b64) {
    while (b64.size() % 4) b64 += '=';
    Bytes out(b64.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    if (n < 0) return {};
    out.resize(size_t(n) - size_t(std::count(b64.end() - 2, b64.end(), '=')));
    return out;
}

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

    // Starts a session to `record`, lets `ready` become true (the main loop turning
    // unless `stillMain`), then times the close. Negative when the session never got there.
    double closeOnce(const ServerInfoRef& record, const std::function<bool()>& ready, bool stillMain) {
        ConnectionManager::sharedManager().connectToServer(record);
        auto cc = ConnectionManager::sharedManager().connectionController();
        bool there = false;
        if (stillMain) {
            auto until = SteadyClock::now() + std::chrono::seconds(10);
            while (!(there = ready()) && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            there = RunLoop::main().runUntil(ready, 10);
        }
        auto t0 = SteadyClock::now();
        cc->hideScreenView();
        double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        AlertView::dismissAll();
        RunLoop::main().runFor(0.1);
        return there ? took : -1;
    }

private:
    std::shared_ptr<Window> window_;
    std::shared_ptr<ViewController> list_;
};

ServerInfoRef record(int port, bool rdp = false) {
    auto s = ServerInfo::create();
    s->setName("bench");
    s->setAddress("127.0.0.1");
    s->setPort(port);
    s->setQuality(4);
    s->setHasSeenPasswordPage(true);
    s->setIsTemporaryServer(true);
    if (rdp) {
        s->setProtocol(2);
        s->setComputerType(1);
        s->setShouldSavePassword(true);
    }
    return s;
}

ServerInfoRef throughSSH(int sshPort) {
    auto s = record(test::closedPort());
    s->setSshEnabled(true);
    s->setSshHost("127.0.0.1:" + std::to_string(sshPort));
    s->setSshUsername("nobody");
    s->setSshPassword("nothing");
    s->setShouldSaveSSHPassword(true);
    return s;
}

void report(const char* what, std::vector<double> t) {
    t.erase(std::remove_if(t.begin(), t.end(), [](double v) { return v < 0; }), t.end());
    if (t.empty()) {
        std::printf("%-11s failed\n", what);
        return;
    }
    std::sort(t.begin(), t.end());
    std::printf("%-11s median %7.1f ms   worst %7.1f ms   (%zu rounds)\n", what, t[t.size() / 2] * 1e3, t.back() * 1e3,
                t.size());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    Bench bench;
    std::vector<double> vnc, rdp, sshSilent, sshLines, sshFlood, floodCpu;
    Flood flood;
    for (int i = 0; i < rounds; ++i) {
        test::FakeRfbServer server(test::FakeRfbServer::Mode::Stream);
        vnc.push_back(bench.closeOnce(record(server.port()), [&] { return server.initSent(); }, true));

        uint16_t port = 0;
        int silent = test::listenLoopback(8, port);
        auto t0 = SteadyClock::now();  // the connect is under way and hears nothing
        rdp.push_back(bench.closeOnce(
            record(port, true), [t0] { return SteadyClock::now() - t0 > std::chrono::milliseconds(1500); }, false));
        ::close(silent);

        int stalled = test::listenLoopback(8, port);
        sshSilent.push_back(bench.closeOnce(
            throughSSH(port),
            [] { return ConnectionManager::sharedManager().connectionController()->isSSHThreadRunning(); }, false));
        ::close(stalled);

        LineStreamer lines;
        sshLines.push_back(bench.closeOnce(
            throughSSH(lines.port()),
            [] { return ConnectionManager::sharedManager().connectionController()->isSSHThreadRunning(); }, false));

        if (flood.port > 0) {
            auto s = throughSSH(flood.port);
            s->setSshUsername("bench");
            s->setSshPassword("floodpass");
            s->setSshOldFingerPrint(fromBase64(flood.hostKey));
            // Ready once the channel is open and the flood has gone on for 5 s.
            double cpu0 = -1;
            SteadyClock::time_point t0;
            sshFlood.push_back(bench.closeOnce(
                s,
                [&] {
                    auto t = SSHManager::sharedManager().theTunnel();
                    if (!t || !t->tunnelActive()) return false;
                    if (cpu0 < 0) {
                        cpu0 = cpuSeconds();
                        t0 = SteadyClock::now();
                    }
                    double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
                    if (wall < 5) return false;
                    floodCpu.push_back((cpuSeconds() - cpu0) / wall);
                    return true;
                },
                false));
        }
    }
    report("vnc waits", vnc);
    report("rdp silent", rdp);
    report("ssh silent", sshSilent);
    report("ssh lines", sshLines);
    report("ssh flood", sshFlood);
    if (!floodCpu.empty()) {
        std::sort(floodCpu.begin(), floodCpu.end());
        std::printf("ssh flood CPU: median %.0f ms, worst %.0f ms of CPU per second of the flood\n",
                    floodCpu[floodCpu.size() / 2] * 1e3, floodCpu.back() * 1e3);
    }
    ConnectionManager::sharedManager().shutdown();
    return 0;
}
