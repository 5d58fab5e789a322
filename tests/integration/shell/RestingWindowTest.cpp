// The window at rest, as the application tests see it (restingShot): an application that
// gets no processor (stopped, as a busy machine may keep it for a while), or whose X server
// has not taken its frames yet (a busy X server), never passes for one at rest, however
// still its window stands meanwhile; once it goes on, the window rests on what the input it
// was given made of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "catalogue/ServerInfo.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"

namespace ql::test {
namespace {

constexpr int kW = 800, kH = 600;

// How many pixels differ between two pictures of a window (-1: not of the same size).
long changed(const Shot& a, const Shot& b) {
    if (a.w != b.w || a.h != b.h || a.rgb.empty()) return -1;
    long n = 0;
    for (int y = 0; y < a.h; ++y)
        for (int xx = 0; xx < a.w; ++xx) n += a.at(xx, y) != b.at(xx, y);
    return n;
}

// A display of its own in front of the test's X server, for the application alone: what the
// application sends reaches the X server only while the test lets it (hold), as when a busy
// X server has not yet taken the application's requests; what the X server sends the
// application (the test's keys, say) goes on meanwhile. The test's own looks go to the X
// server directly.
class HeldDisplay {
public:
    ~HeldDisplay() {
        if (worker_.joinable()) {
            stopping_ = true;
            wake();
            worker_.join();
        }
        for (auto& p : pairs_) ::close(p.app), ::close(p.server);
        if (listener_ >= 0) ::close(listener_);
        if (wake_ >= 0) ::close(wake_);
        if (!lock_.empty()) ::unlink(lock_.c_str());
    }
    // In front of the X server on `display` (":N"); false when no display number is free.
    bool start(const std::string& display) {
        server_ = "/tmp/.X11-unix/X" + display.substr(1);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        for (int n = 700; n < 1000 && listener_ < 0; ++n) {
            // The lock file keeps X servers off the number (as theirs keep others off).
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            char pid[16];
            std::snprintf(pid, sizeof pid, "%10d\n", int(::getpid()));
            (void)!::write(fd, pid, std::strlen(pid));
            ::close(fd);
            // Xlib looks for the display's socket in the abstract namespace first.
            int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
            std::memcpy(a.sun_path + 1, name.data(), name.size());
            if (l >= 0 && ::bind(l, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
                ::listen(l, 16) == 0) {
                listener_ = l;
                lock_ = lock;
                this->display = ":" + std::to_string(n);
            } else {
                if (l >= 0) ::close(l);
                ::unlink(lock.c_str());
            }
        }
        if (listener_ < 0 || wake_ < 0) return false;
        worker_ = std::thread([this] { forward(); });
        return true;
    }
    void hold(bool on) {
        held_ = on;
        wake();
    }
    std::string display;

private:
    struct Pair {
        int app, server;
        std::string toServer, toApp;  // read, not yet written
    };
    void wake() {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    static bool drain(int from, std::string& into) {
        char buf[65536];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n > 0) into.append(buf, size_t(n));
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    }
    static bool flush(int to, std::string& from) {
        const ssize_t n = ::write(to, from.data(), from.size());
        if (n > 0) from.erase(0, size_t(n));
        return n >= 0 || errno == EAGAIN || errno == EINTR;
    }
    void forward() {
        while (!stopping_) {
            std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
            for (auto& p : pairs_) {
                // Held: what the application sends stays where it is.
                fds.push_back({p.app, short((held_ || p.toServer.size() > (1 << 20) ? 0 : POLLIN) | (p.toApp.empty() ? 0 : POLLOUT)), 0});
                fds.push_back({p.server, short((p.toApp.size() > (1 << 20) ? 0 : POLLIN) | (p.toServer.empty() ? 0 : POLLOUT)), 0});
            }
            const size_t polled = pairs_.size();
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                uint64_t n;
                (void)!::read(wake_, &n, sizeof n);
            }
            if (fds[1].revents & POLLIN) {
                int app = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                std::memcpy(a.sun_path, server_.data(), std::min(server_.size(), sizeof a.sun_path - 1));
                if (app >= 0 && server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::fcntl(server, F_SETFL, O_NONBLOCK) == 0) {
                    pairs_.push_back({app, server, {}, {}});
                } else {
                    if (app >= 0) ::close(app);
                    if (server >= 0) ::close(server);
                }
            }
            for (size_t i = 0; i < polled; ++i) {
                Pair& p = pairs_[i];
                const pollfd& fa = fds[2 + 2 * i];
                const pollfd& fs = fds[3 + 2 * i];
                bool ok = true;
                if (fa.revents & POLLIN) ok = drain(p.app, p.toServer) && ok;
                if (fs.revents & POLLIN) ok = drain(p.server, p.toApp) && ok;
                if (!p.toServer.empty() && !held_) ok = flush(p.server, p.toServer) && ok;
                if (!p.toApp.empty()) ok = flush(p.app, p.toApp) && ok;
                if ((fa.revents | fs.revents) & (POLLERR | POLLNVAL)) ok = false;
                if ((fs.revents & POLLHUP) && !(fs.revents & POLLIN)) ok = false;
                if ((fa.revents & POLLHUP) && !(fa.revents & POLLIN) && !held_) ok = false;
                if (!ok) {
                    ::close(p.app);
                    ::close(p.server);
                    pairs_.erase(pairs_.begin() + long(i));
                    break;  // (the descriptors polled no longer match)
                }
            }
        }
    }

