#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "catalogue/AccountServices.h"
#include "catalogue/Logger.h"
#include "catalogue/QLCrypt.h"
#include "catalogue/ServerListFile.h"
#include "catalogue/ServerManager.h"
#include "catalogue/SettingsServices.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "platform/PlistXml.h"
#include "platform/UserDefaults.h"
#include "platform/Utf8.h"
#include "support/FileSizeLimit.h"
#include "support/TestDeadline.h"
#include "unit/catalogue/TestUtil.h"

using namespace ql;
using namespace ql::test;

namespace {

class FakeAccount : public JingleServerManager {
public:
    std::string username() const override { return username_; }
    void setUsername(const std::string& u) override { username_ = u; }
    std::string password() const override { return password_; }
    void setPassword(const std::string& p) override { password_ = p; }
    bool savePassword() const override { return save_; }
    void setSavePassword(bool s) override { save_ = s; }

    std::string username_, password_;
    bool save_ = false;
};

class FakeWOL : public WOLManager {
public:
    void setDelegate(WOLManagerDelegate* d) override { delegate = d; }
    WOLManagerDelegate* delegate = nullptr;
};

class FakeHelp : public HelpManager {
public:
    bool showHelpPageForKey(const std::string& key) override {
        shown.push_back(key);
        return true;
    }
    std::vector<std::string> shown;
};

struct Posted {
    std::string name;
    std::any object;
};

class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::sharedLogger().setConsoleEnabled(false);
        Logger::sharedLogger().clear();
        QLCrypt::setKeychain(&keychain);
        NotificationCenter::defaultCenter().addObserver(this, "", [this](const Notification& n) {
            posted.push_back({n.name, n.object});
        });
        open();
    }
    void TearDown() override {
        manager.reset();
        NotificationCenter::defaultCenter().removeObserver(this);
        QLCrypt::setKeychain(nullptr);
        WOLManager::registerShared(nullptr);
        HelpManager::registerShared(nullptr);
    }

    // Opens the catalogue as a new launch would: from the files on disk.
    void open() {
        manager.reset();
        defaults = std::make_unique<UserDefaults>(dir.file("defaults.plist"));
        account = std::make_shared<FakeAccount>();
        manager = std::make_unique<ServerManager>(*defaults, keychain, account);
        manager->setAlertPresenter([this](const CatalogueAlert& a) { alerts.push_back(a); });
    }
    void reopen() {
        manager->waitUntilSaved();
        open();
    }
    std::vector<std::string> names(const ServerManager::List& l) {
        std::vector<std::string> out;
        for (const auto& s : l) out.push_back(s->name());
        return out;
    }
    std::vector<std::string> postedNames() {
        std::vector<std::string> out;
        for (const auto& p : posted) out.push_back(p.name);
        return out;
    }
    static ServerInfoRef record(const std::string& name, int type = 0, const std::string& soul = "") {
        auto s = ServerInfo::create();
        s->setName(name);
        s->setAddress(name + ".example");
        s->setServerType(type);
        s->setSoulname(soul.empty() ? name : soul);
        return s;
    }

    TempDir dir;
    Keychain keychain{dir.file("keychain.plist")};
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<FakeAccount> account;
    std::unique_ptr<ServerManager> manager;
    std::vector<Posted> posted;
    std::vector<CatalogueAlert> alerts;
};

}  // namespace

TEST_F(CatalogueTest, FirstLaunchDefaults) {
    auto& m = *manager;
    EXPECT_TRUE(m.doBonjourDiscovery());
    EXPECT_FALSE(m.showStatusBar());
    EXPECT_TRUE(m.doAutoZoom());
    EXPECT_FALSE(m.onlyShowReachable());
    EXPECT_EQ(m.selectedServerTab(), 0);
    EXPECT_EQ(m.jingleConnectionType(), 1);
    EXPECT_FALSE(m.doConfirmDisconnection());
    EXPECT_FALSE(m.shouldUseAlternativeRightClick());
    EXPECT_TRUE(m.showGestureHints());
    EXPECT_FALSE(m.enableDeviceLock());
    EXPECT_TRUE(m.hasSeenBoxAlert());
    EXPECT_TRUE(account->savePassword());
    EXPECT_EQ(account->password(), "");
    EXPECT_EQ(m.numberOfSavedServers(), 0);
    EXPECT_TRUE(m.discoveredBonjourServerList().empty());

    // Options survive a save and a restart; the version is always written as the current one.
    m.setOnlyShowReachable(true);
    m.setSelectedServerTab(2);
    m.setJingleConnectionType(2);
    m.setShowGestureHints(false);
    m.setHasShownLionAuthHelp(true);
    m.savePrefs();
    reopen();
    EXPECT_TRUE(manager->onlyShowReachable());
    EXPECT_EQ(manager->selectedServerTab(), 2);
    EXPECT_EQ(manager->jingleConnectionType(), 2);
    EXPECT_FALSE(manager->showGestureHints());
    EXPECT_TRUE(manager->hasShownLionAuthHelp());
    EXPECT_EQ(manager->lastSavedVersion(), 6261);
}

TEST(CatalogueAnnouncement, DueOnlyBeforeTheLocalDeadline) {
    const std::time_t deadline = 1392408000;  // 2014-02-14 20:00:00 GMT
    struct Case {
        std::time_t now;
        long offset;
        bool due;
    } cases[] = {{deadline - 1, 0, true},       {deadline, 0, false},
                 {deadline + 1800, 3600, true}, {deadline - 1800, -3600, false},
                 {std::time(nullptr), 0, false}};
    for (auto c : cases) EXPECT_EQ(ServerManager::announcementIsDue(c.now, c.offset), c.due) << c.now << " " << c.offset;
}

TEST_F(CatalogueTest, LegacyListMovesToTheNewLists) {
    struct Case {
        std::vector<int> types;
        size_t bonjour, manual;
        int tab;
    } cases[] = {{{1, 1, 0}, 2, 1, 1}, {{1, 0}, 1, 1, 2}, {{0, 3, 0}, 1, 2, 2}};
    int n = 0;
    for (const auto& c : cases) {
        std::string file = dir.file("legacy" + std::to_string(n++) + ".plist");
        Value::Dict legacy;
        for (size_t i = 0; i < c.types.size(); ++i)
            legacy["server" + std::to_string(i)] = record("legacy" + std::to_string(i), c.types[i])->serverToDictionary();
        UserDefaults fresh(file);
        fresh.setObject("serverList", Value(legacy));
        fresh.synchronize();
        ServerManager m(fresh, keychain, account);
        EXPECT_EQ(m.bonjourServerList().size(), c.bonjour);
        EXPECT_EQ(m.manualServerList().size(), c.manual);
        EXPECT_EQ(m.selectedServerTab(), c.tab);
        EXPECT_TRUE(m.savedServerList().empty());
        m.saveServers();
        m.waitUntilSaved();
        UserDefaults reread(file);
        EXPECT_TRUE(reread.objectForKey("serverList").dict().empty());
        EXPECT_EQ(reread.objectForKey("bonjourServerList").dict().size(), c.bonjour);
        EXPECT_EQ(reread.objectForKey("manualServerList").dict().size(), c.manual);
    }
}

// A catalogue written before passwords were sealed, whose file holds a password whose
// bytes are no UTF-8 (a damaged or hand-edited file): that password loads as none, the
// others as they were.
TEST_F(CatalogueTest, AClearPasswordThatIsNoTextLoadsAsNone) {
    const std::string file = dir.file("old.plist");
    writeBytes(file, bytesOf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<plist version=\"1.0\"><dict><key>manualServerList</key><dict>"
                             "<key>manualServer0</key><dict>"
                             "<key>name</key><string>Old</string>"
                             "<key>address</key><string>old.example</string>"
                             "<key>password</key><string>pw\xFF\xFE</string>"
                             "<key>sshPassword</key><string>ssh \xC3\xA9</string>"
                             "</dict></dict></dict></plist>\n"));
    UserDefaults old(file);
    ServerManager m(old, keychain, account);
    ASSERT_EQ(m.manualServerList().size(), 1u);
    const auto& s = m.manualServerList()[0];
    EXPECT_EQ(s->name(), "Old");
    EXPECT_EQ(s->password(), "");
    EXPECT_EQ(s->sshPassword(), "ssh \xC3\xA9");
}

