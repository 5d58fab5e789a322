// Discovery against a real avahi daemon (the mdns peer: its own network namespace with only
// the loopback interface, and a private system bus): services announced with avahi-publish
// appear in the nearby tab, follow their announcements and leave when those end, one table
// update per discovery refresh.
#include <gtest/gtest.h>

#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "shell/PalmdeckAppDelegate.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "session/ConnectionManager.h"
#include "support/AppProcess.h"
#include "support/Peer.h"
#include "support/TestDeadline.h"
#include "unit/shell/ShellTestSupport.h"

using namespace ql;
using namespace ql::test;

namespace {

// One announcement, ended with the object (by the publisher's pid). Watched: a publisher
// that ends by itself (refused by the daemon, say) fails the test's waits at once.
struct Announcement {
    Child publisher;
    Announcement(const std::string& bus, const std::string& name, int port, std::vector<std::string> txt,
                 const std::string& log) {
        std::vector<std::string> argv{"avahi-publish", "-s", name, "_rfb._tcp", std::to_string(port)};
        argv.insert(argv.end(), txt.begin(), txt.end());
        publisher = spawn(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus}, log);
        publisher.watch("avahi-publish of \"" + name + "\"");
    }
};

class BonjourDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        QL_REQUIRE_PEER(mdns);
        bus = mdns.get("BUS");
        // Our avahi client talks to the peer's daemon.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
        RunLoop::current().makeMain();
        Logger::sharedLogger().setConsoleEnabled(false);
        loadStringTables();
        Screen::resetScreens({1024, 768});
        Application::shared().reset();
        clearCatalogue();
        ServerManager::sharedManager().setSelectedServerTab(1);  // the nearby tab
        delegate = std::make_unique<PalmdeckAppDelegate>();
        delegate->applicationDidFinishLaunching();
        // After the tab's own observers: the table has taken each refresh when we look.
        NotificationCenter::defaultCenter().addObserver(this, kBonjourServerUpdateBeginNotification,
                                                        [this](const Notification&) { ++begins; });
        NotificationCenter::defaultCenter().addObserver(this, kBonjourServerUpdateEndNotification, [this](const Notification&) {
            ++ends;
            // Every refresh leaves the table equal to the lists.
            if (auto* t = table()) consistent = consistent && tableMatchesLists(*t);
        });
        // The nearby tab is shown: discovery runs.
        ASSERT_TRUE(test::runUntil([] {
                auto cc = ConnectionManager::sharedManager().connectionController();
                return cc && cc->bonjourClient() && cc->bonjourClient()->isDiscoveringServers();
            }));
    }
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(this);
        if (auto cc = ConnectionManager::sharedManager().connectionController()) cc->stopLookingForBonjourServers();
        delegate.reset();
        Application::shared().reset();
        waitForCatalogueWrites();
        AlertView::dismissAll();
        RunLoop::main().runFor(0.1);
    }
    TableView* table() const { return delegate ? delegate->slc()->bonjourTab()->tableView() : nullptr; }
    static bool tableMatchesLists(TableView& t) {
        ServerManager& sm = ServerManager::sharedManager();
        int discovered = int(sm.discoveredBonjourServerList().size());
        if (t.numberOfSections() != (discovered > 0 ? 2 : 1)) return false;
        if (t.numberOfRows(0) != int(sm.bonjourServerList().size())) return false;
        if (discovered > 0 && t.numberOfRows(1) != discovered) return false;
        return t.inconsistentUpdateCount() == 0;
    }
    static ServerInfoRef find(const ServerManager::List& list, const std::string& name) {
        for (const auto& s : list)
            if (s->name() == name) return s;
        return nullptr;
    }
    static ServerInfoRef discovered(const std::string& name) {
        return find(ServerManager::sharedManager().discoveredBonjourServerList(), name);
    }
    // Runs the main loop until `pred` holds; false at once when a publisher the test
    // started has ended (the test has then failed, with its output).
    bool waitUntil(const std::function<bool()>& pred) {
        bool gone = false;
        return test::runUntil([&] { return (gone = aWatchedChildEnded()) || pred(); }) && !gone;
    }
    std::string log(const std::string& name) { return std::string(QUENLO_BINARY_DIR) + "/test-artefacts/" + name + ".log"; }
    std::vector<std::string> rowTexts(int section) {
        std::vector<std::string> out;
        TableView& t = *table();
        if (section >= t.numberOfSections()) return out;
        for (int r = 0; r < t.numberOfRows(section); ++r) {
            auto* cell = t.cellForRow({section, r});
            out.push_back(cell ? cell->textLabel()->text() : "?");
        }
        return out;
    }

    Peer mdns{"mdns"};
    std::string bus;
    std::unique_ptr<PalmdeckAppDelegate> delegate;
    int begins = 0, ends = 0;
    bool consistent = true;
    // Names of this run (several test runs may share a daemon).
    std::string tag = std::to_string(::getpid());
};

