// The exported server list: the keyed archive, our own export read back, hostile files
// refused with nothing changed, and the import the user confirms.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "catalogue/Gzip.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerListFile.h"
#include "catalogue/ServerManager.h"
#include "shell/PalmdeckAppDelegate.h"
#include "platform/KeyedArchive.h"
#include "platform/Paths.h"
#include "platform/TextScan.h"
#include "platform/Strings.h"
#include "platform/UserDefaults.h"
#include "platform/Utf8.h"
#include "unit/catalogue/TestUtil.h"
#include "unit/shell/ShellTestSupport.h"
#include "unit/ui/UiTestSupport.h"
#include "support/TestDeadline.h"

using namespace ql;
using namespace ql::test;

namespace {

// ---------------------------------------------------------------- archives by hand

// An archive whose "$objects" are given as they stand, with the root at `root`.
Bytes rawArchive(Value::Array objects, uint64_t root = 1, const std::string& archiver = "NSKeyedArchiver") {
    Value::Dict top{{"$archiver", Value(archiver)},
                    {"$version", Value(100000)},
                    {"$top", Value(Value::Dict{{"root", Value(Uid{root})}})},
                    {"$objects", Value(std::move(objects))}};
    return Value(std::move(top)).toBinaryPlist();
}

Value classOf(const std::string& name) {
    return Value(Value::Dict{{"$classname", Value(name)}, {"$classes", Value(Value::Array{Value(name), Value("NSObject")})}});
}

Value arrayOf(std::vector<uint64_t> refs, uint64_t cls) {
    Value::Array r;
    for (auto u : refs) r.push_back(Value(Uid{u}));
    return Value(Value::Dict{{"NS.objects", Value(std::move(r))}, {"$class", Value(Uid{cls})}});
}

Value dictOf(std::vector<uint64_t> keys, std::vector<uint64_t> values, uint64_t cls) {
    Value::Array k, v;
    for (auto u : keys) k.push_back(Value(Uid{u}));
    for (auto u : values) v.push_back(Value(Uid{u}));
    return Value(Value::Dict{{"NS.keys", Value(std::move(k))}, {"NS.objects", Value(std::move(v))}, {"$class", Value(Uid{cls})}});
}

Bytes gz(const Bytes& b) { return *gzipDeflate(b); }

TEST(KeyedArchive, RoundTrip) {
    Value::Dict d{{"name", Value("Office")},  {"port", Value(5901)},       {"ratio", Value(0.5)},
                  {"on", Value(true)},        {"blob", Value(Bytes{0, 1, 2})}, {"again", Value("Office")},
                  {"tricky", Value("$null")}, {"list", Value(Value::Array{Value(1), Value(Value::Array{})})}};
    Value root(Value::Array{Value(d), Value(Value::Dict{})});
    auto back = unarchiveObjectWithData(archivedDataWithRootObject(root));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, root);
}

TEST(ServerListFile, OwnExportReadsBack) {
    Value::Array list;
    for (std::string name : {"Alpha", "Beta", "Gamma"}) {
        auto s = ServerInfo::create();
        s->setName(name);
        s->setAddress(name + ".example");
        s->setPassword("never exported");
        list.push_back(s->serverToExportDictionary());
    }
    auto file = exportServerListFile(list);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)[0], 0x1f);  // gzip
    auto back = readServerListFile(*file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list);
    EXPECT_EQ((*back)[0]["password"].asString(), "");
    // Uncompressed, and as a zlib stream, too.
    EXPECT_EQ(readServerListFile(archivedDataWithRootObject(Value(list))), list);
}