TEST_F(CatalogueTest, SavedListLayoutIsSortedByName) {
    for (const char* n : {"gamma", "alpha", "Beta"}) manager->saveServer(record(n));
    reopen();
    Value stored = defaults->objectForKey("manualServerList");
    ASSERT_EQ(stored.dict().size(), 3u);
    EXPECT_EQ(stored["manualServer0"]["name"].asString(), "alpha");
    EXPECT_EQ(stored["manualServer1"]["name"].asString(), "Beta");
    EXPECT_EQ(stored["manualServer2"]["name"].asString(), "gamma");
    EXPECT_EQ(names(manager->manualServerList()), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
}

TEST_F(CatalogueTest, SavingRecords) {
    // An empty name takes the address; saving the same object again adds nothing.
    auto s = record("");
    s->setAddress("10.1.1.1");
    manager->saveServer(s);
    manager->saveServer(s);
    EXPECT_EQ(names(manager->manualServerList()), std::vector<std::string>{"10.1.1.1"});

    // A temporary record is neither kept nor announced.
    posted.clear();
    auto temp = record("temp");
    temp->setIsTemporaryServer(true);
    manager->saveServer(temp);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(manager->manualServerCount(), 1);

    // One record per name: a new computer named like a saved one (in another case) adds
    // nothing, and the saved one stays as it was. So does one without a name whose
    // address names a saved one, as repeated links to one address make.
    auto office = record("Office");
    manager->saveServer(office);
    auto other = record("OFFICE");
    other->setAddress("second.example");
    other->setPort(5999);
    EXPECT_EQ(manager->knowsAboutServer(*other), office);
    posted.clear();
    manager->saveServer(other);
    ASSERT_EQ(postedNames(), std::vector<std::string>{kServerManagerServerSavedNotification});
    EXPECT_EQ(manager->manualServerCount(), 2);
    EXPECT_EQ(manager->knowsAboutServer(*other), office);
    EXPECT_EQ(office->address(), "Office.example");
    EXPECT_EQ(office->port(), 5900);
    for (int i = 0; i < 3; ++i) {
        auto again = record("");
        again->setAddress("10.1.1.1");
        manager->saveServer(again);
    }
    EXPECT_EQ(manager->manualServerCount(), 2);
    // A saved computer keeps its place under any name (it is known as itself).
    auto lab = record("Lab");
    manager->saveServer(lab);
    lab->setName("office");
    manager->saveServer(lab);
    EXPECT_EQ(manager->manualServerCount(), 3);
    EXPECT_EQ(manager->knowsAboutServer(*lab), lab);
    EXPECT_EQ(manager->manualServerNamed("10.1.1.1"), s);
    EXPECT_EQ(manager->manualServerNamed("LAB"), nullptr);
    EXPECT_EQ(manager->manualServerNamed(""), nullptr);

    // A record with an empty name is never matched by name.
    auto unnamed = ServerInfo::create();
    EXPECT_EQ(manager->knowsAboutServer(*unnamed), nullptr);

    // A discovered computer that the user saves moves to the Bonjour list.
    auto found = record("printer-mac", 1);
    manager->discoveredBonjourServerList().push_back(found);
    manager->saveServer(found);
    EXPECT_TRUE(manager->discoveredBonjourServerList().empty());
    EXPECT_EQ(manager->bonjourServerList(), ServerManager::List{found});

    reopen();
    EXPECT_EQ(manager->manualServerCount(), 3);
    EXPECT_EQ(manager->bonjourServerCount(), 1);
    for (const auto& r : manager->manualServerList()) {
        EXPECT_NE(r->address(), "second.example");
        EXPECT_NE(r->port(), 5999);
    }
}

// One manual computer per name, without regard to case in any script: a new record named
// like a saved one in another case (or another form of the same letter) is the saved one,
// for the catalogue's identity, a save, the name a rename would take, and a merge with what
// another process saved. Names that differ in more than case stay apart.
TEST_F(CatalogueTest, NamesAreOneWithoutRegardToCaseInAnyScript) {
    const struct {
        std::string saved, other;
        bool one;
    } cases[] = {
        {"B\u00FCro", "B\u00DCRO", true},                 // Büro, BÜRO
        {"\u00E9t\u00E9", "\u00C9T\u00C9", true},        // été, ÉTÉ
        {"Stra\u00DFe", "STRASSE", true},                  // Straße
        {"\u03A3\u03AF\u03C3\u03C5\u03C6\u03BF\u03C2", "\u03A3\u038A\u03A3\u03A5\u03A6\u039F\u03A3", true},  // Σίσυφος
        {"Mu\u0308nchen", "M\u00DCNCHEN", true},            // a decomposed ü
        {"\u212Aelvin", "kELVIN", true},                    // the Kelvin sign
        {"Office", "OFFICE", true},
        {"Gr\u00FCn", "Grun", false},
        {"Cafe", "CAF\u00C9", false},
        {"L\u0131nux", "LINUX", false},  // a dotless i
    };
    int kept = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other);
        auto saved = record(c.saved);
        manager->saveServer(saved);
        auto other = record(c.other);
        const ServerInfoRef holder = c.one ? saved : nullptr;
        EXPECT_EQ(manager->knowsAboutServer(*other), holder);
        EXPECT_EQ(manager->manualServerNamed(c.other), holder);
        EXPECT_EQ(manager->nameTakenBy(*other, c.other), holder);
        EXPECT_EQ(manager->nameTakenBy(*saved, c.other), nullptr);  // its own name in another case
        manager->saveServer(other);
        kept += c.one ? 1 : 2;
        EXPECT_EQ(manager->manualServerCount(), kept);
    }

    // Another process that adds the same computer under the name in another case: the file
    // keeps one of them (this process's, saved last).
    manager->waitUntilSaved();
    UserDefaults otherStore(dir.file("defaults.plist"));
    ServerManager otherProcess(otherStore, keychain, std::make_shared<FakeAccount>());
    auto byHand = [](const std::string& name) {  // as New Computer makes them: no service name
        auto s = ServerInfo::create();
        s->setName(name);
        s->setAddress("10.0.0.1");
        return s;
    };
    otherProcess.saveServer(byHand("\u00C5se"));  // Åse
    otherProcess.waitUntilSaved();
    manager->saveServer(byHand("\u00E5SE"));
    reopen();
    std::vector<std::string> ase;
    for (const auto& n : names(manager->manualServerList()))
        if (n == "\u00C5se" || n == "\u00E5SE") ase.push_back(n);
    EXPECT_EQ(ase, std::vector<std::string>{"\u00E5SE"});
}

TEST_F(CatalogueTest, ImportingRecords) {
    auto saved = record("Office");
    saved->setPort(5901);
    manager->saveServer(saved);

    // Same name: the imported record replaces the saved one, and the import is saved.
    auto imported = record("office");
    imported->setPort(5999);
    posted.clear();
    manager->importServer(imported);
    // A new record of another type lands in the manual list as a manual record.
    auto fromBonjour = record("", 1);
    fromBonjour->setAddress("lab.example");
    manager->importServer(fromBonjour);
    EXPECT_EQ(postedNames(), (std::vector<std::string>{kServerManagerServerSavedNotification,
                                                       kServerManagerServerSavedNotification}));
    EXPECT_EQ(fromBonjour->serverType(), 0);
    EXPECT_EQ(fromBonjour->name(), "lab.example");

    reopen();
    ASSERT_EQ(names(manager->manualServerList()), (std::vector<std::string>{"lab.example", "office"}));
    EXPECT_EQ(manager->manualServerList()[1]->port(), 5999);
    EXPECT_TRUE(manager->bonjourServerList().empty());
    // The imported records can be deleted like any manual record.
    manager->deleteServer(manager->manualServerList()[0], true);
    EXPECT_EQ(manager->manualServerCount(), 1);
}

