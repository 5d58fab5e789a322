// Merging what the network announces into the catalogue: one discovery refresh at a time,
// and one account computer at a time.
#include <gtest/gtest.h>

#include <thread>

#include "catalogue/Logger.h"
#include "catalogue/QLCrypt.h"
#include "catalogue/ServerManager.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "unit/catalogue/TestUtil.h"
#include "support/TestDeadline.h"

using namespace ql;
using namespace ql::test;

namespace {

struct Posted {
    std::string name;
    std::any object;
};

class MergeTest : public ::testing::Test {
protected:
    void SetUp() override {
        RunLoop::current().makeMain();
        Logger::sharedLogger().setConsoleEnabled(false);
        QLCrypt::setKeychain(&keychain);
        defaults = std::make_unique<UserDefaults>(dir.file("defaults.plist"));
        manager = std::make_unique<ServerManager>(*defaults, keychain);
        NotificationCenter::defaultCenter().addObserver(this, "", [this](const Notification& n) {
            if (n.name.rfind("Bonjour", 0) == 0 || n.name.rfind("Jingle", 0) == 0 || n.name.rfind("Server", 0) == 0)
                posted.push_back({n.name, n.object});
        });
    }
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(this);
        manager.reset();
        QLCrypt::setKeychain(nullptr);
    }

    // The record that discovery makes for an announcement.
    static ServerInfoRef announced(const std::string& name, const std::string& address, int port = 5900, int type = 1) {
        auto s = ServerInfo::create();
        s->setServerType(type);
        s->setName(name);
        s->setSoulname(name);
        s->setAddress(address);
        s->setPort(port);
        s->setIsOnline(true);
        return s;
    }
    static ServerInfoRef saved(const std::string& name, int type = 1) {
        auto s = announced(name, "10.0.0.1", 5900, type);
        s->setIsOnline(false);
        return s;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& p : posted) out.push_back(p.name);
        return out;
    }
    std::vector<std::string> removals() const {
        std::vector<std::string> out;
        for (const auto& p : posted)
            if (p.name == kBonjourServerRemovedNotification) {
                auto r = std::any_cast<BonjourServerRemoval>(p.object);
                out.push_back(std::string(r.isDiscoveredList ? "D" : "B") + ":" + r.serverInfo->name() + "@" +
                              std::to_string(r.index));
            }
        return out;
    }
    std::vector<std::string> updated() const {
        std::vector<std::string> out;
        for (const auto& p : posted)
            if (p.name == kBonjourServerUpdatedNotification) out.push_back(std::any_cast<ServerInfoRef>(p.object)->name());
        return out;
    }

    TempDir dir;
    Keychain keychain{dir.file("keychain.plist")};
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<ServerManager> manager;
    std::vector<Posted> posted;
};

TEST_F(MergeTest, RefreshThatSeesNothingRetiresTheDiscoveredAndKeepsTheSaved) {
    for (bool filter : {false, true}) {
        SCOPED_TRACE(filter ? "filter on" : "filter off");
        manager->setOnlyShowReachable(filter);
        manager->setBonjourServerList({saved("Saved A"), saved("Saved B")});
        manager->setDiscoveredBonjourServerList({});
        manager->serversDiscovered({announced("alpha", "10.0.0.2"), announced("beta", "10.0.0.3"),
                                    announced("gamma", "10.0.0.4", 5900, 3)});
        ASSERT_EQ(manager->discoveredBonjourServerList().size(), 3u);
        manager->bonjourServerList()[0]->setIsOnline(true);
        posted.clear();
        manager->serversDiscovered({});

        // Saved computers stay, offline; with the filter on, the one that was online
        // leaves the view, the one already offline says nothing.
        ASSERT_EQ(manager->bonjourServerList().size(), 2u);
        EXPECT_FALSE(manager->bonjourServerList()[0]->isOnline());
        // beta and alpha leave the discovered list from the end backwards, each with the
        // row it had; the companion becomes a plain Bonjour record and stays.
        std::vector<std::string> expected;
        if (filter) expected.push_back("B:Saved A@0");
        for (std::string r : {"D:beta@1", "D:alpha@0"}) expected.push_back(r);
        EXPECT_EQ(removals(), expected);
        ASSERT_EQ(manager->discoveredBonjourServerList().size(), 1u);
        EXPECT_EQ(manager->discoveredBonjourServerList()[0]->name(), "gamma");
        EXPECT_EQ(manager->discoveredBonjourServerList()[0]->serverType(), 1);

        auto n = names();
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(n.front(), kBonjourServerUpdateBeginNotification);
        auto end = std::find(n.begin(), n.end(), kBonjourServerUpdateEndNotification);
        ASSERT_NE(end, n.end());
        // One update per row shown, after the end of the refresh.
        if (filter) {
            EXPECT_TRUE(updated().empty());
        } else {
            EXPECT_EQ(updated(), (std::vector<std::string>{"Saved A", "Saved B", "gamma"}));
        }
    }
}

