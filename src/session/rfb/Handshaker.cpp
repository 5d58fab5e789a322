/*
 * Carries out the client side of the RFB handshake: protocol version, security type, login, the
 * server's result, ServerInit and the desktop name. Each state waits for a set number of bytes;
 * consumeBytes passes them to the step for that state, which answers the server through the host
 * and names the next state and length. The version from the greeting decides later which messages
 * exist at all. Login details, settings and error messages go through the host, and a failing step
 * first tells the host why and then calls fail. The last step hands the screen's description to
 * the host and sends the pixel format and encodings.
 */
#include "session/rfb/Handshaker.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include <openssl/crypto.h>

#include "platform/TextScan.h"
#include "session/rfb/VncDes.h"

namespace ql {

using namespace rfbwire;

namespace {

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Credentials of the hosted provider's login travel as 8-bit ASCII.
void putAscii(uint8_t* dst, size_t room, const std::string& utf8) {
    // Going through UTF-16 makes an accented letter one '?' instead of one for each UTF-8 byte.
    // Longer text is cut to the room, no terminator is added, and the rest of the field keeps what
    // the caller put there.
    std::u16string units = rfbUtf8ToUtf16(utf8);
    size_t n = std::min(room, units.size());
    for (size_t i = 0; i < n; ++i) dst[i] = units[i] < 0x80 ? uint8_t(units[i]) : uint8_t('?');
}

}  // namespace

std::string rfbAsciiText(const uint8_t* bytes, size_t len) {
    std::string s;
    s.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        uint8_t c = bytes[i];
        s.push_back((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t' ? char(c) : '?');
    }
    return s;
}

Handshaker::Handshaker(HandshakeHost* cc) : DataConsumer(cc), host_(cc) {
    // The version line has a fixed length of 12 bytes, such as "RFB 003.008" and a newline.
    setExpectedLength(12);
    setState(kGreeting);
}

// Failed and finished handshakes both come out as Done through the default, and so would a new
// state not added here.
Handshaker::Stage Handshaker::stage() const {
    switch (state()) {
    case kGreeting: return Stage::Greeting;
    case kSecurityCount:
    case kSecurityTypes:
    case kNoTypesReasonLength:
    case kNoTypesReason: return Stage::Security;
    case kEverdeskChallenge:
    case kVncChallenge:
    case kAppleHeader:
    case kAppleKeys:
    case kSecurityResult:
    case kReasonLength:
    case kReason: return Stage::Login;
    case kServerInit:
    case kDesktopName: return Stage::ServerInit;
    default: return Stage::Done;
    }
}

// With RFB 3.3 the count state waits for zero bytes and passes on at once, so the real wait is for
// the chosen type.
bool Handshaker::awaitsServersDecision() const {
    switch (state()) {
    case kSecurityCount: return true;           // RFB 3.7 and later: the types it offers
    case kSecurityTypes: return version_ < 37;  // RFB 3.3: the one type it chose
    case kSecurityResult:
    case kServerInit: return true;
    default: return false;
    }
}

// Overwrites the challenge with the response, so the caller must pass a copy it may change.
void Handshaker::encrypt(uint8_t challenge[16], const std::string& password) {
    vncAuthEncrypt(challenge, password);
}

void Handshaker::next(int state, int64_t expected) {
    // The state goes first so that a failure raised by the length is not overwritten.
    setState(state);
    setExpectedLength(expected);  // an impossible length fails with a stream error
}

// Reports nothing by itself: callers give the host the error first. Zero bytes are expected
// because no more input is wanted.
void Handshaker::fail() {
    setState(kStateFailed);
    setExpectedLength(0);
}

void Handshaker::send(const uint8_t* bytes, size_t len) {
    if (host_) host_->sendData(bytes, len);
}

bool Handshaker::consumeBytes(const uint8_t* b, int32_t len) {
    if (!host_) return false;
    switch (state()) {
    case kGreeting:
        return greeting(b);
    case kSecurityCount:
        // RFB 3.3 sends no count, so this step was entered with zero bytes and b[0] must not be
        // read before this test.
        if (version_ < 37) {
            next(kSecurityTypes, 4);
        } else if (b[0] == 0) {
            // A count of zero is a refusal: a reason text follows and then the server closes the
            // connection.
            host_->setWasExpectingDisconnection(true);
            next(kNoTypesReasonLength, 4);
        } else {
            // The count is also the length of the list, as each type takes one byte.
            next(kSecurityTypes, b[0]);
        }
        return true;
    case kSecurityTypes:
        if (version_ < 37)
            securityTypesOld(b);
        else
            securityTypes(b, len);
        return true;
    case kEverdeskChallenge:
        everdesk(b);
        return true;
    case kVncChallenge:
        vncChallenge(b);
        return true;
    case kAppleHeader:
        return appleHeader(b);
    case kAppleKeys:
        appleKeys(b, len);
        return true;
    case kSecurityResult:
        securityResult(b);
        return true;
    case kServerInit:
        serverInit(b);
        return true;
    case kDesktopName:
        desktopName(b, len);
        return true;
    case kReasonLength:
        reasonLength(b, kReason);
        return true;
    case kReason:
        reason(b, len);
        return true;
    case kNoTypesReasonLength:
        reasonLength(b, kNoTypesReason);
        return true;
    case kNoTypesReason:
        noTypesReason(b, len);
        return true;
    default:
        return false;
    }
}

// --- protocol version

bool Handshaker::greeting(const uint8_t* b) {
    // Cleared for each greeting, since only the version branch below sets it.
    host_->setLeopard(false);
    host_->connectionStateUpdated();
    bool rfb = std::memcmp(b, "RFB", 3) == 0;
    // The two version numbers must be digits; the rest of the line is taken as it comes.
    bool digits = isDigit(b[4]) && isDigit(b[5]) && isDigit(b[6]) && isDigit(b[8]) && isDigit(b[9]) && isDigit(b[10]);
    if (!rfb || !digits) {
        host_->setInvalidServer(true);
        // An SSH server opens with its own "SSH-" line, so that mistake gets a clearer message.
        if (std::memcmp(b, "SSH", 3) == 0)
            host_->connectionErrorWithTitle("ENCRYPTION_REQUIRED", "YOU_ARE_ATTEMPTING_TO_CONNECT_TO_A_SECURE_SERVER");
        else
            host_->connectionErrorWithTitle("CONNECTION_FAILED", "NOT_A_VALID_VNC_SERVER");
        fail();
        return true;
    }
    // Only the last digit of each number counts: 003.008 gives 38, 003.889 gives 39 and 004.001
    // gives 41. The host gets the full numbers.
    version_ = 10 * (b[6] - '0') + (b[10] - '0');
    host_->serverVersionReceived((b[4] - '0') * 100 + (b[5] - '0') * 10 + (b[6] - '0'),
                                 (b[8] - '0') * 100 + (b[9] - '0') * 10 + (b[10] - '0'));
    const char* reply;
    // The reply names a version this client speaks, not always the server's: up to 36 becomes 3.3,
    // 37 and 38 are answered in kind, and 41 gets 3.8.
    if (version_ <= 36) {
        reply = "RFB 003.003\n";
    } else if (version_ <= 38) {
        reply = version_ == 37 ? "RFB 003.007\n" : "RFB 003.008\n";
    } else if (version_ == 39) {
        bool apple = b[8] == '8' && b[9] == '8' && b[10] == '9';
        reply = apple ? "RFB 003.889\n" : "RFB 003.008\n";
        host_->setLeopard(true);
        version_ = 40;
        if (apple) {
            // These flags are used only once the desktop name has arrived: they decide the order
            // of the closing messages and whether 1101 is added to the encodings although it is
            // not enabled.
            advertiseCU_ = host_->isEnabledEncoding(1101);
            advertiseMM_ = host_->isEnabledEncoding(1105);
            forcePushCU_ = advertiseMM_ && !advertiseCU_;
        }
    } else {
        reply = "RFB 003.008\n";
    }
    // RFB 3.3 has no count byte, so zero bytes are awaited and the count step goes straight on to
    // the four-byte type.
    next(kSecurityCount, version_ <= 36 ? 0 : 1);
    send(reinterpret_cast<const uint8_t*>(reply), 12);
    return true;
}

// --- security type

void Handshaker::securityTypesOld(const uint8_t* b) {
    // RFB 3.3: the server has chosen; nothing is sent back.
    uint32_t type = get32(b);
    switch (type) {
    case rfb::kSecInvalid:
        host_->setWasExpectingDisconnection(true);
        next(kReasonLength, 4);
        break;
    case rfb::kSecNone:
        // RFB 3.3 sends no security result when there is no login, so ClientInit follows at once.
        sendClientInit();
        next(kServerInit, 24);
        break;
    case rfb::kSecVncAuth:
        // Authentication type 1 is the Mac login, which this server has not chosen. Computer type
        // 5 expects a 24-byte challenge under the same security type, instead of the usual 16
        // bytes.
        if (host_->authenticationType() == 1)
            failMacNotOffered();
        else if (host_->computerType() == 5)
            next(kEverdeskChallenge, 24);
        else
            next(kVncChallenge, 16);
        break;
    default:
        failNoUsableType();
        break;
    }
}

// Picks one type by a fixed order of tests, whatever the order of the server's list; unknown types
// are skipped. With 2 and 30 on offer, authentication type 1 takes 30 and type 0 takes 2. With 1
// and 2 on offer, 1 is taken for either.
void Handshaker::securityTypes(const uint8_t* b, int32_t len) {
    bool has1 = false, has2 = false, has16 = false, has30 = false;
    for (int32_t i = 0; i < len; ++i) {
        switch (b[i]) {
        case rfb::kSecNone: has1 = true; break;
        case rfb::kSecVncAuth: has2 = true; break;
        case rfb::kSecEverdesk: has16 = true; break;
        case rfb::kSecAppleDH: has30 = true; break;
        default: break;
        }
    }
    const bool everdesk = host_->computerType() == 5 && has16;
    const bool passwordType = has2 || everdesk;  // the hosted provider's login stands for a password
    const int auth = host_->authenticationType();
    if (has30 && !passwordType && auth == 0) {
        failVncNotOffered();
    } else if (has30 && auth == 1) {
        sendByte(rfb::kSecAppleDH);
        next(kAppleHeader, 4);
    } else if (has1) {
        sendByte(rfb::kSecNone);
        // RFB 3.7 sends no security result after type None, while 3.8 does. Waiting for one here
        // would take the first bytes of ServerInit for it.
        if (version_ == 37) {
            sendClientInit();
            next(kServerInit, 24);
        } else {
            next(kSecurityResult, 4);
        }
    } else if (!passwordType) {
        failNoUsableType();
    } else if (auth == 1) {
        failMacNotOffered();
    } else if (everdesk) {
        sendByte(rfb::kSecEverdesk);
        next(kEverdeskChallenge, 24);
    } else {
        // Only a type the server offered is ever sent: without 16 on offer even the
        // hosted provider's computers log in with the plain VNC password.
        sendByte(rfb::kSecVncAuth);
        next(kVncChallenge, 16);
    }
}

void Handshaker::failNoUsableType() {
    host_->setWasExpectingDisconnection(true);
    host_->connectionErrorWithTitle(
        "CONNECTION_FAILED",
        host_->computerType() == 0
            ? "TTHE_SERVER_DID_NOT_SUPPORT_VNC_PASSWORD_BASED_AUTHENTICATION_MAKE_SURE_YOUVE_ALLOWED_VNC_VIEWERS_TO_"
              "CONTROL_THE_SCREEN_WITH_A_PASSWORD_IN_SYSTEM_PREFERENCES_SHARING"
            : "THE_SERVER_DID_NOT_SUPPORT_VNC_PASSWORD_BASED_AUTHENTICATION_IF_YOURE_USING_REALVNC_MAKE_SURE_"
              "ENCRYPTION_IS_SET_TO_PREFER_ON_AND_AUTHENTICATION_IS_SET_TO_VNC_PASSWORD");
    fail();
}

// The server wants a Mac login but a VNC password was chosen. The authentication type is switched
// and the password emptied, so the next attempt starts with the other kind of login.
void Handshaker::failVncNotOffered() {
    host_->connectionErrorWithTitle("VNC_AUTHENTICATION_NOT_FOUND", "PLEASE_LOG_IN_WITH_YOUR_MAC_USERNAME_AND_PASSWORD");
    host_->setIncorrectPassword(true);
    host_->setAuthenticationType(1);
    host_->setPassword("");
    fail();
}

// The opposite case: a Mac login was chosen and the server takes only a password, so the type goes
// back to 0.
void Handshaker::failMacNotOffered() {
    host_->connectionErrorWithTitle("MAC_AUTHENTICATION_NOT_FOUND", "PLEASE_LOG_IN_WITH_YOUR_VNC_PASSWORD");
    host_->setIncorrectPassword(true);
    host_->setAuthenticationType(0);
    host_->setPassword("");
    fail();
}

// --- authentication

void Handshaker::everdesk(const uint8_t* b) {
    // These three bytes must match before any login details are sent.
    if (b[11] != 3 || b[12] != 0x53 || b[15] != 0x56) {
        host_->connectionErrorWithTitle("CONNECTION_FAILED", "THE_SERVER_DID_NOT_SUPPORT_EVERDESK_AUTHENTICATION");
        fail();
        return;
    }
    // A four-byte number 3 and a block of 528 bytes: user name at 0, password at 255, four fixed
    // bytes at 512, date at 516. The zero fill matters, because putAscii leaves the unused part of
    // a field as it is.
    uint8_t msg[4 + 528] = {};
    put32(msg, 3);
    uint8_t* block = msg + 4;
    putAscii(block, 255, host_->sshUsername());
    std::string pw = host_->shouldSaveSSHPassword() ? host_->sshPassword() : host_->tempSSHPassword();
    putAscii(block + 255, 257, pw);
    // OPENSSL_cleanse is not optimised away, as a plain memset of memory about to be freed can be.
    OPENSSL_cleanse(pw.data(), pw.size());
    block[512] = 0x10;
    block[513] = 0x00;
    block[514] = 0;
    block[515] = 0;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // MMDDYYYY; strftime cannot overflow the buffer whatever the clock says.
    char date[16] = {};
    // A year past 9999 would give nine characters, which do not fit the field, so a fixed date is
    // used instead.
    if (std::strftime(date, sizeof date, "%m%d%Y", &local) != 8) std::memcpy(date, "01012000", 8);
    std::memcpy(block + 516, date, 8);
    next(kSecurityResult, 4);
    send(msg, sizeof msg);
    OPENSSL_cleanse(msg, sizeof msg);
}

void Handshaker::vncChallenge(const uint8_t* b) {
    uint8_t response[16];
    // The challenge is copied because encrypt works in place and the input is read-only.
    std::memcpy(response, b, 16);
    std::string pw = host_->shouldSavePassword() ? host_->password() : host_->tempPassword();
    encrypt(response, pw);
    OPENSSL_cleanse(pw.data(), pw.size());
    // A password that is not saved is dropped from the host once the response has been made.
    host_->setTempPassword("");
    next(kSecurityResult, 4);
    send(response, 16);
}

bool Handshaker::appleHeader(const uint8_t* b) {
    uint16_t keyLength = get16(b + 2);
    // The length comes from the server and decides how much is awaited and computed next, so it is
    // limited first.
    if (keyLength < kMinAppleKeyLength || keyLength > kMaxAppleKeyLength) {
        host_->connectionErrorWithText("ERROR_DURING_MAC_AUTHENTICATION_KEYLENGTH");
        fail();
        return true;
    }
    // Not used up: the next state reads the whole message from this header on.
    next(kAppleKeys, 4 + 2 * int64_t(keyLength));
    return false;
}

void Handshaker::appleKeys(const uint8_t* b, int32_t len) {
    // Gets the key length back from the message size: 260 bytes give 128. The prime starts at
    // offset 4 and the public key right after it.
    const size_t n = size_t(len - 4) / 2;
    const uint16_t generator = get16(b);
    if (generator == 2) host_->setIsLion(true);
    AppleDHResult dh = appleDHExchange(generator, b + 4, b + 4 + n, n);
    switch (dh.error) {
    case AppleDHResult::Ok:
        break;
    case AppleDHResult::KeyGen:
        host_->connectionErrorWithText("ERROR_DURING_MAC_AUTHENTICATION_KEYGEN");
        fail();
        return;
    case AppleDHResult::PubKeyCheck:
        host_->connectionErrorWithText("Error during Mac authentication: pubkeycheck");
        fail();
        return;
    case AppleDHResult::ComputeKey:
        host_->connectionErrorWithText("ERROR_DURING_MAC_AUTHENTICATION_COMPUTEKEY");
        fail();
        return;
    }
    // The host owns the key, so the pointer is fetched again after handing it over. Null is still
    // possible and leads to the failure below.
    if (!host_->macAesKey()) host_->setMacAesKey(std::make_unique<MacAesKey>());
    MacAesKey* key = host_->macAesKey();
    // The session key must be set before the credentials are built, as they are encrypted with it.
    if (key) key->setKey(dh.sessionKey.data());
    std::string pw = host_->shouldSavePassword() ? host_->password() : host_->tempPassword();
    std::vector<uint8_t> creds = key ? appleCredentials(host_->username(), pw, *key) : std::vector<uint8_t>();
    OPENSSL_cleanse(pw.data(), pw.size());
    // An empty result, such as the one for a missing key, also ends here, before anything is sent.
    if (creds.size() != 128) {
        host_->connectionErrorWithText("ERROR_DURING_MAC_AUTHENTICATION_COMPUTEKEY");
        fail();
        return;
    }
    // The server needs the client's public key to reach the same session key, so it follows the
    // 128 bytes of credentials.
    creds.insert(creds.end(), dh.clientPublicKey.begin(), dh.clientPublicKey.end());
    next(kSecurityResult, 4);
    send(creds.data(), creds.size());
}

void Handshaker::securityResult(const uint8_t* b) {
    if (get32(b) == 0) {
        sendClientInit();
        next(kServerInit, 24);
        return;
    }
    host_->setWasExpectingDisconnection(true);
    // RFB 3.7 and older give no reason after a failed login. Zero bytes are awaited, so the reason
    // step runs with an empty text and reports a wrong password. Leopard servers are treated the
    // same way.
    if (host_->leopard() || version_ <= 37)
        next(kReason, 0);
    else
        next(kReasonLength, 4);
}

// --- server initialisation

void Handshaker::serverInit(const uint8_t* b) {
    if (host_->screenView()) host_->connectionStateUpdated();
    sim_ = _rfbServerInitMsg::read(b);
    int q = host_->effectiveQuality();
    // The quality is settled before the pixel format is asked for: 0 to 2 become 3 for Leopard
    // servers, and RFB 3.3 gets 5. A negative quality is left alone on Leopard.
    if (host_->leopard() && q >= 0 && q <= 2)
        host_->setEffectiveQuality(3);
    else if (version_ == 33)
        host_->setEffectiveQuality(5);
    _rfbPixelFormat format = host_->getFormatBasedOn(sim_.format);
    spfm_.format = format;
    // From here on the description carries the format the client will ask for, not the server's
    // own, so the host builds the frame buffer for the pixels that will really arrive.
    sim_.format = format;
    // Every decoder sizes its work by the pixel size: only the sizes RFB defines pass.
    if (format.bitsPerPixel != 8 && format.bitsPerPixel != 16 && format.bitsPerPixel != 32) {
        host_->connectionErrorWithText("THE_SERVER_SENT_AN_UNSUPPORTED_PIXEL_FORMAT");
        fail();
        return;
    }
    // The length is an unsigned 32-bit number from the server, so it is limited before waiting for
    // that many bytes. Zero is fine and gives an empty name.
    if (sim_.nameLength > kMaxNameLength) {
        host_->connectionErrorWithText("THE_SERVER_SENT_AN_INVALID_MESSAGE");
        fail();
        return;
    }
    next(kDesktopName, sim_.nameLength);
}

void Handshaker::desktopName(const uint8_t* b, int32_t len) {
    // Done is set before the host is called, so a failure set during that call stands and is seen
    // by the check below.
    setState(kStateDone);
    setExpectedLength(0);
    std::string name = rfbAsciiText(b, size_t(len));
    host_->completeHandshakeWithName(name, sim_);
    // The controller refuses a screen it cannot make (and says why): ask for nothing more.
    DataConsumer* root = host_->consumer();
    if (state() == kStateFailed || (root && root->state() == kStateFailed)) {
        fail();
        return;
    }
    spfm_.type = rfb::kSetPixelFormat;
    spfm_.pad1 = 0;
    spfm_.pad2 = 0;
    uint8_t pf[_rfbSetPixelFormatMsg::kWireSize];
    spfm_.write(pf);
    // Normally the pixel format goes out before the encodings. With advertiseCU_ set it follows
    // them instead.
    if (!advertiseCU_) send(pf, sizeof pf);

    std::vector<int32_t> encodings = host_->getFinalEncodings();
    // 1101 goes in second place, after the preferred encoding: 16, 0 becomes 16, 1101, 0. An empty
    // list gets it as its only entry.
    if (forcePushCU_) encodings.insert(encodings.empty() ? encodings.end() : encodings.begin() + 1, 1101);
    // The count field has 16 bits; a longer list would no longer match the number written.
    if (encodings.size() > 0xFFFF) encodings.resize(0xFFFF);
    std::vector<uint8_t> msg(4 + 4 * encodings.size());
    msg[0] = rfb::kSetEncodings;
    msg[1] = 0;
    put16(msg.data() + 2, uint16_t(encodings.size()));
    // Negative pseudo-encodings travel in two's complement: -239 is sent as 0xFFFFFF11.
    for (size_t i = 0; i < encodings.size(); ++i) put32(msg.data() + 4 + 4 * i, uint32_t(encodings[i]));
    send(msg.data(), msg.size());

    // Without advertiseCU_ the first request asks for the whole screen, not just changes. With it,
    // no request is sent from here.
    if (advertiseCU_)
        send(pf, sizeof pf);
    else
        host_->sendUpdateRequestWithIncremental(false);
}

// --- failure reasons

void Handshaker::reasonLength(const uint8_t* b, int nextState) {
    // Serves both kinds of reason; nextState says which one reads the text. A length of zero is
    // allowed and leads to an empty text.
    uint32_t n = get32(b);
    if (n > kMaxReasonLength) {
        host_->connectionErrorWithTitle("CONNECTION_FAILED", "THE_SERVER_SENT_AN_INVALID_MESSAGE");
        fail();
        return;
    }
    next(nextState, n);
}

void Handshaker::reason(const uint8_t* b, int32_t len) {
    std::string text = rfbAsciiText(b, size_t(len));
    std::string l = asciiLowercase(text);
    // The first test is a prefix, so "Authentication failed" and "Authentication failure" both
    // count as a wrong password; "incorrect password" must be the whole text. Other reasons are
    // shown as the server wrote them.
    if (text.empty() || l.rfind("authentication fail", 0) == 0 || l == "incorrect password")
        host_->connectionErrorIncorrectPassword();
    else
        host_->connectionErrorWithText(text);
    fail();
}

// The server refused before any login took place, so this text is never taken for a wrong
// password.
void Handshaker::noTypesReason(const uint8_t* b, int32_t len) {
    host_->connectionErrorWithTitle("CONNECTION_FAILED", rfbAsciiText(b, size_t(len)));
    fail();
}

}  // namespace ql