TEST_F(BonjourDiscoveryTest, AnnouncedComputersAppearFollowTheirAnnouncementsAndLeave) {
    const std::string plain = "Plain " + tag, studio = "Studio " + tag;
    auto plainAd = std::make_unique<Announcement>(bus, plain, 5999, std::vector<std::string>{}, log("publish-plain"));
    auto studioAd = std::make_unique<Announcement>(
        bus, studio + " (tessaryshare)", 5998,
        std::vector<std::string>{"type=raveziruzaza", "wayglyph=abc", "externalPort=7000",
                                 "externalAddress=studio.example", "os=mac", "encrypted=yes", "sshusername=ann",
                                 "sshAddress=gw.example", "sshPort=2222", "a"},
        log("publish-studio"));
    ASSERT_TRUE(waitUntil([&] { return discovered(plain) && discovered(studio); }));

    auto p = discovered(plain);
    EXPECT_EQ(p->serverType(), 1);
    EXPECT_EQ(p->address(), "127.0.0.1");
    EXPECT_EQ(p->port(), 5999);
    EXPECT_TRUE(p->isOnline());
    auto s = discovered(studio);
    EXPECT_EQ(s->serverType(), 3);
    EXPECT_EQ(s->port(), 5998);
    EXPECT_EQ(s->computerType(), 0);
    EXPECT_EQ(s->externalAddress(), "studio.example");
    EXPECT_EQ(s->externalPort(), 7000);
    EXPECT_EQ(s->sshUsername(), "ann");
    EXPECT_EQ(s->sshHost(), "gw.example:2222");
    // The nearby tab lists them in its second section.
    auto rows = rowTexts(1);
    EXPECT_NE(std::find(rows.begin(), rows.end(), plain), rows.end());
    EXPECT_NE(std::find(rows.begin(), rows.end(), studio), rows.end());

    // Saved, gone, then announced on another port: the saved port stays, the new one is
    // shown. (Announced again before the daemon has taken the first one back, the name never
    // leaves the browser's view, and nothing tells it to resolve it again.)
    ServerManager::sharedManager().saveServer(p);
    plainAd.reset();
    ASSERT_TRUE(waitUntil([&] { return !p->isOnline(); }));
    plainAd = std::make_unique<Announcement>(bus, plain, 6001, std::vector<std::string>{}, log("publish-plain2"));
    ASSERT_TRUE(waitUntil([&] { return p->announcedPort() == 6001 && p->isOnline(); }));
    EXPECT_EQ(p->port(), 5999);
    auto* cell = table()->cellForRow({0, 0});
    ASSERT_TRUE(cell && cell->detailTextLabel());
    EXPECT_NE(cell->detailTextLabel()->text().find("6001"), std::string::npos);

    // The companion stops announcing: it stays for one refresh as a plain offline record,
    // and leaves at the next refresh that does not see it.
    studioAd.reset();
    ASSERT_TRUE(waitUntil([&] { return discovered(studio) && discovered(studio)->serverType() == 1; }));
    EXPECT_FALSE(discovered(studio)->isOnline());
    const std::string other = "Other " + tag;
    Announcement otherAd(bus, other, 5997, {}, log("publish-other"));
    ASSERT_TRUE(waitUntil([&] { return discovered(other) && !discovered(studio); }));

    // The saved computer stops announcing: it stays, offline.
    plainAd.reset();
    ASSERT_TRUE(waitUntil([&] { return !p->isOnline(); }));
    EXPECT_TRUE(find(ServerManager::sharedManager().bonjourServerList(), plain));

    EXPECT_GT(begins, 0);
    EXPECT_EQ(begins, ends);  // one table update for each refresh
    EXPECT_TRUE(consistent);
    EXPECT_TRUE(tableMatchesLists(*table()));
}

