// The exported server list: the keyed archive, our own export read back, hostile files
// refused with nothing changed, and the import the user confirms.
#include <gtest/gtest.h>

#include <fstream>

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
#include "unit/catalogue/TestUtil.h"
#include "unit/shell/ShellTestSupport.h"
#include "unit/ui/UiTestSupport.h"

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
        auto o = base({Value(std::string(5000, 'n')), dictOf({S}, {6}, D)});
        o[1] = arrayOf({7}, A);
        out.push_back({"a name of 5000 bytes", rawArchive(o)});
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

// A record from a file passes the same checks as one a link brings in.
TEST(ServerListFile, RecordsALinkWouldRefuseAreFound) {
    auto with = [](const char* key, Value v) {
        Value d(Value::Dict{{"name", Value("Office")}, {"address", Value("office.example")}, {"port", Value(5900)}});
        d.set(key, std::move(v));
        return d;
    };
    std::string accented;
    for (size_t i = 0; i < kMaxOutsideTextLength; ++i) accented += "\u00e9";
    struct Case {
        Value record;
        const char* why;  // "" when taken
    };
    const Case cases[] = {
        {with("port", Value(-1)), "port"},
        {with("port", Value(0)), "port"},
        {with("port", Value(65536)), "port"},
        {with("port", Value(int64_t(2147483647))), "port"},
        {with("port", Value(int64_t(4294973196LL))), "port"},
        {with("port", Value("5900")), "port"},
        {with("rdpGatewayPort", Value(0)), "rdpGatewayPort"},
        {with("externalPort", Value(70000)), "externalPort"},
        {with("name", Value(std::string(kMaxOutsideTextLength + 1, 'n'))), "name"},
        {with("address", Value(std::string(kMaxOutsideHostLength + 1, 'h'))), "address"},
        {with("sshHost", Value(std::string(kMaxOutsideTextLength + 1, 's'))), "sshHost"},
        {with("name", Value(std::string("a\0b", 3))), "control"},
        {with("soulname", Value("id\x01")), "control"},
        {with("sshUsername", Value("u\n")), "control"},
        {with("rdpStartupAppPath", Value("C:\\x\x7F")), "control"},
        {with("hostIPs", Value(Value::Array{Value("10.0.0.1"), Value(std::string("\0", 1))})), "control"},
        {with("port", Value(1)), ""},
        {with("port", Value(65535)), ""},
        {with("externalPort", Value(0)), ""},
        {with("name", Value(accented)), ""},
        {with("address", Value(std::string(kMaxOutsideHostLength, 'h'))), ""},
        {with("rdpStartupAppPath", Value(std::string(1000, 'p'))), ""},
        {Value(Value::Dict{{"name", Value("no port")}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.toXmlPlist());
        const std::string why = importedRecordProblem(c.record);
        if (!*c.why) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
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
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return !delegate->isImporting(); }, 120));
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
    EXPECT_EQ(message, formatString(L("SERVERS_IMPORTED_SUCCESSFULLY"), {"3"}));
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

// Records that a link could not bring in are skipped, not stored, and the result says how
// many; the others are imported.
TEST_F(ImportTest, BadRecordsAreSkippedAndCounted) {
    Value::Array list;
    for (const char* n : {"Alpha", "Beta"}) {
        auto s = ServerInfo::create();
        s->setName(n);
        s->setAddress(asciiLowercase(n) + ".example");
        list.push_back(s->serverToExportDictionary());
    }
    auto bad = [&](const char* key, Value v) {
        Value d = list[0];
        d.set("name", Value("Bad"));
        d.set(key, std::move(v));
        list.push_back(d);
    };
    bad("port", Value(-1));
    bad("port", Value(int64_t(2147483647)));
    bad("name", Value("Bad\x01name"));
    bad("sshHost", Value(std::string(kMaxOutsideTextLength + 1, 'h')));
    openAndAnswer(write("QuenloServers.qlz", *exportServerListFile(list)), true);
    auto [title, message] = takeAlert();
    EXPECT_EQ(title, L("SUCCESS"));
    EXPECT_NE(message.find(formatString(L("SERVERS_IMPORTED_SUCCESSFULLY"), {"2"})), std::string::npos) << message;
    EXPECT_NE(message.find(formatString(L("SERVERS_SKIPPED_IN_IMPORT"), {"4"})), std::string::npos) << message;
    EXPECT_EQ(manualNames(), (std::vector<std::string>{"Alpha", "Beta"}));
    for (const auto& s : ServerManager::sharedManager().manualServerList()) EXPECT_EQ(s->port(), 5900);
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
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return !delegate->isImporting(); }, 120));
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
