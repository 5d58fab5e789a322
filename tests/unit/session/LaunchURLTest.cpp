#include <gtest/gtest.h>

#include <tuple>

#include "platform/Strings.h"
#include "session/LaunchURL.h"

namespace ql {
namespace {

TEST(LaunchURL, RecordFromTheURL) {
    auto r = parseLaunchURL("quenlo://bob:pw@10.0.0.5:5901?name=Office%20Mac&sshEnabled=0&forceConnection=1");
    ASSERT_TRUE(r);
    const ServerInfo& s = *r->server;
    EXPECT_EQ(s.address(), "10.0.0.5");
    EXPECT_EQ(s.port(), 5901);
    EXPECT_EQ(s.username(), "bob");
    EXPECT_EQ(s.password(), "pw");
    EXPECT_EQ(s.name(), "Office Mac");
    EXPECT_FALSE(s.sshEnabled());
    EXPECT_TRUE(r->forceConnection);
    EXPECT_TRUE(s.hasSeenPasswordPage());
}

TEST(LaunchURL, QueryKeys) {
    struct Case {
        const char* url;
        int port;
        std::string password;
        std::string name;
        bool force;
        bool temporary;
    };
    const Case cases[] = {
        {"quenlo://host", 5900, "", "host", false, false},
        {"quenlo://host:5902", 5902, "", "host", false, false},
        {"quenlo://host:", 5900, "", "host", false, false},
        {"quenlo://host:5902?port=5999", 5999, "", "host", false, false},
        {"quenlo://host:65535", 65535, "", "host", false, false},
        {"quenlo://u:urlpw@host?vncPassword=q", 5900, "q", "host", false, false},
        {"quenlo://host?forceConnection=false", 5900, "", "host", false, false},
        {"quenlo://host?forceConnection=0", 5900, "", "host", false, false},
        {"quenlo://host?forceConnection=yes&temporary=1", 5900, "", "host", true, true},
        // Keys are matched whole: "name" is not found inside "sshUsername".
        {"quenlo://host?sshUsername=x", 5900, "", "host", false, false},
        {"QUENLO://[::1]:5905", 5905, "", "::1", false, false},
    };
    for (const auto& c : cases) {
        auto r = parseLaunchURL(c.url);
        ASSERT_TRUE(r) << c.url;
        EXPECT_EQ(r->server->port(), c.port) << c.url;
        EXPECT_EQ(r->server->password(), c.password) << c.url;
        EXPECT_EQ(r->server->name(), c.name) << c.url;
        EXPECT_EQ(r->forceConnection, c.force) << c.url;
        EXPECT_EQ(r->server->isTemporaryServer(), c.temporary) << c.url;
    }
    for (const char* bad : {"http://host", "quenlo://", "quenlo:/host", "quenlo://[::1"}) EXPECT_FALSE(parseLaunchURL(bad)) << bad;
}

TEST(LaunchURL, TextBooleans) {
    for (const char* yes : {"1", "YES", "y", "true", "T", "  007", "9"}) EXPECT_TRUE(textBoolValue(yes)) << yes;
    for (const char* no : {"", "0", "no", "false", "000", " ", "x"}) EXPECT_FALSE(textBoolValue(no)) << no;
}

// Ports outside 1..65535 never fall back to the default port nor wrap round to another,
// and what a URL may carry is bounded: each is refused with a reason.
TEST(LaunchURL, RefusedWithAReason) {
    loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
    const std::string longName(kMaxLaunchURLValueLength + 1, 'n');
    const std::string longHost(kMaxLaunchURLHostLength + 1, 'h');
    struct Case {
        std::string url;
        const char* why;  // a part of the reason
    };
    const Case cases[] = {
        {"quenlo://host:0", "0"},
        {"quenlo://host:-1", "-1"},
        {"quenlo://host:65536", "65536"},
        {"quenlo://host:4294973196", "4294973196"},  // 2^32 + 5900
        {"quenlo://host:abc", "abc"},
        {"quenlo://host?port=0", "0"},
        {"quenlo://host:5900?port=99999", "99999"},
        {"quenlo://host?name=" + longName, "name"},
        {"quenlo://host?name=" + std::string(100 * 1024, 'x'), "longer"},
        {"quenlo://" + longHost, "host"},
        {"quenlo://host?sshPassword=" + longName, "sshPassword"},
        {"http://host", ""},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(parseLaunchURL(c.url, &why)) << c.url.substr(0, 60);
        EXPECT_FALSE(why.empty()) << c.url.substr(0, 60);
        EXPECT_NE(why.find(c.why), std::string::npos) << c.url.substr(0, 60) << ": " << why;
    }
    // At the limits: accepted (characters, not bytes, count).
    std::string e(kMaxLaunchURLValueLength, 'e');
    std::string accented;
    for (size_t i = 0; i < kMaxLaunchURLValueLength; ++i) accented += "\u00e9";
    for (const std::string& name : {e, accented}) {
        auto r = parseLaunchURL("quenlo://" + std::string(kMaxLaunchURLHostLength, 'h') + "?name=" + name);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->server->name(), name);
    }
}

// A control character in any value (decoded from the query, or raw in the address) is
// refused, naming the value: a NUL saved with the record used to make the whole catalogue
// unreadable at the next start.
TEST(LaunchURL, ControlCharactersRefused) {
    loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
    struct Case {
        std::string url;
        const char* key;
    };
    const Case cases[] = {
        {"quenlo://host:5900?forceConnection=1&name=a%00b", "name"},
        {"quenlo://host?sshUsername=u%00", "sshUsername"},
        {"quenlo://host?sshHost=%00jump", "sshHost"},
        {"quenlo://host?bonjourID=id%00", "bonjourID"},
        {"quenlo://host?name=line%0Abreak", "name"},
        {"quenlo://host?name=tab%09", "name"},
        {"quenlo://host?name=a%1Fb", "name"},
        {"quenlo://host?name=del%7F", "name"},
        {"quenlo://host?name=c1%C2%85", "name"},  // U+0085, a C1 control
        {"quenlo://host?vncPassword=p%00w", "vncPassword"},
        {"quenlo://host?sshPassword=%01", "sshPassword"},
        {"quenlo://ho\x01st", "host"},
        {"quenlo://us\x02" "er:pw@host", "user"},
        {"quenlo://user:p\x1bw@host", "password"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(parseLaunchURL(c.url, &why)) << c.url;
        EXPECT_NE(why.find(c.key), std::string::npos) << c.url << ": " << why;
        EXPECT_NE(why.find("control character"), std::string::npos) << c.url << ": " << why;
    }
    // Bytes that are no UTF-8 are refused too: the record would hold each as a replacement
    // character of three bytes, a host of 97 bytes as one of almost 300.
    const Case notText[] = {
        {"quenlo://q" + std::string(94, '\xff') + "u\xff", "host"},
        {"quenlo://host?name=caf%E9", "name"},
        {"quenlo://host?sshHost=%C0%AFjump", "sshHost"},
        {"quenlo://us\xff" "er@host", "user"},
    };
    for (const auto& c : notText) {
        std::string why;
        EXPECT_FALSE(parseLaunchURL(c.url, &why)) << c.url;
        EXPECT_NE(why.find(c.key), std::string::npos) << c.url << ": " << why;
        EXPECT_NE(why.find("UTF-8"), std::string::npos) << c.url << ": " << why;
    }
    // Text that only looks unusual is kept as it is.
    for (const std::string name : {"caf\u00e9", "\u00a0nbsp", "\U0001F600", "100%25"}) {
        auto r = parseLaunchURL("quenlo://host?name=" + name);
        ASSERT_TRUE(r) << name;
    }
}

TEST(LaunchURL, OnlyForcedOrKnownComputersConnect) {
    for (auto [url, known, expect] : {std::tuple{"quenlo://office.example", true, LaunchDecision::Connect},
                                      std::tuple{"quenlo://office.example", false, LaunchDecision::ShowDetailPage},
                                      std::tuple{"quenlo://x?forceConnection=1", false, LaunchDecision::Connect},
                                      std::tuple{"quenlo://x?forceConnection=0", false, LaunchDecision::ShowDetailPage}}) {
        auto r = parseLaunchURL(url);
        ASSERT_TRUE(r) << url;
        EXPECT_EQ(decideLaunch(*r, known), expect) << url << " " << known;
    }
}

}  // namespace
}  // namespace ql