// Every one of these is refused whole.
std::vector<std::pair<std::string, Bytes>> hostileFiles() {
    const uint64_t A = 2, D = 3, S = 4, N = 5;  // classes and a text at fixed places
    auto base = [&](Value::Array rest) {
        Value::Array o{Value("$null"), Value(), classOf("NSMutableArray"), classOf("NSMutableDictionary"), Value("name"),
                       Value("x")};
        for (auto& v : rest) o.push_back(std::move(v));
        return o;
    };
    std::vector<std::pair<std::string, Bytes>> out;
    {
        auto o = base({});
        o[1] = arrayOf({1}, A);  // contains itself
        out.push_back({"array that contains itself", rawArchive(o)});
    }
    {
        auto o = base({arrayOf({7}, A), dictOf({S}, {6}, D)});  // 6 holds 7, whose value is 6
        o[1] = arrayOf({7}, A);
        out.push_back({"cycle through a dictionary", rawArchive(o)});
    }
    {
        auto o = base({});
        const uint64_t first = o.size();
        for (uint64_t i = 0; i < 100; ++i) o.push_back(arrayOf({first + i + 1}, A));
        o.push_back(dictOf({S}, {N}, D));
        o[1] = arrayOf({first}, A);
        out.push_back({"nesting 100 deep", rawArchive(o)});
    }
    {
        // Each level refers twice to the next: 2^40 values from a few kilobytes.
        auto o = base({});
        const uint64_t first = o.size();
        for (uint64_t i = 0; i < 40; ++i) o.push_back(arrayOf({first + i + 1, first + i + 1}, A));
        o.push_back(dictOf({S}, {N}, D));
        o[1] = arrayOf({first}, A);
        out.push_back({"shared references that unfold beyond any size", rawArchive(o)});
    }
    {
        Value::Array list;
        for (int i = 0; i < 3; ++i) list.push_back(Value(Value::Dict{{"name", Value("x")}}));
        Bytes archive = archivedDataWithRootObject(Value(list));
        archive.resize(64u * 1024 * 1024, 0);  // a valid archive with 64 MiB of padding
        out.push_back({"gzip bomb", gz(archive)});
    }
    for (std::string cls : {"NSDate", "NSURL", "NSSet", "EvilPayload"}) {
        auto o = base({Value(Value::Dict{{"NS.time", Value(1.0)}, {"$class", Value(Uid{7})}}), classOf(cls)});
        o[1] = arrayOf({6}, A);
        out.push_back({"an object of class " + cls, rawArchive(o)});
    }
    {
        auto o = base({Value(Value::Dict{{"$class", Value(Uid{9999})}})});
        o[1] = arrayOf({6}, A);
        out.push_back({"class reference out of range", rawArchive(o)});
    }
    {
        auto o = base({});
        o[1] = arrayOf({9999}, A);
        out.push_back({"object reference out of range", rawArchive(o)});
    }
    {
        auto o = base({});
        o[1] = arrayOf({0}, A);
        out.push_back({"a nil element", rawArchive(o)});
    }
    {
        auto o = base({Value(7), dictOf({6}, {N}, D)});
        o[1] = arrayOf({7}, A);
        out.push_back({"a dictionary key that is not a text", rawArchive(o)});
    }
    {
        auto o = base({});
        o[1] = arrayOf({S}, A);
        out.push_back({"an array of texts", rawArchive(o)});
    }
    {
        auto o = base({});
        o[1] = arrayOf({}, A);
        out.push_back({"an empty array", rawArchive(o)});
    }
    {
        auto o = base({});
        o[1] = dictOf({S}, {N}, D);
        out.push_back({"a dictionary at the root", rawArchive(o)});
    }
    {
        auto o = base({dictOf({S}, {N}, D)});
        o[1] = arrayOf({6}, A);
        out.push_back({"another archiver", rawArchive(o, 1, "NSArchiver")});
    }
    Bytes good = *exportServerListFile({Value(Value::Dict{{"name", Value("x")}})});
    out.push_back({"not a property list", bytesOf("hello, this is not an archive")});
    out.push_back({"truncated gzip", Bytes(good.begin(), good.begin() + long(good.size() / 2))});
    out.push_back({"empty file", {}});
    return out;
}

TEST(ServerListFile, HostileFilesAreRefused) {
    for (const auto& [what, bytes] : hostileFiles()) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(readServerListFile(bytes));
    }
}

// `count` records, each a reference to the same small record.
Bytes listOf(size_t count) {
    Value::Array o{Value("$null"), Value(), classOf("NSMutableArray"), classOf("NSMutableDictionary"), Value("name"),
                   Value("x"), dictOf({4}, {5}, 3)};
    std::vector<uint64_t> refs(count, 6);
    o[1] = arrayOf(refs, 2);
    return rawArchive(o);
}
Bytes oneTooMany() { return listOf(kServerListMaxServers + 1); }

// A list far longer than anyone keeps reads whole; past the limit the file is refused,
// and the reader tells how many it holds.
TEST(ServerListFile, LongListsReadAndTooLongOnesAreCounted) {
    EXPECT_GE(kServerListMaxServers, 100000u);
    size_t tooMany = 1;
    auto back = readServerListFile(gz(listOf(kServerListMaxServers)), &tooMany);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), kServerListMaxServers);
    EXPECT_EQ(tooMany, 0u);
    back.reset();

    EXPECT_FALSE(readServerListFile(oneTooMany(), &tooMany));
    EXPECT_EQ(tooMany, kServerListMaxServers + 1);
    // Any other refusal says nothing of the count.
    for (const auto& [what, bytes] : hostileFiles()) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(readServerListFile(bytes, &tooMany));
        EXPECT_EQ(tooMany, 0u);
    }
}

// The archive with a NUL in place of each '#' of `marked` (in its one-byte or its UTF-16
// form): what a writer that keeps NULs in texts makes, and our writer cannot.
Bytes withNul(Bytes archive, const std::string& marked) {
    std::string utf16;  // big-endian, as the binary list keeps it (the marks are in the BMP)
    for (char32_t c : decodeUtf8(marked)) utf16 += std::string{char(c >> 8), char(c & 0xFF)};
    bool found = false;
    for (const std::string& form : {marked, utf16}) {
        auto it = std::search(archive.begin(), archive.end(), form.begin(), form.end(),
                              [](uint8_t a, char b) { return a == uint8_t(b); });
        if (it == archive.end()) continue;
        found = true;
        for (size_t i = 0; i < form.size(); ++i)
            if (form[i] == '#') *(it + long(i)) = 0;
    }
    EXPECT_TRUE(found) << marked;
    return archive;
}

// A NUL in a text of one record is that record's fault, not the file's: the list reads,
// with U+0001 (which no record keeps) in its place.
TEST(ServerListFile, ANulInARecordIsLeftToThatRecord) {
    Value::Array list;
    for (std::string name : {"Good", "Bad#name", "\u00e9t\u00e9#", "Key"}) list.push_back(Value(Value::Dict{{"name", Value(name)}}));
    list[3].set("odd#key", Value("x"));
    Bytes archive = archivedDataWithRootObject(Value(list));
    for (const char* marked : {"Bad#name", "\u00e9t\u00e9#", "odd#key"}) archive = withNul(archive, marked);
    for (const Bytes& file : {archive, gz(archive)}) {
        auto back = readServerListFile(file);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->size(), 4u);
        EXPECT_EQ((*back)[0]["name"].asString(), "Good");
        EXPECT_EQ((*back)[1]["name"].asString(), "Bad\x01name");
        EXPECT_EQ((*back)[2]["name"].asString(), "\u00e9t\u00e9\x01");
        EXPECT_TRUE((*back)[3].has("odd\x01key"));
        EXPECT_TRUE(importedRecord((*back)[0]).server);
        for (size_t i = 1; i < 4; ++i) {
            ImportedRecord r = importedRecord((*back)[i]);
            EXPECT_FALSE(r.server) << i;
            EXPECT_EQ(r.why, L("IMPORT_SKIPPED_CHARACTER")) << i;
        }
    }
    // The keyed-archive reader on its own still refuses such a text, as the store does.
    EXPECT_FALSE(unarchiveObjectWithData(archive));
}