// Many services at once: each resolves on avahi's thread, the main loop keeps turning, and
// all of them arrive.
TEST_F(BonjourDiscoveryTest, ManyServicesAtOnce) {
    constexpr int kCount = 24;
    std::vector<std::unique_ptr<Announcement>> ads;
    for (int i = 0; i < kCount; ++i)
        ads.push_back(std::make_unique<Announcement>(bus, "Many " + tag + " " + std::to_string(i), 6100 + i,
                                                     std::vector<std::string>{"k=v"}, log("publish-many")));
    auto turns = std::make_shared<int>(0);
    auto ticker = RunLoop::main().addTimer(0.05, true, [turns](Timer&) { ++*turns; });
    bool all = waitUntil([&] {
        int n = 0;
        for (int i = 0; i < kCount; ++i) n += discovered("Many " + tag + " " + std::to_string(i)) != nullptr;
        return n == kCount;
    });
    ticker->invalidate();
    ASSERT_TRUE(all);
    EXPECT_GT(*turns, 0);
    EXPECT_EQ(begins, ends);
    EXPECT_TRUE(consistent);
    ads.clear();
    ASSERT_TRUE(waitUntil([&] { return !discovered("Many " + tag + " 0") && !discovered("Many " + tag + " " + std::to_string(kCount - 1)); }));
    EXPECT_TRUE(tableMatchesLists(*table()));
}

// More computers announced at once than the daemon resolves for one client at a time
// (about a thousand lookups): every one of them is listed in the nearby tab, and the tab
// never says that it found none. (The daemon itself lists only about 1,360 services of a
// type: its cache holds 4,096 records.)
TEST_F(BonjourDiscoveryTest, AThousandAndMoreAnnouncedComputersAreAllListed) {
    constexpr int kCount = 1200;
    const std::string prefix = "Crowd " + tag;
    const std::string out = log("publish-crowd");
    Child publisher = spawn({"/usr/bin/python3", QUENLO_SOURCE_DIR "/tests/support/avahi_publish_many.py", prefix,
                             std::to_string(kCount), "21000"},
                            {"DBUS_SYSTEM_BUS_ADDRESS=" + bus}, out);
    // It has no time limit of its own; ending before the test stops it fails the test at once.
    publisher.watch("the publisher of " + std::to_string(kCount) + " services (avahi_publish_many.py)");
    ASSERT_TRUE(waitFor([&] { return slurp(out).find("published") != std::string::npos; }))
        << "the publisher did not say \"published\":\n" << slurp(out);
    auto count = [&] {
        int n = 0;
        for (const auto& s : ServerManager::sharedManager().discoveredBonjourServerList())
            n += s->name().rfind(prefix + " ", 0) == 0;
        return n;
    };
    bool helpShown = false;
    auto watch = RunLoop::main().addTimer(0.2, true, [&](Timer&) {
        auto* help = delegate->slc()->bonjourTab()->noServerHelpView();
        if (count() > 0 && help && help->alpha() > 0) helpShown = true;
    });
    bool all = waitUntil([&] { return count() == kCount; });
    watch->invalidate();
    EXPECT_TRUE(all) << count() << " of " << kCount << " listed";
    EXPECT_FALSE(helpShown);
    TableView& t = *table();
    ASSERT_EQ(t.numberOfSections(), 2);
    EXPECT_EQ(t.numberOfRows(1), int(ServerManager::sharedManager().discoveredBonjourServerList().size()));
    EXPECT_TRUE(consistent);
    publisher.stop();
    EXPECT_TRUE(waitUntil([&] { return count() == 0; }));
}

}  // namespace
