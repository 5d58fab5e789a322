// Drives a VNCConsumer over a plain blocking-with-poll TCP socket: the session's bytes go
// through the consumer's own read path (sized by what the current state needs), client
// bytes are written straight to the socket. The run stops when the handshake fails, when
// the first server message after the handshake has arrived, at the end of the stream, or at
// the time limit (a hang fails the test instead of blocking it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "unit/rfb/RfbTestUtil.h"

namespace ql::test {

// Takes the first server message type after the handshake, then pauses the session.
class FirstMessageConsumer : public DataConsumer {
public:
    explicit FirstMessageConsumer(ConsumerHost* cc) : DataConsumer(cc) { setExpectedLength(1); }
    bool consumeBytes(const uint8_t* b, int32_t) override {
        firstType = b[0];
        if (cc() && cc()->consumer()) cc()->consumer()->setNeedToWaitForUserInput(true);
        return true;
    }
    int firstType = -1;
};

struct DriveResult {
    int handshakeState = 0;
    int rootState = 0;
    int firstMessageType = -1;
    bool endOfStream = false;
    bool timedOut = false;
    bool done() const { return handshakeState == DataConsumer::kStateDone && firstMessageType >= 0; }
};

class SocketDriver {
public:
    // Replaces the server's 12-byte greeting before the consumer sees it (e.g. to make the
    // client speak RFB 3.3 to a server that greets with 3.8).
    std::string greetingOverride;
    double timeoutSeconds = 60;

    FakeHandshakeHost host;
    FirstMessageConsumer* updater = nullptr;
    std::unique_ptr<VNCConsumer> vnc;

    SocketDriver() {
        auto u = std::make_unique<FirstMessageConsumer>(&host);
        updater = u.get();
        vnc = std::make_unique<VNCConsumer>(&host, std::move(u));
        host.root = vnc.get();
        host.onSend = [this](const uint8_t* b, size_t n) { writeAll(b, n); };
    }
    ~SocketDriver() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool connect(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    DriveResult run() {
        DriveResult r;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (true) {
            r.handshakeState = vnc->handshaker()->state();
            r.rootState = vnc->state();
            r.firstMessageType = updater->firstType;
            if (r.rootState == DataConsumer::kStateFailed || r.done() || r.endOfStream) break;
            if (std::chrono::steady_clock::now() > deadline) {
                r.timedOut = true;
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            bool eof = false;
            int32_t n = vnc->receiveWith(
                [&](uint8_t* buf, size_t len) -> long {
                    ssize_t got = ::recv(fd_, buf, len, 0);
                    if (got == 0) eof = true;
                    if (got > 0) rewrite(buf, size_t(got));
                    return got < 0 ? -1 : long(got);
                },
                nullptr);
            if (eof || n < 0) r.endOfStream = true;
        }
        return r;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    void rewrite(uint8_t* buf, size_t n) {
        for (size_t i = 0; i < n && received_ + i < 12; ++i)
            if (greetingOverride.size() == 12) buf[i] = uint8_t(greetingOverride[received_ + i]);
        received_ += n;
    }
    void writeAll(const uint8_t* b, size_t n) {
        while (n > 0 && fd_ >= 0) {
            ssize_t w = ::send(fd_, b, n, MSG_NOSIGNAL);
            if (w <= 0) return;
            b += w;
            n -= size_t(w);
        }
    }

    int fd_ = -1;
    size_t received_ = 0;
};

}  // namespace ql::test