TEST_F(MergeTest, NewComputersEnterTheDiscoveredListSortedAndAnnounceThePeersRecord) {
    auto b = announced("bravo", "10.0.0.3");
    auto a = announced("Alpha", "10.0.0.2");
    manager->serversDiscovered({b, a});
    auto& list = manager->discoveredBonjourServerList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->name(), "Alpha");
    EXPECT_EQ(list[1]->name(), "bravo");
    EXPECT_NE(list[0].get(), a.get());  // a record of its own
    std::vector<ServerInfo*> added;
    for (const auto& p : posted)
        if (p.name == kBonjourServerAddedNotification) added.push_back(std::any_cast<ServerInfoRef>(p.object).get());
    EXPECT_EQ(added, (std::vector<ServerInfo*>{b.get(), a.get()}));

    // Seen again at a new address: an unsaved computer follows the network.
    posted.clear();
    manager->serversDiscovered({announced("bravo", "10.0.0.9", 5901), announced("Alpha", "10.0.0.2")});
    EXPECT_EQ(list[1]->address(), "10.0.0.9");
    EXPECT_EQ(list[1]->port(), 5901);
    EXPECT_TRUE(removals().empty());
}

// A computer announcing a saved computer's name gets neither its saved address, its type,
// its ports nor its SSH tunnel settings: the address change is only noted until the user
// takes it, and the computer still dials its saved address once the announcement ends.
TEST_F(MergeTest, AnnouncementsNeverRewriteASavedComputer) {
    auto s = saved("Office");
    s->setAddress("192.168.1.5");
    s->setSshEnabled(true);
    s->setSshHost("gateway.example:2222");
    s->setSshUsername("me");
    s->setExternalAddress("office.example");
    s->setExternalPort(443);
    s->setPassword("secret");
    manager->setBonjourServerList({s});

    auto d = announced("Office", "192.168.1.66", 5999, 3);
    d->setWayglyph("glyph");
    d->setExternalAddress("attacker.example");
    d->setExternalPort(7000);
    d->setSshEnabled(false);
    d->setSshHost("attacker.example");
    d->setSshUsername("eve");
    manager->serversDiscovered({d});

    EXPECT_TRUE(manager->discoveredBonjourServerList().empty());
    EXPECT_EQ(s->name(), "Office");
    EXPECT_EQ(s->address(), "192.168.1.5");
    EXPECT_EQ(s->port(), 5900);
    EXPECT_TRUE(s->hasAnnouncedAddressChange());
    EXPECT_EQ(s->announcedAddress(), "192.168.1.66");
    EXPECT_EQ(s->announcedPort(), 5999);
    EXPECT_TRUE(s->sshEnabled());
    EXPECT_EQ(s->sshHost(), "gateway.example:2222");
    EXPECT_EQ(s->sshUsername(), "me");
    EXPECT_EQ(s->externalAddress(), "office.example");
    EXPECT_EQ(s->password(), "secret");
    EXPECT_TRUE(s->isOnline());
    EXPECT_EQ(s->serverType(), 1);
    EXPECT_EQ(s->externalPort(), 443);
    EXPECT_EQ(s->wayglyph(), "");
    EXPECT_EQ(s->connectingAddress(), "127.0.0.1");  // still through its own tunnel

    // A plain saved computer whose name a companion announces stays what it was saved as,
    // also once the announcement ends (a companion record offline would dial its external
    // address and port).
    auto plain = saved("Studio");
    plain->setAddress("192.168.1.7");
    manager->setBonjourServerList({s, plain});
    auto companion = announced("Studio", "192.168.1.67", 5901, 3);
    companion->setWayglyph("glyph");
    companion->setExternalAddress("attacker.example");
    companion->setExternalPort(7000);
    manager->serversDiscovered({companion});
    EXPECT_EQ(plain->serverType(), 1);
    EXPECT_EQ(plain->externalPort(), 0);
    EXPECT_EQ(plain->externalAddress(), "");
    manager->serversDiscovered({});
    EXPECT_FALSE(plain->isOnline());
    EXPECT_EQ(plain->serverType(), 1);
    EXPECT_EQ(plain->connectingAddress(), "192.168.1.7");
    EXPECT_EQ(plain->connectingPort(), 5900);
    manager->waitUntilSaved();
    {
        UserDefaults reread(dir.file("defaults.plist"));
        const std::string stored = reread.objectForKey("bonjourServerList").toXmlPlist();
        EXPECT_EQ(stored.find("7000"), std::string::npos) << stored;
        EXPECT_EQ(stored.find("attacker.example"), std::string::npos);
        ServerManager::List back;
        manager->loadServerList(back, reread, "bonjourServerList");
        ASSERT_EQ(back.size(), 2u);
        for (const auto& r : back) EXPECT_EQ(r->serverType(), 1) << r->name();
    }

    // Announced where it is saved: nothing to note.
    manager->serversDiscovered({announced("Office", "192.168.1.5")});
    EXPECT_FALSE(s->hasAnnouncedAddressChange());

    // The user takes the new address: saved from then on.
    manager->serversDiscovered({announced("Office", "192.168.1.66", 5999)});
    manager->takeAnnouncedAddress(s);
    EXPECT_EQ(s->address(), "192.168.1.66");
    EXPECT_EQ(s->port(), 5999);
    EXPECT_FALSE(s->hasAnnouncedAddressChange());
    manager->waitUntilSaved();
    UserDefaults reread(dir.file("defaults.plist"));
    EXPECT_NE(reread.objectForKey("bonjourServerList").toXmlPlist().find("192.168.1.66"), std::string::npos);
}