// A whole list imported at once: each record as importServer takes it (the first saved
// record of its name replaced), one save and one notification for all.
TEST_F(CatalogueTest, ImportingAListSavesAndAnnouncesOnce) {
    manager->saveServer(record("Office"));
    manager->waitUntilSaved();
    ServerManager::List list;
    std::vector<Value> forms;
    for (int i = 0; i < 500; ++i) {
        auto r = record("pc" + std::to_string(i));
        r->setPassword("pw" + std::to_string(i));
        forms.push_back(ServerManager::savedForm(*r));
        list.push_back(r);
    }
    auto office = record("OFFICE");
    office->setPort(5999);
    list.push_back(office);
    forms.emplace_back();
    posted.clear();
    manager->importServers(list, std::move(forms));
    EXPECT_EQ(postedNames(), std::vector<std::string>{kServerManagerServerSavedNotification});
    EXPECT_EQ(manager->manualServerCount(), 501);
    reopen();
    EXPECT_EQ(manager->manualServerCount(), 501);
    ServerInfoRef back;
    for (const auto& r : manager->manualServerList()) {
        if (asciiLowercase(r->name()) == "office") back = r;
        else EXPECT_EQ(r->password(), "pw" + r->name().substr(2));
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(back->port(), 5999);
}

// An import keeps one computer per name and says what it did: what the list gained, the
// saved records it replaced (the first of each name, in any case and script), and the
// records of the list that a later one of the same name took the place of. Every record
// handed over is one of the three.
TEST_F(CatalogueTest, AnImportCountsWhatTheListGainedAndNamesTheRest) {
    auto office = record("Office");
    auto buero = record("B\u00FCro");
    auto kept = record("Kept");
    for (const auto& r : {office, buero, kept}) manager->saveServer(r);
    auto unnamed = record("");
    unnamed->setAddress("10.0.0.9");
    ServerManager::List file;
    for (const char* n : {"Dup", "DUP", "office", "B\u00DCRO", "New", "x", "X", "x"}) file.push_back(record(n));
    file.push_back(unnamed);
    file.push_back(kept);  // a record the list holds already stays as it is
    const auto result = manager->importServers(file);
    EXPECT_EQ(result.added, 4u);  // Dup, New, x, 10.0.0.9
    EXPECT_EQ(result.replaced, (ServerManager::List{office, buero}));
    EXPECT_EQ(result.leftOut, (ServerManager::List{file[0], file[5], file[6]}));
    EXPECT_EQ(result.added + result.replaced.size() + result.leftOut.size(), file.size() - 1);
    reopen();
    std::vector<std::string> back = names(manager->manualServerList());
    std::sort(back.begin(), back.end());
    EXPECT_EQ(back, (std::vector<std::string>{"10.0.0.9", "B\u00DCRO", "DUP", "Kept", "New", "office", "x"}));
    // One record: the same.
    auto again = record("NEW");
    const auto one = manager->importServer(again);
    EXPECT_EQ(one.added, 0u);
    ASSERT_EQ(one.replaced.size(), 1u);
    EXPECT_EQ(one.replaced[0]->name(), "New");
    EXPECT_EQ(manager->manualServerCount(), 7);
}

// A mailed list carries no passwords: a saved computer that an imported one replaces (by
// name) hands its saved passwords on where the imported record sends each to the same place
// in the same way, and never to another host or service, nor more openly. Each case is one
// computer of one import, its record in the file changed as the case says from its own
// export; the saved ones were read back at the start (their passwords still sealed then).
// The import says which kept their passwords and which will ask, for which of those they
// use; a computer whose login goes elsewhere asks rather than sending an empty password
// (an RDP one is marked to ask); one the file does not name keeps everything.
TEST_F(CatalogueTest, AReplacedComputerKeepsItsPasswordsWhereTheFileReachesTheSamePlace) {
    // The saved computers: VNC through an SSH tunnel (VNC and SSH passwords, the SSH host
    // key), the same holding an RDP password from when it was an RDP computer, RDP through
    // a gateway with a sign-in of its own (RDP and gateway passwords), the same holding a
    // VNC password, and VNC with nothing saved.
    enum Base { Vnc, VncWithRdp, Rdp, RdpWithVnc, VncWithout };
    enum Outcome { NoneSaved, Kept, Asked };
    using S = ServerInfo::Secret;
    struct Case {
        std::string name;
        Base base;
        std::function<void(ServerInfo&)> change;
        bool vnc, rdp, ssh, pin, gateway;  // kept (each where the base holds one)
        Outcome outcome;
        std::vector<S> asked;  // what the result says it will ask for
    };
    auto none = [](ServerInfo&) {};
    const std::vector<Case> cases = {
        {"vnc same place", Vnc, none, true, false, true, true, false, Kept, {}},
        {"vnc address in another case", Vnc, [](ServerInfo& s) { s.setAddress("LAB.Example"); }, true, false, true, true, false, Kept, {}},
        {"vnc other address", Vnc, [](ServerInfo& s) { s.setAddress("lab2.example"); }, false, false, true, true, false, Asked, {S::kLogin}},
        {"vnc other port", Vnc, [](ServerInfo& s) { s.setPort(5902); }, false, false, true, true, false, Asked, {S::kLogin}},
        {"vnc other user", Vnc, [](ServerInfo& s) { s.setUsername("bob"); }, false, false, true, true, false, Asked, {S::kLogin}},
        {"vnc other ssh host", Vnc, [](ServerInfo& s) { s.setSshHost("tunnel2.example:2222"); }, false, false, false, false, false, Asked, {S::kLogin, S::kSSH}},
        {"vnc other ssh port", Vnc, [](ServerInfo& s) { s.setSshHost("tunnel.example"); }, false, false, false, false, false, Asked, {S::kLogin, S::kSSH}},
        {"vnc other ssh user", Vnc, [](ServerInfo& s) { s.setSshUsername("bob"); }, true, false, false, true, false, Asked, {S::kSSH}},
        {"vnc without the tunnel", Vnc, [](ServerInfo& s) { s.setSshEnabled(false); }, false, false, true, true, false, Asked, {S::kLogin}},
        // The Mac login sends the user name and the password itself, the VNC login only a
        // response to the server's challenge: another way.
        {"vnc mac login", Vnc, [](ServerInfo& s) { s.setAuthenticationType(1); }, false, false, true, true, false, Asked, {S::kLogin}},
        {"vnc with an rdp password, same place", VncWithRdp, none, true, true, true, true, false, Kept, {}},
        // Another service at the same address and port.
        {"vnc switched to rdp", VncWithRdp, [](ServerInfo& s) { s.setProtocol(2); }, false, false, true, true, false, Asked, {S::kRDP}},
        {"rdp switched to vnc", RdpWithVnc, [](ServerInfo& s) { s.setProtocol(1); }, false, false, false, false, false, Asked, {S::kLogin}},
        {"rdp with a vnc password, same place", RdpWithVnc, none, true, true, false, false, true, Kept, {}},
        {"rdp same place", Rdp, none, false, true, false, false, true, Kept, {}},
        {"rdp other address", Rdp, [](ServerInfo& s) { s.setAddress("desk2.example"); }, false, false, false, false, true, Asked, {S::kRDP}},
        {"rdp other port", Rdp, [](ServerInfo& s) { s.setPort(3390); }, false, false, false, false, true, Asked, {S::kRDP}},
        {"rdp other user", Rdp, [](ServerInfo& s) { s.setRdpUsername("bob"); }, false, false, false, false, true, Asked, {S::kRDP}},
        {"rdp other domain", Rdp, [](ServerInfo& s) { s.setRdpDomain("HOME"); }, false, false, false, false, true, Asked, {S::kRDP}},
        {"rdp other gateway", Rdp, [](ServerInfo& s) { s.setRdpGatewayHostname("rdgw2.example"); }, false, false, false, false, false, Asked, {S::kRDP, S::kGateway}},
        {"rdp other gateway port", Rdp, [](ServerInfo& s) { s.setRdpGatewayPort(444); }, false, false, false, false, false, Asked, {S::kRDP, S::kGateway}},
        {"rdp other gateway user", Rdp, [](ServerInfo& s) { s.setRdpGatewayUsername("bob"); }, false, true, false, false, false, Asked, {S::kGateway}},
        {"rdp without the gateway", Rdp, [](ServerInfo& s) { s.setIsRdpGatewayEnabled(false); }, false, false, false, false, true, Asked, {S::kRDP}},
        // The gateway would get the RDP password, which it was never given.
        {"rdp gateway takes the rdp login", Rdp, [](ServerInfo& s) { s.setUseRdpCredentialsForGateway(true); }, false, false, false, false, true, Asked, {S::kRDP}},
        // Standard RDP security does not check who the computer is.
        {"rdp allows standard security", Rdp, [](ServerInfo& s) { s.setRdpAllowStandardSecurity(true); }, false, false, false, false, true, Asked, {S::kRDP}},
        {"nothing saved, other address", VncWithout, [](ServerInfo& s) { s.setAddress("lab2.example"); }, false, false, false, false, false, NoneSaved, {}},
    };
    auto holdsVnc = [](Base b) { return b == Vnc || b == VncWithRdp || b == RdpWithVnc; };
    auto holdsRdp = [](Base b) { return b == Rdp || b == RdpWithVnc || b == VncWithRdp; };
    auto holdsSsh = [](Base b) { return b == Vnc || b == VncWithRdp; };
    auto holdsGateway = [](Base b) { return b == Rdp || b == RdpWithVnc; };
    auto saved = [&](const Case& c) {
        auto s = ServerInfo::create();
        s->setName(c.name);
        s->setHasSeenPasswordPage(true);
        if (c.base == Rdp || c.base == RdpWithVnc) {
            s->setProtocol(2);
            s->setAddress("desk.example");
            s->setPort(3389);
            s->setRdpUsername("ann");
            s->setRdpDomain("LAB");
            s->setRdpPassword("rdp secret");
            s->setIsRdpGatewayEnabled(true);
            s->setRdpGatewayHostname("rdgw.example");
            s->setRdpGatewayPort(443);
            s->setRdpGatewayUsername("ann");
            s->setRdpGatewayDomain("LAB");
            s->setUseRdpCredentialsForGateway(false);
            s->setRdpGatewayPassword("gateway secret");
            if (c.base == RdpWithVnc) s->setPassword("vnc secret");
        } else {
            s->setAddress("lab.example");
            s->setPort(5901);
            s->setUsername("ann");
            s->setSshEnabled(true);
            s->setSshHost("tunnel.example:2222");
            s->setSshUsername("ann");
            if (c.base != VncWithout) {
                s->setPassword("vnc secret");
                s->setSshPassword("ssh secret");
                s->setSshOldFingerPrint(Bytes(32, 9));
            }
            if (c.base == VncWithRdp) {
                s->setRdpUsername("ann");
                s->setRdpPassword("rdp secret");
            }
        }
        return s;
    };
    auto untouched = saved({"Untouched", Vnc, none, true, false, true, true, false, Kept, {}});
    manager->saveServer(untouched);
    ServerManager::List file;
    for (const auto& c : cases) {
        auto s = saved(c);
        manager->saveServer(s);
        // As Mail My Computers writes it and the import reads it.
        ImportedRecord r = importedRecord(s->serverToExportDictionary());
        ASSERT_TRUE(r.server) << r.why;
        c.change(*r.server);
        file.push_back(r.server);
    }
    reopen();
    const auto result = manager->importServers(file);
    auto namesOf = [](const ServerManager::List& l) {
        std::vector<std::string> out;
        for (const auto& s : l) out.push_back(s->name());
        return out;
    };
    std::vector<std::string> wantKept, wantAsked;
    std::vector<std::vector<S>> wantAskedFor;
    for (const auto& c : cases) {
        if (c.outcome == Kept) wantKept.push_back(c.name);
        if (c.outcome == Asked) {
            wantAsked.push_back(c.name);
            wantAskedFor.push_back(c.asked);
        }
    }
    EXPECT_EQ(result.replaced.size(), cases.size());
    EXPECT_EQ(namesOf(result.keptPasswords), wantKept);
    EXPECT_EQ(namesOf(result.askPasswords), wantAsked);
    EXPECT_EQ(result.askedSecrets, wantAskedFor);

    // What each holds once the passwords can be read, and again at the next start.
    for (int run = 0; run < 2; ++run) {
        bool readable = false;
        manager->whenPasswordsReadable(nullptr, [&] { readable = true; });
        ASSERT_TRUE(test::runUntil([&] { return readable; }, RunLoop::current()));
        std::map<std::string, ServerInfoRef> byName;
        for (const auto& s : manager->manualServerList()) byName[s->name()] = s;
        ASSERT_EQ(byName.size(), cases.size() + 1);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (run ? ", after a restart" : ""));
            const ServerInfo& s = *byName.at(c.name);
            EXPECT_FALSE(s.hasLockedPasswords());
            EXPECT_EQ(s.password(), holdsVnc(c.base) && c.vnc ? "vnc secret" : "");
            EXPECT_EQ(s.rdpPassword(), holdsRdp(c.base) && c.rdp ? "rdp secret" : "");
            EXPECT_EQ(s.sshPassword(), holdsSsh(c.base) && c.ssh ? "ssh secret" : "");
            EXPECT_EQ(s.sshOldFingerPrint(), holdsSsh(c.base) && c.pin ? Bytes(32, 9) : Bytes{});
            EXPECT_EQ(s.rdpGatewayPassword(), holdsGateway(c.base) && c.gateway ? "gateway secret" : "");
            // A login that goes elsewhere asks for its password at the next connection.
            EXPECT_EQ(s.hasSeenPasswordPage(), s.isRDP() ? c.rdp : c.vnc);
            EXPECT_EQ(s.rdpPasswordDropped(), holdsRdp(c.base) && !c.rdp);
        }
        const ServerInfo& u = *byName.at("Untouched");
        EXPECT_EQ(u.password(), "vnc secret");
        EXPECT_EQ(u.sshPassword(), "ssh secret");
        EXPECT_EQ(u.sshOldFingerPrint(), Bytes(32, 9));
        EXPECT_TRUE(u.hasSeenPasswordPage());
        if (run == 0) reopen();
    }
}

