// One remote computer of the catalogue ("server"): how to reach it, how to log in, how a
// session with it looks, and what was learned while connecting. Saved as a dictionary of
// named values (serverToDictionary); mailed server lists use the export dictionary.
// Records are shared as std::shared_ptr<ServerInfo> and told apart by identity.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Utf8.h"
#include "platform/Value.h"

namespace ql {

// What a record keeps of a value it is given. Texts are kept as the catalogue file can
// hold them (well-formed UTF-8 without NUL and the other control characters XML refuses,
// see xmlText), so that a record reads back from the file as it was.
namespace serverinfo {
template <class T>
T storedForm(T v) {
    return v;
}
std::string storedForm(std::string v);
std::vector<std::string> storedForm(std::vector<std::string> v);
}  // namespace serverinfo

// Saved properties: a setter that changes the value counts a new revision of the record.
#define QL_SERVER_PROP(Type, name, Setter, def)       \
public:                                                \
    const Type& name() const { return name##_; }       \
    void Setter(Type v) {                              \
        Type stored = serverinfo::storedForm(std::move(v)); \
        if (name##_ == stored) return;                 \
        name##_ = std::move(stored);                   \
        ++revision_;                                   \
    }                                                  \
                                                 \
private:                                         \
    Type name##_ = def;

#define QL_SERVER_SCALAR(Type, name, Setter, def) \
public:                                           \
    Type name() const { return name##_; }         \
    void Setter(Type v) {                         \
        if (name##_ == v) return;                 \
        name##_ = v;                              \
        ++revision_;                              \
    }                                             \
                                                  \
private:                                          \
    Type name##_ = def;

// Run-time properties, never saved.
#define QL_RUNTIME_PROP(Type, name, Setter, def) \
public:                                           \
    const Type& name() const { return name##_; }  \
    void Setter(Type v) { name##_ = std::move(v); } \
                                                  \
private:                                          \
    Type name##_ = def;

#define QL_RUNTIME_SCALAR(Type, name, Setter, def) \
public:                                            \
    Type name() const { return name##_; }          \
    void Setter(Type v) { name##_ = v; }           \
                                                   \
private:                                           \
    Type name##_ = def;

class ServerInfo : public std::enable_shared_from_this<ServerInfo> {
public:
    // Version of the saved record format. New records carry it; loading an older
    // dictionary migrates it and leaves this value.
    static constexpr int kCurrentVersion = 6261;
    static constexpr int kTabletScreenWidth = 1024, kTabletScreenHeight = 768;
    static constexpr int kPhoneScreenWidth = 960, kPhoneScreenHeight = 640;
    static constexpr int kSSHLocalPort = 5894;
    static constexpr const char* kCodeLookupURLKey = "codeLookupURL";
    static constexpr const char* kDefaultCodeLookupURL = "https://lookup.quenlo.app";

    ServerInfo();
    static std::shared_ptr<ServerInfo> create() { return std::make_shared<ServerInfo>(); }

    // ---- saved properties ----
    // The name, with its key in the order of the lists (nameOrderKey) made when it is set.
    const std::string& name() const { return name_; }
    void setName(std::string v);

    QL_SERVER_PROP(std::string, soulname, setSoulname, "")
    QL_SERVER_PROP(std::string, address, setAddress, "")
    QL_SERVER_PROP(std::string, username, setUsername, "")
    QL_SERVER_PROP(std::string, domain, setDomain, "")
    QL_SERVER_PROP(std::string, wayglyph, setWayglyph, "")
    QL_SERVER_PROP(std::string, xmppJid, setXmppJid, "")
    QL_SERVER_SCALAR(int, port, setPort, 5900)
    QL_SERVER_SCALAR(int, quality, setQuality, 6)
    QL_SERVER_SCALAR(int, refreshRate, setRefreshRate, 2)
    QL_SERVER_SCALAR(bool, macMode, setMacMode, true)
    QL_SERVER_SCALAR(int, lastRemotePage, setLastRemotePage, 0)
    QL_SERVER_SCALAR(bool, lockRotation, setLockRotation, false)
    QL_SERVER_SCALAR(bool, controlsEnabled, setControlsEnabled, true)
    QL_SERVER_SCALAR(bool, momentum, setMomentum, true)
    QL_SERVER_SCALAR(bool, screenView, setScreenView, true)
    QL_SERVER_SCALAR(bool, cursorVisible, setCursorVisible, true)
    QL_SERVER_SCALAR(int, version, setVersion, kCurrentVersion)
    QL_SERVER_PROP(std::string, externalAddress, setExternalAddress, "")
    QL_SERVER_SCALAR(int, externalPort, setExternalPort, 0)
    QL_SERVER_PROP(Bytes, oldPublicKey, setOldPublicKey, {})
    QL_SERVER_PROP(std::vector<int>, encodingsArray, setEncodingsArray, {})
    QL_SERVER_SCALAR(bool, shouldSavePassword, setShouldSavePassword, true)
    QL_SERVER_SCALAR(bool, shouldSaveGatewayPassword, setShouldSaveGatewayPassword, true)
    QL_SERVER_SCALAR(int, screenWidth, setScreenWidth, 0)
    QL_SERVER_SCALAR(int, screenHeight, setScreenHeight, 0)
    QL_SERVER_SCALAR(int, rdpPrefs, setRdpPrefs, 0)
    QL_SERVER_SCALAR(int, rdpAudioPrefs, setRdpAudioPrefs, 0)
    QL_SERVER_SCALAR(int, rdpAudioQuality, setRdpAudioQuality, 0)
    QL_SERVER_SCALAR(bool, isRdpAudioOn, setIsRdpAudioOn, false)
    QL_SERVER_SCALAR(bool, isRdpGatewayEnabled, setIsRdpGatewayEnabled, false)
    QL_SERVER_SCALAR(bool, useRdpCredentialsForGateway, setUseRdpCredentialsForGateway, true)
    QL_SERVER_SCALAR(int, lockRotationOrientation, setLockRotationOrientation, 1)
    QL_SERVER_PROP(std::string, sshUsername, setSshUsername, "")
    QL_SERVER_PROP(std::string, sshHost, setSshHost, "")
    QL_SERVER_SCALAR(bool, shouldSaveSSHPassword, setShouldSaveSSHPassword, true)
    QL_SERVER_SCALAR(int, computerType, setComputerType, -1)
    QL_SERVER_PROP(Bytes, sshOldFingerPrint, setSshOldFingerPrint, {})
    QL_SERVER_SCALAR(bool, rdpUnicodeKeyboardEnabled, setRdpUnicodeKeyboardEnabled, false)
    QL_SERVER_PROP(std::string, rdpStartupAppPath, setRdpStartupAppPath, "")
    QL_SERVER_PROP(std::string, rdpStartupAppDir, setRdpStartupAppDir, "")
    QL_SERVER_SCALAR(int, serverType, setServerType, 0)
    QL_SERVER_SCALAR(bool, hasSeenPasswordPage, setHasSeenPasswordPage, false)
    QL_SERVER_SCALAR(int, keyboardMappingType, setKeyboardMappingType, 0)
    QL_SERVER_SCALAR(bool, autoManageVNCPwd, setAutoManageVNCPwd, false)
    QL_SERVER_SCALAR(bool, encryptionEnabled, setEncryptionEnabled, false)
    QL_SERVER_PROP(std::string, hostMacAddress, setHostMacAddress, "")
    QL_SERVER_PROP(std::string, routerMacAddress, setRouterMacAddress, "")
    QL_SERVER_SCALAR(int, authenticationType, setAuthenticationType, 0)
    QL_SERVER_PROP(std::string, vncServerVersion, setVncServerVersion, "")
    QL_SERVER_SCALAR(bool, hasBeenProbed, setHasBeenProbed, false)
    QL_SERVER_SCALAR(bool, isLion, setIsLion, false)
    QL_SERVER_SCALAR(bool, isScrollingInverted, setIsScrollingInverted, false)
    QL_SERVER_PROP(std::string, rdpUsername, setRdpUsername, "")
    QL_SERVER_PROP(std::string, rdpDomain, setRdpDomain, "")
    QL_SERVER_PROP(std::string, rdpGatewayHostname, setRdpGatewayHostname, "")
    QL_SERVER_SCALAR(int, rdpGatewayPort, setRdpGatewayPort, 443)
    QL_SERVER_PROP(std::string, rdpGatewayUsername, setRdpGatewayUsername, "")
    QL_SERVER_PROP(std::string, rdpGatewayDomain, setRdpGatewayDomain, "")
    QL_SERVER_SCALAR(int, protocol, setProtocol, 1)
    QL_SERVER_PROP(std::vector<std::string>, hostIPs, setHostIPs, {})
    QL_SERVER_SCALAR(bool, isRdpConsoleSession, setIsRdpConsoleSession, false)
    QL_SERVER_SCALAR(bool, rdpFontSmoothing, setRdpFontSmoothing, true)
    QL_SERVER_SCALAR(bool, rdpDisableWallpaper, setRdpDisableWallpaper, true)
    QL_SERVER_SCALAR(bool, rdpDisableMenuAnimations, setRdpDisableMenuAnimations, true)
    QL_SERVER_SCALAR(bool, rdpDisableTheming, setRdpDisableTheming, false)
    QL_SERVER_SCALAR(bool, rdpDisableWindowDrag, setRdpDisableWindowDrag, true)
    // Standard RDP security (no server authentication, weak encryption) is offered to the
    // server only when the user allows it for this computer.
    QL_SERVER_SCALAR(bool, rdpAllowStandardSecurity, setRdpAllowStandardSecurity, false)
    // The computer needs an RDP password that is not there: an import could not keep the
    // saved one (the computer is reached another way), or the computer answered that it
    // takes no one without (network-level authentication only). Each connection asks for
    // it on the password page rather than going on without one, until a password is given
    // there. A computer that never had one connects without credentials (its own logon
    // screen). Kept on this device only: a mailed list neither carries nor takes it.
    QL_SERVER_SCALAR(bool, rdpPasswordDropped, setRdpPasswordDropped, false)
    QL_SERVER_PROP(std::string, macScancodeKeyboardMappingID, setMacScancodeKeyboardMappingID, "")

    // ---- run-time properties (never saved) ----
    QL_RUNTIME_SCALAR(bool, isOnline, setIsOnline, false)
    QL_RUNTIME_SCALAR(bool, existsInThisRefresh, setExistsInThisRefresh, false)
    QL_RUNTIME_PROP(std::string, tempPassword, setTempPassword, "")
    QL_RUNTIME_PROP(std::string, tempSSHPassword, setTempSSHPassword, "")
    QL_RUNTIME_PROP(std::string, tempGatewayPassword, setTempGatewayPassword, "")
    QL_RUNTIME_SCALAR(int, effectiveQuality, setEffectiveQuality, 0)
    QL_RUNTIME_SCALAR(int, effectiveRefreshRate, setEffectiveRefreshRate, 0)
    QL_RUNTIME_SCALAR(bool, canHaveSSHEncryption, setCanHaveSSHEncryption, true)
    QL_RUNTIME_PROP(Bytes, newPublicKey, setNewPublicKey, {})
    QL_RUNTIME_PROP(Bytes, sshNewFingerPrint, setSshNewFingerPrint, {})
    QL_RUNTIME_SCALAR(bool, supportsMediaKeys, setSupportsMediaKeys, false)
    QL_RUNTIME_SCALAR(bool, connectionType, setConnectionType, false)
    QL_RUNTIME_SCALAR(int, jingleListenPort, setJingleListenPort, 0)
    // The SSH tunnel's local port while a session runs through it (0: kSSHLocalPort).
    QL_RUNTIME_SCALAR(int, sshListenPort, setSshListenPort, 0)
    QL_RUNTIME_SCALAR(bool, isWakeable, setIsWakeable, false)
    QL_RUNTIME_SCALAR(bool, isWaking, setIsWaking, false)
    QL_RUNTIME_SCALAR(bool, isTemporaryServer, setIsTemporaryServer, false)
    QL_RUNTIME_PROP(std::string, macAesKey, setMacAesKey, "")
    QL_RUNTIME_SCALAR(int, protocolTypes, setProtocolTypes, 3)
public:
    // The computer type the record had before the protocol screen made it an RDP (Windows)
    // computer, given back when VNC is chosen again; kNoComputerTypeBeforeRDP when none.
    static constexpr int kNoComputerTypeBeforeRDP = -2;
    QL_RUNTIME_SCALAR(int, computerTypeBeforeRDP, setComputerTypeBeforeRDP, kNoComputerTypeBeforeRDP)
    // A saved Bonjour record whose computer now announces another address or port: what
    // it announces (the saved address stays until the user takes the new one).
    QL_RUNTIME_PROP(std::string, announcedAddress, setAnnouncedAddress, "")
    QL_RUNTIME_SCALAR(int, announcedPort, setAnnouncedPort, 0)

public:
    // ---- passwords (saved encrypted) ----
    const std::string& password() const { return passwords_[kLogin]; }
    void setPassword(std::string v) { setSecret(kLogin, std::move(v)); }
    const std::string& sshPassword() const { return passwords_[kSSH]; }
    void setSshPassword(std::string v) { setSecret(kSSH, std::move(v)); }
    const std::string& rdpPassword() const { return passwords_[kRDP]; }
    void setRdpPassword(std::string v) { setSecret(kRDP, std::move(v)); }
    const std::string& rdpGatewayPassword() const { return passwords_[kGateway]; }
    void setRdpGatewayPassword(std::string v) { setSecret(kGateway, std::move(v)); }
    // The saved passwords one by one.
    enum Secret { kLogin, kSSH, kRDP, kGateway, kSecretCount };
    // Whether the record holds this password: in the clear, or sealed while the password
    // key is not known.
    bool holdsPassword(Secret which) const { return !passwords_[which].empty() || locked_[which].has_value(); }
    // Takes `from`'s password as that record holds it (a sealed one stays sealed).
    void takePassword(Secret which, const ServerInfo& from);
    // Saved passwords are decrypted with the password key when it is known at load;
    // otherwise they stay sealed (and read as empty) until unlockPasswords() is given it.
    bool hasLockedPasswords() const;
    // Decrypts the sealed passwords that one of `keys` opens; true when any was.
    bool unlockPasswords(const std::vector<Bytes>& keys);

    // ---- derived accessors ----
    bool isRDP() const { return protocol_ == 2; }
    bool sshEnabled() const { return computerType_ == 5 || sshEnabled_; }
    void setSshEnabled(bool v) { setSaved(sshEnabled_, v); }
    bool isTouchScreen() const { return computerType_ == 3 || isTouchScreen_; }
    void setIsTouchScreen(bool v) { setSaved(isTouchScreen_, v); }
    bool isPalmdeck() const { return !isTouchScreen() && isPalmdeck_; }
    void setIsPalmdeck(bool v) { setSaved(isPalmdeck_, v); }

    // Counts every change of what is saved of the record (a new record has revision 0):
    // a saved dictionary made at one revision holds as long as the revision stays.
    uint64_t revision() const { return revision_; }

    // The saved dictionary in memory holds only the values that differ from a new
    // record's, besides the keys that are always kept (version, types, screen size, name,
    // address, port, passwords); these two turn the full dictionary into that form and
    // back. A dictionary read from either form fills a record the same.
    static Value compactDictionary(const Value& saved);
    static Value fullDictionary(const Value& compact);

    // ---- dictionaries ----
    // The saved dictionary: every saved key, passwords encrypted with the per-install key.
    // While the key is not known yet, each password is written as the store held it (see
    // stored_), in the clear where an older version kept it so, without the markers.
    Value serverToDictionary() const;
    // The export dictionary of a mailed list: no passwords, no encryption markers.
    Value serverToExportDictionary() const;
    // Fills this (freshly made) record from a saved or an export dictionary, migrating
    // records written by older versions.
    void dictionaryToServer(const Value& dict);

    // ---- encodings ----
    static std::vector<int> getSupportedEncodings();
    static std::vector<int> getTightEncodingsArray();
    static std::vector<int> getDefaultEncodingsArray();
    static int getEncodingForEncodingNum(int index);  // 0..14; 0 (Raw's number) outside
    static std::string getEncodingTitleForEncodingNum(int index);
    bool isEnabledEncoding(int encoding) const;
    bool isEnabledEncodingNum(int index) const;
    void setEncoding(int encoding, bool enabled);
    void setEncodingNum(int index, bool enabled);
    std::vector<int> getFinalEncodings() const;

    // ---- pixel format (16-byte RFB wire form in, 16-byte wire form out) ----
    using PixelFormatBytes = std::array<uint8_t, 16>;
    PixelFormatBytes getFormatBasedOn(const PixelFormatBytes& serverFormat) const;

    // ---- addresses and ports ----
    bool willConnectExternally() const { return serverType_ == 3 && !isOnline_; }
    bool mightConnectExternally() const { return willConnectExternally(); }
    std::string globalAddress() const;
    std::string connectingAddress() const;
    int connectingPort() const;
    std::string sanitizedExternalAddress() const;
    std::string visibleAddress() const;
    // SSH server host and port from sshHost: "host", "host:port", "[v6]:port" or a bare
    // IPv6 address; a port outside 1..65535 counts as none.
    std::string sshHostName() const;
    int sshHostPort() const;
    std::string setAndGetPortWithString(const std::string* text);
    std::string setAndGetPortWithString(const std::string& text) { return setAndGetPortWithString(&text); }

    // ---- reachability and kind ----
    bool isReachable() const { return serverType_ == 0 || serverType_ == 3 || isOnline_; }
    bool isBonjour() const { return serverType_ == 1 || serverType_ == 3; }
    // A saved Bonjour record is announced at another address or port than it has saved.
    bool hasAnnouncedAddressChange() const { return !announcedAddress_.empty(); }

    // ---- code lookup ----
    // Asks the code-lookup service for the external port of a companion computer, on a
    // worker thread; `done` runs on the main run loop with 200 (port stored in
    // externalPort), 400 (the service does not know the code; record unchanged) or 0
    // (any failure; record unchanged).
    void updateExternalConnectionInfo(std::function<void(int status)> done);
    // The lookup address for a base URL (scheme and host, no path).
    static std::string codeLookupURL(const std::string& base, const std::string& externalAddress,
                                     const std::string& wayglyph);
    // Status and port from an HTTP answer (httpStatus 0: no answer).
    struct LookupResult {
        int status = 0;
        int port = 0;
    };
    static LookupResult parseCodeLookupResponse(long httpStatus, const std::string& body);

    // ---- titles ----
    std::string computerTypeFriendlyName() const { return getFriendlyNameForComputerType(computerType_); }
    std::string computerTypeShortName() const { return getShortNameForComputerType(computerType_); }
    std::string getRefreshTitle() const { return getRefreshTitleForValue(refreshRate_); }
    static std::string getFriendlyNameForComputerType(int type);
    static std::string getShortNameForComputerType(int type);
    static std::string getQualityTitleForValue(int quality, bool isRDP);
    static std::string getRefreshTitleForValue(int value);
    static std::string getProtocolTitleForValue(int value);
    static std::string getAuthenticationTypeTitleForValue(int value);
    static std::string getKeyboardMappingTitleForValue(int value);
    static std::string getKeyboardMappingDictionaryNameForValue(int value);

    // ---- identity and order ----
    // <0, 0, >0 by name, in the order of the lists (nameOrderKey).
    int compareServer(const ServerInfo& other) const;
    // The name's key in that order.
    const std::string& nameOrderKey() const { return nameOrderKey_; }
    // 0 when both describe the same computer (account computers by xmppJid, others by soulname).
    int compareServerSoul(const ServerInfo& other) const;

    // ---- other ----
    void save();
    bool shouldUseAlternativeRightClick() const;
    bool showStatusBarOnConnect() const;
    // Upper-case hex pairs joined by ":" of a 16-byte (or, for a 32-byte pin, 32-byte)
    // fingerprint; "" for anything shorter than 16 bytes.
    static std::string printPublicKey(const Bytes& key);
    static bool isEmptyKey(const Bytes& key) { return key.empty(); }
    // Lengths a stored fingerprint may have: MD5 (16) or SHA-256 (32).
    static bool isValidPin(const Bytes& key) { return key.size() == 16 || key.size() == 32; }
    static std::string getFriendlyURL();
    static std::string getFullURL();
    static std::string getVideoURL();
    static std::string getLearnMoreURL();

private:
    // A password is saved sealed, so any character is kept; it must be well-formed UTF-8,
    // as unsealing takes only that for a password.
    void setSecret(Secret which, std::string v) {
        v = validUtf8(v);
        if (passwords_[which] == v && !locked_[which]) return;
        passwords_[which] = std::move(v);
        locked_[which].reset();
        // A new password goes to the store once it can be sealed; one taken away, at once.
        asStored_[which] = false;
        if (passwords_[which].empty()) stored_[which].reset();
        ++revision_;
    }
    template <class T>
    void setSaved(T& field, T v) {
        if (field == v) return;
        field = std::move(v);
        ++revision_;
    }
    Value buildDictionary(bool forExport) const;
    Value sealedPassword(Secret which, const std::optional<Bytes>& key) const;

    uint64_t revision_ = 0;
    std::string name_;
    std::string nameOrderKey_;
    bool sshEnabled_ = false;
    bool isTouchScreen_ = false;
    bool isPalmdeck_ = true;
    std::array<std::string, kSecretCount> passwords_;
    // A stored password that could not be decrypted (key unavailable, damaged bytes) is
    // kept as it was and written back unchanged until the user sets a new one.
    std::array<std::optional<Bytes>, kSecretCount> locked_;
    // Each password as the store held it when the record was read (sealed bytes, or the
    // text an older version kept in the clear), and whether the password is still that
    // one. While a password cannot be sealed (the key is not known yet), a save writes
    // this back rather than lose what is stored.
    std::array<std::optional<Value>, kSecretCount> stored_;
    std::array<bool, kSecretCount> asStored_{};
};

#undef QL_SERVER_PROP
#undef QL_SERVER_SCALAR
#undef QL_RUNTIME_PROP
#undef QL_RUNTIME_SCALAR

using ServerInfoRef = std::shared_ptr<ServerInfo>;

}  // namespace ql