// A record is taken whole whenever the application can hold and use it; only what it
// could not keep as it is, or a port it would dial that is no port, is skipped.
TEST(ServerListFile, RecordsAreJudgedByWhatTheApplicationHolds) {
    auto with = [](std::initializer_list<std::pair<const char*, Value>> kv) {
        Value d(Value::Dict{{"name", Value("Office")}, {"address", Value("office.example")}, {"port", Value(5900)}});
        for (const auto& [k, v] : kv) d.set(k, v);
        return d;
    };
    const std::string longName(300, 'n'), longAddress(260, 'h'), longUser(4097, 'u');
    struct Case {
        Value record;
        std::string why;  // "" when taken
    };
    const std::string character = L("IMPORT_SKIPPED_CHARACTER");
    auto port = [](const char* key, int64_t p) {
        return formatString(L(key), {std::to_string(p)});
    };
    const Case cases[] = {
        // Taken: what the record's setters keep, and ports that are not used.
        {with({{"name", Value(longName)}}), ""},
        {with({{"name", Value("tab\there")}}), ""},
        {with({{"name", Value("two\nlines\r")}}), ""},
        {with({{"name", Value("del\x7F and c1 \xC2\x85")}}), ""},
        {with({{"address", Value(longAddress)}}), ""},
        {with({{"rdpUsername", Value(longUser)}}), ""},
        {with({{"rdpStartupAppPath", Value(std::string(100000, 'p'))}}), ""},
        {with({{"rdpGatewayPort", Value(0)}, {"isRdpGatewayEnabled", Value(false)}}), ""},
        {with({{"rdpGatewayPort", Value(70000)}}), ""},
        {with({{"rdpGatewayPort", Value(65535)}, {"isRdpGatewayEnabled", Value(true)}}), ""},
        {with({{"externalPort", Value(70000)}}), ""},
        {with({{"port", Value(1)}}), ""},
        {with({{"port", Value(65535)}}), ""},
        {with({{"port", Value("5901")}}), ""},  // read as the record reads it
        {Value(Value::Dict{{"name", Value("no port")}}), ""},
        {with({{"oldPublicKey", Value(Bytes(100000, 1))}, {"unknown", Value(Bytes(100000, 2))}}), ""},
        {with({{"password", Value(std::string("\0", 1))}}), ""},  // not taken anyway
        // Skipped: what no record keeps as it is, and ports in use that are no ports.
        {with({{"name", Value("a\x01b")}}), character},
        {with({{"soulname", Value("id\x1B")}}), character},
        {with({{"sshUsername", Value("\xEF\xBF\xBE")}}), character},
        {with({{"hostIPs", Value(Value::Array{Value("10.0.0.1"), Value("\x02")})}}), character},
        {with({{"unknown\x01", Value("x")}}), character},
        {with({{"port", Value(-1)}}), port("IMPORT_SKIPPED_PORT", -1)},
        {with({{"port", Value(0)}}), port("IMPORT_SKIPPED_PORT", 0)},
        {with({{"port", Value(65536)}}), port("IMPORT_SKIPPED_PORT", 65536)},
        {with({{"port", Value(int64_t(4294973196LL))}}), port("IMPORT_SKIPPED_PORT", 2147483647)},
        {with({{"port", Value("none")}}), port("IMPORT_SKIPPED_PORT", 0)},
        {with({{"rdpGatewayPort", Value(0)}, {"isRdpGatewayEnabled", Value(true)}}),
         port("IMPORT_SKIPPED_GATEWAY_PORT", 0)},
        {with({{"isRdpGatewayEnabled", Value(true)}, {"rdpGatewayPort", Value(65536)}}),
         port("IMPORT_SKIPPED_GATEWAY_PORT", 65536)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.toXmlPlist().substr(0, 600));
        ImportedRecord r = importedRecord(c.record);
        EXPECT_EQ(r.why, c.why);
        EXPECT_EQ(bool(r.server), c.why.empty());
        if (!r.server) continue;
        // Taken whole: every text as given.
        for (const char* key : {"name", "address", "rdpUsername", "rdpStartupAppPath"}) {
            if (c.record.has(key)) {
                EXPECT_EQ(r.server->serverToExportDictionary()[key], c.record[key]) << key;
            }
        }
    }
}