    std::string server_, lock_;
    int listener_ = -1, wake_ = -1;
    std::vector<Pair> pairs_;
    std::atomic<bool> held_{false}, stopping_{false};
    std::thread worker_;
};

class RestingWindow : public AppUnderX {
protected:
    RestingWindow() : AppUnderX("shell-resting-window", kW, kH) {}
    void TearDown() override {
        if (stopped_) ::kill(app.pid, SIGCONT);
        AppUnderX::TearDown();
    }
    static int tabX(int t) { return int((t + 0.5) * kW / 5); }
    bool stopped_ = false;
};

// The application in a phone-sized window, on a display whose X server takes what the
// application sends only while the test lets it.
class HeldFrames : public AppUnderX {
protected:
    static constexpr int kPhoneW = 360, kPhoneH = 720, kBar = 44, kRow = 44;
    HeldFrames() : AppUnderX("shell-held-frames", kPhoneW, kPhoneH) {}
    void TearDown() override {
        held.hold(false);
        AppUnderX::TearDown();
    }
    // Dark pixels (the rows' names) in a part of the window.
    static long ink(const Shot& s, int x0, int y0, int x1, int y1) {
        long n = 0;
        for (int y = y0; y < y1 && y < s.h; ++y)
            for (int xx = x0; xx < x1 && xx < s.w; ++xx)
                if ((s.at(xx, y) >> 16 & 255) < 100 && (s.at(xx, y) & 255) < 100) ++n;
        return n;
    }
    HeldDisplay held;
};

TEST_F(RestingWindow, AnApplicationThatGetsNoProcessorIsNeverAtRest) {
    ASSERT_TRUE(startX()) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(launch()) << appLog();
    // The help tab, once the window takes input.
    ASSERT_TRUE(waitFor(
        [&] {
            click(tabX(4), kH - 24);
            Shot s = settle();
            uint32_t m = s.w >= kW ? s.at(tabX(4), kH - 48) : 0;
            return (m >> 16 & 255) < 40 && (m >> 8 & 255) > 90 && (m & 255) > 200;
        }))
        << appLog();
    Shot help = save("help-tab");

    // Stopped, then the settings tab chosen: the window stands still on the help tab.
    ASSERT_EQ(::kill(app.pid, SIGSTOP), 0);
    stopped_ = true;
    click(tabX(3), kH - 24);
    Shot stillShot;
    std::string unrest;
    EXPECT_FALSE(restingShot(x.display, window, app.pid, stillShot, 5, &unrest))
        << "a stopped application passed for one at rest";
    EXPECT_LT(changed(help, stillShot), 100) << "the window changed while the application was stopped";

    // Running again: at rest on the settings tab.
    ASSERT_EQ(::kill(app.pid, SIGCONT), 0);
    stopped_ = false;
    Shot settings = save("settings-tab");
    EXPECT_GT(changed(help, settings), 5000);
}

// The application's frames held back on their way to the X server while a page slides in
// (a busy X server takes them late): the window stands still on the list meanwhile, with
// the application's main thread asleep, waiting for the X server, and yet that is not rest.
// Once the X server has the frames, the window rests on the page, as it does when nothing
// holds it back.
TEST_F(HeldFrames, AFrameTheXServerHasNotTakenNeverPassesForRest) {
    // Computers on the manual tab.
    Value::Dict list;
    int i = 0;
    for (const char* name : {"Alpha", "Bravo", "Delta"}) {
        auto s = ServerInfo::create();
        s->setName(name);
        s->setAddress("127.0.0." + std::to_string(++i));
        s->setHasSeenPasswordPage(true);
        list["manualServer" + std::to_string(i)] = s->serverToDictionary();
    }
    UserDefaults d(defaultsPath());
    d.setObject("manualServerList", Value(std::move(list)));
    d.setObject("selectedServerTab", Value(2));
    ASSERT_TRUE(d.synchronize());
    ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    ASSERT_TRUE(held.start(x.display));
    ASSERT_TRUE(launch({"DISPLAY=" + held.display})) << appLog();
    ASSERT_TRUE(waitFor(
        [&] {
            Shot s = settle();
            return s.w == kPhoneW && ink(s, 50, kBar + kRow * 2, 200, kBar + kRow * 3) > 100;
        }))
        << appLog();
    // A row ringed by the arrow: the Right arrow opens its page, Escape goes back.
    press("Down", 2);
    Shot onList = save("1-list");
    press("Right");
    Shot page = save("2-page");
    ASSERT_GT(changed(onList, page), 10000) << "no page opened";
    press("Escape");
    ASSERT_LT(changed(onList, save("3-back")), 500) << "not back on the list";

    // The page opened again while the application's frames are held back.
    held.hold(true);
    key("Right");
    Shot stillShot;
    std::string unrest;
    EXPECT_FALSE(restingShot(x.display, window, app.pid, stillShot, 5, &unrest))
        << "a frame the X server had not taken passed for rest";
    snap("4-held");
    EXPECT_LT(changed(onList, stillShot), 500) << "the window changed while its frames were held";
    held.hold(false);
    Shot again = save("5-page");
    EXPECT_LT(changed(page, again), 500) << "not the page at rest";
}

}  // namespace
}  // namespace ql::test
