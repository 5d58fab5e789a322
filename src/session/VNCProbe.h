// Classifies a VNC server without logging in: connects, reads the RFB version and (RFB 3.7
// and later) the offered security types, and for Apple's Diffie-Hellman login its
// generator, then closes and reports once.
//
// For the server page: make one probe per visit to a record's page (on the main thread,
// whose run loop then delivers everything), keep it, and give it up in probeDidComplete or
// when the page goes away; a probe given up early reports nothing. A probe that hears
// nothing useful within its time-out (5 s unless told otherwise) reports a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/RunLoop.h"
#include "platform/Value.h"
#include "session/transport/TCPConnection.h"

namespace ql {

class VNCProbe;

class VNCProbeDelegate {
public:
    virtual ~VNCProbeDelegate() = default;
    // Called once, on the thread that made the probe, when the probe has its answer or has
    // failed (didSucceed tells which). The delegate may destroy the probe inside the call.
    virtual void probeDidComplete(VNCProbe& probe) = 0;
};

class VNCProbe : public TCPConnectionDelegate {
public:
    static constexpr double kDefaultTimeout = 5.0;
    enum State { kAwaitingVersion = 0, kAwaitingSecurityTypes = 1, kAwaitingDHParameters = 2, kDone = 3 };

    // A probe that is not connected (state 0, osType -1); feed it with connectionDidReceiveData.
    VNCProbe();
    // Connects to address:port (the low 16 bits of port) on the calling thread's run loop.
    VNCProbe(const std::string& address, int port, double timeout = kDefaultTimeout);
    // Forgets the delegate, then closes the connection.
    ~VNCProbe() override;
    VNCProbe(const VNCProbe&) = delete;
    VNCProbe& operator=(const VNCProbe&) = delete;

    void setDelegate(VNCProbeDelegate* d) { delegate_ = d; }
    VNCProbeDelegate* delegate() const { return delegate_; }

    // The results, valid in probeDidComplete.
    bool didSucceed() const { return didSucceed_; }
    // The server's 12-byte version message ("RFB 003.008\n").
    const std::string& vncVersion() const { return vncVersion_; }
    // The computer type the version suggests: 0 Mac (3.889), 2 Linux (3.7), 1 Windows (3.3
    // and the like); -1 unknown (3.8, which every kind of server speaks, and anything newer).
    int osType() const { return osType_; }
    // The kind of computer an RFB version suggests: 3.3 to 3.6 and 3.8 Windows (1), 3.7
    // Linux (2), Apple's 3.889 Mac (0), anything else unknown (-1).
    static int osTypeForVersion(int major, int minor);
    bool supportsVNCAuthentication() const { return supportsVNCAuthentication_; }
    bool supportsDHAuthentication() const { return supportsDHAuthentication_; }
    // The Apple login's generator is 2 (a newer Apple system).
    bool isLion() const { return isLion_; }
    int rfbHandshakeState() const { return state_; }

    // TCPConnectionDelegate
    uint64_t implementedConnectionOperations() const override;
    void connectionDidFailOpening(TCPConnection&) override;
    void connectionDidOpen(TCPConnection&) override {}
    void connectionDidClose(TCPConnection&) override;
    void connectionDidReceiveData(TCPConnection&, const Bytes* data) override;

    // Handles bytes from the server (the connection's deliveries).
    void receiveBytes(const uint8_t* data, size_t len);

private:
    // The longest message the probe waits for: a count and 255 security types.
    static constexpr size_t kMaxBuffered = 256;

    void process();
    // False when the probe was destroyed meanwhile.
    bool send(const uint8_t* data, size_t len);
    void probeFailed();
    void complete(bool success);

    std::string vncVersion_;
    int state_ = kAwaitingVersion;
    int osType_ = -1;
    bool didSucceed_ = false;
    bool reported_ = false;
    std::shared_ptr<TCPConnection> connection_;
    VNCProbeDelegate* delegate_ = nullptr;
    bool supportsVNCAuthentication_ = false;
    bool supportsDHAuthentication_ = false;
    bool isLion_ = false;
    Bytes buffer_;
    TimerRef timer_;
    // Cleared by the destructor, for the time-out.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ql