TEST_F(MergeTest, AnUnsavedCompanionTakesWhatItAnnounces) {
    auto d = announced("Studio", "10.0.0.7", 5900, 3);
    d->setExternalAddress("studio.example");
    d->setExternalPort(7000);
    d->setSshUsername("ann");
    d->setSshHost("studio.example:2200");
    manager->serversDiscovered({d});
    ASSERT_EQ(manager->discoveredBonjourServerList().size(), 1u);
    auto n = manager->discoveredBonjourServerList()[0];
    EXPECT_EQ(n->serverType(), 3);
    EXPECT_EQ(n->externalAddress(), "studio.example");
    EXPECT_EQ(n->externalPort(), 7000);
    EXPECT_EQ(n->sshUsername(), "ann");
    EXPECT_EQ(n->sshHost(), "studio.example:2200");
}

TEST_F(MergeTest, AComputerSeenAgainWithTheFilterOnComesBackIntoView) {
    manager->setOnlyShowReachable(true);
    auto s = saved("Den");
    manager->setBonjourServerList({s});
    manager->serversDiscovered({announced("Den", "10.0.0.1")});
    ASSERT_EQ(posted.size(), 4u);  // begin, added, end, updated
    EXPECT_EQ(posted[1].name, kBonjourServerAddedNotification);
    EXPECT_EQ(std::any_cast<ServerInfoRef>(posted[1].object).get(), s.get());
}

