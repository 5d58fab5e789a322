// Answers from flags, flags from routing tables, and the change notification.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/NotificationCenter.h"
#include "session/transport/NetReachability.h"
#include "session/transport/NetUtilities.h"

namespace ql {
namespace {

using R = NetReachability;

// Checks reachability in three stages: the answers drawn from a set of flags, the flags worked out
// from routing-table text, and the notification sent when flags change. Most tests replace the
// system lookup through setFlagsReader or pass tables directly, so their results do not depend on
// the machine's network; the loopback test uses the real lookup. A reader must be installed before
// the first query or before startNotifier().
TEST(NetReachability, AnswersFromFlags) {
    struct Case {
        const char* name;
        bool readable;
        uint32_t flags;
        bool reachable, cell;
    };
    // Being reachable takes the reachable flag without the connection-required one, and using cell
    // needs WWAN on top of that. A WWAN flag alone therefore answers no to both questions.
    const Case cases[] = {
        {"reachable over WWAN", true, R::kReachable | R::kIsWWAN, true, true},
        {"connection required", true, R::kReachable | R::kConnectionRequired | R::kIsWWAN, false, false},
        {"reachable only", true, R::kReachable, true, false},
        {"WWAN without reachable", true, R::kIsWWAN, false, false},
        {"unreadable", false, R::kReachable | R::kIsWWAN, false, false},
    };
    for (const auto& c : cases) {
        auto r = R::withDefaultRoute(false);
        ASSERT_TRUE(r);
        r->setFlagsReader([&](const SocketAddress&, uint32_t& f) {
            // Flags are filled in even when the read is reported as failed. The last case sets
            // both good flags and still expects no, so the return value has to win over them.
            f = c.flags;
            return c.readable;
        });
        EXPECT_EQ(r->isReachable(), c.reachable) << c.name;
        EXPECT_EQ(r->isUsingCell(), c.cell) << c.name;
    }
}

TEST(NetReachability, Targets) {
    SocketAddress seen;
    auto capture = [&](const SocketAddress& a, uint32_t& f) {
        seen = a;
        f = 0;
        return true;
    };
    auto linkLocal = R::withDefaultRoute(false);
    linkLocal->setFlagsReader(capture);
    // The answer is ignored; the call is made so that the reader runs and stores the address being
    // asked about.
    linkLocal->isReachable();
    EXPECT_EQ(NetStringFromAddress(&seen, true, true), "169.254.0.0");
    auto any = R::withDefaultRoute(true);
    any->setFlagsReader(capture);
    any->isReachable();
    EXPECT_EQ(NetStringFromAddress(&seen, true, true), "0.0.0.0");
    // A null pointer and an address that was never filled in both yield no object, so callers have
    // to check the result before using it.
    EXPECT_EQ(R::withAddress(nullptr), nullptr);
    SocketAddress empty;
    EXPECT_EQ(R::withAddress(&empty), nullptr);
}

// Laid out like Linux's /proc/net/route, where an address is read in byte pairs from the right:
// 0101A8C0 is C0.A8.01.01, or 192.168.1.1. The mask column is written the same way.
const char* kRoutes =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"    // default via 192.168.1.1
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"    // 192.168.1.0/24 direct
    "wwan0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"   // 10.0.0.0/8 on a mobile link
    "eth1\t000010AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"    // 172.16.0.0/16 on a down link
    "eth0\t0000FEA9\t00000000\t0201\t0\t0\t0\t0000FFFF\t0\t0\t0\n";   // 169.254/16 rejected
const char* kRoutesNoDefault =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
// The second column is the prefix length in hexadecimal, so 40 means 64 bits. The second row
// covers every address but is a reject route, so it must not make anything reachable.
const char* kRoutes6 =
    "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "00000100 00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "ffffffff 00000001 00000000 00200200       lo\n";

TEST(NetReachability, FlagsFromRoutingTables) {
    // Link state is handed in separately from the tables, which lets a test mark an interface as
    // down without touching a real one.
    std::map<std::string, bool> up = {{"lo", true}, {"eth0", true}, {"wwan0", true}, {"eth1", false}};
    std::vector<SocketAddress> own = {SocketAddress::ipv4(0xC0A8010A, 0)};  // 192.168.1.10
    struct Case {
        const char* addr;
        const char* routes;
        uint32_t flags;
    };
    const Case cases[] = {
        {"192.168.1.77:1", kRoutes, R::kReachable | R::kIsDirect},
        {"8.8.8.8:1", kRoutes, R::kReachable},                    // through the gateway
        {"0.0.0.0:1", kRoutes, R::kReachable},                    // default route present
        {"0.0.0.0:1", kRoutesNoDefault, 0},                       // and absent
        {"10.1.2.3:1", kRoutes, R::kReachable | R::kIsDirect | R::kIsWWAN},
        {"172.16.0.5:1", kRoutesNoDefault, 0},                    // only route on a down link
        {"169.254.0.0:1", kRoutes, R::kReachable},                // reject route skipped: default
        {"169.254.0.0:1", kRoutesNoDefault, 0},
        {"127.0.0.1:1", kRoutesNoDefault, R::kReachable | R::kIsLocalAddress | R::kIsDirect},
        {"192.168.1.10:1", kRoutes, R::kReachable | R::kIsLocalAddress | R::kIsDirect},
        {"fd00::5:1", kRoutes, R::kReachable | R::kIsDirect},
        {"2001:db8::1:1", kRoutes, 0},                            // only the rejecting default
        {"::1:1", kRoutes, R::kReachable | R::kIsLocalAddress | R::kIsDirect},
    };
    for (const auto& c : cases) {
        // The last part of each string is the port, also for IPv6: "::1:1" is the address ::1 with
        // port 1.
        auto a = NetAddressFromString(c.addr);
        ASSERT_TRUE(a) << c.addr;
        EXPECT_EQ(detail::reachabilityFlagsFromTables(*a, c.routes, kRoutes6, up, own), c.flags) << c.addr;
    }
    // Garbage lines are skipped, not trusted.
    auto a = NetAddressFromString("8.8.8.8:1");
    EXPECT_EQ(detail::reachabilityFlagsFromTables(*a, "h\neth0 zz 00 0003 0 0 0 00000000\n", "", up, own), 0u);
}

TEST(NetReachability, ThisMachineReachesItsLoopback) {
    // The address is given in host byte order. No reader is installed, so this goes through the
    // real lookup.
    auto r = R::withIPv4Address(0x7F000001);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isReachable());
    EXPECT_FALSE(r->isUsingCell());
    EXPECT_NE(r->description().find("reachable = 1"), std::string::npos);
}

TEST(NetReachability, PostsOnceForEachChange) {
    auto r = R::withDefaultRoute(false);
    // Captured by reference, so assigning a new value is all it takes to simulate a network change
    // before the next check.
    uint32_t flags = R::kReachable;
    r->setFlagsReader([&](const SocketAddress&, uint32_t& f) {
        f = flags;
        return true;
    });
    int posts = 0;
    auto id = NotificationCenter::defaultCenter().addObserver(R::kChangedNotification, [&](const Notification& n) {
        EXPECT_EQ(n.objectAs<NetReachability*>(), r.get());
        ++posts;
    });
    // Takes the current flags as the starting point, so the reader has to be in place by now. The
    // check that follows finds the same value and posts nothing.
    ASSERT_TRUE(r->startNotifier());
    r->checkForChange();
    EXPECT_EQ(posts, 0);  // nothing changed since the start
    flags = 0;
    r->checkForChange();
    // Repeats the check with unchanged flags. The count stays at 1, so each post must update the
    // value that later checks compare with.
    r->checkForChange();
    EXPECT_EQ(posts, 1);
    flags = R::kReachable | R::kIsWWAN;
    r->checkForChange();
    EXPECT_EQ(posts, 2);
    r->stopNotifier();
    // The center is shared, while the observer refers to locals of this test by reference, so it
    // has to be removed before they go out of scope.
    NotificationCenter::defaultCenter().removeObserver(id);
}

}  // namespace
}  // namespace ql
