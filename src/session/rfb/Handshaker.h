// The client side of the RFB handshake, from the server's greeting to the first update
// request: protocol version (3.3, 3.7, 3.8 and the Apple 3.889), the choice of security
// type, authentication (None, VNC password, the hosted provider's login, Apple
// Diffie-Hellman), the security result, ClientInit, ServerInit, the client pixel format
// and the encodings. It follows the DataConsumer contract; state 9999 hands the session
// over to the frame-buffer updater, 10000 means the handshake failed (always after an
// alert).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/rfb/AppleAuth.h"
#include "session/rfb/DataConsumer.h"
#include "session/rfb/RfbTypes.h"

namespace ql {

// What the handshake needs of its session controller, the server record and the session
// view. The session controller implements it with the real record; tests use a fake.
class HandshakeHost : public ConsumerHost {
public:
    // --- the server record
    virtual int authenticationType() const = 0;  // 0 VNC password, 1 Mac user name and password
    virtual void setAuthenticationType(int) = 0;
    virtual int computerType() const = 0;  // 0 Mac, 5 the hosted desktop provider
    virtual std::string password() const = 0;
    virtual void setPassword(const std::string&) = 0;
    virtual std::string tempPassword() const = 0;
    virtual void setTempPassword(const std::string&) = 0;
    virtual bool shouldSavePassword() const = 0;
    virtual std::string username() const = 0;  // Mac user name
    virtual std::string sshUsername() const = 0;
    virtual std::string sshPassword() const = 0;
    virtual std::string tempSSHPassword() const = 0;
    virtual bool shouldSaveSSHPassword() const = 0;
    virtual bool screenView() const = 0;
    virtual int effectiveQuality() const = 0;
    virtual void setEffectiveQuality(int) = 0;
    virtual void setIsLion(bool) = 0;
    virtual bool isEnabledEncoding(int32_t encoding) const = 0;
    virtual std::vector<int32_t> getFinalEncodings() const = 0;
    // The client pixel format for the server's format under the record's effective
    // quality (both in host byte order).
    virtual _rfbPixelFormat getFormatBasedOn(const _rfbPixelFormat& serverFormat) const = 0;

    // --- the session controller
    virtual bool leopard() const = 0;
    virtual void setLeopard(bool) = 0;
    // The server's greeting named this RFB version (the numbers as the server wrote them).
    virtual void serverVersionReceived(int major, int minor) { (void)major, (void)minor; }
    virtual void setInvalidServer(bool) = 0;
    virtual void setIncorrectPassword(bool) = 0;
    virtual MacAesKey* macAesKey() = 0;
    virtual void setMacAesKey(std::unique_ptr<MacAesKey> key) = 0;
    // Creates the frame buffer and the screen; `sim` is in host byte order and carries the
    // client pixel format.
    virtual void completeHandshakeWithName(const std::string& name, const _rfbServerInitMsg& sim) = 0;
    virtual void sendUpdateRequestWithIncremental(bool incremental) = 0;

    // --- the session view (each hands its work to the main thread without waiting)
    virtual void connectionStateUpdated() = 0;  // advances the loading progress one stage
    virtual void connectionErrorWithText(const std::string& text) = 0;  // titled "CONNECTION_ERROR"
    virtual void connectionErrorIncorrectPassword() = 0;
};

class Handshaker : public DataConsumer {
public:
    enum State : int {
        kGreeting = 0,
        kSecurityCount = 1,
        kSecurityTypes = 2,
        kEverdeskChallenge = 3,
        kVncChallenge = 4,
        kAppleHeader = 5,
        kAppleKeys = 6,
        kSecurityResult = 7,
        kServerInit = 8,
        kDesktopName = 10,
        kReasonLength = 11,
        kReason = 12,
        kNoTypesReasonLength = 13,
        kNoTypesReason = 14,
    };

    // Bounds on what a server may announce.
    static constexpr uint32_t kMaxReasonLength = 64 * 1024;
    static constexpr uint32_t kMaxNameLength = 64 * 1024;
    static constexpr uint16_t kMinAppleKeyLength = 16;
    static constexpr uint16_t kMaxAppleKeyLength = 1024;

    explicit Handshaker(HandshakeHost* cc);

    // Where a server that stops answering has left the handshake.
    enum class Stage {
        Greeting,       // its version line
        Security,       // the security types it offers
        Login,          // the steps of the chosen security type, its result, or the reason it failed
        ServerInit,     // the description of its screen (ServerInit and the desktop's name)
        Done,
    };
    Stage stage() const;
    // The client has sent everything this step needs and waits for the server's next
    // answer in which it may be asking the person at the computer whether to let the
    // connection in (holding that answer until the person decides): the security types
    // after the client's version (servers built on libvncserver ask their accept hook
    // there), the security result, or the ServerInit.
    bool awaitsServersDecision() const;

    bool consumeBytes(const uint8_t* bytes, int32_t len) override;

    // The VNC authentication response, computed in place.
    static void encrypt(uint8_t challenge[16], const std::string& password);

    int version() const { return version_; }
    const _rfbServerInitMsg& sim() const { return sim_; }
    const _rfbSetPixelFormatMsg& spfm() const { return spfm_; }
    bool advertiseContinuousUpdatesEncoding() const { return advertiseCU_; }
    bool advertiseMacMultiMonitorEncoding() const { return advertiseMM_; }
    bool forcePushContinuousUpdatesEncoding() const { return forcePushCU_; }

private:
    HandshakeHost* host() const { return host_; }
    void next(int state, int64_t expected);
    void fail();
    void send(const uint8_t* bytes, size_t len);
    void sendByte(uint8_t b) { send(&b, 1); }
    void sendClientInit() { sendByte(1); }

    bool greeting(const uint8_t* b);
    void securityTypesOld(const uint8_t* b);
    void securityTypes(const uint8_t* b, int32_t len);
    void everdesk(const uint8_t* b);
    void vncChallenge(const uint8_t* b);
    bool appleHeader(const uint8_t* b);
    void appleKeys(const uint8_t* b, int32_t len);
    void securityResult(const uint8_t* b);
    void serverInit(const uint8_t* b);
    void desktopName(const uint8_t* b, int32_t len);
    void reasonLength(const uint8_t* b, int nextState);
    void reason(const uint8_t* b, int32_t len);
    void noTypesReason(const uint8_t* b, int32_t len);

    void failNoUsableType();
    void failVncNotOffered();
    void failMacNotOffered();

    HandshakeHost* host_;
    int version_ = 0;
    _rfbServerInitMsg sim_;
    _rfbSetPixelFormatMsg spfm_;
    bool advertiseCU_ = false;
    bool advertiseMM_ = false;
    bool forcePushCU_ = false;
};

// Bytes from the server shown as text: printable ASCII kept, anything else as '?'.
std::string rfbAsciiText(const uint8_t* bytes, size_t len);

}  // namespace ql