// An imported record is a manual record without passwords or remembered host keys,
// whatever the file holds (a list of another maker's, or made by hand, may carry them in
// the clear or sealed), named by its address when it has no name.
TEST(ServerListFile, AnImportedRecordCarriesNoPasswordsAndNoHostKeys) {
    Value sealed = ServerInfo::create()->serverToExportDictionary();
    sealed.set("address", Value("sealed.example"));
    sealed.set("serverType", Value(2));
    sealed.set("_passwordsEncrypted", Value(true));
    sealed.set("_rdpPasswordsEncrypted", Value(true));
    for (const char* k : {"password", "sshPassword", "rdpPassword", "rdpGatewayPassword"})
        sealed.set(k, Value(Bytes(32, 5)));
    Value clear(Value::Dict{{"address", Value("clear.example")},
                            {"password", Value("vnc secret")},
                            {"sshPassword", Value("ssh secret")},
                            {"rdpPassword", Value("rdp secret")},
                            {"rdpGatewayPassword", Value("gateway secret")},
                            {"oldPublicKey", Value(Bytes(16, 7))},
                            {"sshOldFingerPrint", Value(Bytes(32, 9))}});
    for (const Value& d : {sealed, clear}) {
        ImportedRecord r = importedRecord(d);
        ASSERT_TRUE(r.server) << r.why;
        const ServerInfo& s = *r.server;
        EXPECT_EQ(s.name(), d["address"].asString());
        EXPECT_EQ(s.serverType(), 0);
        EXPECT_EQ(s.password(), "");
        EXPECT_EQ(s.sshPassword(), "");
        EXPECT_EQ(s.rdpPassword(), "");
        EXPECT_EQ(s.rdpGatewayPassword(), "");
        EXPECT_FALSE(s.hasLockedPasswords());
        EXPECT_TRUE(s.oldPublicKey().empty());
        EXPECT_TRUE(s.sshOldFingerPrint().empty());
    }
}

// ---------------------------------------------------------------- the import the user confirms

class ImportTest : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        Logger::sharedLogger().setConsoleEnabled(false);
        loadStringTables();
        ServerManager& sm = ServerManager::sharedManager();
        sm.setManualServerList({});
        sm.saveServers();
        sm.waitUntilSaved();
        NotificationCenter::defaultCenter().addObserver(this, kManualServersImportedNotification,
                                                        [this](const Notification&) { ++imported; });
        delegate = std::make_unique<PalmdeckAppDelegate>();
    }
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(this);
        delegate.reset();
        waitForCatalogueWrites();
        UiFixture::TearDown();
    }
    std::string write(const std::string& name, const Bytes& b) {
        std::string p = dir.file(name);
        writeBytes(p, b);
        return p;
    }
    static std::vector<std::string> manualNames() {
        std::vector<std::string> out;
        for (const auto& s : ServerManager::sharedManager().manualServerList()) out.push_back(s->name());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The one alert on screen: its title and message; it is then closed.
    std::pair<std::string, std::string> takeAlert() {
        auto alerts = AlertView::visibleAlerts();
        if (alerts.size() != 1) return {"(" + std::to_string(alerts.size()) + " alerts)", ""};
        auto a = alerts[0];
        std::pair<std::string, std::string> out{a->title(), a->message()};
        a->tapButton(0);
        advance(1);
        return out;
    }
    // Opens the file as the desktop hands it over and answers the question.
    void openAndAnswer(const std::string& path, bool doImport) {
        delegate->openURL("file://" + path);
        auto alerts = AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->title(), L("IMPORT_SERVERS"));
        alerts[0]->tapButton(doImport ? alerts[0]->firstOtherButtonIndex() : alerts[0]->cancelButtonIndex());
        advance(1);
        // The file is read on a thread of its own; the result is told once it is saved.
        ASSERT_TRUE(test::runUntil([&] { return !delegate->isImporting(); }));
    }
    static Bytes exportOf(std::vector<std::string> names) {
        Value::Array list;
        for (const auto& n : names) {
            auto s = ServerInfo::create();
            s->setName(n);
            s->setAddress(asciiLowercase(n) + ".example");
            s->setPort(5901);
            s->setOldPublicKey(Bytes(16, 7));
            s->setSshOldFingerPrint(Bytes(32, 9));
            s->setServerType(1);
            list.push_back(s->serverToExportDictionary());
        }
        return *exportServerListFile(list);
    }

    TempDir dir;
    std::unique_ptr<PalmdeckAppDelegate> delegate;
    int imported = 0;
};

TEST_F(ImportTest, OwnExportIsImportedSavedAndAnnounced) {
    auto office = ServerInfo::create();
    office->setName("Office");
    office->setAddress("old.example");
    ServerManager::sharedManager().setManualServerList({office});

    // Whatever the file is called.
    std::string path = write("servers from Ann (1).qlz", exportOf({"OFFICE", "Lab", "Den"}));
    openAndAnswer(path, true);
    auto [title, message] = takeAlert();
    EXPECT_EQ(title, L("SUCCESS"));
    EXPECT_EQ(message, formatString(L("SERVERS_IMPORTED_SUCCESSFULLY"), {"2"}) + " " +
                           formatString(L("SERVERS_REPLACED_IN_IMPORT_ONE"), {"1", "\u201COffice\u201D"}));
    EXPECT_EQ(imported, 1);
    // "OFFICE" replaced the saved Office; the others were appended.
    EXPECT_EQ(manualNames(), (std::vector<std::string>{"Den", "Lab", "OFFICE"}));
    for (const auto& s : ServerManager::sharedManager().manualServerList()) {
        EXPECT_EQ(s->serverType(), 0);
        EXPECT_TRUE(s->oldPublicKey().empty());
        EXPECT_TRUE(s->sshOldFingerPrint().empty());
        EXPECT_EQ(s->port(), 5901);
    }
    // Already on disk when the user was told.
    UserDefaults disk(configDir() + "/defaults.plist");
    std::string stored = disk.objectForKey("manualServerList").toXmlPlist();
    for (const char* n : {"Den", "Lab", "OFFICE"}) EXPECT_NE(stored.find(n), std::string::npos) << n;
    // The user's file stays where it was.
    EXPECT_TRUE(isRegularFile(path));
}

