// A small RFB server on 127.0.0.1 for the session tests' failure cases: one that never
// speaks, ones that stop in the middle of their greeting, of the login or of their
// ServerInit, ones that hold their security types or the login's result as a server does
// that asks its user, one that logs in and never sends an update, one that dies in the
// middle of an update, one that sends its first update slowly, and one that streams updates.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <mutex>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace ql::test {

class FakeRfbServer {
public:
    // PartGreeting sends half of its greeting and nothing more; HalfChallenge sends half of
    // the VNC password challenge; PartInit logs in (None) and sends part of its ServerInit.
    // HoldTypes greets, takes the client's version and holds its security types (as a
    // server built on libvncserver does while its accept hook runs); HoldLogin asks for the
    // VNC password and HoldAccept takes the client's choice of None, and these two hold the
    // security result. All three hold until releaseLogin() (the person at the computer
    // accepting the connection), going on as Stream then (HoldTypes offering None). NoUpdate
    // logs in (None) and then answers no update request. SlowFirstUpdate streams, its first
    // update's pixels arriving in 30 pieces 0.1 s apart.
    enum class Mode {
        Silent, PartGreeting, HalfChallenge, PartInit, HoldTypes, HoldLogin, HoldAccept, NoUpdate, DieMidUpdate,
        Stream, Resize, SlowFirstUpdate
    };
    static constexpr int kW = 64, kH = 48;

