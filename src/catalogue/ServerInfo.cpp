/*
 * Holds the settings of one saved computer and turns them into a dictionary for saving or
 * exporting and back. Loading goes through dictionaryToServer, which also brings older records up
 * to date; saving goes through buildDictionary, with compactDictionary and fullDictionary leaving
 * out and restoring values equal to a new record's. Passwords are kept as plaintext beside the
 * form they were stored in, because the key that seals them may not be known yet: sealed ones that
 * no key opened wait for unlockPasswords and are saved unchanged until then. The rest derives from
 * the settings what a session needs, such as encodings, pixel format, address and port, and the
 * titles to show. Changes to saved values raise revision_.
 */
#include "catalogue/ServerInfo.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>

#include "catalogue/Device.h"
#include "catalogue/HttpsRequest.h"
#include "catalogue/QLCrypt.h"
#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "platform/UserDefaults.h"

namespace ql {

namespace {

// Upper limits for what is taken from outside: the entries of the two lists in a loaded
// dictionary, which are cut off there, and the size in bytes asked for in the code lookup's
// answer.
constexpr size_t kMaxEncodings = 256;
constexpr size_t kMaxHostIPs = 64;
constexpr size_t kMaxLookupBody = 4096;

// Indexed by Secret: entry i names the dictionary key of passwords_[i], so the order here has to
// match that enumeration. Swapping two entries would load one password as another.
const char* const kPasswordKeys[] = {"password", "sshPassword", "rdpPassword", "rdpGatewayPassword"};

// Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative number.
int clampInt(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

// Strict check: besides the bit patterns it refuses overlong forms, surrogates and values above
// 0x10FFFF. openSealed relies on it to tell a usable plaintext from the result of a wrong key.
// Empty input is valid.
bool validUTF8(const Bytes& b) {
    size_t i = 0, n = b.size();
    while (i < n) {
        uint8_t c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // The lead byte gives the length and the first bits of the character; a stray continuation
        // byte such as 0x80 matches none of the patterns and ends the check.
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        // A sequence cut off by the end of the data: E2 82 announces three bytes, and 0 + 3 > 2.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // Each length has a smallest value it may encode. C0 80 decodes to 0 with a length of 2,
        // which is below 0x80, so it is refused.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes, and a space
// (0x20) becomes "%20".
std::string percentEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative value would be invalid for isalnum and would index
    // before the start of hex.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// The order key is computed from name_, so name_ has to be initialised before it, which means
// declared before it.
ServerInfo::ServerInfo() : nameOrderKey_(ql::nameOrderKey(name_)) {
    bool tablet = deviceIsTablet();
    screenWidth_ = tablet ? kTabletScreenWidth : kPhoneScreenWidth;
    screenHeight_ = tablet ? kTabletScreenHeight : kPhoneScreenHeight;
    encodingsArray_ = getDefaultEncodingsArray();
}

// The comparison uses the stored form, so a text that only differs before that conversion changes
// nothing. nameOrderKey_ must follow each change of name_, because compareServer looks at the key
// alone.
void ServerInfo::setName(std::string v) {
    std::string stored = serverinfo::storedForm(std::move(v));
    if (name_ == stored) return;
    name_ = std::move(stored);
    nameOrderKey_ = ql::nameOrderKey(name_);
    ++revision_;
}

// ---------------------------------------------------------------- dictionaries

namespace serverinfo {
// Text that already passes isXmlText is returned untouched. Setting and loading a name both go
// through here, so the same text compares equal whichever way it came in.
std::string storedForm(std::string v) { return isXmlText(v) ? v : xmlText(v); }
std::vector<std::string> storedForm(std::vector<std::string> v) {
    for (auto& e : v) e = storedForm(std::move(e));
    return v;
}
}  // namespace serverinfo

// Gives the value to write for one password, trying in turn: the sealed bytes no key has opened,
// the plaintext sealed with the key, and, failing that, what the store held. The result is data
// when sealed or empty, and text only when stored_ holds a password in the clear.
Value ServerInfo::sealedPassword(Secret which, const std::optional<Bytes>& key) const {
    // Written back byte for byte, so a save made without the right key does not destroy the
    // password. A password entered since then takes precedence, because passwords_ is no longer
    // empty.
    if (passwords_[which].empty() && locked_[which]) return Value(*locked_[which]);
    if (key) {
        // An empty password is sealed as well when the key is known. If sealing fails, the code
        // falls through to the stored form below.
        if (auto sealed = QLCrypt::encryptUTF8String(passwords_[which], *key)) return Value(std::move(*sealed));
    } else if (passwords_[which].empty()) {
        // Checked before stored_ is used, so a password that was cleared does not come back from
        // its old stored form.
        return Value(Bytes{});  // no password: nothing to seal
    } else if (!(asStored_[which] && stored_[which] && stored_[which]->isData())) {
        // The key is still being read from the keychain: the password goes out sealed with
        // the save that follows once the key is known.
        QLCrypt::noteSealDeferred();
    }
    // Not sealed now: what the store holds stays as it is (sealed, or in the clear where an
    // older version kept it so); a password the store never held is not written yet.
    return stored_[which] ? *stored_[which] : Value(Bytes{});
}

// The four parts only make sense together: without the stored form, a save made before the key is
// known would write the password as empty. An identical password leaves revision_ alone.
void ServerInfo::takePassword(Secret which, const ServerInfo& from) {
    if (passwords_[which] == from.passwords_[which] && locked_[which] == from.locked_[which] &&
        stored_[which] == from.stored_[which] && asStored_[which] == from.asStored_[which])
        return;
    passwords_[which] = from.passwords_[which];
    locked_[which] = from.locked_[which];
    stored_[which] = from.stored_[which];
    asStored_[which] = from.asStored_[which];
    ++revision_;
}

bool ServerInfo::hasLockedPasswords() const {
    return std::any_of(locked_.begin(), locked_.end(), [](const auto& l) { return l.has_value(); });
}

namespace {
// The plaintext of a sealed password under the first key that opens it.
std::optional<Bytes> openSealed(const Bytes& sealed, const std::vector<Bytes>& keys) {
    // A result that is not valid UTF-8 counts as the work of a wrong key, and the next key is
    // tried. The order of the keys therefore decides when more than one gives readable text.
    for (const Bytes& key : keys) {
        auto plain = QLCrypt::decryptWithKey(sealed, key);
        if (plain && validUTF8(*plain)) return plain;
    }
    return std::nullopt;
}
}  // namespace

// Tries again, with the given keys, the passwords that stayed locked when the record was loaded.
// Returns true when at least one was opened; the others stay locked for a later call. stored_ and
// revision_ are not touched.
bool ServerInfo::unlockPasswords(const std::vector<Bytes>& keys) {
    bool opened = false;
    for (int i = 0; i < kSecretCount; ++i) {
        // A password entered in the meantime is not overwritten by the old one.
        if (!locked_[i] || !passwords_[i].empty()) continue;
        auto plain = openSealed(*locked_[i], keys);
        if (!plain) continue;
        passwords_[i].assign(plain->begin(), plain->end());
        locked_[i].reset();
        opened = true;
    }
    return opened;
}

// Both forms share the settings and differ in the passwords. A field added here must also be read
// in dictionaryToServer, under the same key. The keys are a storage format and do not always match
// the field: "hasConnectedBefore" holds hasSeenPasswordPage_, and "rdpKeyboardCompatEnabled" holds
// rdpUnicodeKeyboardEnabled_.
Value ServerInfo::buildDictionary(bool forExport) const {
    Value d{Value::Dict{}};
    d.set("name", name_);
    d.set("soulname", soulname_);
    d.set("address", address_);
    d.set("username", username_);
    d.set("domain", domain_);
    d.set("wayglyph", wayglyph_);
    d.set("xmppJid", xmppJid_);
    d.set("port", port_);
    d.set("quality", quality_);
    d.set("refreshRate", refreshRate_);
    d.set("macMode", macMode_);
    d.set("lastRemotePage", lastRemotePage_);
    d.set("lockRotation", lockRotation_);
    d.set("controlsEnabled", controlsEnabled_);
    d.set("momentum", momentum_);
    d.set("screenView", screenView_);
    d.set("cursorVisible", cursorVisible_);
    d.set("version", version_);
    d.set("externalAddress", externalAddress_);
    d.set("externalPort", externalPort_);
    d.set("isPalmdeck", isPalmdeck());
    d.set("oldPublicKey", oldPublicKey_);
    Value::Array enc;
    for (int e : encodingsArray_) enc.emplace_back(e);
    d.set("encodingsArray", std::move(enc));
    d.set("shouldSavePassword", shouldSavePassword_);
    d.set("shouldSaveGatewayPassword", shouldSaveGatewayPassword_);
    d.set("screenWidth", screenWidth_);
    d.set("screenHeight", screenHeight_);
    d.set("rdpPrefs", rdpPrefs_);
    d.set("rdpAudioPrefs", rdpAudioPrefs_);
    d.set("rdpAudioQuality", rdpAudioQuality_);
    d.set("isRdpAudioOn", isRdpAudioOn_);
    d.set("isRdpGatewayEnabled", isRdpGatewayEnabled_);
    d.set("useRdpCredentialsForGateway", useRdpCredentialsForGateway_);
    d.set("lockRotationOrientation", lockRotationOrientation_);
    d.set("sshEnabled", sshEnabled());
    d.set("sshUsername", sshUsername_);
    d.set("sshHost", sshHost_);
    d.set("shouldSaveSSHPassword", shouldSaveSSHPassword_);
    d.set("computerType", computerType_);
    d.set("sshOldFingerPrint", sshOldFingerPrint_);
    d.set("isTouchScreen", isTouchScreen());
    d.set("rdpKeyboardCompatEnabled", rdpUnicodeKeyboardEnabled_);
    d.set("rdpStartupAppPath", rdpStartupAppPath_);
    d.set("rdpStartupAppDir", rdpStartupAppDir_);
    d.set("serverType", serverType_);
    d.set("hasConnectedBefore", hasSeenPasswordPage_);
    d.set("keyboardMappingType", keyboardMappingType_);
    d.set("autoManageVNCPwd", autoManageVNCPwd_);
    d.set("encryptionEnabled", encryptionEnabled_);
    d.set("hostMacAddress", hostMacAddress_);
    d.set("routerMacAddress", routerMacAddress_);
    d.set("authenticationType", authenticationType_);
    d.set("vncServerVersion", vncServerVersion_);
    d.set("hasBeenProbed", hasBeenProbed_);
    d.set("isLion", isLion_);
    d.set("isScrollingInverted", isScrollingInverted_);
    d.set("rdpUsername", rdpUsername_);
    d.set("rdpDomain", rdpDomain_);
    d.set("rdpGatewayHostname", rdpGatewayHostname_);
    d.set("rdpGatewayPort", rdpGatewayPort_);
    d.set("rdpGatewayUsername", rdpGatewayUsername_);
    d.set("rdpGatewayDomain", rdpGatewayDomain_);
    d.set("protocol", protocol_);
    Value::Array ips;
    for (const auto& ip : hostIPs_) ips.emplace_back(ip);
    d.set("hostIPs", std::move(ips));
    d.set("isRdpConsoleSession", isRdpConsoleSession_);
    d.set("rdpFontSmoothing", rdpFontSmoothing_);
    d.set("rdpDisableWallpaper", rdpDisableWallpaper_);
    d.set("rdpDisableMenuAnimations", rdpDisableMenuAnimations_);
    d.set("rdpDisableTheming", rdpDisableTheming_);
    d.set("rdpDisableWindowDrag", rdpDisableWindowDrag_);
    d.set("rdpAllowStandardSecurity", rdpAllowStandardSecurity_);
    d.set("macScancodeKeyboardMappingID", macScancodeKeyboardMappingID_);
    if (forExport) {
        // The keys are present but empty, and no marker is set, so reading the export back finds
        // four empty texts in the clear, which count as no password.
        for (const char* k : kPasswordKeys) d.set(k, std::string());
    } else {
        d.set("rdpPasswordDropped", rdpPasswordDropped_);
        // Asked for once, so that the four passwords are written from the same state of the key.
        std::optional<Bytes> key = QLCrypt::keyIfReady();
        std::array<Value, kSecretCount> forms;
        for (int i = 0; i < kSecretCount; ++i) forms[size_t(i)] = sealedPassword(Secret(i), key);
        // A password kept in the clear (as an older version stored it, until the key is
        // known) is written in the layout that version read: without "_passwordsEncrypted"
        // every password is in the clear, without "_rdpPasswordsEncrypted" the RDP one.
        auto clear = [&](Secret i) { return forms[size_t(i)].isString(); };
        // The RDP password is left out of this test because it has a marker of its own: a clear
        // RDP password beside sealed others still fits a layout.
        bool marked = !(clear(kLogin) || clear(kSSH) || clear(kGateway));
        if (!marked) {
            // In the layout without markers passwords are texts, so an empty data value becomes an
            // empty text. If the login is "abc" in the clear and the other three are empty, no
            // data is left after this loop, marked stays false and all four go out as texts.
            for (Value& f : forms)
                if (f.isData() && f.data().empty()) f = Value(std::string());
            // Sealed and clear ones together fit no layout (the record took a sealed
            // password from another record): the sealed ones are kept, the others go out
            // with the save made once the key is known.
            marked = std::any_of(forms.begin(), forms.end(), [](const Value& f) { return f.isData(); });
            if (marked)
                for (Value& f : forms)
                    if (f.isString()) {
                        // Only a real password needs a later save; an empty text loses nothing by
                        // becoming empty data.
                        if (!f.asString().empty()) QLCrypt::noteSealDeferred();
                        f = Value(Bytes{});
                    }
        }
        // Has to be worked out before the loop below moves the values out of forms. After the
        // mixed case above the RDP entry is data again, so its marker is set as well.
        const bool rdpMarked = marked && !clear(kRDP);
        for (int i = 0; i < kSecretCount; ++i) d.set(kPasswordKeys[i], std::move(forms[size_t(i)]));
        if (marked) d.set("_passwordsEncrypted", true);
        if (rdpMarked) d.set("_rdpPasswordsEncrypted", true);
    }
    return d;
}

Value ServerInfo::serverToDictionary() const { return buildDictionary(false); }
Value ServerInfo::serverToExportDictionary() const { return buildDictionary(true); }

// For most settings an absent key leaves the field as it is, so a partial dictionary changes only
// what it names. Passwords and pins are different: absent means cleared. The computer type, the
// server type and the encodings are worked out anew when their keys are missing. The order of the
// steps matters: the migrations change values read before them, and the computer type may be
// derived from macMode_.
void ServerInfo::dictionaryToServer(const Value& d) {
    auto text = [&](const char* key, std::string& field) {
        if (d.has(key)) field = serverinfo::storedForm(d[key].asString());
    };
    // Numbers outside the range of int are clamped, not wrapped.
    auto integer = [&](const char* key, int& field) {
        if (d.has(key)) field = clampInt(d[key].asInt());
    };
    auto flag = [&](const char* key, bool& field) {
        if (d.has(key)) field = d[key].asBool();
    };

    // 1. names and login
    if (d.has("name")) {
        std::string name = serverinfo::storedForm(d["name"].asString());
        if (name != name_) {
            name_ = std::move(name);
            // The name is assigned without setName, so its order key has to be renewed here.
            nameOrderKey_ = ql::nameOrderKey(name_);
        }
    }
    text("soulname", soulname_);
    text("address", address_);
    text("username", username_);

    // 2. passwords
    bool encrypted = d.has("_passwordsEncrypted");
    // For both markers only the presence of the key counts, not its value.
    bool rdpEncrypted = d.has("_rdpPasswordsEncrypted");
    std::vector<Bytes> keys;
    bool keyAsked = false;
    for (int i = 0; i < kSecretCount; ++i) {
        // All parts are reset before anything is read, so nothing of an earlier password survives
        // a missing, empty or unusable value.
        passwords_[i].clear();
        locked_[i].reset();
        stored_[i].reset();
        asStored_[i] = false;
        const Value& v = d[kPasswordKeys[i]];
        if (v.isNull()) continue;
        // The RDP password is sealed only when both markers are there; with "_passwordsEncrypted"
        // alone it is read as text in the clear.
        bool sealed = i == kRDP ? (encrypted && rdpEncrypted) : encrypted;
        if (!sealed) {
            // Bytes that are no UTF-8 are no password: the user is asked again rather than
            // a wrong one being sent. The readers of the store and of server lists put
            // U+FFFD where a text's bytes were no UTF-8, so a password in the clear that
            // holds it counts as such too.
            std::string clear = v.asString();
            if (isValidUtf8(clear) && clear.find("\xEF\xBF\xBD") == std::string::npos && !clear.empty()) {
                // Remembers that the store holds it in the clear, so sealedPassword can write it
                // back in that form while no key is known.
                stored_[i] = Value(clear);
                asStored_[i] = true;
                passwords_[i] = std::move(clear);
            }
            continue;
        }
        // Empty data: nothing was sealed (a save made while the key was not known yet).
        if (!v.isData() || v.data().empty()) continue;
        stored_[i] = v;
        asStored_[i] = true;
        // The keys are asked for at the first value that is really sealed and then reused; a
        // record without sealed passwords does not ask at all. With no key ready the list is
        // empty, nothing opens, and the password goes to locked_.
        if (!keyAsked) {
            keys = QLCrypt::keysIfReady();
            keyAsked = true;
        }
        if (auto plain = openSealed(v.data(), keys)) passwords_[i].assign(plain->begin(), plain->end());
        else locked_[i] = v.data();
    }

    // 3. – 4. access code, address, session look
    text("domain", domain_);
    text("wayglyph", wayglyph_);
    text("xmppJid", xmppJid_);
    integer("port", port_);
    integer("quality", quality_);
    integer("refreshRate", refreshRate_);
    flag("macMode", macMode_);
    integer("lastRemotePage", lastRemotePage_);
    flag("lockRotation", lockRotation_);
    flag("controlsEnabled", controlsEnabled_);
    flag("momentum", momentum_);
    flag("screenView", screenView_);
    flag("cursorVisible", cursorVisible_);
    // The stored format version; a record written before versions were kept has none,
    // which reads as 0 (the oldest), like every absent number.
    const int64_t storedVersion = d["version"].asInt(0);
    text("externalAddress", externalAddress_);
    integer("externalPort", externalPort_);

    // 5. drag direction
    flag("isPalmdeck", isPalmdeck_);

    // 6. pins: only a fingerprint of a known length counts
    auto pin = [&](const char* k, Bytes& field) {
        // A missing pin or one of another length clears the field, so an old pin does not stay
        // behind.
        const Value& v = d[k];
        field = v.isData() && isValidPin(v.data()) ? v.data() : Bytes{};
    };
    pin("oldPublicKey", oldPublicKey_);
    pin("sshOldFingerPrint", sshOldFingerPrint_);

    // 7. encodings
    if (d.has("encodingsArray")) {
        // A list that is present replaces the old one, even when it is empty. Entries beyond the
        // limit of 256 are ignored.
        encodingsArray_.clear();
        for (const Value& e : d["encodingsArray"].array()) {
            if (encodingsArray_.size() >= kMaxEncodings) break;
            encodingsArray_.push_back(clampInt(e.asInt()));
        }
        // Records up to this version are given encoding 1105. An empty list stays empty, because
        // setEncoding does not touch one, and the default list used below already contains it.
        if (storedVersion <= 6260) setEncoding(1105, true);
    } else {
        encodingsArray_ = getDefaultEncodingsArray();
    }

    // 8.
    flag("shouldSavePassword", shouldSavePassword_);
    flag("shouldSaveGatewayPassword", shouldSaveGatewayPassword_);

    // 9. migration of older record versions
    if (storedVersion <= 130) {
        // These corrections must come after quality_, refreshRate_ and the encodings were read, or
        // the stored values would overwrite them. A quality of 0 becomes 3 while others are kept,
        // the refresh rate is set to 2 whatever was stored, and entry 6 of the supported encodings
        // (-239) is switched off. A record without a version reads as 0 and so passes through each
        // of the migrations.
        if (quality_ == 0) quality_ = 3;
        refreshRate_ = 2;
        setEncoding(getEncodingForEncodingNum(6), false);
    }
    if (storedVersion <= 542) setEncoding(-232, false);
    // Marks the record as migrated: a later save writes this version, so the corrections do not
    // undo the user's choices at the next load.
    version_ = kCurrentVersion;

    // 10. – 12. RDP and screen
    integer("screenWidth", screenWidth_);
    integer("screenHeight", screenHeight_);
    integer("rdpPrefs", rdpPrefs_);
    integer("rdpAudioPrefs", rdpAudioPrefs_);
    integer("rdpAudioQuality", rdpAudioQuality_);
    flag("isRdpAudioOn", isRdpAudioOn_);
    flag("rdpKeyboardCompatEnabled", rdpUnicodeKeyboardEnabled_);
    integer("rdpGatewayPort", rdpGatewayPort_);
    flag("isRdpGatewayEnabled", isRdpGatewayEnabled_);
    flag("useRdpCredentialsForGateway", useRdpCredentialsForGateway_);
    text("rdpStartupAppPath", rdpStartupAppPath_);
    text("rdpStartupAppDir", rdpStartupAppDir_);
    text("rdpUsername", rdpUsername_);
    text("rdpDomain", rdpDomain_);
    text("rdpGatewayDomain", rdpGatewayDomain_);
    text("rdpGatewayHostname", rdpGatewayHostname_);
    text("rdpGatewayUsername", rdpGatewayUsername_);
    text("macScancodeKeyboardMappingID", macScancodeKeyboardMappingID_);
    if (d.has("hostIPs")) {
        // Replaces the addresses instead of adding to them, and takes at most 64.
        hostIPs_.clear();
        for (const Value& ip : d["hostIPs"].array()) {
            if (hostIPs_.size() >= kMaxHostIPs) break;
            hostIPs_.push_back(serverinfo::storedForm(ip.asString()));
        }
    }
    flag("isRdpConsoleSession", isRdpConsoleSession_);
    integer("protocol", protocol_);
    integer("lockRotationOrientation", lockRotationOrientation_);

    // 13. SSH
    flag("sshEnabled", sshEnabled_);
    text("sshUsername", sshUsername_);
    text("sshHost", sshHost_);
    flag("shouldSaveSSHPassword", shouldSaveSSHPassword_);

    // 14. computer type, from the older Mac flag when absent
    if (d.has("computerType")) computerType_ = clampInt(d["computerType"].asInt());
    else computerType_ = macMode_ ? 0 : 1;

    // 15.
    flag("isTouchScreen", isTouchScreen_);

    // 16. server type, from the older keys when absent
    if (d.has("serverType")) serverType_ = clampInt(d["serverType"].asInt());
    else if (d.has("isExternal") && d["isExternal"].asBool()) serverType_ = 3;
    else if (d.has("isBonjour")) serverType_ = d["isBonjour"].asBool() ? 1 : 0;
    else serverType_ = 0;

    // 17. – 18.
    flag("hasConnectedBefore", hasSeenPasswordPage_);
    integer("keyboardMappingType", keyboardMappingType_);
    flag("autoManageVNCPwd", autoManageVNCPwd_);
    flag("encryptionEnabled", encryptionEnabled_);
    text("hostMacAddress", hostMacAddress_);
    text("routerMacAddress", routerMacAddress_);
    integer("authenticationType", authenticationType_);
    text("vncServerVersion", vncServerVersion_);
    flag("hasBeenProbed", hasBeenProbed_);
    flag("isLion", isLion_);
    flag("isScrollingInverted", isScrollingInverted_);
    flag("rdpFontSmoothing", rdpFontSmoothing_);
    flag("rdpDisableWallpaper", rdpDisableWallpaper_);
    flag("rdpDisableMenuAnimations", rdpDisableMenuAnimations_);
    flag("rdpDisableTheming", rdpDisableTheming_);
    flag("rdpDisableWindowDrag", rdpDisableWindowDrag_);
    flag("rdpAllowStandardSecurity", rdpAllowStandardSecurity_);
    flag("rdpPasswordDropped", rdpPasswordDropped_);
    // Raised once per load, whether or not a value changed.
    ++revision_;
}

namespace {

// Kept in the compact form whatever their value: those whose absence a reader takes for
// something else than a new record's value (the version, the computer and server types,
// the screen size, which follows the device), the passwords with their markers, and what
// names the computer.
bool alwaysKept(const std::string& key) {
    // A new key belongs here when dictionaryToServer gives its absence a meaning of its own.
    // Without "computerType", for example, the type would be derived from macMode_ instead of
    // being taken from a new record.
    static const char* const kKept[] = {"version",     "computerType", "serverType",  "screenWidth",
                                        "screenHeight", "password",    "sshPassword", "rdpPassword",
                                        "rdpGatewayPassword", "_passwordsEncrypted", "_rdpPasswordsEncrypted",
                                        "name",        "address",      "port"};
    for (const char* k : kKept)
        if (key == k) return true;
    return false;
}

// A new record's saved values, without the keys always kept.
const Value::Dict& newRecordValues() {
    // Built once per process. These values are part of the storage format: compact records leave
    // out what equals them, so changing a default of a new record also changes what records saved
    // earlier read as.
    static const Value::Dict values = [] {
        // The export form is enough here: it leaves the key alone, and its password entries are
        // removed by alwaysKept in the next line.
        Value::Dict d = ServerInfo().serverToExportDictionary().dict();
        for (auto it = d.begin(); it != d.end();) it = alwaysKept(it->first) ? d.erase(it) : std::next(it);
        // (Saved, never exported.)
        d.emplace("rdpPasswordDropped", Value(false));
        return d;
    }();
    return values;
}

}  // namespace

// Leaves out the entries equal to a new record's; keys unknown to a new record are kept.
// "rdpPasswordDropped", for example, is left out when false and written when true. fullDictionary
// is the reverse and has to run before a reader that expects each key.
Value ServerInfo::compactDictionary(const Value& saved) {
    if (!saved.isDict()) return saved;
    const Value::Dict& defaults = newRecordValues();
    Value::Dict out;
    for (const auto& [k, v] : saved.dict()) {
        auto d = defaults.find(k);
        if (d != defaults.end() && d->second == v) continue;
        out.emplace(k, v);
    }
    return Value(std::move(out));
}

Value ServerInfo::fullDictionary(const Value& compact) {
    if (!compact.isDict()) return compact;
    Value::Dict out = compact.dict();
    // emplace does not replace an existing key, so what the record saved wins over the default.
    for (const auto& [k, v] : newRecordValues()) out.emplace(k, v);
    return Value(std::move(out));
}

// ---------------------------------------------------------------- encodings

std::vector<int> ServerInfo::getSupportedEncodings() {
    // The position in this list is the index the other methods take, and titles in
    // getEncodingTitleForEncodingNum follows the same order. The length of 15 is also written out
    // in the range checks below, so an addition has to change all of them.
    return {16, 6, 8, 5, 2, -232, -239, 1100, 1, -208, -223, -224, 1101, 1105, 0};
}

// Gives 21 numbers: 7, then -32 to -23, then -256 to -247.
std::vector<int> ServerInfo::getTightEncodingsArray() {
    std::vector<int> v{7};
    for (int q = -32; q <= -23; ++q) v.push_back(q);
    for (int c = -256; c <= -247; ++c) v.push_back(c);
    return v;
}

std::vector<int> ServerInfo::getDefaultEncodingsArray() {
    // Three numbers from getTightEncodingsArray, followed by the supported ones except 8 and -232,
    // which a new record has switched off.
    return {7, -251, -27, 6, 16, 5, 2, -239, 1100, 1, -208, -223, -224, 1101, 1105, 0};
}

int ServerInfo::getEncodingForEncodingNum(int index) {
    static const std::vector<int> supported = getSupportedEncodings();
    // An index out of range gives 0, which is also the number of the last entry. Callers that must
    // tell the two apart check the range first, as setEncodingNum does.
    if (index < 0 || index >= int(supported.size())) return 0;
    return supported[size_t(index)];
}

std::string ServerInfo::getEncodingTitleForEncodingNum(int index) {
    static const char* const titles[] = {"ZRLE",          "ZLIB",          "ZLIBHEX",
                                         "HEXTILE",       "RRE",           "POINTER_POSITION",
                                         "RICH_CURSOR",   "MAC_POINTER_POSITION", "COPYRECT",
                                         "QUENLO_MEDIA",  "SCREEN_RESIZE", "LASTRECT",
                                         "MAC_CONTINUOUS_UPDATES", "MAC_MULTI_MONITOR", "RAW"};
    if (index < 0 || index >= 15) return "";
    return L(titles[index]);
}

bool ServerInfo::isEnabledEncoding(int encoding) const {
    return std::find(encodingsArray_.begin(), encodingsArray_.end(), encoding) != encodingsArray_.end();
}

// The range check keeps a wrong index from being answered for encoding 0.
bool ServerInfo::isEnabledEncodingNum(int index) const {
    if (index < 0 || index >= 15) return false;
    return isEnabledEncoding(getEncodingForEncodingNum(index));
}

void ServerInfo::setEncoding(int encoding, bool enabled) {
    // An empty list is left alone, so switching one encoding on does not turn it into a list of
    // just that one.
    if (encodingsArray_.empty()) return;
    if (enabled) {
        if (isEnabledEncoding(encoding)) return;
        encodingsArray_.push_back(encoding);
    } else {
        if (!isEnabledEncoding(encoding)) return;
        // Removes each occurrence, since a loaded list may hold the same number twice.
        encodingsArray_.erase(std::remove(encodingsArray_.begin(), encodingsArray_.end(), encoding),
                              encodingsArray_.end());
    }
    ++revision_;
}

void ServerInfo::setEncodingNum(int index, bool enabled) {
    if (index < 0 || index >= 15) return;
    setEncoding(getEncodingForEncodingNum(index), enabled);
}

// The order comes from the two fixed lists, not from encodingsArray_, and enabled numbers found in
// neither are dropped. The default list {7, -251, -27, 6, 16, 5, ...} thus comes out as 7, -27,
// -251, 16, 6, 5 and so on. Duplicates disappear as well.
std::vector<int> ServerInfo::getFinalEncodings() const {
    std::vector<int> out;
    for (int e : getTightEncodingsArray())
        if (isEnabledEncoding(e)) out.push_back(e);
    for (int e : getSupportedEncodings())
        if (isEnabledEncoding(e)) out.push_back(e);
    return out;
}

// ---------------------------------------------------------------- pixel format

ServerInfo::PixelFormatBytes ServerInfo::getFormatBasedOn(const PixelFormatBytes& server) const {
    // Starts from the server's format, so the bytes that put does not write keep the server's
    // values. A quality that matches none of the cases below, such as 6, returns the format
    // unchanged.
    PixelFormatBytes f = server;
    auto put = [&f](uint8_t bpp, uint8_t depth, uint8_t trueColour, uint16_t rmax, uint16_t gmax, uint16_t bmax,
                    uint8_t rs, uint8_t gs, uint8_t bs) {
        f[0] = bpp;
        f[1] = depth;
        f[2] = 0;
        f[3] = trueColour;
        // The three maxima are written with the high byte first: 255 becomes 00 FF.
        f[4] = uint8_t(rmax >> 8), f[5] = uint8_t(rmax);
        f[6] = uint8_t(gmax >> 8), f[7] = uint8_t(gmax);
        f[8] = uint8_t(bmax >> 8), f[9] = uint8_t(bmax);
        f[10] = rs, f[11] = gs, f[12] = bs;
    };
    int q = effectiveQuality_;
    // Quality 5 follows the pixel size the server announced. With 32 bits this line applies, and
    // since f[0] is still 32 afterwards, none of the later ones does. Each colour has 8 bits here,
    // with red shifted by 16 and green by 8.
    if (q == 4 || (q == 5 && f[0] == 32)) put(32, 32, 1, 255, 255, 255, 16, 8, 0);
    if (q == 3 || (q == 5 && f[0] == 16)) put(16, 16, 1, 31, 31, 31, 10, 5, 0);
    if (q == 2 || (q == 5 && f[0] == 8)) put(8, 8, 0, 1, 0, 0, 0, 0, 0);
    if (q == 1 || (q == 5 && f[0] == 8)) put(8, 8, 1, 3, 3, 3, 4, 2, 0);
    if (q == 0 || (q == 5 && f[0] == 8)) put(8, 8, 1, 1, 1, 1, 2, 1, 0);
    return f;
}

// ---------------------------------------------------------------- addresses

std::string ServerInfo::globalAddress() const {
    if (willConnectExternally()) return externalAddress_;
    // The IPv6 loopback address is replaced by the IPv4 one; other addresses pass unchanged.
    if (address_ == "::1") return "127.0.0.1";
    return address_;
}

std::string ServerInfo::connectingAddress() const {
    // With a tunnel, or for server type 2, the session connects to a port on this device.
    // connectingPort must make the same distinctions, or the address and the port would belong to
    // different places.
    if (sshEnabled() || serverType_ == 2) return "127.0.0.1";
    return globalAddress();
}

int ServerInfo::connectingPort() const {
    // SSH is tested first. When a record of type 2 also uses SSH, the session goes to the tunnel's
    // port, and the tunnel in turn goes to jingleListenPort_ through sshHostName and sshHostPort.
    // A listen port of 0 means none is set, and the fixed one is used.
    if (sshEnabled()) return sshListenPort_ ? sshListenPort_ : kSSHLocalPort;
    if (serverType_ == 2) return jingleListenPort_;
    if (willConnectExternally()) return externalPort_;
    return port_;
}

std::string ServerInfo::sanitizedExternalAddress() const {
    // Only the part before the first dot is shown: "studio.example.org" becomes "studio". Text
    // without a dot stays whole.
    size_t dot = externalAddress_.find('.');
    return dot == std::string::npos ? externalAddress_ : externalAddress_.substr(0, dot);
}

std::string ServerInfo::visibleAddress() const {
    return willConnectExternally() ? sanitizedExternalAddress() : address_;
}

std::string ServerInfo::sshHostName() const {
    if (serverType_ == 2) return "127.0.0.1";
    return splitHostAndPort(sshHost_).host;
}

int ServerInfo::sshHostPort() const {
    // The first rule that applies wins: computer type 5, then server type 2, then a port written
    // with the SSH host, then the external port, and at last 22.
    if (computerType_ == 5) return 443;
    if (serverType_ == 2) return jingleListenPort_;
    HostAndPort p = splitHostAndPort(sshHost_);
    if (!p.portText.empty()) {
        int64_t v = leadingInteger(p.portText);
        // A written port outside 1 to 65535, such as 0 or 70000, is ignored and the search goes on
        // below.
        if (v >= 1 && v <= 65535) return int(v);
    }
    if (willConnectExternally()) return externalPort_;
    return 22;
}

// Null, text without a usable number and numbers outside 1 to 65535 all give 5900. The text
// returned is made from port_ after the change, so the caller can show what was really kept:
// "70000" comes back as "5900".
std::string ServerInfo::setAndGetPortWithString(const std::string* text) {
    int64_t v = text ? leadingInteger(trimWhitespace(*text)) : 0;
    setPort((v >= 1 && v <= 65535) ? int(v) : 5900);
    return std::to_string(port_);
}

// ---------------------------------------------------------------- code lookup

std::string ServerInfo::codeLookupURL(const std::string& base, const std::string& externalAddress,
                                      const std::string& wayglyph) {
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    // Both values are encoded, so an "&" or "=" in one of them cannot start another parameter of
    // the query.
    return b + "/wayglyph2.php?name=" + percentEncode(externalAddress) + "&wayglyph=" + percentEncode(wayglyph);
}

// The body carries the result: a port number, or 404 for a code that was not found. "5901" gives
// {200, 5901}, "404" gives {400, 0}, and anything unusable gives {0, 0}.
ServerInfo::LookupResult ServerInfo::parseCodeLookupResponse(long httpStatus, const std::string& body) {
    if (httpStatus != 200 || body.empty()) return {0, 0};
    int64_t v = leadingInteger(body);
    // Has to come before the range check, because 404 would also pass as a port.
    if (v == 404) return {400, 0};
    if (v >= 1 && v <= 65535) return {200, int(v)};
    return {0, 0};
}

void ServerInfo::updateExternalConnectionInfo(std::function<void(int status)> done) {
    std::string base = UserDefaults::standard().stringForKey(kCodeLookupURLKey);
    if (base.empty()) base = kDefaultCodeLookupURL;
    std::string url = codeLookupURL(base, externalAddress_, wayglyph_);
    // The callback holds this reference, so the record lives until the answer is there. It
    // requires a record already owned by a shared_ptr; for another one shared_from_this throws.
    std::shared_ptr<ServerInfo> self = shared_from_this();
    HttpsRequest request;
    request.url = url;
    request.maxResponseBytes = kMaxLookupBody;
    sendHttpsRequest(std::move(request), [self, done = std::move(done)](const HttpsResponse& response) {
        LookupResult r = response.completed ? parseCodeLookupResponse(response.status, response.body) : LookupResult{};
        // The port is set before done runs, so done can already connect with it. With another
        // status the old port stays.
        if (r.status == 200) self->setExternalPort(r.port);
        if (done) done(r.status);
    });
}

// ---------------------------------------------------------------- titles

std::string ServerInfo::getFriendlyNameForComputerType(int type) {
    // Type 4 has no title of its own and falls to the default, like other unlisted numbers.
    switch (type) {
        case -1: return L("UNKNOWN");
        case 0: return L("MAC");
        case 1: return L("WINDOWS_PC");
        case 2: return L("LINUX_PC");
        case 3: return L("AMX_TOUCH_INTERFACE");
        case 5: return L("EVERDESK");
        default: return L("UNKNOWN_COMPUTER_TYPE");
    }
}

std::string ServerInfo::getShortNameForComputerType(int type) {
    switch (type) {
        // Unlike in the friendly name, an unknown type has no text here, while unlisted numbers
        // still get one.
        case -1: return "";
        case 0: return L("MAC");
        case 1: return L("WINDOWS");
        case 2: return L("LINUX");
        case 3: return L("AMX_TOUCH_INTERFACE");
        case 5: return L("EVERDESK");
        default: return L("UNKNOWN_COMPUTER_TYPE");
    }
}

std::string ServerInfo::getQualityTitleForValue(int quality, bool rdp) {
    static const char* const vnc[] = {"BLACK_&_WHITE", "TENS", "HUNDREDS", "THOUSANDS", "MILLIONS"};
    static const char* const rdpTitles[] = {"8-bit", "15-bit", "16-bit", "24-bit", "32-bit"};
    // The RDP titles are shown as they stand; the VNC ones are keys that L looks up. The values 5
    // and 6 below have the same titles for both protocols.
    if (quality >= 0 && quality <= 4) return rdp ? rdpTitles[quality] : L(vnc[quality]);
    if (quality == 5) return L("SERVER_DECIDES");
    if (quality == 6) return L("CONNECTION_DECIDES");
    return "";
}

std::string ServerInfo::getRefreshTitleForValue(int value) {
    switch (value) {
        case 0: return L("CONSERVE_BATTERY");
        case 1: return L("FAST_REFRESH");
        case 2: return L("CONNECTION_DECIDES");
        default: return "";
    }
}

std::string ServerInfo::getProtocolTitleForValue(int value) {
    if (value == 1) return "VNC";
    if (value == 2) return "RDP";
    return "";
}

std::string ServerInfo::getAuthenticationTypeTitleForValue(int value) {
    if (value == 0) return L("VNC");
    if (value == 1) return L("MAC");
    return "";
}

namespace {
struct Mapping {
    const char* name;
    const char* title;
};
// The position in this table is the value the two methods below take. New mappings belong at the
// end: inserting one would shift the meaning of the numbers after it.
const Mapping kMappings[] = {
    {"EN_US", "ENGLISH"},       {"FR_FR", "FRENCH"},         {"FR_SW", "SWISS_FRENCH"},
    {"DE_DE", "GERMAN"},        {"DE_SW", "SWISS_GERMAN"},   {"IT_IT", "ITALIAN"},
    {"SV_SV", "SWEDISH"},       {"SV_PRO", "SWEDISH_PRO"},   {"RU_RU", "RUSSIAN"},
    {"DA_DA", "DANISH"},        {"GR_GR", "GREEK"},          {"GR_PT", "GREEK_POLYTONIC"},
    {"SP_SP", "SPANISH"},       {"SP_ISO", "SPANISH_ISO"},   {"FR_CA", "CANADIAN_FRENCH"},
    {"DV_DV", "DVORAK"},        {"TH_TH", "THAI"},           {"TH_PA", "THAI_PATTACHOTE"},
    {"PO_PO", "POLISH"},        {"PO_PRO", "POLISH_PRO"},    {"FI_FI", "FINNISH"},
    {"HI_HI", "HUNGARIAN"},
};
constexpr int kMappingCount = int(sizeof kMappings / sizeof kMappings[0]);
}  // namespace

std::string ServerInfo::getKeyboardMappingTitleForValue(int value) {
    if (value < 0 || value >= kMappingCount) return L("UNKNOWN_MAPPING");
    return L(kMappings[value].title);
}

std::string ServerInfo::getKeyboardMappingDictionaryNameForValue(int value) {
    // An unknown value still gets a usable dictionary, although its title says that the mapping is
    // unknown.
    if (value < 0 || value >= kMappingCount) return "EN_US";
    return kMappings[value].name;
}

// ---------------------------------------------------------------- identity, other

int ServerInfo::compareServer(const ServerInfo& other) const {
    // Compares the prepared keys, not the names. A result of 0 means equal order keys and not the
    // same record.
    return nameOrderKey_.compare(other.nameOrderKey_);
}

int ServerInfo::compareServerSoul(const ServerInfo& other) const {
    // The JID decides only when both records are of type 2; a mixed pair is compared by soulname_.
    if (serverType_ == 2 && other.serverType_ == 2) return xmppJid_.compare(other.xmppJid_);
    return soulname_.compare(other.soulname_);
}

// Like the code lookup, this needs a record owned by a shared_ptr.
void ServerInfo::save() { ServerManager::sharedManager().saveServer(shared_from_this()); }

bool ServerInfo::shouldUseAlternativeRightClick() const {
    return ServerManager::sharedManager().shouldUseAlternativeRightClick();
}

bool ServerInfo::showStatusBarOnConnect() const { return ServerManager::sharedManager().showStatusBar(); }

std::string ServerInfo::printPublicKey(const Bytes& key) {
    // Shows 32 bytes when there are at least that many, otherwise the first 16; a shorter key
    // gives an empty text. A key of 20 bytes is thus shown as 16 pairs of digits joined by colons,
    // 47 characters in all.
    if (key.size() < 16) return "";
    size_t n = key.size() >= 32 ? 32 : 16;
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ':';
        out += hex[key[i] >> 4];
        out += hex[key[i] & 15];
    }
    return out;
}

std::string ServerInfo::getFriendlyURL() { return "www.quenlo.app"; }
std::string ServerInfo::getFullURL() { return "https://" + getFriendlyURL(); }
std::string ServerInfo::getVideoURL() { return getFullURL() + "/video"; }
std::string ServerInfo::getLearnMoreURL() {
    // The device name is encoded because it may contain spaces or an "&", which would break up the
    // query.
    return getFullURL() + "/learn-more?version=" + std::to_string(kCurrentVersion) +
           "&device=" + percentEncode(friendlyName());
}

}  // namespace ql