TEST_F(ImportTest, CompressedOrNotAndByEitherName) {
    Bytes plain = archivedDataWithRootObject(Value(Value::Array{Value(Value::Dict{{"name", Value("Plain")}})}));
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
             {"QuenloServers.qlz.gz", exportOf({"Gz"})}, {"QuenloServers.qlz", plain}}) {
        SCOPED_TRACE(name);
        openAndAnswer(write(name, bytes), true);
        EXPECT_EQ(takeAlert().first, L("SUCCESS"));
    }
    EXPECT_EQ(manualNames(), (std::vector<std::string>{"Gz", "Plain"}));
}

TEST_F(ImportTest, CancellingImportsNothing) {
    openAndAnswer(write("QuenloServers.qlz", exportOf({"Lab"})), false);
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_TRUE(manualNames().empty());
    EXPECT_EQ(imported, 0);
}

TEST_F(ImportTest, MissingFileAndOtherURLs) {
    delegate->openURL("file://" + dir.file("nowhere.qlz"));
    EXPECT_EQ(takeAlert().first, L("FILE_NOT_FOUND"));
    // What is there but no file is refused for what it is, before anything reads it.
    ASSERT_EQ(::mkfifo(dir.file("pipe.qlz").c_str(), 0600), 0);
    ::mkdir(dir.file("folder.qlz").c_str(), 0700);
    const std::pair<std::string, const char*> notFiles[] = {{"/dev/zero", "IMPORT_PATH_IS_DEVICE"},
                                                            {dir.file("folder.qlz"), "IMPORT_PATH_IS_FOLDER"},
                                                            {dir.file("pipe.qlz"), "IMPORT_PATH_IS_SPECIAL"}};
    for (const auto& [path, why] : notFiles) {
        SCOPED_TRACE(path);
        delegate->openURL("file://" + path);
        auto [title, message] = takeAlert();
        EXPECT_EQ(title, L("IMPORT_NOT_A_FILE"));
        EXPECT_EQ(message, formatString(L(why), {"\u201C" + path + "\u201D"}));
    }
    EXPECT_NE(L("IMPORT_PATH_IS_DEVICE").find("device"), std::string::npos);
    // A file that goes away before the answer: nothing happens.
    std::string path = write("QuenloServers.qlz", exportOf({"Lab"}));
    delegate->openURL("file://" + path);
    std::remove(path.c_str());
    auto alerts = AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    alerts[0]->tapButton(alerts[0]->firstOtherButtonIndex());
    advance(1);
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_TRUE(manualNames().empty());
    // Any other URL waits for the session controller.
    delegate->openURL("quenlo://10.0.0.5:5901?name=Office");
    EXPECT_EQ(delegate->launchURL(), "quenlo://10.0.0.5:5901?name=Office");
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
}

TEST_F(ImportTest, HostileFilesChangeNothing) {
    auto office = ServerInfo::create();
    office->setName("Office");
    office->setAddress("office.example");
    ServerManager::sharedManager().setManualServerList({office});
    ServerManager::sharedManager().saveServers();
    ServerManager::sharedManager().waitUntilSaved();
    Bytes before = readBytes(configDir() + "/defaults.plist");
    int n = 0;
    for (const auto& [what, bytes] : hostileFiles()) {
        SCOPED_TRACE(what);
        openAndAnswer(write("hostile" + std::to_string(n++) + ".qlz", bytes), true);
        auto [title, message] = takeAlert();
        EXPECT_EQ(title, L("NO_SERVERS_FOUND"));
        EXPECT_EQ(message, L("NO_SERVERS_FOUND_IN_ARCHIVE"));
        EXPECT_EQ(manualNames(), (std::vector<std::string>{"Office"}));
    }
    EXPECT_EQ(imported, 0);
    ServerManager::sharedManager().waitUntilSaved();
    EXPECT_EQ(readBytes(configDir() + "/defaults.plist"), before);
}

// One bad record does not refuse the file: the others are imported, and the result says
// how many were skipped, naming each with why.
TEST_F(ImportTest, BadRecordsAreSkippedCountedAndNamed) {
    Value::Array list;
    for (const char* n : {"Alpha", "Beta"}) {
        auto s = ServerInfo::create();
        s->setName(n);
        s->setAddress(asciiLowercase(n) + ".example");
        list.push_back(s->serverToExportDictionary());
    }
    // Taken whole, though longer than a link may carry.
    auto longUser = ServerInfo::create();
    longUser->setName("Long user");
    longUser->setRdpUsername(std::string(4097, 'u'));
    list.push_back(longUser->serverToExportDictionary());
    list.push_back(Value(Value::Dict{{"name", Value(std::string(5000, 'n'))}}));
    auto bad = [&](const std::string& name, const char* key, Value v) {
        Value d = list[0];
        d.set("name", Value(name));
        d.set(key, std::move(v));
        list.push_back(d);
    };
    bad("Bad port", "port", Value(-1));
    bad("Bad gateway", "isRdpGatewayEnabled", Value(true));
    list.back().set("rdpGatewayPort", Value(0));
    bad("Bad user", "rdpUsername", Value("Bad#user"));
    bad("", "address", Value("control\x01.example"));
    bad("", "rdpDomain", Value("\x02"));
    list.back().set("address", Value(""));
    bad("Bad sixth", "port", Value(0));
    Bytes file = withNul(archivedDataWithRootObject(Value(list)), "Bad#user");
    openAndAnswer(write("QuenloServers.qlz", gz(file)), true);
    auto [title, message] = takeAlert();
    EXPECT_EQ(title, L("SUCCESS"));
    EXPECT_NE(message.find(formatString(L("SERVERS_IMPORTED_SUCCESSFULLY"), {"4"})), std::string::npos) << message;
    auto skipped = [](const std::string& shown, const std::string& why) {
        return formatString(L("IMPORT_SKIPPED_COMPUTER"), {shown, why});
    };
    const std::string named = skipped("\u201CBad port\u201D", formatString(L("IMPORT_SKIPPED_PORT"), {"-1"})) + "; " +
                              skipped("\u201CBad gateway\u201D", formatString(L("IMPORT_SKIPPED_GATEWAY_PORT"), {"0"})) +
                              "; " + skipped("\u201CBad user\u201D", L("IMPORT_SKIPPED_CHARACTER")) + "; " +
                              skipped("\u201Ccontrol\uFFFD.example\u201D", L("IMPORT_SKIPPED_CHARACTER")) + "; " +
                              skipped(formatString(L("IMPORT_COMPUTER_AT"), {"9"}), L("IMPORT_SKIPPED_CHARACTER")) +
                              "; " + formatString(L("IMPORT_NAMED_MORE"), {"1"});
    EXPECT_NE(message.find(formatString(L("SERVERS_SKIPPED_IN_IMPORT"), {"6", named})), std::string::npos) << message;
    EXPECT_EQ(manualNames(), (std::vector<std::string>{"Alpha", "Beta", "Long user", std::string(5000, 'n')}));
    for (const auto& s : ServerManager::sharedManager().manualServerList()) EXPECT_EQ(s->port(), 5900);
}