// A saved password that cannot be opened in this run (its key not read, or another's)
// goes on as it is held, sealed, to the same place, and to no other.
TEST_F(CatalogueTest, ASealedPasswordGoesOnSealed) {
    const Bytes sealed = *QLCrypt::encryptUTF8String("secret", Bytes(QLCrypt::kKeyLength, 7));
    auto savedAt = [&](const std::string& name) {
        auto s = ServerInfo::create();
        s->dictionaryToServer(Value(Value::Dict{{"name", Value(name)},
                                                {"address", Value("lab.example")},
                                                {"_passwordsEncrypted", Value(true)},
                                                {"password", Value(sealed)}}));
        return s;
    };
    auto same = savedAt("Same"), other = savedAt("Other");
    ASSERT_TRUE(same->hasLockedPasswords());
    manager->setManualServerList({same, other});
    ImportedRecord sameFile = importedRecord(same->serverToExportDictionary());
    ImportedRecord otherFile = importedRecord(other->serverToExportDictionary());
    otherFile.server->setAddress("lab2.example");
    const auto result = manager->importServers({sameFile.server, otherFile.server});
    EXPECT_EQ(result.keptPasswords, ServerManager::List{same});
    EXPECT_EQ(result.askPasswords, ServerManager::List{other});
    EXPECT_TRUE(sameFile.server->hasLockedPasswords());
    EXPECT_EQ(sameFile.server->serverToDictionary()["password"].data(), sealed);
    EXPECT_FALSE(otherFile.server->hasLockedPasswords());
    EXPECT_EQ(otherFile.server->password(), "");
    EXPECT_NE(otherFile.server->serverToDictionary()["password"].data(), sealed);
}

// Passwords a save cannot seal, in a run where the password key is not known yet (nothing
// asked the keychain for it: no sealed password was needed; with no keyring, the keychain
// answers only once it is asked): what the store holds stays as it is, sealed or in the
// clear where an older version kept it so, and reads back whole once the key is known. A
// password typed meanwhile does not replace a stored one, nor is an empty one written for
// it, until it can be sealed.
TEST_F(CatalogueTest, APasswordThatCannotBeSealedYetStaysAsTheStoreHoldsIt) {
    const char* const keys[] = {"password", "sshPassword", "rdpPassword", "rdpGatewayPassword"};
    auto passwordOf = [](const std::string& name, const std::string& key) { return key + " of " + name; };
    // All four in the clear (before passwords were sealed), all four sealed, and all but the
    // RDP one sealed (before that one was).
    enum class Kept { Clear, Sealed, RdpClear };
    const std::pair<const char*, Kept> computers[] = {
        {"Attic", Kept::Clear}, {"Bench", Kept::Sealed}, {"Garage", Kept::RdpClear}};
    manager.reset();
    Value::Dict list;
    for (const auto& [name, kept] : computers) {
        auto s = record(name);
        s->setPassword(passwordOf(name, "password"));
        s->setSshPassword(passwordOf(name, "sshPassword"));
        s->setRdpPassword(passwordOf(name, "rdpPassword"));
        s->setRdpGatewayPassword(passwordOf(name, "rdpGatewayPassword"));
        Value d = s->serverToDictionary();
        if (kept == Kept::Clear) {
            d.erase("_passwordsEncrypted");
            for (const char* key : keys) d.set(key, Value(passwordOf(name, key)));
        }
        if (kept != Kept::Sealed) {
            d.erase("_rdpPasswordsEncrypted");
            d.set("rdpPassword", Value(passwordOf(name, "rdpPassword")));
        }
        list["manualServer" + std::to_string(list.size())] = d;
    }
    {
        UserDefaults d(dir.file("defaults.plist"));
        d.setObject("manualServerList", Value(list));
        ASSERT_TRUE(d.synchronize());
    }
    auto stored = [&](const std::string& name) {
        Value l = UserDefaults(dir.file("defaults.plist")).objectForKey("manualServerList");
        for (const auto& [k, r] : l.dict())
            if (r["name"].asString() == name) return ServerInfo::fullDictionary(r);
        return Value();
    };

    {
        // A keychain that answers only once it is asked (no keyring: its file), as at a start.
        Keychain later(dir.file("keychain.plist"), KeychainStore::SecretServiceOrFile);
        QLCrypt::setKeychain(&later);
        UserDefaults store(dir.file("defaults.plist"));
        ServerManager m(store, later, account);
        const auto& saved = m.manualServerList();
        ASSERT_EQ(saved.size(), 3u);
        EXPECT_EQ(saved[0]->password(), passwordOf("Attic", "password"));  // in the clear
        EXPECT_TRUE(saved[1]->hasLockedPasswords());
        // Every record changes (each is saved again), and a password is typed for Bench
        // and for a new computer.
        for (const auto& s : saved) s->setPort(5901);
        saved[1]->setPassword("typed for Bench");
        auto den = record("Den");
        den->setPassword("typed for Den");
        m.saveServer(den);
        m.waitUntilSaved();
        QLCrypt::setKeychain(&keychain);
    }
    std::map<std::string, Value> before;
    for (const auto& [k, d] : list) before[d["name"].asString()] = d;
    for (const auto& [name, kept] : computers) {
        SCOPED_TRACE(name);
        const Value now = stored(name);
        EXPECT_EQ(now["port"].asInt(), 5901);
        EXPECT_EQ(now.has("_passwordsEncrypted"), kept != Kept::Clear);
        EXPECT_EQ(now.has("_rdpPasswordsEncrypted"), kept == Kept::Sealed);
        for (const char* key : keys) EXPECT_EQ(now[key], before[name][key]) << key;
    }
    EXPECT_EQ(stored("Den")["password"], Value(Bytes{}));
    // Read with the key: every stored password as it was.
    open();
    const auto& read = manager->manualServerList();
    ASSERT_EQ(names(read), (std::vector<std::string>{"Attic", "Bench", "Den", "Garage"}));
    for (const auto& s : read) {
        if (s->name() == "Den") continue;
        SCOPED_TRACE(s->name());
        EXPECT_FALSE(s->hasLockedPasswords());
        EXPECT_EQ(s->password(), passwordOf(s->name(), "password"));
        EXPECT_EQ(s->sshPassword(), passwordOf(s->name(), "sshPassword"));
        EXPECT_EQ(s->rdpPassword(), passwordOf(s->name(), "rdpPassword"));
        EXPECT_EQ(s->rdpGatewayPassword(), passwordOf(s->name(), "rdpGatewayPassword"));
    }
}

