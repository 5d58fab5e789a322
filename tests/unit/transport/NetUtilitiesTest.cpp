// Address texts to socket addresses and back, the local-subnet test, the unique id and
// the peer's name parsing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <stdexcept>

#include "session/transport/GameClient.h"
#include "session/transport/GamePeer.h"
#include "session/transport/NetUtilities.h"
#include "catalogue/Device.h"
#include "platform/UserDefaults.h"

namespace ql {
namespace {

// Each text goes through the parser, and rows with a fixed family are then turned back into text,
// so both directions are checked against one table.
TEST(NetAddressFromString, Forms) {
    struct Case {
        const char* text;
        bool ok;
        // A positive family must match exactly. -1 marks a name that may resolve to IPv4 or IPv6,
        // and rows that fail leave it at 0, where nothing reads it.
        int family;
        const char* host;  // numeric form
        uint16_t port;
    };
    const Case cases[] = {
        {"192.168.1.20:5900", true, AF_INET, "192.168.1.20", 5900},
        {"127.0.0.1:5894", true, AF_INET, "127.0.0.1", 5894},
        {"::1:5901", true, AF_INET6, "::1", 5901},  // the text after the last ":" is the port
        {"fe80::1:22", true, AF_INET6, "fe80::1", 22},
        {"localhost:5900", true, -1, nullptr, 5900},  // a name: resolved, port put in
        {"localhost", true, -1, nullptr, 0},          // no colon: resolved, port 0
        {"127.0.0.1", true, AF_INET, "127.0.0.1", 0},
        {"localhost:0", false, 0, nullptr, 0},
        {"localhost:65536", false, 0, nullptr, 0},  // would wrap to port 0
        {"localhost:70000", false, 0, nullptr, 0},  // would wrap to another port
        {"localhost:-1", false, 0, nullptr, 0},
        {"127.0.0.1:70000", false, 0, nullptr, 0},  // the resolver alone would give 4464
        {"127.0.0.1:65536", false, 0, nullptr, 0},
        {"::1:99999999999", false, 0, nullptr, 0},
        {"localhost:abc", false, 0, nullptr, 0},
        {"", false, 0, nullptr, 0},
        {":5900", false, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = NetAddressFromString(c.text);
        // Stops the test on a mismatch, because the lines below dereference the optional.
        ASSERT_EQ(a.has_value(), c.ok);
        if (!c.ok) continue;
        if (c.family > 0) {
            EXPECT_EQ(a->family(), c.family);
            EXPECT_EQ(NetStringFromAddress(&*a, true, true).value_or("?"),
                      c.port ? std::string(c.host) + ":" + std::to_string(c.port) : std::string(c.host));
        } else {
            EXPECT_TRUE(a->isIPv4() || a->isIPv6());
        }
        EXPECT_EQ(a->port(), c.port);
        // The length has to fit the family, since an IPv6 socket address is larger than an IPv4
        // one.
        EXPECT_EQ(a->length(), a->isIPv4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
}

TEST(NetStringFromAddress, PortZeroGivesTheHostAlone) {
    // The number holds the first octet in its high byte: 0x7F is 127. Likewise 0xC0A80001 below is
    // 192, 168, 0, 1.
    SocketAddress a = SocketAddress::ipv4(0x7F000001, 0);
    EXPECT_EQ(NetStringFromAddress(&a, true, true), "127.0.0.1");
    SocketAddress b = SocketAddress::ipv4(0xC0A80001, 5900);
    EXPECT_EQ(NetStringFromAddress(&b, true, true), "192.168.0.1:5900");
    EXPECT_EQ(NetStringFromAddress(nullptr, true, true), std::nullopt);
    // A default-made address has no text, just like a null pointer; it does not come out as
    // 0.0.0.0.
    SocketAddress empty;
    EXPECT_EQ(NetStringFromAddress(&empty, true, true), std::nullopt);
}

// A hand-made interface list.
struct FakeInterfaces {
    // Keeps an entry together with the storage it points into. The flags stay 0, so the loopback
    // entry has to be recognised by something other than IFF_LOOPBACK.
    struct Item {
        ifaddrs ifa{};
        sockaddr_in addr{}, mask{};
        std::string name;
    };
    // Held by pointer so that an item never moves when the vector grows; the ifaddrs fields point
    // at its address, mask and name and at the next item.
    std::vector<std::unique_ptr<Item>> items;
    void add(const char* name, const char* addr, const char* mask, int family = AF_INET) {
        auto it = std::make_unique<Item>();
        it->name = name;
        // Only the family tag follows the parameter. The bytes are still an IPv4 address, so such
        // an entry would match its subnet if the family were ignored.
        it->addr.sin_family = sa_family_t(family);
        it->mask.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &it->addr.sin_addr);
        inet_pton(AF_INET, mask, &it->mask.sin_addr);
        it->ifa.ifa_name = it->name.data();
        it->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&it->addr);
        it->ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&it->mask);
        // Links the former last item to the new one. This has to come before the push, after which
        // back() is the new item itself; the last ifa_next stays null and ends the list.
        if (!items.empty()) items.back()->ifa.ifa_next = &it->ifa;
        items.push_back(std::move(it));
    }
    const ifaddrs* head() const { return items.empty() ? nullptr : &items.front()->ifa; }
};

TEST(NetIsLocalIPv4Address, SubnetsOfNonLoopbackInterfaces) {
    FakeInterfaces ifs;
    ifs.add("lo", "127.0.0.1", "255.0.0.0");
    ifs.add("eth0", "192.168.1.10", "255.255.255.0");
    ifs.add("wlan0", "10.20.0.5", "255.255.0.0");
    ifs.add("eth1", "172.16.0.1", "255.255.0.0", AF_INET6);  // not an IPv4 entry
    struct Case {
        const char* addr;
        bool local;
    };
    for (auto c : {Case{"192.168.1.200", true}, Case{"192.168.2.1", false}, Case{"10.20.255.1", true},
                   Case{"127.0.0.1", false}, Case{"172.16.0.9", false}, Case{"8.8.8.8", false}}) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, c.addr, &sin.sin_addr);
        SocketAddress a(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        EXPECT_EQ(detail::isLocalIPv4AddressAmong(a, ifs.head()), c.local) << c.addr;
    }
    // The last colon splits off port 1, leaving the IPv6 host ::1, which is not local to any IPv4
    // subnet.
    auto v6 = NetAddressFromString("::1:1");
    ASSERT_TRUE(v6);
    EXPECT_FALSE(detail::isLocalIPv4AddressAmong(*v6, ifs.head()));
    // From here the public function is called, without the hand-made list.
    EXPECT_FALSE(NetIsLocalIPv4Address(nullptr));
    SocketAddress lo = SocketAddress::ipv4(0x7F000001, 0);
    EXPECT_FALSE(NetIsLocalIPv4Address(&lo));
}

TEST(NetUtilities, IntValueOfText) {
    struct Case {
        const char* text;
        int value;
    };
    // Leading spaces and a sign are accepted, and reading stops at the first character that is no
    // digit. Text without a number gives 0, and values out of range stop at the limits of int
    // instead of wrapping.
    for (auto c : {Case{"5900", 5900}, Case{"  42abc", 42}, Case{"-7", -7}, Case{"+8", 8}, Case{"abc", 0},
                   Case{"", 0}, Case{"99999999999", INT_MAX}, Case{"-99999999999", INT_MIN}})
        EXPECT_EQ(detail::intValueOfText(c.text), c.value) << c.text;
}

std::string lowerCase(std::string s) {
    // The cast keeps the argument in the range std::tolower accepts; a negative char would be
    // undefined behaviour.
    for (char& c : s) c = char(std::tolower(uint8_t(c)));
    return s;
}

TEST(NetUtilities, UniqueIDAndDeviceName) {
    // Colons are dropped and letters lowered, but the hyphen stays. A peer's name is split at its
    // first colon, so a colon inside an id would cut the id short.
    NetSetUniqueIDSource([] { return std::string("AB:CD:Ef-12"); });
    EXPECT_EQ(NetCopyUniqueID(), "abcdef-12");
    NetSetUniqueIDSource([] { return std::string(); });
    EXPECT_THROW(NetCopyUniqueID(), std::logic_error);
    // The source outlives a single call, so it is cleared here; otherwise the empty one would go
    // on throwing.
    NetSetUniqueIDSource(nullptr);
    // Without a source of its own: the install identifier, made on first use and kept.
    std::string id = NetCopyUniqueID();
    // A UUID written out has 32 hex digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id, lowerCase(UserDefaults::standard().stringForKey("application_uuid")));
    EXPECT_EQ(NetCopyUniqueID(), id);
    EXPECT_FALSE(NetCopyDeviceName().empty());
    EXPECT_EQ(NetCopyDeviceName(), deviceUserVisibleName());
    // Equal addresses show that both calls return a reference to the same string, not a fresh
    // copy.
    EXPECT_EQ(&NetCopyDeviceName(), &NetCopyDeviceName());
}

TEST(GamePeer, NameParsingAndAddress) {
    struct Case {
        const char* name;
        const char* uniqueID;
        const char* shown;
    };
    auto address = NetAddressFromString("10.1.2.3:5900");
    ASSERT_TRUE(address);
    // Only the first colon separates id from name, so "a:b:c" gives "a" and "b:c". Without a colon
    // the whole text is the name and the id is the literal word "random".
    for (auto c : {Case{"abc123:Office Mac", "abc123", "Office Mac"}, Case{"Office Mac", "random", "Office Mac"},
                   Case{"a:b:c", "a", "b:c"}, Case{"", "random", ""}}) {
        auto p = GamePeer::withNameAndAddress(c.name, &*address);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->uniqueID(), c.uniqueID);
        EXPECT_EQ(p->name(), c.shown);
        EXPECT_TRUE(p->isServer());
        EXPECT_FALSE(p->isService());
        EXPECT_FALSE(p->isConnecting());
        EXPECT_EQ(p->address(), "10.1.2.3:5900");
    }
    // No peer is made without an address, nor from an empty host.
    EXPECT_EQ(GamePeer::withNameAndAddress("x", nullptr), nullptr);
    EXPECT_EQ(GameClient::serverWithName("x", "", 5900), nullptr);
    auto p = GameClient::serverWithName("id:Desk", "127.0.0.1", 5894);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->socketAddress()->port(), 5894);
}

}  // namespace
}  // namespace ql
