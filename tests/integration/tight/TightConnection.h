// A session against a real or scripted server for the decoder tests: the handshake side of
// the fake controller plus what the readers need of it, over a plain TCP socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "session/rfb/FrameBufferUpdater.h"
#include "session/rfb/MacDisplayRecords.h"
#include "session/rfb/VNCConsumer.h"
#include "unit/rfb/FakeHandshakeHost.h"

namespace ql::test {

// Plays both roles the reader stack needs, handshake host and updater host, in one object. What
// the updater asks for is either forwarded to the fake handshake host or appended to the lists
// below, so a test can compare the calls, in order, once a run has ended.
struct DecodeHost : FakeHandshakeHost, UpdaterHost {
    std::unique_ptr<FrameBuffer> fb;
    int updates = 0;

    bool connected() const override { return isConnected; }
    bool getFirstGrapicUpdateBeingReceived() const override { return false; }
    void setPercentReceived(int) override {}
    void connectionErrorWithTitle(const std::string& title, const std::string& text) override {
        alerts.push_back({Alert::Titled, title, text});
    }
    void setWasExpectingDisconnection(bool v) override { wasExpectingDisconnection = v; }
    DataConsumer* consumer() override { return root; }
    // The qualified name matters: an unqualified call would pick this override again and recurse
    // without end.
    void sendData(const uint8_t* b, size_t n) override { FakeHandshakeHost::sendData(b, n); }
    void completeHandshakeWithName(const std::string& name, const _rfbServerInitMsg& sim) override {
        FakeHandshakeHost::completeHandshakeWithName(name, sim);
        // The buffer is made from the server's init message, so fb, and with it frameBuffer(), is
        // null until the handshake completes.
        fb = std::make_unique<FrameBuffer>(name, sim);
    }
    void sendUpdateRequestWithIncremental(bool incremental) override {
        FakeHandshakeHost::sendUpdateRequestWithIncremental(incremental);
    }
    bool isEnabledEncoding(int32_t e) const override { return FakeHandshakeHost::isEnabledEncoding(e); }
    FrameBuffer* frameBuffer() override { return fb.get(); }
    void finishedReceivingUpdate() override { ++updates; }
    void setCursorLocation(int x, int y) override { cursor.emplace_back(x, y); }
    void initializeDisplayDetails(const _rfbMacMultiMonitorDetails& d) override { details.push_back(d); }
    void initializeMonitor(const _rfbMacMonitor& m) override { monitors.push_back(m); }
    void enableContinuousUpdates(bool on) override { continuousUpdates.push_back(on); }

    std::vector<std::pair<int, int>> cursor;
    std::vector<_rfbMacMultiMonitorDetails> details;
    std::vector<_rfbMacMonitor> monitors;
    std::vector<bool> continuousUpdates;
};

// One session against the peer, asking for the given encodings in the format of `quality`.
class Connection {
public:
    // A failed connect does not throw; it is only noted in ok_, and the first wait returns "cannot
    // connect".
    Connection(int port, std::vector<int32_t> encodings, int quality) {
        host_.quality = quality;
        host_.enabled = std::move(encodings);
        vnc_ = std::make_unique<VNCConsumer>(static_cast<HandshakeHost*>(&host_),
                                             std::make_unique<FrameBufferUpdater>(static_cast<UpdaterHost*>(&host_)));
        host_.root = vnc_.get();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // A send may take only part of the data: with n = 10 and w = 4, the loop goes on with the
        // 6 bytes left. MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE
        // would by default end the whole test process.
        host_.onSend = [this](const uint8_t* b, size_t n) {
            while (n > 0) {
                ssize_t w = ::send(fd_, b, n, MSG_NOSIGNAL);
                if (w <= 0) return;
                b += w;
                n -= size_t(w);
            }
        };
    }
    ~Connection() {
        // Detached before the close, so a late send cannot reach the closed descriptor through the
        // lambda.
        host_.onSend = nullptr;
        ::close(fd_);
    }

    // Runs until `count` updates have been decoded in all; "" or why not.
    std::string waitForUpdates(int count) {
        // The count runs from the start of the connection: after waitForUpdates(1), the next
        // update needs waitForUpdates(2).
        return run([&] { return host_.updates >= count; });
    }
    // Runs until the session fails; "" or why it did not.
    std::string waitForFailure() {
        // This condition never holds, so run() can end only with a reason; the prefix test then
        // tells a session failure from a timeout, a lost stream or a failed connect.
        const std::string why = run([] { return false; });
        return why.rfind("session failed", 0) == 0 ? "" : why;
    }

    template <class Done>
    std::string run(Done done) {
        if (!ok_) return "cannot connect";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            // Waiting for user input counts as failure too, since nobody is there to answer.
            if (vnc_->state() == DataConsumer::kStateFailed || vnc_->needToWaitForUserInput())
                return "session failed: " + (host_.alerts.empty() ? std::string("?") : host_.alerts.back().text);
            if (std::chrono::steady_clock::now() > deadline) return "timed out";
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms limit brings a silent connection back to the deadline check; a poll error
            // is retried the same way.
            if (::poll(&p, 1, 100) <= 0) continue;
            bool eof = false;
            int32_t n = vnc_->receiveWith(
                [&](uint8_t* buf, size_t len) -> long {
                    ssize_t got = ::recv(fd_, buf, len, 0);
                    if (got == 0) eof = true;
                    return got < 0 ? -1 : long(got);
                },
                nullptr);
            if (eof || n < 0) return "end of stream";
        }
        return "";
    }
    void requestFullUpdate() { host_.sendUpdateRequestWithIncremental(false); }
    DecodeHost& host() { return host_; }

private:
    // Declared before vnc_ so that it is destroyed after it: the consumer and its updater hold
    // pointers to this host.
    DecodeHost host_;
    std::unique_ptr<VNCConsumer> vnc_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace ql::test