// A save makes the saved dictionary of a record again only when the record changed: the
// passwords of the others keep their bytes. In memory the store holds only what differs
// from a new record's values; the file holds every key, as other versions read it.
TEST_F(CatalogueTest, ASaveWritesAgainOnlyWhatChanged) {
    auto a = record("alpha");
    a->setPassword("secret a");
    auto b = record("beta");
    b->setPassword("secret b");
    manager->saveServer(a);
    manager->saveServer(b);
    reopen();
    manager->manualServerList();  // read
    const Value before = defaults->objectForKey("manualServerList");
    manager->manualServerList()[1]->setPort(5999);  // beta
    manager->saveServers();
    manager->waitUntilSaved();
    const Value after = defaults->objectForKey("manualServerList");
    EXPECT_EQ(after["manualServer0"], before["manualServer0"]);
    EXPECT_NE(after["manualServer1"]["password"], Value());
    EXPECT_EQ(after["manualServer1"]["port"], Value(5999));
    EXPECT_LT(after["manualServer0"].dict().size(), 20u);
    // On disk, every key of the saved dictionary.
    auto disk = Value::fromPlist([&] {
        std::ifstream in(dir.file("defaults.plist"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    ASSERT_TRUE(disk);
    const Value& stored = (*disk)["manualServerList"]["manualServer0"];
    const Value full = manager->manualServerList()[0]->serverToDictionary();
    for (const auto& [k, v] : full.dict()) EXPECT_TRUE(stored.has(k)) << k;
    EXPECT_EQ(stored["password"], before["manualServer0"]["password"]);
}

TEST_F(CatalogueTest, DeletingRecordsAnnouncesInOrder) {
    auto seen = record("Studio", 1, "Studio Mac");
    seen->setExistsInThisRefresh(true);
    auto gone = record("Old", 3);
    auto manual = record("Manual");
    auto acct = record("Acct", 2);
    acct->setXmppJid("acct@example");
    for (const auto& r : {seen, gone, manual, acct}) manager->saveServer(r);
    manager->setOnlyShowReachable(false);

    posted.clear();
    manager->deleteServer(seen, true);
    ASSERT_EQ(postedNames(), (std::vector<std::string>{kBonjourServerRemovedNotification, kBonjourServerAddedNotification}));
    auto removal = std::any_cast<BonjourServerRemoval>(posted[0].object);
    EXPECT_EQ(removal.serverInfo, seen);
    EXPECT_FALSE(removal.isDiscoveredList);
    EXPECT_EQ(removal.index, 1);  // after "Old"
    EXPECT_EQ(std::any_cast<ServerInfoRef>(posted[1].object), seen);
    EXPECT_EQ(manager->discoveredBonjourServerList(), ServerManager::List{seen});
    EXPECT_EQ(seen->name(), "Studio Mac");

    posted.clear();
    manager->deleteServer(gone, false);  // no Bonjour notifications without the flag
    manager->deleteServer(manual, false);
    manager->deleteServer(acct, false);
    EXPECT_EQ(postedNames(), (std::vector<std::string>{kManualServerRemovedNotification, kJingleServerRemovedNotification}));
    EXPECT_EQ(manager->numberOfSavedServers(), 0);

    reopen();  // every delete was saved
    EXPECT_EQ(manager->numberOfSavedServers(), 0);
    EXPECT_TRUE(manager->discoveredBonjourServerList().empty());  // never persisted
}

TEST_F(CatalogueTest, CountingFilteringAndIndexing) {
    auto a = record("a", 0), b = record("b", 1), c = record("c", 1), d = record("d", 3);
    c->setIsOnline(true);
    b->setIsWakeable(true);
    ServerManager::List list{a, b, c, d};
    struct Case {
        int filter, count;
    } cases[] = {{0, 4}, {1, 3}, {2, 1}, {3, 0}, {4, 0}, {-1, 0}};
    for (auto k : cases) EXPECT_EQ(ServerManager::serverCount(list, k.filter), k.count) << k.filter;
    EXPECT_EQ(ServerManager::serverAtIndex(1, list, true), c);
    EXPECT_EQ(ServerManager::serverAtIndex(3, list, true), nullptr);
    EXPECT_EQ(ServerManager::serverAtIndex(0, list, 2), b);
    EXPECT_EQ(ServerManager::serverAtIndex(7, list, false), nullptr);
    EXPECT_EQ(ServerManager::indexOfServer(*d, list, false), 3);
    EXPECT_EQ(ServerManager::indexOfServer(*d, list, true), 2);
    EXPECT_EQ(ServerManager::indexOfServer(*b, list, true), -1);
    EXPECT_EQ(ServerManager::indexOfServer(*a, {}, false), -1);
}

TEST(CatalogueQueries, LaunchURLQueryValues) {
    struct Case {
        std::string query, key, value;
        bool flag;
    } cases[] = {
        {"host=a&port=5901", "host", "a", true},
        {"host=a&port=5901", "port", "5901", true},
        {"host=a&port=5901", "user", "", false},
        {"sshUsername=bob&name=Office", "name", "Office", true},
        {"sshUsername=bob", "name", "", false},
        {"username=bob&name=x", "name", "x", true},
        {"name=My%20Mac%26Co&x=1", "name", "My Mac&Co", true},
        {"password=p%3Dq%25", "password", "p=q%", true},
        {"a=false", "a", "false", false},
        {"a=0", "a", "0", false},
        {"a=&b=1", "a", "", false},
        {"a=yes", "a", "yes", true},
        {"a=1&a=0", "a", "1", true},
        {"bad=%zz%4", "bad", "%zz%4", true},
        {"", "a", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerManager::getValueFromQuery(c.query, c.key), c.value) << c.query << " " << c.key;
        EXPECT_EQ(ServerManager::getBoolFromQuery(c.query, c.key), c.flag) << c.query << " " << c.key;
    }
}

TEST(CatalogueConversions, TypeNamesAndConstants) {
    EXPECT_EQ(ServerManager::stringFromJingleConnectionType(1), "HTTPS");
    EXPECT_EQ(ServerManager::stringFromJingleConnectionType(3), "");
    EXPECT_STREQ(ServerManager::jingleConstantForConnectionType(2), "JingleConnectionXMPP");
    EXPECT_STREQ(ServerManager::jingleConstantForConnectionType(-1), "");
    EXPECT_STREQ(ServerManager::jingleConstantForConnectionType(3), "");
    struct Case {
        const char* os;
        int type;
    } cases[] = {{"IPHONE", 6}, {"IPAD", 7}, {"MAC", 0}, {"WINDOWS", 1}, {"mac", -1}, {"LINUX", -1}};
    for (auto c : cases) EXPECT_EQ(ServerManager::getComputerTypeFromJabberOSType(c.os), c.type) << c.os;
}

TEST_F(CatalogueTest, AccountSignInValuesAndNoSecretInTheClear) {
    account->setUsername("anna@example.com");
    account->setPassword("account-secret");
    account->setSavePassword(true);
    auto s = record("Office");
    s->setPassword("vnc-secret");
    s->setSshPassword("ssh-secret");
    manager->saveServer(s);
    reopen();
    EXPECT_EQ(account->username(), "anna@example.com");
    EXPECT_EQ(account->password(), "account-secret");
    EXPECT_EQ(manager->manualServerList()[0]->password(), "vnc-secret");
    EXPECT_EQ(manager->manualServerList()[0]->sshPassword(), "ssh-secret");

    std::string file;
    for (auto c : readBytes(dir.file("defaults.plist"))) file += char(c);
    std::string log = Logger::sharedLogger().logText();
    for (const char* secret : {"account-secret", "vnc-secret", "ssh-secret"}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    // Not kept: the empty text is stored.
    account->setSavePassword(false);
    manager->savePrefs();
    reopen();
    EXPECT_EQ(account->password(), "");
    EXPECT_FALSE(account->savePassword());
}

TEST_F(CatalogueTest, UnreadableAccountPasswordIsNotOverwritten) {
    account->setUsername("anna@example.com");
    account->setPassword("account-secret");
    account->setSavePassword(true);
    manager->savePrefs();
    manager->waitUntilSaved();
    manager.reset();

    // The keychain file cannot be opened at the next launch.
    std::filesystem::rename(dir.file("keychain.plist"), dir.file("keychain.away"));
    std::filesystem::create_directory(dir.file("keychain.plist"));
    open();
    EXPECT_EQ(account->password(), "");
    manager->saveServers();
    manager->waitUntilSaved();
    manager.reset();
    std::filesystem::remove(dir.file("keychain.plist"));
    std::filesystem::rename(dir.file("keychain.away"), dir.file("keychain.plist"));
    open();
    EXPECT_EQ(account->password(), "account-secret");
}

TEST_F(CatalogueTest, ManySavesInARowKeepTheNewestState) {
    std::vector<ServerInfoRef> records;
    for (int i = 0; i < 20; ++i) {
        records.push_back(record("pc" + std::to_string(i)));
        manager->saveServer(records.back());
    }
    for (int round = 1; round <= 100; ++round) {
        for (auto& r : records) r->setPort(5900 + round);
        if (round % 10 == 0) manager->deleteServer(records[size_t(round / 10)], true);
        manager->saveServers();
    }
    reopen();
    ASSERT_EQ(manager->manualServerCount(), 10);
    for (const auto& r : manager->manualServerList()) EXPECT_EQ(r->port(), 6000) << r->name();
}

TEST_F(CatalogueTest, WakeTimeoutAlertOffersTheHelpPage) {
    auto wol = std::make_shared<FakeWOL>();
    auto help = std::make_shared<FakeHelp>();
    WOLManager::registerShared(wol);
    HelpManager::registerShared(help);
    open();
    EXPECT_EQ(wol->delegate, manager.get());

    NotificationCenter::defaultCenter().post(kWOLManagerWakeTimeoutNotification, record("Basement"));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].tag, ServerManager::kWakeTimeoutAlertTag);
    EXPECT_NE(alerts[0].message.find("Basement"), std::string::npos);
    EXPECT_EQ(alerts[0].otherButtons.size(), 1u);
    manager->alertViewClickedButtonAtIndex(alerts[0].tag, 0);
    EXPECT_TRUE(help->shown.empty());
    manager->alertViewClickedButtonAtIndex(alerts[0].tag, 1);
    EXPECT_EQ(help->shown, std::vector<std::string>{"wol"});

    manager->showLionAuthHelp();
    EXPECT_TRUE(manager->hasShownLionAuthHelp());
    EXPECT_EQ(alerts.back().tag, ServerManager::kLionHelpAlertTag);
}

// ---------------------------------------------------------------- telling the user

namespace {
std::vector<std::string> titles(const std::vector<CatalogueAlert>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.title);
    return out;
}
}  // namespace

// Alerts raised while the catalogue loads, before any window exists, wait for the
// presenter and are shown as soon as it is set.
TEST_F(CatalogueTest, AlertsRaisedBeforeThePresenterIsSetAreShownWhenItIs) {
    manager.reset();
    std::filesystem::create_directory(dir.file("defaults.plist"));  // cannot be read
    defaults = std::make_unique<UserDefaults>(dir.file("defaults.plist"));
    manager = std::make_unique<ServerManager>(*defaults, keychain, account);
    alerts.clear();
    NotificationCenter::defaultCenter().post(kWOLManagerWakeTimeoutNotification, record("Basement"));
    EXPECT_TRUE(alerts.empty());
    manager->setAlertPresenter([this](const CatalogueAlert& a) { alerts.push_back(a); });
    EXPECT_EQ(titles(alerts), (std::vector<std::string>{L("DEFAULTS_UNREADABLE_TITLE"), L("COULD_NOT_WAKE_SERVER")}));
    // Once set, alerts go straight to it, and the waiting ones are not shown twice.
    manager->showLionAuthHelp();
    manager->setAlertPresenter([this](const CatalogueAlert& a) { alerts.push_back(a); });
    EXPECT_EQ(alerts.size(), 3u);
}

// A catalogue file that exists but cannot be read is left alone: the user is told, and
// nothing is saved over it.
TEST_F(CatalogueTest, AnUnreadableCatalogueIsToldAndNeverWrittenOver) {
    manager.reset();
    std::filesystem::create_directory(dir.file("defaults.plist"));
    std::ofstream(dir.file("defaults.plist/inside")) << "whatever was there";
    alerts.clear();
    open();
    ASSERT_EQ(titles(alerts), std::vector<std::string>{L("DEFAULTS_UNREADABLE_TITLE")});
    EXPECT_NE(alerts[0].message.find("Is a directory"), std::string::npos) << alerts[0].message;
    manager->saveServer(record("Office"));
    manager->waitUntilSaved();
    RunLoop::current().runFor(0.1);
    EXPECT_EQ(alerts.size(), 1u);  // told once, at load
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("defaults.plist")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("defaults.plist/inside")));
}