    // `initW` x `initH` is the screen size ServerInit announces (what the updates draw stays
    // kW x kH).
    explicit FakeRfbServer(Mode mode, int initW = kW, int initH = kH) : mode_(mode), initW_(initW), initH_(initH) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeRfbServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    int updatesSent() const { return updates_.load(); }
    bool clientGone() const { return gone_.load(); }
    bool accepted() const { return accepted_.load(); }
    // Every FramebufferUpdateRequest received, as sent.
    std::vector<std::array<uint8_t, 10>> requests() const {
        std::lock_guard<std::mutex> l(m_);
        return requests_;
    }
    // ServerInit has been sent; for Resize, the desktop-size change too.
    bool initSent() const { return initSent_.load(); }
    // HoldTypes, HoldLogin, HoldAccept: the client's last message has arrived (and is left
    // unanswered).
    bool loginHeld() const { return loginHeld_.load(); }
    // Silent, PartGreeting, HalfChallenge, PartInit, NoUpdate: the server has said all it
    // will (NoUpdate: once the client has asked for its first update).
    bool saidAll() const { return saidAll_.load(); }
    // The bytes the server has sent on its connections.
    size_t bytesSent() const { return sent_.load(); }
    // HoldTypes, HoldLogin, HoldAccept: the server answers now and the login succeeds.
    void releaseLogin() { loginReleased_ = true; }
    // HoldTypes, HoldLogin, HoldAccept: the server closes the connection now instead, or
    // resets it (as x11vnc does when its accept command says no).
    void refuseLogin(bool reset) { refusal_ = reset ? 2 : 1; }
    // The greeting goes a byte at a time, this long apart (before the client connects).
    void setGreetingByteDelay(std::chrono::milliseconds d) { greetingDelay_ = d; }
    // The greeting a byte at a time, each when the test lets one more go.
    void stepGreeting() { stepped_ = true; }
    void letGreetingByteGo() { ++bytesLetGo_; }
    bool resizeSent() const { return resizeSent_.load(); }
    // Until released, a client that connects is accepted but not greeted.
    void holdGreeting() { hold_ = true; }
    // The size Mode::Resize changes the screen to.
    void setResizeTo(int w, int h) { resizeW_ = w, resizeH_ = h; }
    void releaseGreeting() { hold_ = false; }
    // Updates cover the whole screen ServerInit announced, each in one colour (before the
    // client connects).
    void drawWholeScreen() { drawWhole_ = true; }
    // The client's answer to the greeting (its first 12 bytes).
    std::string versionReply() const {
        std::lock_guard<std::mutex> l(m_);
        return versionReply_;
    }
    // The type of every client message after ServerInit, in order of arrival.
    std::vector<int> messageTypes() const {
        std::lock_guard<std::mutex> l(m_);
        return types_;
    }

private:
    bool waitReadable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (r > 0) return true;
        }
        return false;
    }
    bool readN(int fd, uint8_t* b, size_t n) {
        size_t got = 0;
        while (got < n) {
            if (!waitReadable(fd)) return false;
            ssize_t r = ::recv(fd, b + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    bool writeAll(int fd, const std::vector<uint8_t>& v) {
        size_t off = 0;
        while (off < v.size()) {
            ssize_t r = ::send(fd, v.data() + off, v.size() - off, MSG_NOSIGNAL);
            if (r <= 0) return false;
            off += size_t(r);
            sent_ += size_t(r);
        }
        return true;
    }
    static void put16(std::vector<uint8_t>& v, int x) {
        v.push_back(uint8_t(x >> 8));
        v.push_back(uint8_t(x));
    }
    static void put32(std::vector<uint8_t>& v, uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
    }
    // Reads one client message; returns its type, or -1 when the client went away.
    int readMessage(int fd) {
        uint8_t t;
        if (!readN(fd, &t, 1)) return -1;
        uint8_t buf[64];
        switch (t) {
            case 0: return readN(fd, buf, 19) ? 0 : -1;
            case 2: {
                if (!readN(fd, buf, 3)) return -1;
                int n = buf[1] << 8 | buf[2];
                std::vector<uint8_t> e(size_t(n) * 4);
                return readN(fd, e.data(), e.size()) ? 2 : -1;
            }
            case 3: {
                if (!readN(fd, buf, 9)) return -1;
                std::array<uint8_t, 10> r{};
                r[0] = 3;
                std::memcpy(&r[1], buf, 9);
                std::lock_guard<std::mutex> l(m_);
                requests_.push_back(r);
                return 3;
            }
            case 4: return readN(fd, buf, 7) ? 4 : -1;
            case 5: return readN(fd, buf, 5) ? 5 : -1;
            case 6: {
                if (!readN(fd, buf, 7)) return -1;
                uint32_t n = uint32_t(buf[3]) << 24 | buf[4] << 16 | buf[5] << 8 | buf[6];
                std::vector<uint8_t> txt(n);
                return readN(fd, txt.data(), n) ? 6 : -1;
            }
            default: return -1;
        }
    }
    std::vector<uint8_t> update(uint32_t colour, bool half) {
        int w = drawWhole_ ? initW_ : kW, h = drawWhole_ ? initH_ : kH;
        std::vector<uint8_t> v{0, 0};
        put16(v, 1);
        put16(v, 0), put16(v, 0), put16(v, w), put16(v, h);
        put32(v, 0);  // Raw
        size_t px = size_t(w) * h / (half ? 2 : 1);
        for (size_t i = 0; i < px; ++i) {
            v.push_back(uint8_t(colour)), v.push_back(uint8_t(colour >> 8));
            v.push_back(uint8_t(colour >> 16)), v.push_back(0);
        }
        return v;
    }
    void serve(int fd) {
        if (mode_ == Mode::Silent) {
            // Never greet; wait until the client gives up.
            saidAll_ = true;
            uint8_t b;
            while (waitReadable(fd))
                if (::recv(fd, &b, 1, 0) <= 0) break;
            return;
        }
        while (hold_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uint8_t buf[16];
        // Until the client goes (the connection is then closed).
        auto drain = [&] {
            saidAll_ = true;
            while (waitReadable(fd))
                if (::recv(fd, buf, 1, 0) <= 0) break;
        };
        std::vector<uint8_t> hello{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'};
        if (mode_ == Mode::PartGreeting) {
            if (writeAll(fd, std::vector<uint8_t>(hello.begin(), hello.begin() + 6))) drain();
            return;
        }
        const bool byByte = greetingDelay_.count() > 0 || stepped_;
        int byteNo = 0;
        for (uint8_t c : hello) {
            if (!byByte) break;
            std::this_thread::sleep_for(greetingDelay_);
            while (stepped_ && !stop_ && bytesLetGo_ <= byteNo) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++byteNo;
            if (stop_ || !writeAll(fd, {c})) return;
        }
        if ((!byByte && !writeAll(fd, hello)) || !readN(fd, buf, 12)) return;
        {
            std::lock_guard<std::mutex> l(m_);
            versionReply_.assign(reinterpret_cast<const char*>(buf), 12);
        }
        // The server's next answer held until released; false when the client went first.
        auto holdAnswer = [&] {
            loginHeld_ = true;
            while (!stop_ && !loginReleased_ && !refusal_) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, 1, 0) <= 0) return false;
            }
            if (refusal_ == 2) {
                linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            return !stop_ && !refusal_;
        };
        if (mode_ == Mode::HoldTypes && !holdAnswer()) return;
        if (mode_ == Mode::HoldLogin || mode_ == Mode::HalfChallenge) {
            // VNC authentication: a challenge, the client's answer, then the result.
            if (!writeAll(fd, {1, 2}) || !readN(fd, buf, 1)) return;
            if (mode_ == Mode::HalfChallenge) {
                if (writeAll(fd, std::vector<uint8_t>(8, 7))) drain();
                return;
            }
            if (!writeAll(fd, std::vector<uint8_t>(16, 7)) || !readN(fd, buf, 16) || !holdAnswer()) return;
        } else {
            if (!writeAll(fd, {1, 1}) || !readN(fd, buf, 1)) return;
            if (mode_ == Mode::HoldAccept && !holdAnswer()) return;
        }
        if (!writeAll(fd, {0, 0, 0, 0}) || !readN(fd, buf, 1)) return;
        std::vector<uint8_t> init;
        put16(init, initW_), put16(init, initH_);
        std::vector<uint8_t> fmt{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
        init.insert(init.end(), fmt.begin(), fmt.end());
        put32(init, 4);
        for (char c : std::string("fake")) init.push_back(uint8_t(c));
        if (mode_ == Mode::PartInit) {
            if (writeAll(fd, std::vector<uint8_t>(init.begin(), init.begin() + 10))) drain();
            return;
        }
        if (!writeAll(fd, init)) return;
        initSent_ = true;
        uint32_t colour = 0x102030;
        for (;;) {
            int t = readMessage(fd);
            if (t < 0) return;
            {
                std::lock_guard<std::mutex> l(m_);
                types_.push_back(t);
            }
            if (t == 3 && mode_ == Mode::NoUpdate) saidAll_ = true;
            if (t != 3 || mode_ == Mode::NoUpdate) continue;
            if (mode_ == Mode::Resize) {
                // A desktop-size change (to 80 x 60 unless told otherwise), then nothing more.
                std::vector<uint8_t> v{0, 0};
                put16(v, 1);
                put16(v, 0), put16(v, 0), put16(v, resizeW_), put16(v, resizeH_);
                put32(v, uint32_t(-223));
                if (!writeAll(fd, v)) return;
                resizeSent_ = true;
                continue;
            }
            if (mode_ == Mode::DieMidUpdate) {
                writeAll(fd, update(colour, true));
                return;
            }
            std::vector<uint8_t> u = update(colour, false);
            if (mode_ == Mode::SlowFirstUpdate && updates_ == 0) {
                // The update's and the rectangle's headers, then the pixels a piece at a time.
                const size_t head = 16, piece = (u.size() - head + 29) / 30;
                for (size_t at = 0; at < u.size(); at += at == 0 ? head : piece) {
                    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    size_t n = std::min(at == 0 ? head : piece, u.size() - at);
                    if (stop_ || !writeAll(fd, std::vector<uint8_t>(u.begin() + long(at), u.begin() + long(at + n)))) return;
                }
            } else if (!writeAll(fd, u)) {
                return;
            }
            ++updates_;
            colour += 0x010101;
        }
    }
    void run() {
        while (!stop_) {
            if (!waitReadable(listen_)) break;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            accepted_ = true;
            serve(fd);
            ::close(fd);
            gone_ = true;
        }
    }

    Mode mode_;
    int initW_, initH_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepted_{false};
    std::atomic<bool> gone_{false};
    std::atomic<bool> initSent_{false};
    std::atomic<bool> resizeSent_{false};
    std::atomic<bool> loginHeld_{false};
    std::atomic<bool> saidAll_{false};
    std::atomic<size_t> sent_{0};
    std::atomic<bool> stepped_{false};
    std::atomic<int> bytesLetGo_{0};
    std::atomic<bool> loginReleased_{false};
    std::atomic<int> refusal_{0};
    std::chrono::milliseconds greetingDelay_{0};
    std::atomic<int> updates_{0};
    std::atomic<bool> hold_{false};
    std::atomic<bool> drawWhole_{false};
    std::atomic<int> resizeW_{80}, resizeH_{60};
    mutable std::mutex m_;
    std::vector<std::array<uint8_t, 10>> requests_;
    std::string versionReply_;
    std::vector<int> types_;
    std::thread thread_;
};

}  // namespace ql::test