// The result counts what the list gained and names every computer of the file it did not
// gain: a saved computer of its name (in another case) replaced, or one left out for a
// later one of the same name in the file (as lists of older versions hold). One computer
// is "1 computer".
TEST_F(ImportTest, TheResultCountsWhatTheListGainedAndNamesTheRest) {
    auto office = ServerInfo::create();
    office->setName("Office");
    office->setAddress("old.example");
    ServerManager::sharedManager().setManualServerList({office});
    openAndAnswer(write("QuenloServers.qlz", exportOf({"Dup", "Lab", "DUP", "office", "\u00E9t\u00E9", "\u00C9T\u00C9"})),
                  true);
    auto [title, message] = takeAlert();
    EXPECT_EQ(title, L("SUCCESS"));
    EXPECT_EQ(message, formatString(L("SERVERS_IMPORTED_SUCCESSFULLY"), {"3"}) + " " +
                           formatString(L("SERVERS_REPLACED_IN_IMPORT_ONE"), {"1", "\u201COffice\u201D"}) + " " +
                           formatString(L("SERVERS_LEFT_OUT_IN_IMPORT"),
                                        {"2", "\u201CDup\u201D; \u201C\u00E9t\u00E9\u201D"}));
    EXPECT_EQ(manualNames(), (std::vector<std::string>{"DUP", "Lab", "office", "\u00C9T\u00C9"}));

    Value::Array list;
    for (const auto& [name, port] : std::vector<std::pair<std::string, int>>{{"Den", 5901}, {"Bad", -1}})
        list.push_back(Value(Value::Dict{{"name", Value(name)}, {"port", Value(port)}}));
    openAndAnswer(write("one.qlz", *exportServerListFile(list)), true);
    auto [oneTitle, one] = takeAlert();
    EXPECT_EQ(oneTitle, L("SUCCESS"));
    EXPECT_EQ(one, "1 computer was added. 1 computer was skipped: \u201CBad\u201D (port -1 is not from 1 to 65535).");
}

// The result says which replaced computers kept their saved passwords (the file's record
// reaches the same place) and which will ask, and for which passwords (it reaches another
// one, or the same one another way); one that saved none is only replaced.
TEST_F(ImportTest, TheResultSaysWhichReplacedComputersKeptTheirPasswords) {
    auto make = [](const std::string& name, const std::string& address, const std::string& password) {
        auto s = ServerInfo::create();
        s->setName(name);
        s->setAddress(address);
        s->setPort(5901);
        s->setPassword(password);
        s->setHasSeenPasswordPage(true);
        return s;
    };
    // Through an SSH tunnel, with the SSH password saved too.
    auto tunnelled = [&](const std::string& name, const std::string& password, const std::string& sshUser) {
        auto s = make(name, "loft.example", password);
        s->setSshEnabled(true);
        s->setSshHost("tunnel.example");
        s->setSshUsername(sshUser);
        s->setSshPassword(password.empty() ? "" : "ssh secret");
        return s;
    };
    auto lab = make("Lab", "lab.example", "lab secret");
    auto den = make("Den", "den.example", "den secret");
    auto attic = make("Attic", "attic.example", "");
    auto loft = tunnelled("Loft", "loft secret", "ann");
    ServerManager::sharedManager().setManualServerList({lab, den, attic, loft});
    Value::Array list;
    for (const auto& s : {make("LAB", "lab.example", ""), make("Den", "den2.example", ""),
                          make("Attic", "attic2.example", ""), tunnelled("Loft", "", "bob")})
        list.push_back(s->serverToExportDictionary());
    openAndAnswer(write("QuenloServers.qlz", *exportServerListFile(list)), true);
    auto [title, message] = takeAlert();
    EXPECT_EQ(title, L("SUCCESS"));
    const std::string asked = formatString(L("IMPORT_ASKS_FOR"), {"\u201CDen\u201D", L("IMPORT_ASKS_VNC_PASSWORD")}) +
                              "; " +
                              formatString(L("IMPORT_ASKS_FOR"), {"\u201CLoft\u201D", L("IMPORT_ASKS_SSH_PASSWORD")});
    EXPECT_EQ(message,
              formatString(L("SERVERS_IMPORTED_SUCCESSFULLY"), {"0"}) + " " +
                  formatString(L("SERVERS_REPLACED_IN_IMPORT"),
                               {"4", "\u201CLab\u201D; \u201CDen\u201D; \u201CAttic\u201D; \u201CLoft\u201D"}) + " " +
                  formatString(L("SERVERS_KEPT_PASSWORDS_IN_IMPORT_ONE"), {"1", "\u201CLab\u201D"}) + " " +
                  formatString(L("SERVERS_ASK_PASSWORDS_IN_IMPORT"), {"2", asked}));
    EXPECT_EQ(asked, "\u201C" "Den\u201D (VNC password); \u201CLoft\u201D (SSH password)");
    std::map<std::string, ServerInfoRef> byName;
    for (const auto& s : ServerManager::sharedManager().manualServerList()) byName[s->name()] = s;
    ASSERT_EQ(byName.size(), 4u);
    EXPECT_EQ(byName["LAB"]->password(), "lab secret");
    EXPECT_EQ(byName["Den"]->password(), "");
    EXPECT_FALSE(byName["Den"]->hasSeenPasswordPage());
    EXPECT_EQ(byName["Loft"]->password(), "loft secret");
    EXPECT_EQ(byName["Loft"]->sshPassword(), "");
}