// A save that fails (here: a full disk) is told once, kept, and written when it can be.
TEST_F(CatalogueTest, AFailedSaveIsToldKeptAndRetried) {
    manager->setSaveRetryDelay(0.05);
    alerts.clear();
    {
        FileSizeLimit full(64);
        manager->saveServer(record("Office"));
        manager->waitUntilSaved();
        ASSERT_TRUE(test::runUntil([&] { return !alerts.empty(); }, RunLoop::current()));
        EXPECT_EQ(titles(alerts), std::vector<std::string>{L("SAVE_FAILED_TITLE")});
        EXPECT_NE(alerts[0].message.find("File too large"), std::string::npos) << alerts[0].message;
        EXPECT_NE(alerts[0].message.find(dir.path()), std::string::npos) << alerts[0].message;
        // Retries go on without telling the user again.
        RunLoop::current().runFor(0.3);
        EXPECT_EQ(alerts.size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(dir.file("defaults.plist")));
    }
    // Room again: the next retry writes what was kept.
    ASSERT_TRUE(test::runUntil([&] { return UserDefaults(dir.file("defaults.plist")).objectForKey("manualServerList").dict().size() == 1; }, RunLoop::current()));
    EXPECT_EQ(alerts.size(), 1u);
    reopen();
    EXPECT_EQ(names(manager->manualServerList()), std::vector<std::string>{"Office"});
}

// A keychain that cannot be read is told: passwords typed now would be lost at exit. A
// damaged one is set aside, told, and replaced, so that passwords can be saved again.
TEST_F(CatalogueTest, AnUnusableKeychainIsTold) {
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* title;
        const char* named;  // the file the message names
    } cases[] = {
        {"cannot be read", [&] { std::filesystem::create_directory(dir.file("keychain.plist")); },
         "KEYCHAIN_UNREADABLE_TITLE", "keychain.plist"},
        {"damaged", [&] { std::ofstream(dir.file("keychain.plist")) << "not a keychain"; }, "KEYCHAIN_DAMAGED_TITLE",
         "keychain.plist.corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        manager.reset();
        std::filesystem::remove_all(dir.file("keychain.plist"));
        c.make();
        QLCrypt::setKeychain(&keychain);  // forgets the key read so far
        alerts.clear();
        open();
        ASSERT_EQ(titles(alerts), std::vector<std::string>{L(c.title)});
        EXPECT_NE(alerts[0].message.find(c.named), std::string::npos) << alerts[0].message;
        EXPECT_TRUE(std::filesystem::exists(dir.file("keychain.plist")));
    }
    // The damaged file is kept aside as it was; the new one takes a saved password.
    EXPECT_EQ(readBytes(dir.file("keychain.plist.corrupt")), bytesOf("not a keychain"));
    auto s = record("Office");
    s->setPassword("kept");
    manager->saveServer(s);
    manager->waitUntilSaved();
    reopen();
    ASSERT_EQ(manager->manualServerList().size(), 1u);
    EXPECT_EQ(manager->manualServerList()[0]->password(), "kept");
    EXPECT_EQ(titles(alerts), std::vector<std::string>{L("KEYCHAIN_DAMAGED_TITLE")});
    // A good keychain tells nothing.
    manager.reset();
    std::filesystem::remove_all(dir.file("keychain.plist"));
    QLCrypt::setKeychain(&keychain);
    alerts.clear();
    open();
    EXPECT_TRUE(alerts.empty());
}

// Where no keyring can keep the passwords, the alert names the file that keeps them with
// the home folder written "~", as the catalogue's other alerts do.
TEST_F(CatalogueTest, ThePasswordsFileIsNamedWithTheHomeFolderAsTilde) {
    const std::string home = getenv("HOME");
    setenv("HOME", dir.path().c_str(), 1);
    manager.reset();
    {
        Keychain withoutKeyring(dir.file("passwords.plist"), KeychainStore::SecretServiceOrFile);
        QLCrypt::setKeychain(&withoutKeyring);
        alerts.clear();
        auto opened = std::make_unique<ServerManager>(*defaults, withoutKeyring, account);
        opened->setAlertPresenter([this](const CatalogueAlert& a) { alerts.push_back(a); });
        auto s = record("Office");
        s->setPassword("kept");
        opened->saveServer(s);
        opened->waitUntilSaved();
        EXPECT_TRUE(test::runUntil([&] { return !alerts.empty(); }, RunLoop::current()));
        opened->waitUntilSaved();
        opened.reset();
        QLCrypt::setKeychain(&keychain);
    }
    setenv("HOME", home.c_str(), 1);
    ASSERT_EQ(titles(alerts), std::vector<std::string>{L("KEYCHAIN_KEPT_IN_FILE_TITLE")});
    EXPECT_NE(alerts[0].message.find("~/passwords.plist"), std::string::npos) << alerts[0].message;
    EXPECT_EQ(alerts[0].message.find(dir.path()), std::string::npos) << alerts[0].message;
}

// A damaged catalogue file is set aside and told, with the name it has now (the home
// folder written "~"); the lists start empty instead of silently. Also when only the
// large manual list inside it is damaged, found when the lists are read: then a copy of the
// file is kept, and the file stays until the next save. A damaged file found again (not
// saved over yet, or put back as it was) is kept once: the alert names the copy kept
// before and says no new one was made. Other damaged bytes go to a new name.
TEST_F(CatalogueTest, ADamagedCatalogueIsSetAsideAndTold) {
    const std::string home = getenv("HOME");
    setenv("HOME", dir.path().c_str(), 1);
    struct Case {
        const char* what;
        std::function<std::string(int round)> content;
        const char* told;      // the message the first start gives
        bool fileStays;        // the damaged file is left where it is (until the next save)
    } cases[] = {
        {"not a property list",
         [](int round) { return "this is not a property list (" + std::to_string(round) + ")"; },
         "DEFAULTS_DAMAGED_MESSAGE", false},
        {"a damaged value read later",
         [](int round) {
             Value::Dict list;
             for (int i = 0; i < 2000; ++i)
                 list["manualServer" + std::to_string(i)] =
                     Value(Value::Dict{{"name", Value("pc" + std::to_string(i))},
                                       {"address", Value("10.0.0." + std::to_string(round))}});
             std::string text = plistxml::document(Value(Value::Dict{{"manualServerList", Value(list)}}));
             const std::string name = "<string>pc1000</string>";
             text.replace(text.find(name), name.size(), "<oddity/>");
             return text;
         },
         "DEFAULTS_DAMAGED_COPIED_MESSAGE", true},
    };
    auto told = [&](const char* message, const std::string& name) {
        ASSERT_EQ(titles(alerts), std::vector<std::string>{L("DEFAULTS_DAMAGED_TITLE")});
        EXPECT_EQ(alerts[0].message, formatString(L(message), {"~/" + name}));
    };
    auto copies = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("defaults.plist.corrupt")) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Damaged again and again (each case twice, each time other bytes): every copy is kept
    // under a name of its own, and the alert names the new one.
    std::vector<std::pair<std::string, std::string>> kept;  // name, content
    for (const auto& c : {cases[0], cases[1], cases[0], cases[1]}) {
        SCOPED_TRACE(c.what);
        manager.reset();
        const std::string content = c.content(int(kept.size()));
        std::ofstream(dir.file("defaults.plist"), std::ios::binary) << content;
        alerts.clear();
        open();
        EXPECT_EQ(manager->manualServerCount(), 0);
        const std::string name =
            kept.empty() ? "defaults.plist.corrupt" : "defaults.plist.corrupt." + std::to_string(kept.size() + 1);
        kept.emplace_back(name, content);
        told(c.told, name);
        for (const auto& [n, text] : kept) EXPECT_EQ(readBytes(dir.file(n)), Bytes(text.begin(), text.end())) << n;
        const std::vector<std::string> before = copies();
        // The next start finds the same damaged file (left where it was, or put back): the
        // copy made before is named, and no other is made.
        manager.reset();
        if (!c.fileStays) std::ofstream(dir.file("defaults.plist"), std::ios::binary) << content;
        alerts.clear();
        open();
        EXPECT_EQ(manager->manualServerCount(), 0);
        told("DEFAULTS_DAMAGED_KEPT_BEFORE_MESSAGE", name);
        EXPECT_EQ(copies(), before);
        // Told once: a save and another look at the lists tell nothing more.
        manager->saveServer(record("Office"));
        manager->waitUntilSaved();
        EXPECT_EQ(manager->manualServerCount(), 1);
        EXPECT_EQ(alerts.size(), 1u);
    }
    setenv("HOME", home.c_str(), 1);
}

