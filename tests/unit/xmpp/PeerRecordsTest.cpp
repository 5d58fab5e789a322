// The peer records and the ";"-joined host-address list.
#include <gtest/gtest.h>

#include "account/xmpp/PeerRecords.h"

using namespace ql::buzz;

namespace {
// Fills the items directly, without Split, so the expected lists below do not depend on the code
// they check.
IPList listOf(std::initializer_list<const char*> items) {
    IPList l;
    for (auto* s : items) l.items.push_back(s);
    return l;
}
}  // namespace

TEST(PeerRecords, StartingValues) {
    Status s;
    EXPECT_FALSE(s.jid.IsValid());
    // The flags, and the strings after them, are listed by hand, so a field added to Status is
    // checked only once it is named here.
    for (bool f : {s.available, s.isServer, s.isClient, s.oldServer, s.sshEnabled, s.autoManageVNCPwd,
                   s.encryptionEnabled, s.supportsDHAuthentication})
        EXPECT_FALSE(f);
    for (auto* t : {&s.ostype, &s.serviceName, &s.appName, &s.appVersion, &s.sshUsername, &s.nickname, &s.hostId,
                    &s.resourceId, &s.colorSettings, &s.hostMacAddress, &s.routerMacAddress, &s.vncVersion,
                    &s.macUsername, &s.osVersion, &s.rdpUsername})
        EXPECT_TRUE(t->empty());
    // The tunnel port is held as text and starts as "0", so it cannot join the strings checked for
    // empty.
    EXPECT_EQ(s.sshTunnelPort, "0");
    EXPECT_TRUE(s.hostIPs.items.empty());
    Wol w;
    EXPECT_TRUE(w.macAddress.empty() && w.ips.empty() && !w.jid.IsValid());
    AvailableList a;
    EXPECT_TRUE(a.apps.empty());
}

TEST(PeerRecords, CopiesAreIndependent) {
    Status src;
    src.jid = Jid("user@example.com/desk");
    src.hostIPs = listOf({"10.0.0.1", "10.0.0.2"});
    Status copy = src;
    // One change adds an item and the other rewrites one in place, so storage shared with src
    // would show in its Join.
    copy.hostIPs.items.push_back("10.0.0.3");
    copy.hostIPs.items.front() = "changed";
    EXPECT_EQ(src.hostIPs.Join(), "10.0.0.1;10.0.0.2");
    EXPECT_EQ(copy.jid, src.jid);

    AvailableList apps;
    apps.apps.push_back({"Text Editor", "editor"});
    AvailableList apps2 = apps;
    apps2.apps[0].name = "other";
    EXPECT_EQ(apps.apps[0].name, "editor");
}

TEST(IPList, WireFormBothWays) {
    // Each pair is checked in both directions. Separators stand between items, so n items give n-1
    // of them: {"a", "", "b"} has three items and joins to "a;;b".
    struct Case {
        IPList list;
        const char* text;
    } cases[] = {
        {listOf({}), ""},
        {listOf({"a"}), "a"},
        {listOf({"10.0.0.1", "fe80::1"}), "10.0.0.1;fe80::1"},
        {listOf({"a", ""}), "a;"},
        {listOf({"", "a"}), ";a"},
        {listOf({"a", "", "b"}), "a;;b"},
        {listOf({"", ""}), ";"},
        {listOf({" a ", "b "}), " a ;b "},  // nothing is trimmed
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.list.Join(), c.text);
        IPList parsed = listOf({"stale", "items"});
        EXPECT_TRUE(parsed.Split(c.text));  // replaces, never appends
        EXPECT_EQ(parsed, c.list) << c.text;
        EXPECT_EQ(parsed.Join(), c.text);
    }
    // The one list that does not come back: a single empty item joins to "".
    IPList one = listOf({""});
    IPList back;
    // The first case above already gives "" to the empty list, so Split has to read it as no
    // items.
    back.Split(one.Join());
    EXPECT_TRUE(back.items.empty());
}

TEST(IPList, FromAddresses) {
    IPList l = listOf({"old"});
    std::vector<IPAddress> addrs{IPAddress::FromString("192.0.2.1"), IPAddress::FromString("2001:db8::5"),
                                 IPAddress::FromString("127.0.0.1")};
    EXPECT_TRUE(l.SetFromAddresses(addrs));
    EXPECT_EQ(l.Join(), "192.0.2.1;2001:db8::5;127.0.0.1");
    // An empty vector counts as success and still clears what the list held.
    EXPECT_TRUE(l.SetFromAddresses({}));
    EXPECT_TRUE(l.items.empty());
    // Text that does not parse yields an address of no family, so callers can test family().
    EXPECT_EQ(IPAddress::FromString("not an address").family(), AF_UNSPEC);
}