// A list whose records carry passwords (in the clear, or sealed) imports them without:
// no password comes in through a file, as none goes out in one.
TEST_F(ImportTest, ImportedComputersCarryNoPasswords) {
    Value clear(Value::Dict{{"name", Value("Clear")},
                            {"password", Value("vnc secret")},
                            {"sshPassword", Value("ssh secret")},
                            {"rdpPassword", Value("rdp secret")},
                            {"rdpGatewayPassword", Value("gateway secret")},
                            // (what this device notes of its own saved RDP password)
                            {"rdpPasswordDropped", Value(true)}});
    Value sealed(Value::Dict{{"name", Value("Sealed")},
                             {"_passwordsEncrypted", Value(true)},
                             {"_rdpPasswordsEncrypted", Value(true)},
                             {"password", Value(Bytes(32, 5))},
                             {"rdpPassword", Value(Bytes(48, 6))}});
    openAndAnswer(write("QuenloServers.qlz", *exportServerListFile({clear, sealed})), true);
    EXPECT_EQ(takeAlert().first, L("SUCCESS"));
    ServerManager& sm = ServerManager::sharedManager();
    ASSERT_EQ(manualNames(), (std::vector<std::string>{"Clear", "Sealed"}));
    for (const auto& s : sm.manualServerList()) {
        SCOPED_TRACE(s->name());
        EXPECT_EQ(s->password(), "");
        EXPECT_EQ(s->sshPassword(), "");
        EXPECT_EQ(s->rdpPassword(), "");
        EXPECT_EQ(s->rdpGatewayPassword(), "");
        EXPECT_FALSE(s->hasLockedPasswords());
        EXPECT_FALSE(s->rdpPasswordDropped());
    }
    // Nor in the file.
    sm.waitUntilSaved();
    Bytes stored = readBytes(configDir() + "/defaults.plist");
    for (const char* secret : {"vnc secret", "ssh secret", "rdp secret", "gateway secret"})
        EXPECT_EQ(std::search(stored.begin(), stored.end(), secret, secret + strlen(secret)), stored.end()) << secret;
}

// What the application holds, it exports, and what it exports it imports whole: records
// made through the record's own setters, with edge values in every text and number the
// pages and the store keep, come back from their own list as they went.
TEST_F(ImportTest, OwnExportOfEdgeValuesComesBackWhole) {
    std::vector<std::string> texts = {std::string(300, 'n'),
                                      "tab\there",
                                      "two\nlines\r\n",
                                      "del \x7F, c1 \xC2\x85\xC2\x9F",
                                      "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80",
                                      "\xEF\xBF\xBD",
                                      std::string(260, 'h'),
                                      std::string(4097, 'u'),
                                      "  spaces  ",
                                      "$null",
                                      ""};
    // Bytes the setters keep only in part (a NUL, ill-formed UTF-8) come out as they keep them.
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    texts.push_back(all);
    texts.push_back("a\0b\x01c\xFF");
    ServerManager& sm = ServerManager::sharedManager();
    ServerManager::List made;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        const std::string& u = texts[(i + 3) % texts.size()];
        auto s = ServerInfo::create();
        s->setName("r" + std::to_string(i) + ":" + t);  // one record per name
        s->setAddress(u);
        s->setUsername(t);
        s->setDomain(u);
        s->setSoulname(t);
        s->setSshUsername(t);
        s->setSshHost(u);
        s->setRdpUsername(t);
        s->setRdpDomain(u);
        s->setRdpGatewayHostname(t);
        s->setRdpGatewayUsername(u);
        s->setRdpGatewayDomain(t);
        s->setRdpStartupAppPath(u);
        s->setRdpStartupAppDir(t);
        s->setExternalAddress(t);
        s->setHostMacAddress(u);
        s->setMacScancodeKeyboardMappingID(t);
        s->setHostIPs({t, u});
        s->setPort(i % 2 ? 1 : 65535);
        // The gateway's port, used only while it is on: records of older stores hold 0.
        s->setIsRdpGatewayEnabled(i % 3 == 0);
        s->setRdpGatewayPort(i % 3 == 0 ? 65535 : int(i % 2 ? 0 : 99999));
        s->setExternalPort(i % 2 ? 0 : 70000);
        s->setProtocol(i % 2 ? 1 : 2);
        s->setComputerType(int(i % 9) - 1);
        s->setQuality(int(i % 7));
        s->setKeyboardMappingType(int(i % 22));
        s->setScreenWidth(int(i) * 1000);
        s->setEncodingsArray({int(i), -239, 0});
        s->setSshEnabled(i % 2);
        s->setIsRdpAudioOn(i % 2);
        s->setPassword("never exported");
        s->setOldPublicKey(Bytes(16, 7));
        made.push_back(s);
    }
    sm.setManualServerList(made);
    Bytes file = *exportServerListFile(sm.getManualServerListForExport());
    sm.setManualServerList({});
    openAndAnswer(write("QuenloServers.qlz", file), true);
    auto [title, message] = takeAlert();
    EXPECT_EQ(title, L("SUCCESS"));
    EXPECT_EQ(message, formatString(L("SERVERS_IMPORTED_SUCCESSFULLY"), {std::to_string(texts.size())}));
    // Each as it went (without its password and host key, which no list carries), in the
    // catalogue and read back from its file.
    auto expected = [](const ServerInfo& s) {
        Value d = s.serverToExportDictionary();
        d.erase("oldPublicKey");
        return d;
    };
    auto same = [&](const ServerManager::List& back) {
        ASSERT_EQ(back.size(), made.size());
        std::map<std::string, Value> byName;
        for (const auto& s : back) byName[s->name()] = expected(*s);
        for (const auto& s : made) {
            SCOPED_TRACE(s->name().substr(0, 20));
            ASSERT_TRUE(byName.count(s->name()));
            EXPECT_TRUE(byName[s->name()] == expected(*s)) << byName[s->name()].toXmlPlist().substr(0, 2000);
        }
    };
    same(sm.manualServerList());
    sm.waitUntilSaved();
    UserDefaults disk(configDir() + "/defaults.plist");
    ServerManager::List reread;
    const Value stored = disk.objectForKey("manualServerList");
    for (const auto& [k, d] : stored.dict()) {
        auto s = ServerInfo::create();
        s->dictionaryToServer(ServerInfo::fullDictionary(d));
        reread.push_back(s);
    }
    same(reread);
}

