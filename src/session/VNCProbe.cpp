#include "session/VNCProbe.h"

#include <algorithm>

namespace ql {

namespace {
// RFB security types the probe looks for.
constexpr uint8_t kSecurityVNC = 2;
constexpr uint8_t kSecurityAppleDH = 30;

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }
int number3(const uint8_t* p) { return (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'); }
}  // namespace

int VNCProbe::osTypeForVersion(int major, int minor) {
    if (major < 3 || (major == 3 && minor < 7)) return 1;
    if (major == 3 && minor == 7) return 2;
    if (major == 3 && minor == 8) return 1;
    if (major == 3 && minor == 889) return 0;
    return -1;
}

VNCProbe::VNCProbe() = default;

VNCProbe::VNCProbe(const std::string& address, int port, double timeout) {
    connection_ = TCPConnection::withRemoteHostName(address, uint16_t(port & 0xFFFF), timeout);
    if (!connection_) return;
    connection_->setShowsFailures(false);  // a probe never shows anything
    connection_->setDelegate(this);
    if (timeout > 0) {
        std::weak_ptr<bool> alive = alive_;
        timer_ = RunLoop::current().addTimer(timeout, false, [this, alive](Timer&) {
            if (alive.lock()) probeFailed();
        });
    }
}

VNCProbe::~VNCProbe() {
    *alive_ = false;
    delegate_ = nullptr;
    if (timer_) timer_->invalidate();
    if (connection_) {
        connection_->setDelegate(nullptr);
        connection_->invalidate();
    }
}

uint64_t VNCProbe::implementedConnectionOperations() const {
    return kConnectionDidFailOpening | kConnectionDidClose | kConnectionDidReceiveData;
}

void VNCProbe::connectionDidFailOpening(TCPConnection&) { probeFailed(); }

void VNCProbe::connectionDidClose(TCPConnection&) { probeFailed(); }

void VNCProbe::connectionDidReceiveData(TCPConnection&, const Bytes* data) {
    if (data) receiveBytes(data->data(), data->size());
}

void VNCProbe::receiveBytes(const uint8_t* data, size_t len) {
    if (reported_ || !data || !len) return;
    // Messages may arrive in pieces, and several in one delivery: keep what came until a
    // message is whole. Nothing the probe waits for is longer than kMaxBuffered, so more
    // than that unread means the server sends what no probe asked for: the rest is dropped.
    std::weak_ptr<bool> alive = alive_;
    while (len && !reported_) {
        size_t room = kMaxBuffered - std::min(buffer_.size(), kMaxBuffered);
        if (!room) return;
        size_t n = std::min(len, room);
        buffer_.insert(buffer_.end(), data, data + n);
        data += n, len -= n;
        process();
        if (alive.expired()) return;  // destroyed in its report
    }
}

bool VNCProbe::send(const uint8_t* data, size_t len) {
    // A failed write closes the connection, which reports the failure, and the delegate
    // may then have destroyed this probe.
    std::weak_ptr<bool> alive = alive_;
    if (connection_) connection_->sendData(data, len);
    return !alive.expired();
}

void VNCProbe::process() {
    for (;;) {
        if (reported_) return;
        switch (state_) {
            case kAwaitingVersion: {
                if (buffer_.size() < 12) return;
                const uint8_t* v = buffer_.data();
                bool wellFormed = v[0] == 'R' && v[1] == 'F' && v[2] == 'B' && v[3] == ' ' && isDigit(v[4]) &&
                                  isDigit(v[5]) && isDigit(v[6]) && v[7] == '.' && isDigit(v[8]) && isDigit(v[9]) &&
                                  isDigit(v[10]) && v[11] == '\n';
                if (!wellFormed) return probeFailed();
                vncVersion_.assign(reinterpret_cast<const char*>(v), 12);
                int major = number3(v + 4), minor = number3(v + 8);
                uint8_t reply[12];
                std::copy(v, v + 12, reply);
                osType_ = osTypeForVersion(major, minor);
                if (major < 3 || (major == 3 && minor < 7)) {
                    // RFB 3.3 (and the 3.4 to 3.6 that servers treat alike): the server
                    // picks the security type itself; nothing more to learn.
                    return complete(true);
                }
                if (!(major == 3 && (minor == 7 || minor == 8 || minor == 889))) {
                    // Anything newer: answer with 3.8, the newest we speak.
                    const char* v38 = "RFB 003.008\n";
                    std::copy(v38, v38 + 12, reply);
                }
                buffer_.erase(buffer_.begin(), buffer_.begin() + 12);
                state_ = kAwaitingSecurityTypes;
                if (!send(reply, sizeof reply)) return;
                break;
            }
            case kAwaitingSecurityTypes: {
                if (buffer_.empty()) return;
                size_t n = buffer_[0];  // unsigned
                if (n == 0) return probeFailed();  // no types: a failure reason follows
                if (buffer_.size() < 1 + n) return;
                for (size_t i = n; i >= 1; --i) {
                    if (buffer_[i] == kSecurityVNC) supportsVNCAuthentication_ = true;
                    if (buffer_[i] == kSecurityAppleDH) supportsDHAuthentication_ = true;
                }
                buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(1 + n));
                if (!supportsDHAuthentication_) {
                    state_ = kDone;
                    return complete(true);
                }
                // Choosing the Apple login makes the server send its parameters.
                state_ = kAwaitingDHParameters;
                if (!send(&kSecurityAppleDH, 1)) return;
                break;
            }
            case kAwaitingDHParameters:
                if (buffer_.size() < 2) return;
                isLion_ = buffer_[1] == 2;  // the low byte of the big-endian generator
                state_ = kDone;
                return complete(true);
            default:
                return;
        }
    }
}

void VNCProbe::probeFailed() { complete(false); }

void VNCProbe::complete(bool success) {
    if (reported_) return;
    reported_ = true;
    didSucceed_ = success;
    if (timer_) timer_->invalidate();
    timer_.reset();
    // The probe never logs in: the connection has served its purpose.
    if (connection_) {
        auto c = connection_;
        c->setDelegate(nullptr);
        c->invalidate();
    }
    // Last: the delegate may destroy the probe.
    if (delegate_) delegate_->probeDidComplete(*this);
}

}  // namespace ql