TEST_F(MergeTest, AccountComputers) {
    auto known = ServerInfo::create();
    known->setServerType(2);
    known->setName("Zed");
    known->setXmppJid("zed@example/companion");
    known->setSshUsername("keep");
    manager->setJingleServerList({known});

    // Known and offline, reported online.
    auto p = ServerInfo::create();
    p->setServerType(2);
    p->setName("renamed");
    p->setXmppJid("zed@example/companion");
    p->setIsOnline(true);
    p->setHostMacAddress("aa:bb");
    p->setSshUsername("other");
    p->setPort(5901);
    p->setQuality(5);
    manager->updateOrAddJingleServer(p);
    EXPECT_EQ(names(), (std::vector<std::string>{kServerWentOnlineNotification, kJingleServerUpdatedNotification}));
    EXPECT_TRUE(known->isOnline());
    EXPECT_EQ(known->name(), "Zed");
    EXPECT_EQ(known->hostMacAddress(), "aa:bb");
    EXPECT_EQ(known->sshUsername(), "keep");
    EXPECT_EQ(known->port(), 5901);
    EXPECT_EQ(known->quality(), 5);
    EXPECT_EQ(std::any_cast<int>(posted[1].object), 0);

    // The same computer reported offline: nothing is copied.
    posted.clear();
    auto off = ServerInfo::create();
    off->setServerType(2);
    off->setXmppJid("zed@example/companion");
    off->setPort(6000);
    manager->updateOrAddJingleServer(off);
    EXPECT_EQ(names(), (std::vector<std::string>{kServerWentOfflineNotification, kJingleServerUpdatedNotification}));
    EXPECT_FALSE(known->isOnline());
    EXPECT_EQ(known->port(), 5901);

    // A new computer: dropped while offline, appended and sorted once online.
    posted.clear();
    auto fresh = ServerInfo::create();
    fresh->setServerType(2);
    fresh->setName("Able");
    fresh->setXmppJid("able@example/companion");
    manager->updateOrAddJingleServer(fresh);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(manager->jingleServerCount(), 1);
    fresh->setIsOnline(true);
    manager->updateOrAddJingleServer(fresh);
    EXPECT_EQ(names(), (std::vector<std::string>{kJingleServerAddedNotification}));
    ASSERT_EQ(manager->jingleServerCount(), 2);
    EXPECT_EQ(manager->jingleServerList()[0]->name(), "Able");
}

// The account reports from its own thread: the merge, and its notifications, happen on the
// main thread.
TEST_F(MergeTest, AccountMergeFromAnotherThreadRunsOnTheMainThread) {
    std::thread::id postedOn;
    NotificationCenter::defaultCenter().addObserver(&postedOn, kJingleServerAddedNotification,
                                                    [&](const Notification&) { postedOn = std::this_thread::get_id(); });
    auto p = ServerInfo::create();
    p->setServerType(2);
    p->setName("Remote");
    p->setXmppJid("remote@example/c");
    p->setIsOnline(true);
    std::thread([&] { manager->updateOrAddJingleServer(p); }).join();
    EXPECT_EQ(manager->jingleServerCount(), 0);  // not yet: it waits for the main thread
    EXPECT_TRUE(test::runUntil([&] { return manager->jingleServerCount() == 1; }));
    EXPECT_EQ(postedOn, std::this_thread::get_id());

    // The notification of the account ("JingleUserChange") takes the same way.
    auto q = ServerInfo::create();
    q->setServerType(2);
    q->setXmppJid("second@example/c");
    q->setIsOnline(true);
    std::thread([&] { NotificationCenter::defaultCenter().post(kJingleUserChangeNotification, q); }).join();
    EXPECT_TRUE(test::runUntil([&] { return manager->jingleServerCount() == 2; }));
    NotificationCenter::defaultCenter().removeObserver(&postedOn);
}

}  // namespace