// An XML catalogue with a NUL character in one text (raw, or as a character reference),
// small or large enough for its list to be read later, is read with the NUL left out:
// every computer and option stays, and nothing is set aside or told.
TEST_F(CatalogueTest, AnXmlCatalogueWithANulInANameKeepsEverything) {
    struct Form {
        const char* what;
        std::string nul;
    };
    const Form forms[] = {{"a character reference", "&#0;"}, {"a hexadecimal reference", "&#x0000;"},
                          {"a raw NUL", std::string(1, '\0')}};
    for (int count : {3, 1003}) {
        // The catalogue as a save writes it, and its expected names.
        manager.reset();
        std::filesystem::remove(dir.file("defaults.plist"));
        open();
        std::vector<std::string> expected;
        for (int i = 0; i < count; ++i) {
            const std::string name = i == 0 ? "Office" : "pc" + std::to_string(i);
            manager->manualServerList().push_back(record(name));
            expected.push_back(name);
        }
        std::sort(expected.begin(), expected.end());
        manager->setSelectedServerTab(2);
        manager->setDoBonjourDiscovery(false);
        manager->saveServers();
        manager->waitUntilSaved();
        manager.reset();
        const Bytes saved = readBytes(dir.file("defaults.plist"));
        for (const Form& f : forms) {
            SCOPED_TRACE(std::to_string(count) + " computers, " + f.what);
            std::string text(saved.begin(), saved.end());
            const std::string name = "<string>Office</string>";
            const size_t at = text.find(name);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, name.size(), "<string>Off" + f.nul + "ice</string>");
            writeBytes(dir.file("defaults.plist"), Bytes(text.begin(), text.end()));
            alerts.clear();
            open();
            std::vector<std::string> got = names(manager->manualServerList());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected);
            EXPECT_EQ(manager->selectedServerTab(), 2);
            EXPECT_FALSE(manager->doBonjourDiscovery());
            EXPECT_EQ(titles(alerts), std::vector<std::string>{});
            EXPECT_FALSE(std::filesystem::exists(dir.file("defaults.plist.corrupt")));
            manager.reset();
        }
    }
}

// A catalogue kept as a binary property list whose computers' names hold a NUL character
// (no save writes one) is read with those characters left out, as a save leaves them out:
// every record and option stays, nothing is set aside or told.
TEST_F(CatalogueTest, ABinaryCatalogueWithANulInANameKeepsEverything) {
    for (const char* n : {"Office", "B\xC3\xBCro", "Lab"}) manager->manualServerList().push_back(record(n));
    manager->setSelectedServerTab(2);
    manager->setDoBonjourDiscovery(false);
    manager->saveServers();
    manager->waitUntilSaved();
    manager.reset();
    // The same catalogue in binary form, the names marked where a NUL goes (once in an
    // 8-bit text, once in a UTF-16 one), then the marks made NULs.
    Value stored = *Value::fromPlist(readBytes(dir.file("defaults.plist")));
    for (auto& [k, r] : stored.mutableDict()["manualServerList"].mutableDict()) {
        const std::string name = r["name"].asString();
        if (name == "Office") r.set("name", std::string("Of\x01" "fice"));
        if (name == "B\xC3\xBCro") r.set("name", std::string("B\xC3\xBCro\x01"));
    }
    Bytes binary = stored.toBinaryPlist();
    auto replace = [&](const Bytes& from, const Bytes& to) {
        auto at = std::search(binary.begin(), binary.end(), from.begin(), from.end());
        ASSERT_NE(at, binary.end());
        std::copy(to.begin(), to.end(), at);
    };
    replace(bytesOf("Of\x01" "fice"), Bytes{'O', 'f', 0, 'f', 'i', 'c', 'e'});
    replace(Bytes{0, 'B', 0, 0xFC, 0, 'r', 0, 'o', 0, 1}, Bytes{0, 'B', 0, 0xFC, 0, 'r', 0, 'o', 0, 0});
    writeBytes(dir.file("defaults.plist"), binary);

    alerts.clear();
    open();
    EXPECT_EQ(names(manager->manualServerList()), (std::vector<std::string>{"B\xC3\xBCro", "Lab", "Office"}));
    EXPECT_EQ(manager->selectedServerTab(), 2);
    EXPECT_FALSE(manager->doBonjourDiscovery());
    EXPECT_TRUE(alerts.empty()) << alerts[0].message;
    EXPECT_FALSE(std::filesystem::exists(dir.file("defaults.plist.corrupt")));
}

namespace {
// Texts of every kind a record may be given: every byte value, ill-formed UTF-8, control
// characters, CR and CR LF, the non-characters XML refuses, and any well-formed UTF-8.
std::vector<std::string> hostileTexts() {
    std::vector<std::string> out;
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    out.push_back(all);
    std::string ascii;
    for (int b = 0; b < 128; ++b) ascii += char(b);
    out.push_back(ascii);
    for (int b = 0; b < 256; b += 5) out.push_back("x" + std::string(1, char(b)) + "y");
    for (const char* t : {"a\rb", "a\r\nb", "\r", "tab\there\nline", "\xEF\xBF\xBE\xEF\xBF\xBF", "caf\xC3\xA9 \xE2\x98\x83",
                          "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xC2\x85\xC2\xA0", ""})
        out.push_back(t);
    std::mt19937 rng(20261215);
    auto point = [&]() -> char32_t {
        switch (rng() % 4) {
            case 0: return char32_t(rng() % 0x80);
            case 1: return char32_t(rng() % 0x800);
            case 2: return char32_t(rng() % 0x10000);
            default: return char32_t(rng() % 0x110000);
        }
    };
    for (int i = 0; i < 40; ++i) {
        std::string t;
        for (int n = int(rng() % 24); n > 0; --n) appendUtf8(t, point());
        out.push_back(t);
        std::string bytes;
        for (int n = int(rng() % 24); n > 0; --n) bytes += char(rng() % 256);
        out.push_back(bytes);
    }
    return out;
}
}  // namespace

// Whatever text a record is given, what it keeps is written and read back the same, and
// the catalogue stays readable: well-formed UTF-8 without what XML refuses for texts, any
// well-formed UTF-8 for passwords (sealed, so even a NUL is kept).
TEST_F(CatalogueTest, AnyRecordReadsBackAsItWasHeld) {
    const auto texts = hostileTexts();
    struct Held {
        std::string name, address, username, soulname, domain, sshUsername, sshHost, rdpUsername, password, sshPassword,
            rdpPassword, gatewayPassword;
        bool operator==(const Held&) const = default;
    };
    auto held = [](const ServerInfo& s) {
        return Held{s.name(),        s.address(),     s.username(),    s.soulname(),
                    s.domain(),      s.sshUsername(), s.sshHost(),     s.rdpUsername(),
                    s.password(),    s.sshPassword(), s.rdpPassword(), s.rdpGatewayPassword()};
    };
    std::map<int, Held> kept;  // by port
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        const std::string& u = texts[(i + 7) % texts.size()];
        auto s = ServerInfo::create();
        s->setName("n" + std::to_string(i) + ":" + t);  // one record per name
        s->setAddress(u);
        s->setUsername(t);
        s->setSoulname(u + "soul");
        s->setDomain(t);
        s->setSshUsername(u);
        s->setSshHost(t);
        s->setRdpUsername(u);
        s->setPassword(t);
        s->setSshPassword(u);
        s->setRdpPassword(t + u);
        s->setRdpGatewayPassword(t);
        s->setPort(int(1000 + i));
        // Kept as given where the catalogue file can hold it.
        if (isXmlText(t)) {
            EXPECT_EQ(s->username(), t) << i;
        }
        if (isValidUtf8(t)) {
            EXPECT_EQ(s->password(), t) << i;
        }
        EXPECT_TRUE(isXmlText(s->username())) << i;
        EXPECT_TRUE(isValidUtf8(s->password())) << i;
        kept[s->port()] = held(*s);
        manager->saveServer(s);
    }
    ASSERT_EQ(size_t(manager->manualServerCount()), texts.size());
    alerts.clear();
    reopen();
    EXPECT_TRUE(alerts.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("defaults.plist.corrupt")));
    ASSERT_EQ(size_t(manager->manualServerCount()), texts.size());
    for (const auto& s : manager->manualServerList()) {
        ASSERT_TRUE(kept.count(s->port())) << s->port();
        EXPECT_TRUE(held(*s) == kept[s->port()]) << "record " << s->port() - 1000;
    }
    // Another reader of the file takes it too.
    auto general = Value::fromPlist(readBytes(dir.file("defaults.plist")));
    ASSERT_TRUE(general);
    EXPECT_EQ((*general)["manualServerList"].dict().size(), texts.size());
}

