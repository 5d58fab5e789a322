/*
 * Exercises ServerInfo, the record of one saved connection, largely by writing it out with
 * serverToDictionary() and reading it into a fresh record through load(). That round trip shows
 * which properties survive, how passwords are sealed under the current QLCrypt key, and how older
 * or wrongly typed records are brought up to date. Other tests start from a new record and check
 * what it derives: the address and port to dial, the encodings, the pixel format. The keychain is
 * the state they share: the fixture installs it before each test, and one test swaps it halfway to
 * lock a record.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "catalogue/HttpsRequest.h"
#include "catalogue/Logger.h"
#include "catalogue/QLCrypt.h"
#include "catalogue/ServerInfo.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "unit/catalogue/HttpsTestServer.h"
#include "unit/catalogue/TestUtil.h"
#include "support/TestDeadline.h"


using namespace ql;
using namespace ql::test;

namespace {

class ServerInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::sharedLogger().setConsoleEnabled(false);
        // The pointer refers to a member of this fixture, so TearDown() clears it before the
        // keychain is destroyed. Passwords are sealed and opened with the key that comes from this
        // keychain.
        QLCrypt::setKeychain(&keychain);
    }
    void TearDown() override { QLCrypt::setKeychain(nullptr); }
    TempDir dir;
    Keychain keychain{dir.file("keychain.plist")};
};

// A record with every saved property away from its default.
ServerInfoRef fullyEdited() {
    // A new saved property needs a line here with a value other than its default; otherwise the
    // round trip cannot tell a restored value from one that was never written. The key counts 79
    // and 76 in the tests below change with it.
    auto s = ServerInfo::create();
    s->setName("Office");
    s->setSoulname("Office Mac");
    s->setAddress("office.example");
    s->setUsername("anna");
    s->setPassword("vnc-pw");
    s->setDomain("CORP");
    s->setWayglyph("AB12");
    s->setXmppJid("office@xmpp.example/res");
    s->setPort(5901);
    s->setQuality(4);
    s->setRefreshRate(1);
    s->setMacMode(false);
    s->setLastRemotePage(3);
    s->setLockRotation(true);
    s->setControlsEnabled(false);
    s->setMomentum(false);
    s->setScreenView(false);
    s->setCursorVisible(false);
    s->setExternalAddress("office.dyn.example");
    s->setExternalPort(15900);
    s->setIsPalmdeck(false);
    // The length matters: a pin of 16 or 32 bytes is kept on load, while the other lengths tried
    // below come back empty and would break the round trip.
    s->setOldPublicKey(Bytes(16, 0xAB));
    // Unsorted and with a negative number, so the comparison after loading also covers sign and
    // order.
    s->setEncodingsArray({16, -232, 0});
    s->setShouldSavePassword(false);
    s->setShouldSaveGatewayPassword(false);
    s->setScreenWidth(1920);
    s->setScreenHeight(1080);
    s->setRdpPrefs(5);
    s->setRdpAudioPrefs(1);
    s->setRdpAudioQuality(2);
    s->setIsRdpAudioOn(true);
    s->setIsRdpGatewayEnabled(true);
    s->setUseRdpCredentialsForGateway(false);
    s->setLockRotationOrientation(3);
    s->setSshEnabled(true);
    s->setSshUsername("sshuser");
    s->setSshPassword("ssh-pw");
    s->setSshHost("[2001:db8::1]:2222");
    s->setShouldSaveSSHPassword(false);
    s->setComputerType(2);
    s->setSshOldFingerPrint(Bytes(32, 0x11));
    s->setIsTouchScreen(false);
    s->setRdpUnicodeKeyboardEnabled(true);
    s->setRdpStartupAppPath("C:\\app.exe");
    s->setRdpStartupAppDir("C:\\");
    s->setServerType(3);
    s->setHasSeenPasswordPage(true);
    s->setKeyboardMappingType(21);
    s->setAutoManageVNCPwd(true);
    s->setEncryptionEnabled(true);
    s->setHostMacAddress("00:11:22:33:44:55");
    s->setRouterMacAddress("66:77:88:99:aa:bb");
    s->setAuthenticationType(1);
    s->setVncServerVersion("RFB 003.889");
    s->setHasBeenProbed(true);
    s->setIsLion(true);
    s->setIsScrollingInverted(true);
    s->setRdpUsername("rdpuser");
    // Characters outside ASCII take this password through sealing, opening and the UTF-8 check as
    // multi-byte text.
    s->setRdpPassword("rdp-pw ünï");
    s->setRdpDomain("RDPDOM");
    s->setRdpGatewayHostname("gw.example");
    s->setRdpGatewayPort(8443);
    s->setRdpGatewayUsername("gw");
    s->setRdpGatewayPassword("gw-pw");
    s->setRdpGatewayDomain("GWDOM");
    s->setProtocol(2);
    s->setHostIPs({"10.0.0.2", "fe80::2"});
    s->setIsRdpConsoleSession(true);
    s->setRdpFontSmoothing(false);
    s->setRdpDisableWallpaper(false);
    s->setRdpDisableMenuAnimations(false);
    s->setRdpDisableTheming(true);
    s->setRdpDisableWindowDrag(false);
    s->setRdpAllowStandardSecurity(true);
    // Saved on the device but left out of the export dictionary, so the round-trip test checks it
    // separately.
    s->setRdpPasswordDropped(true);
    s->setMacScancodeKeyboardMappingID("com.apple.keylayout.German");
    return s;
}

// Starts from a new record, so a key missing from d leaves that property at its new-record
// default. Reading the dictionary also applies the upgrade steps for older versions.
ServerInfoRef load(const Value& d) {
    auto s = ServerInfo::create();
    s->dictionaryToServer(d);
    return s;
}

// Lets a test spell out a partial record, holding just the keys that matter to it, which
// serverToDictionary() would not produce.
Value dictWith(std::initializer_list<std::pair<const std::string, Value>> kv) {
    return Value(Value::Dict(kv));
}

// v is taken by value, so the caller's list stays as it was. All occurrences of e go and the rest
// keep their order: {7, -239, 6} without -239 is {7, 6}.
std::vector<int> without(std::vector<int> v, int e) {
    v.erase(std::remove(v.begin(), v.end(), e), v.end());
    return v;
}

}  // namespace

TEST_F(ServerInfoTest, EveryPropertySurvivesTheSavedDictionary) {
    auto s = fullyEdited();
    Value saved = s->serverToDictionary();
    // Fails when a key is added or lost, a reminder to extend fullyEdited() as well.
    EXPECT_EQ(saved.dict().size(), 79u);
    EXPECT_TRUE(saved["password"].isData());
    EXPECT_TRUE(saved["_passwordsEncrypted"].asBool());
    // The four passwords set in fullyEdited() all contain "pw", so one search string serves for
    // them all.
    for (const char* k : {"password", "sshPassword", "rdpPassword", "rdpGatewayPassword"}) {
        std::string raw(saved[k].data().begin(), saved[k].data().end());
        EXPECT_EQ(raw.find("pw"), std::string::npos) << k;  // never in the clear
    }
    auto back = load(saved);
    // The export form leaves the passwords blank, so this comparison covers the other properties
    // and the passwords are checked one by one after it.
    EXPECT_EQ(back->serverToExportDictionary(), s->serverToExportDictionary());
    EXPECT_EQ(back->password(), "vnc-pw");
    EXPECT_EQ(back->sshPassword(), "ssh-pw");
    EXPECT_EQ(back->rdpPassword(), "rdp-pw ünï");
    EXPECT_EQ(back->rdpGatewayPassword(), "gw-pw");
    EXPECT_EQ(back->version(), ServerInfo::kCurrentVersion);
    EXPECT_EQ(back->encodingsArray(), (std::vector<int>{16, -232, 0}));
    // Kept on this device only (the export dictionary is compared above without it).
    EXPECT_TRUE(back->rdpPasswordDropped());
    // The flag has to survive the compact form and its expansion back to a full dictionary too.
    EXPECT_TRUE(load(ServerInfo::fullDictionary(ServerInfo::compactDictionary(saved)))->rdpPasswordDropped());
}

TEST_F(ServerInfoTest, ExportDictionaryCarriesNoSecret) {
    auto s = fullyEdited();
    Value exp = s->serverToExportDictionary();
    // The 79 saved keys less the three checked next. The password keys are still present, with an
    // empty text as their value.
    EXPECT_EQ(exp.dict().size(), 76u);
    EXPECT_FALSE(exp.has("_passwordsEncrypted"));
    EXPECT_FALSE(exp.has("rdpPasswordDropped"));
    EXPECT_FALSE(exp.has("_rdpPasswordsEncrypted"));
    for (const char* k : {"password", "sshPassword", "rdpPassword", "rdpGatewayPassword"}) EXPECT_EQ(exp[k], Value(""));
    EXPECT_EQ(exp["rdpGatewayPort"].asInt(), 8443);
    EXPECT_EQ(exp["rdpGatewayUsername"].asString(), "gw");
    // An export can be loaded like a saved record. Without the encryption marks its blank
    // passwords are read as plain text and come out empty.
    auto imported = load(exp);
    EXPECT_EQ(imported->password(), "");
    EXPECT_EQ(imported->address(), "office.example");
    EXPECT_EQ(imported->rdpGatewayPort(), 8443);
}

TEST_F(ServerInfoTest, NewRecordDefaults) {
    auto s = ServerInfo::create();
    EXPECT_EQ(s->version(), ServerInfo::kCurrentVersion);
    EXPECT_EQ(s->port(), 5900);
    EXPECT_EQ(s->quality(), 6);
    EXPECT_EQ(s->refreshRate(), 2);
    EXPECT_EQ(s->screenWidth(), 960);
    EXPECT_EQ(s->screenHeight(), 640);
    EXPECT_EQ(s->rdpGatewayPort(), 443);
    EXPECT_EQ(s->computerType(), -1);
    EXPECT_EQ(s->protocol(), 1);
    EXPECT_EQ(s->protocolTypes(), 3);
    EXPECT_TRUE(s->isPalmdeck());
    EXPECT_TRUE(s->useRdpCredentialsForGateway());
    EXPECT_FALSE(s->rdpAllowStandardSecurity());
    EXPECT_FALSE(s->rdpPasswordDropped());
    EXPECT_EQ(s->encodingsArray(), ServerInfo::getDefaultEncodingsArray());
    // The same count as for the fully edited record: properties still at their default are written
    // too, not left out.
    EXPECT_EQ(s->serverToDictionary().dict().size(), 79u);
}

TEST_F(ServerInfoTest, NewRecordIsNotMigratedOnItsFirstReload) {
    auto s = ServerInfo::create();
    // Both settings are the opposite of what upgrading an old record does, which drops -232 and
    // appends 1105. If the saved version were missing or too low, the reload would undo them both.
    s->setEncoding(-232, true);
    s->setEncoding(1105, false);
    auto back = load(s->serverToDictionary());
    EXPECT_TRUE(back->isEnabledEncoding(-232));
    EXPECT_FALSE(back->isEnabledEncoding(1105));
    EXPECT_EQ(back->version(), ServerInfo::kCurrentVersion);
}

TEST_F(ServerInfoTest, MigrationOfOlderRecords) {
    auto defaults = ServerInfo::getDefaultEncodingsArray();
    // The saved version decides which steps run. With 7 and -232 in the list, version 200 loses
    // -232 and gains 1105, version 6260 just gains 1105, and 6261 keeps its list. A quality of 0
    // becomes 3 in the old records, while a stored 4 stays.
    struct Case {
        const char* what;
        // Some rows use keys from an older layout. Without a computer type, macMode supplies it:
        // false gives 1 and true gives 0. isExternal wins over isBonjour, so a record with both
        // becomes server type 3 and not 1.
        Value dict;
        std::function<void(const ServerInfo&)> check;
    } cases[] = {
        {"version 100", dictWith({{"version", 100}, {"quality", 0}, {"refreshRate", 1}}),
         [&](const ServerInfo& s) {
             EXPECT_EQ(s.quality(), 3);
             EXPECT_EQ(s.refreshRate(), 2);
             // No list is stored in this row, so the steps work on the new-record list, and the
             // result differs from it by -239 alone.
             EXPECT_EQ(s.encodingsArray(), without(defaults, -239));
         }},
        {"version 130 keeps a quality other than 0", dictWith({{"version", 130}, {"quality", 4}}),
         [](const ServerInfo& s) { EXPECT_EQ(s.quality(), 4); }},
        {"version 200", dictWith({{"version", 200}, {"encodingsArray", Value::Array{7, -232, 16}}}),
         [](const ServerInfo& s) { EXPECT_EQ(s.encodingsArray(), (std::vector<int>{7, 16, 1105})); }},
        {"version 6260", dictWith({{"version", 6260}, {"encodingsArray", Value::Array{7, -232}}}),
         [](const ServerInfo& s) { EXPECT_EQ(s.encodingsArray(), (std::vector<int>{7, -232, 1105})); }},
        {"current version", dictWith({{"version", 6261}, {"encodingsArray", Value::Array{7, -232}}}),
         [](const ServerInfo& s) { EXPECT_EQ(s.encodingsArray(), (std::vector<int>{7, -232})); }},
        // A record from before versions were kept: its missing version reads as 0, so
        // every step applies.
        {"no version at all", dictWith({{"quality", 0}, {"encodingsArray", Value::Array{-232, -239, 7}}}),
         [](const ServerInfo& s) {
             EXPECT_EQ(s.quality(), 3);
             EXPECT_EQ(s.refreshRate(), 2);
             // From {-232, -239, 7} both negative numbers are removed, which leaves {7}, and then
             // 1105 is appended at the end.
             EXPECT_EQ(s.encodingsArray(), (std::vector<int>{7, 1105}));
             EXPECT_EQ(s.version(), ServerInfo::kCurrentVersion);
         }},
        {"missing keys keep the new-record defaults", dictWith({{"version", 140}, {"name", "old"}}),
         [](const ServerInfo& s) {
             // The stored version is old, yet absent keys must not be read as 0: the width stays
             // 960 and the gateway port 443.
             EXPECT_EQ(s.screenWidth(), 960);
             EXPECT_EQ(s.screenHeight(), 640);
             EXPECT_EQ(s.rdpGatewayPort(), 443);
             EXPECT_TRUE(s.useRdpCredentialsForGateway());
             EXPECT_EQ(s.port(), 5900);
             EXPECT_EQ(s.version(), ServerInfo::kCurrentVersion);
         }},
        {"no computer type, macMode NO", dictWith({{"macMode", false}}),
         [](const ServerInfo& s) { EXPECT_EQ(s.computerType(), 1); }},
        {"no computer type, macMode YES", dictWith({{"macMode", true}}),
         [](const ServerInfo& s) { EXPECT_EQ(s.computerType(), 0); }},
        {"isExternal", dictWith({{"isExternal", true}, {"isBonjour", true}}),
         [](const ServerInfo& s) { EXPECT_EQ(s.serverType(), 3); }},
        {"isBonjour YES", dictWith({{"isBonjour", true}}), [](const ServerInfo& s) { EXPECT_EQ(s.serverType(), 1); }},
        {"isBonjour NO", dictWith({{"isBonjour", false}}), [](const ServerInfo& s) { EXPECT_EQ(s.serverType(), 0); }},
        {"no palmdeck key", dictWith({}), [](const ServerInfo& s) { EXPECT_TRUE(s.isPalmdeck()); }},
        {"touch panel", dictWith({{"computerType", 3}, {"isPalmdeck", true}}),
         [](const ServerInfo& s) {
             // Computer type 3 overrides the stored isPalmdeck, which is true in this row.
             EXPECT_FALSE(s.isPalmdeck());
             EXPECT_TRUE(s.isTouchScreen());
         }},
        {"hosted desktop", dictWith({{"computerType", 5}}),
         [](const ServerInfo& s) {
             // The type alone turns SSH on and moves its port from the usual 22 to 443; the row
             // stores neither.
             EXPECT_TRUE(s.sshEnabled());
             EXPECT_EQ(s.sshHostPort(), 443);
         }},
        {"wrongly typed values", dictWith({{"port", "5905"}, {"momentum", "NO"}, {"name", 42}}),
         [](const ServerInfo& s) {
             // The text "5905" is converted to a number and "NO" to false. The numeric name is
             // there to show that loading copes with it; its result is not checked.
             EXPECT_EQ(s.port(), 5905);
             EXPECT_FALSE(s.momentum());
         }},
    };
    for (const auto& c : cases) {
        // Names the row in a failure reported from inside its check function, where the line
        // number alone would not tell which dictionary was loaded.
        SCOPED_TRACE(c.what);
        auto s = load(c.dict);
        c.check(*s);
    }
}

TEST_F(ServerInfoTest, PinsOfAWrongLengthAreAbsent) {
    struct Case {
        // The last row is a text of sixteen characters: the length would do, but a pin has to be
        // stored as data, so it is dropped.
        Value stored;
        bool kept;
    } cases[] = {
        {Value(Bytes{}), false},       {Value(Bytes(5, 1)), false}, {Value(Bytes(16, 1)), true},
        {Value(Bytes(20, 1)), false},  {Value(Bytes(32, 1)), true}, {Value("0123456789abcdef"), false},
    };
    for (const auto& c : cases) {
        // The same value goes into both pins, so this also shows that either one accepts 16 as
        // well as 32 bytes.
        auto s = load(dictWith({{"oldPublicKey", c.stored}, {"sshOldFingerPrint", c.stored}}));
        EXPECT_EQ(!s->oldPublicKey().empty(), c.kept);
        EXPECT_EQ(!s->sshOldFingerPrint().empty(), c.kept);
        std::string printed = ServerInfo::printPublicKey(s->sshOldFingerPrint());
        // Two hex digits per byte and a colon between bytes: 16 bytes print as 47 characters, 32
        // bytes as 95. A dropped pin prints as nothing, and for those rows data() is not called,
        // which matters for the one holding text.
        EXPECT_EQ(printed.size(), c.kept ? c.stored.data().size() * 3 - 1 : 0u);
    }
    // The printer checks the length itself, so five bytes give an empty text and not a short
    // fingerprint.
    EXPECT_EQ(ServerInfo::printPublicKey(Bytes(5, 0xAB)), "");
    EXPECT_EQ(ServerInfo::printPublicKey(Bytes{0x00, 0x0F, 0xA0, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
              "00:0F:A0:FF:01:02:03:04:05:06:07:08:09:0A:0B:0C");
}

TEST_F(ServerInfoTest, PasswordsUnderAnotherKeyLoadEmptyButAreNotLost) {
    auto s = fullyEdited();
    Value saved = s->serverToDictionary();

    // Another install key (the keychain item went missing).
    Keychain other(dir.file("other-keychain.plist"));
    // From here on the key differs from the one that sealed `saved`, so none of its passwords can
    // be opened.
    QLCrypt::setKeychain(&other);
    auto locked = load(saved);
    // A password that cannot be opened reads as empty and does not stop the load: the name and the
    // gateway user are still there.
    EXPECT_EQ(locked->password(), "");
    EXPECT_EQ(locked->sshPassword(), "");
    EXPECT_EQ(locked->rdpPassword(), "");
    EXPECT_EQ(locked->rdpGatewayPassword(), "");
    EXPECT_EQ(locked->name(), "Office");
    EXPECT_EQ(locked->rdpGatewayUsername(), "gw");

    // Saved again untouched, the stored passwords stay as they were; a new one replaces.
    locked->setSshPassword("new-ssh");
    Value resaved = locked->serverToDictionary();
    // Equal bytes mean that the record held on to the sealed data it could not open and wrote it
    // back. Sealing the empty password instead would have destroyed the stored one.
    EXPECT_EQ(resaved["password"], saved["password"]);
    EXPECT_NE(resaved["sshPassword"], saved["sshPassword"]);

    // This also takes the pointer off `other`, a local that is destroyed when the test body ends,
    // before TearDown() runs.
    QLCrypt::setKeychain(&keychain);  // the original key is back
    auto recovered = load(resaved);
    // The resaved record now mixes two keys: the SSH password is sealed under the other key, the
    // untouched ones still under this one.
    EXPECT_EQ(recovered->password(), "vnc-pw");
    EXPECT_EQ(recovered->rdpGatewayPassword(), "gw-pw");
    EXPECT_EQ(recovered->sshPassword(), "");  // encrypted under the other key
}

TEST_F(ServerInfoTest, PasswordThatIsNotUTF8LoadsEmpty) {
    Value d = ServerInfo::create()->serverToDictionary();
    // Sealed with the current key, so opening it succeeds and the UTF-8 check is what turns it
    // into an empty password.
    d.set("password", *QLCrypt::encryptData(Bytes{0xFF, 0xFE, 0x80}, QLCrypt::key()));
    EXPECT_EQ(load(d)->password(), "");

    // Stored in the clear (records from before passwords were sealed, and the RDP password
    // of records from before it was): bytes that are no UTF-8 load as no password, so that
    // the user is asked for it rather than a wrong one being sent. So does the mark a
    // reader of the store leaves where the bytes of a text were no UTF-8.
    const std::string notText[] = {"pw\xFF", "\xC0\xAF", "a\xED\xA0\x80" "b", "pw\xEF\xBF\xBD"};
    // The first three texts are malformed UTF-8: a byte that never occurs in it, an overlong form
    // and an encoded surrogate. The fourth is well formed but contains U+FFFD, the replacement
    // character, and is refused for that.
    for (const std::string& bad : notText) {
        SCOPED_TRACE(bad);
        Value old = dictWith({{"name", Value("Old")},
                              {"password", Value(bad)},
                              {"sshPassword", Value(bad)},
                              {"rdpPassword", Value(bad)},
                              {"rdpGatewayPassword", Value("kept \xC3\xA9")}});
        // The dictionary has no encryption marks, so all four passwords are taken as plain text.
        auto s = load(old);
        EXPECT_EQ(s->password(), "");
        EXPECT_EQ(s->sshPassword(), "");
        EXPECT_EQ(s->rdpPassword(), "");
        // The passwords are judged one by one: this one has a valid character outside ASCII and is
        // kept beside three refused ones.
        EXPECT_EQ(s->rdpGatewayPassword(), "kept \xC3\xA9");
        // A sealed login password beside an RDP password still in the clear.
        Value mixed = ServerInfo::create()->serverToDictionary();
        // The RDP password has its own encryption mark. With that removed and
        // `_passwordsEncrypted` still set, rdpPassword is read as plain text in a record that is
        // otherwise sealed.
        mixed.erase("_rdpPasswordsEncrypted");
        mixed.set("rdpPassword", Value(bad));
        EXPECT_EQ(load(mixed)->rdpPassword(), "");
        mixed.set("rdpPassword", Value("rdp ok"));
        // The counterpart with proper text shows that the plain route works, so the empty result
        // above is due to the bad bytes.
        EXPECT_EQ(load(mixed)->rdpPassword(), "rdp ok");
    }
}

TEST_F(ServerInfoTest, EnablingAndDisablingEncodings) {
    auto s = ServerInfo::create();
    s->setEncodingsArray({7, 16, 6});
    // Enabling an encoding already in the list neither moves nor repeats it; a new one, as in the
    // next step, goes to the end.
    s->setEncoding(16, true);
    EXPECT_EQ(s->encodingsArray(), (std::vector<int>{7, 16, 6}));
    s->setEncoding(-232, true);
    EXPECT_EQ(s->encodingsArray(), (std::vector<int>{7, 16, 6, -232}));
    s->setEncodingsArray({7, 5, 5, 6});
    // Disabling removes both copies of 5, not just the first.
    s->setEncoding(5, false);
    EXPECT_EQ(s->encodingsArray(), (std::vector<int>{7, 6}));
    s->setEncodingsArray({});
    // An empty list is left empty: enabling an encoding does not start a new one.
    s->setEncoding(5, true);
    EXPECT_TRUE(s->encodingsArray().empty());
    EXPECT_FALSE(s->isEnabledEncoding(5));

    auto d = ServerInfo::create();
    EXPECT_EQ(d->getFinalEncodings(),
              (std::vector<int>{7, -27, -251, 16, 6, 5, 2, -239, 1100, 1, -208, -223, -224, 1101, 1105, 0}));
    EXPECT_TRUE(d->isEnabledEncodingNum(0));
    // The functions ending in Num take a position in the table of encodings, not an encoding
    // number. Position 2 stands for encoding 8, which is why enabling position 2 below shows up as
    // encoding 8, and 99 is outside the table and counts as disabled.
    EXPECT_FALSE(d->isEnabledEncodingNum(2));  // ZlibHex
    EXPECT_FALSE(d->isEnabledEncodingNum(99));
    d->setEncodingNum(2, true);
    EXPECT_TRUE(d->isEnabledEncoding(8));
}

TEST_F(ServerInfoTest, AddressesAndPortsToDial) {
    struct Case {
        const char* what;
        std::function<void(ServerInfo&)> setup;
        std::string address;
        int port;
        std::string visible;
    } cases[] = {
        {"manual", [](ServerInfo& s) { s.setAddress("host.example"); }, "host.example", 5900, "host.example"},
        {"loopback v6", [](ServerInfo& s) { s.setAddress("::1"); }, "127.0.0.1", 5900, "::1"},
        {"ssh", [](ServerInfo& s) { s.setAddress("h"); s.setSshEnabled(true); s.setServerType(3); },
         "127.0.0.1", 5894, ""},
        {"account", [](ServerInfo& s) { s.setServerType(2); s.setJingleListenPort(40001); }, "127.0.0.1", 40001, ""},
        {"companion offline",
         [](ServerInfo& s) {
             s.setServerType(3);
             s.setAddress("10.0.0.5");
             s.setExternalAddress("office.dyn.example");
             s.setExternalPort(15900);
         },
         "office.dyn.example", 15900, "office"},
        {"companion online",
         [](ServerInfo& s) {
             s.setServerType(3);
             // With this set, the same record uses its own address and port again and the external
             // pair is ignored.
             s.setIsOnline(true);
             s.setAddress("10.0.0.5");
             s.setExternalAddress("office.dyn.example");
             s.setExternalPort(15900);
         },
         "10.0.0.5", 5900, "10.0.0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = ServerInfo::create();
        // The setup runs on a new record, so a port of 5900 in the table is the default and not
        // something the row has set.
        c.setup(*s);
        EXPECT_EQ(s->connectingAddress(), c.address);
        EXPECT_EQ(s->connectingPort(), c.port);
        EXPECT_EQ(s->visibleAddress(), c.visible);
    }
}

TEST_F(ServerInfoTest, SshHostParsing) {
    struct Case {
        // A port counts if it is a number from 1 to 65535; for "gw:", "gw:0", "gw:70000" and
        // "gw:abc" the fallback is 22. Brackets separate an IPv6 address from its port, and a bare
        // "fe80::1" is taken whole as the host.
        std::string sshHost;
        bool external;
        std::string host;
        int port;
    } cases[] = {
        {"gw:2222", false, "gw", 2222},       {"gw:", false, "gw", 22},          {"gw", false, "gw", 22},
        {"gw", true, "gw", 15900},            {"[::1]:2200", false, "::1", 2200}, {"[fe80::1]", false, "fe80::1", 22},
        {"fe80::1", false, "fe80::1", 22},    {"gw:70000", false, "gw", 22},     {"gw:0", false, "gw", 22},
        {"gw:abc", false, "gw", 22},          {"[::1]:99999", true, "::1", 15900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sshHost);
        auto s = ServerInfo::create();
        s->setSshHost(c.sshHost);
        // For server type 3 the fallback is the external port, so "[::1]:99999" gives 15900 and
        // not 22.
        if (c.external) {
            s->setServerType(3);
            s->setExternalPort(15900);
        }
        EXPECT_EQ(s->sshHostName(), c.host);
        EXPECT_EQ(s->sshHostPort(), c.port);
    }
}

TEST_F(ServerInfoTest, PortFromText) {
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {{" ", "5900"}, {"0", "5900"},      {"abc", "5900"},  {"70000", "5900"},
                 {"-5", "5900"}, {"5901", "5901"}, {" 5902 ", "5902"}, {"65535", "65535"}};
    for (const auto& c : cases) {
        auto s = ServerInfo::create();
        // Neither the default nor a value in the table, so a result of 5900 shows that bad text
        // resets the port and does not keep the old one.
        s->setPort(1234);
        EXPECT_EQ(s->setAndGetPortWithString(std::string(c.text)), c.expected) << c.text;
        // The returned text and the stored port have to agree, also after a fallback.
        EXPECT_EQ(std::to_string(s->port()), c.expected);
    }
    auto s = ServerInfo::create();
    EXPECT_EQ(s->setAndGetPortWithString(nullptr), "5900");
}

TEST_F(ServerInfoTest, CodeLookupRequestAndAnswer) {
    // The slash ending the base address is not doubled. Reserved characters in the values are
    // percent-encoded, so "&" and "=" cannot split the query, and "é" is written as its two UTF-8
    // bytes.
    EXPECT_EQ(ServerInfo::codeLookupURL("https://lookup.example/", "a b&c", "x=y/é"),
              "https://lookup.example/wayglyph2.php?name=a%20b%26c&wayglyph=x%3Dy%2F%C3%A9");
    // The refusal is in the body: "404" under HTTP 200 gives status 400, whereas an HTTP status of
    // 404 gives 0 like the other failures. Space around the number is ignored, and a number
    // outside 1 to 65535 is no answer.
    struct Case {
        long http;
        std::string body;
        int status, port;
    } cases[] = {
        {200, "5901", 200, 5901}, {200, " 5901\n", 200, 5901}, {200, "404", 400, 0}, {200, "", 0, 0},
        {500, "5901", 0, 0},      {404, "404", 0, 0},          {200, "70000", 0, 0}, {200, "0", 0, 0},
        {200, "-22", 0, 0},       {200, "abc", 0, 0},          {0, "", 0, 0},        {200, "65535", 200, 65535},
    };
    for (const auto& c : cases) {
        auto r = ServerInfo::parseCodeLookupResponse(c.http, c.body);
        EXPECT_EQ(r.status, c.status) << c.http << " " << c.body;
        // The port has a meaning just for status 200; the zeros in the other rows are fillers.
        if (c.status == 200) {
            EXPECT_EQ(r.port, c.port);
        }
    }
}

namespace {

int lookupAgainst(const std::string& base, ServerInfo& s) {
    // The address goes into the standard defaults, which are shared beyond this test, so it is
    // removed again before returning.
    UserDefaults::standard().setObject(ServerInfo::kCodeLookupURLKey, base);
    // -1 marks that no answer has come yet, as the lookup reports 0, 200 or 400. If the wait times
    // out it is returned as it is and matches none of the expected values.
    int status = -1;
    s.updateExternalConnectionInfo([&](int st) { status = st; });
    test::runUntil([&] { return status != -1; });
    UserDefaults::standard().removeObjectForKey(ServerInfo::kCodeLookupURLKey);
    return status;
}

}  // namespace

TEST_F(ServerInfoTest, CodeLookupOverHTTPSWithCertificateChecks) {
    RunLoop::main();
    auto s = ServerInfo::create();
    s->setServerType(3);
    s->setExternalAddress("office");
    s->setWayglyph("AB12");
    // Differs from the 5901 the test server answers with, so it shows whether a lookup has changed
    // the port.
    s->setExternalPort(777);

    HttpsTestServer server(dir);
    ASSERT_GT(server.port(), 0);
    std::string https = "https://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(lookupAgainst(https, *s), 0);  // certificate not trusted
    EXPECT_EQ(lookupAgainst("http://127.0.0.1:" + std::to_string(server.port()), *s), 0);  // not HTTPS
    // Neither refused lookup may touch the port already stored.
    EXPECT_EQ(s->externalPort(), 777);

    // Trusting the server's certificate, the answer is taken.
    setTrustedCertificates(server.cert);
    // The record and the server are the same as in the first attempt; trust in the certificate is
    // what has changed.
    EXPECT_EQ(lookupAgainst(https, *s), 200);
    EXPECT_EQ(s->externalPort(), 5901);
    // Undone here because TearDown() of this fixture resets the keychain alone.
    setTrustedCertificates("");
}

TEST_F(ServerInfoTest, PixelFormatByQuality) {
    using PF = ServerInfo::PixelFormatBytes;
    // Builds the 16-byte pixel format of the RFB protocol: bits per pixel, depth, byte-order flag
    // (left at 0), true-colour flag, three colour maxima, three shifts and three bytes of padding.
    auto fmt = [](uint8_t bpp, uint8_t depth, uint8_t tc, uint16_t mx, uint8_t rs, uint8_t gs, uint8_t bs) {
        PF f{};
        f[0] = bpp, f[1] = depth, f[3] = tc;
        // The maxima are 16-bit numbers with the high byte first, so 255 is stored as 00 FF at
        // positions 4, 6 and 8.
        for (int i : {4, 6, 8}) f[size_t(i)] = uint8_t(mx >> 8), f[size_t(i) + 1] = uint8_t(mx);
        f[10] = rs, f[11] = gs, f[12] = bs;
        f[13] = 0xAA, f[14] = 0xBB, f[15] = 0xCC;  // padding comes through
        return f;
    };
    // The names starting with s are formats a server may offer, those with m the ones chosen in
    // reply. s16 and m16 differ in depth and in the red shift, 11 against 10, so the 16-bit rows
    // cannot pass by returning the input.
    PF s32 = fmt(32, 24, 1, 255, 16, 8, 0), s16 = fmt(16, 16, 1, 31, 11, 5, 0), s8 = fmt(8, 8, 0, 0, 0, 0, 0),
       s24 = fmt(24, 24, 1, 255, 16, 8, 0);
    // The maxima set the number of colours: m8 has a maximum of 1, one bit per colour and so 8
    // colours, while m64 has 3, two bits per colour and so 64.
    PF m32 = fmt(32, 32, 1, 255, 16, 8, 0), m16 = fmt(16, 16, 1, 31, 10, 5, 0), m8 = fmt(8, 8, 1, 1, 2, 1, 0),
       m64 = fmt(8, 8, 1, 3, 4, 2, 0);
    PF map = fmt(8, 8, 0, 0, 0, 0, 0);
    map[4] = 0, map[5] = 1;  // red max 1, the others 0
    // Quality 0 to 4 asks for a fixed format, so 4 turns a 16-bit server format into 32 bits.
    // Quality 5 follows the server's bits per pixel, and 24, for which there is no match, comes
    // back unchanged. Quality 6 returns the server's format as it is.
    struct Case {
        int quality;
        PF server, expected;
    } cases[] = {
        {4, s16, m32}, {5, s32, m32}, {3, s32, m16}, {5, s16, m16}, {2, s32, map},
        {1, s32, m64}, {0, s32, m8},  {5, s8, m8},   {5, s24, s24}, {6, s32, s32},
    };
    for (const auto& c : cases) {
        auto s = ServerInfo::create();
        // The format follows the effective quality, which is set directly here and not through
        // setQuality().
        s->setEffectiveQuality(c.quality);
        EXPECT_EQ(s->getFormatBasedOn(c.server), c.expected) << c.quality;
    }
}

TEST_F(ServerInfoTest, TitlesAndOrder) {
    EXPECT_EQ(ServerInfo::getProtocolTitleForValue(1), "VNC");
    // A value without a title gives an empty text, not an error.
    EXPECT_EQ(ServerInfo::getProtocolTitleForValue(3), "");
    EXPECT_EQ(ServerInfo::getQualityTitleForValue(3, true), "24-bit");
    EXPECT_EQ(ServerInfo::getQualityTitleForValue(7, false), "");
    EXPECT_EQ(ServerInfo::getShortNameForComputerType(-1), "");
    EXPECT_EQ(ServerInfo::getKeyboardMappingDictionaryNameForValue(21), "HI_HI");
    // 21 still has its own dictionary; 22 falls back to EN_US.
    EXPECT_EQ(ServerInfo::getKeyboardMappingDictionaryNameForValue(22), "EN_US");
    EXPECT_EQ(ServerInfo::getEncodingForEncodingNum(6), -239);

    auto a = ServerInfo::create(), b = ServerInfo::create();
    a->setName("alpha");
    b->setName("Beta");
    // In byte order "Beta" would come first, as capitals precede small letters. The negative
    // result shows that case is ignored.
    EXPECT_LT(a->compareServer(*b), 0);
    a->setSoulname("x");
    b->setSoulname("x");
    EXPECT_EQ(a->compareServerSoul(*b), 0);
    // With equal soulnames the two records matched above. For server type 2 the XMPP address
    // counts as well, so different addresses keep them apart.
    a->setServerType(2);
    b->setServerType(2);
    a->setXmppJid("a@x");
    b->setXmppJid("b@x");
    EXPECT_NE(a->compareServerSoul(*b), 0);
    EXPECT_NE(ServerInfo::getLearnMoreURL().find("version=6261"), std::string::npos);
}