// A file with more computers than are taken from one says how many it holds, and the limit.
TEST_F(ImportTest, TooManyServersAreToldWithTheLimit) {
    openAndAnswer(write("QuenloServers.qlz", oneTooMany()), true);
    auto [title, message] = takeAlert();
    EXPECT_EQ(title, L("NO_SERVERS_FOUND"));
    EXPECT_NE(message.find(std::to_string(kServerListMaxServers + 1)), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(kServerListMaxServers)), std::string::npos) << message;
    EXPECT_TRUE(manualNames().empty());
    // A file too large to be a list says its limit too.
    Bytes huge(kServerListMaxFileSize + 1, 0);
    openAndAnswer(write("big.qlz", huge), true);
    auto [bigTitle, bigMessage] = takeAlert();
    EXPECT_EQ(bigTitle, L("NO_SERVERS_FOUND"));
    EXPECT_NE(bigMessage.find(std::to_string(kServerListMaxFileSize / (1024 * 1024)) + " MB"), std::string::npos)
        << bigMessage;
    EXPECT_EQ(imported, 0);
}

// Server lists handed over one right after the other are asked about in turn, each once
// the one before it has been answered and its result seen. Only so many wait: beyond
// that, what is handed over is not taken.
TEST_F(ImportTest, HandedOverListsAreAskedAboutInTurn) {
    const std::string lab = write("lab.qlz", exportOf({"Lab"})), den = write("den.qlz", exportOf({"Den"}));
    const std::string gone = dir.file("gone.qlz");
    EXPECT_TRUE(delegate->openHandedOverURL("file://" + lab));
    EXPECT_TRUE(delegate->openHandedOverURL(den));
    EXPECT_EQ(delegate->waitingURLs(), 1u);
    while (delegate->waitingURLs() < PalmdeckAppDelegate::kMaxWaitingURLs) EXPECT_TRUE(delegate->openHandedOverURL(gone));
    EXPECT_FALSE(delegate->openHandedOverURL(gone));

    for (const std::string& path : {lab, den}) {
        SCOPED_TRACE(path);
        auto alerts = AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->title(), L("IMPORT_SERVERS"));
        EXPECT_EQ(delegate->pendingImportFile(), path);
        alerts[0]->tapButton(alerts[0]->firstOtherButtonIndex());
        advance(1);
        ASSERT_TRUE(test::runUntil([&] { return !delegate->isImporting(); }));
        EXPECT_EQ(takeAlert().first, L("SUCCESS"));
    }
    EXPECT_EQ(manualNames(), (std::vector<std::string>{"Den", "Lab"}));
    EXPECT_EQ(imported, 2);
    // The rest, one alert each.
    for (size_t i = 0; i + 1 < PalmdeckAppDelegate::kMaxWaitingURLs; ++i) EXPECT_EQ(takeAlert().first, L("FILE_NOT_FOUND"));
    EXPECT_EQ(delegate->waitingURLs(), 0u);
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
}

TEST(FileURLs, PathsFromURLs) {
    EXPECT_EQ(filePathFromURL("file:///home/ann/My%20Files/QuenloServers.qlz"), "/home/ann/My Files/QuenloServers.qlz");
    EXPECT_EQ(filePathFromURL("file://localhost/tmp/a.qlz"), "/tmp/a.qlz");
    EXPECT_EQ(filePathFromURL("/tmp/a.qlz"), "/tmp/a.qlz");
    EXPECT_EQ(filePathFromURL("file://otherhost/tmp/a.qlz"), "");
    EXPECT_EQ(filePathFromURL("file:///tmp/a%00b"), "");
    EXPECT_EQ(filePathFromURL("quenlo://host"), "");
    EXPECT_EQ(filePathFromURL("relative.qlz"), "");
}

}  // namespace