// ---------------------------------------------------------------- crash in a save

namespace {
constexpr int kCrashRecords = 30;
const char* kChildEnv = "QUENLO_CATALOGUE_CRASH_CHILD_DIR";
}  // namespace

// Runs only as the child of CatalogueCrash.KilledMidSaveLeavesTheCatalogueWhole: saves
// the catalogue over and over until it is killed.
TEST(CatalogueCrashChild, SavesUntilKilled) {
    const char* d = std::getenv(kChildEnv);
    if (!d) GTEST_SKIP() << "run by the crash test";
    std::string dir = d;
    Logger::sharedLogger().setConsoleEnabled(false);
    Keychain kc(dir + "/keychain.plist");
    QLCrypt::setKeychain(&kc);
    UserDefaults defaults(dir + "/defaults.plist");
    ServerManager m(defaults, kc, std::make_shared<FakeAccount>());
    if (m.manualServerCount() == 0) {
        for (int i = 0; i < kCrashRecords; ++i) {
            auto s = ServerInfo::create();
            s->setName("pc" + std::to_string(i));
            s->setPassword("pw" + std::to_string(i));
            m.manualServerList().push_back(s);
        }
    }
    for (int gen = 1;; ++gen) {
        for (auto& s : m.manualServerList()) s->setPort(gen);
        m.saveServers();
        if (gen == 1) {
            m.waitUntilSaved();
            std::ofstream(dir + "/ready") << "1";
        }
    }
}

namespace {
int leftoverTempFiles(const TempDir& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("defaults.plist.tmp.", 0) == 0) ++n;
    return n;
}
}  // namespace

TEST(CatalogueCrash, KilledMidSaveLeavesTheCatalogueWhole) {
    TempDir dir;
    Logger::sharedLogger().setConsoleEnabled(false);
    std::mt19937 gen(12345);
    // Kill the saving child at random moments, then once more in the middle of writing
    // the file for certain: stopped while its temporary file exists, it cannot finish
    // that save before the kill.
    constexpr int kRounds = 5;
    int midWrite = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const bool atRandom = round < kRounds - 1;
        std::filesystem::remove(dir.file("ready"));
        int tempsBefore = leftoverTempFiles(dir);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv(kChildEnv, dir.path().c_str(), 1);
            execl("/proc/self/exe", "catalogue_servermanager_test", "--gtest_filter=CatalogueCrashChild.*", nullptr);
            _exit(127);
        }
        const auto started = std::chrono::steady_clock::now();
        while (!std::filesystem::exists(dir.file("ready")) &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!std::filesystem::exists(dir.file("ready"))) kill(pid, SIGKILL);
        ASSERT_TRUE(std::filesystem::exists(dir.file("ready")));
        if (atRandom) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + gen() % 300));
        } else {
            const auto looking = std::chrono::steady_clock::now();
            for (;;) {
                kill(pid, SIGSTOP);
                siginfo_t info{};
                if (waitid(P_PID, id_t(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 || info.si_code != CLD_STOPPED)
                    break;  // it died: the status check below tells
                if (leftoverTempFiles(dir) > tempsBefore) break;
                if (std::chrono::steady_clock::now() - looking > std::chrono::seconds(120)) break;
                kill(pid, SIGCONT);
                std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 5));
            }
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        if (leftoverTempFiles(dir) > tempsBefore) ++midWrite;

        Keychain kc(dir.file("keychain.plist"));
        QLCrypt::setKeychain(&kc);
        UserDefaults defaults(dir.file("defaults.plist"));
        // What the killed save left behind (it holds encrypted passwords) is gone.
        EXPECT_EQ(leftoverTempFiles(dir), 0);
        ServerManager m(defaults, kc, std::make_shared<FakeAccount>());
        ASSERT_EQ(m.manualServerCount(), kCrashRecords);
        int port = m.manualServerList()[0]->port();
        EXPECT_GE(port, 1);
        for (const auto& s : m.manualServerList()) {
            EXPECT_EQ(s->port(), port);  // one whole snapshot
            EXPECT_EQ(s->password(), "pw" + s->name().substr(2));
        }
        QLCrypt::setKeychain(nullptr);
    }
    EXPECT_GT(midWrite, 0) << "the child never wrote its catalogue";
}

// ---------------------------------------------------------------- two processes, one catalogue

namespace {
const char* kOtherEnv = "QUENLO_CATALOGUE_OTHER_PROCESS_DIR";
}  // namespace

// Runs only as the other process of CatalogueTwoProcesses: saves a computer, changes one,
// deletes one.
TEST(CatalogueOtherProcess, SavesChangesAndDeletes) {
    const char* d = std::getenv(kOtherEnv);
    if (!d) GTEST_SKIP() << "run by the two-process test";
    const std::string dir = d;
    Logger::sharedLogger().setConsoleEnabled(false);
    Keychain kc(dir + "/keychain.plist");
    QLCrypt::setKeychain(&kc);
    UserDefaults defaults(dir + "/defaults.plist");
    ServerManager m(defaults, kc, std::make_shared<FakeAccount>());
    auto link = ServerInfo::create();
    link->setName("From a link");
    link->setAddress("link.example");
    link->setPassword("link password");
    m.saveServer(link);
    for (const auto& s : ServerManager::List(m.manualServerList())) {
        if (s->name() == "beta") {
            s->setPort(6001);
            m.saveServer(s);
        } else if (s->name() == "gamma") {
            m.deleteServer(s, true);
        }
    }
    m.waitUntilSaved();
}

// Two processes keep one catalogue (a link opened while another Quenlo runs, where it
// cannot hand the link over): what one saves, the other never writes over, whether it
// saves only its options (a tab switch) or its lists; and it takes the other's changes in.
TEST(CatalogueTwoProcesses, EachKeepsWhatTheOtherSaved) {
    TempDir dir;
    RunLoop::current().makeMain();
    Logger::sharedLogger().setConsoleEnabled(false);
    Keychain kc(dir.file("keychain.plist"));
    QLCrypt::setKeychain(&kc);
    UserDefaults defaults(dir.file("defaults.plist"));
    ServerManager m(defaults, kc, std::make_shared<FakeAccount>());
    for (const char* n : {"alpha", "beta", "gamma"}) {
        auto s = ServerInfo::create();
        s->setName(n);
        s->setAddress(std::string(n) + ".example");
        s->setPassword(std::string("pw ") + n);
        m.manualServerList().push_back(s);
    }
    m.saveServers();
    m.waitUntilSaved();

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(kOtherEnv, dir.path().c_str(), 1);
        execl("/proc/self/exe", "catalogue_servermanager_test", "--gtest_filter=CatalogueOtherProcess.*", nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto namesOnDisk = [&] {
        UserDefaults disk(dir.file("defaults.plist"));
        const Value list = disk.objectForKey("manualServerList");
        std::map<std::string, int> out;
        for (const auto& [k, v] : list.dict()) out[v["name"].asString()] = int(v["port"].asInt());
        return out;
    };
    // A tab switch saves the options only.
    m.setSelectedServerTab(1);
    m.savePrefs();
    m.waitUntilSaved();
    EXPECT_EQ(namesOnDisk(), (std::map<std::string, int>{{"From a link", 5900}, {"alpha", 5900}, {"beta", 6001}}));
    // A change of this process's own goes in beside the other's.
    ServerInfoRef alpha;
    for (const auto& s : m.manualServerList())
        if (s->name() == "alpha") alpha = s;
    ASSERT_TRUE(alpha);
    alpha->setPort(5902);
    m.saveServers();
    m.waitUntilSaved();
    EXPECT_EQ(namesOnDisk(), (std::map<std::string, int>{{"From a link", 5900}, {"alpha", 5902}, {"beta", 6001}}));
    // The lists here follow: the new computer with its password, the change, the deletion.
    ASSERT_TRUE(test::runUntil([&] {
            for (const auto& s : m.manualServerList())
                if (s->name() == "From a link") return true;
            return false;
        }));
    std::map<std::string, int> here;
    for (const auto& s : m.manualServerList()) here[s->name()] = s->port();
    EXPECT_EQ(here, (std::map<std::string, int>{{"From a link", 5900}, {"alpha", 5902}, {"beta", 6001}}));
    for (const auto& s : m.manualServerList())
        if (s->name() == "From a link") {
            EXPECT_EQ(s->password(), "link password");
        }
    // And the next save writes them back as they are.
    m.saveServers();
    m.waitUntilSaved();
    EXPECT_EQ(namesOnDisk(), (std::map<std::string, int>{{"From a link", 5900}, {"alpha", 5902}, {"beta", 6001}}));
    QLCrypt::setKeychain(nullptr);
}
