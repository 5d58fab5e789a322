#include <gtest/gtest.h>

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
        {"quenlo://host:abc", 5900, "", "host", false, false},
        {"quenlo://host:5902?port=5999", 5999, "", "host", false, false},
        {"quenlo://host:5902?port=0", 5900, "", "host", false, false},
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

TEST(LaunchURL, SavedPasswordNeverGoesToAnotherHost) {
    auto saved = ServerInfo::create();
    saved->setName("Office");
    saved->setAddress("office.example");
    saved->setPort(5900);
    saved->setPassword("secret");

    struct Case {
        const char* url;
        LaunchDecision expect;
    };
    const Case cases[] = {
        {"quenlo://office.example", LaunchDecision::ConnectSaved},
        {"quenlo://OFFICE.example:5900", LaunchDecision::ConnectSaved},
        {"quenlo://office.example:5901", LaunchDecision::ShowDetailPage},
        {"quenlo://evil.example?name=Office", LaunchDecision::ShowDetailPage},
        {"quenlo://evil.example?name=Office&forceConnection=1", LaunchDecision::ConnectNew},
        {"quenlo://office.example:5901?forceConnection=1", LaunchDecision::ConnectNew},
    };
    for (const auto& c : cases) {
        auto r = parseLaunchURL(c.url);
        ASSERT_TRUE(r);
        auto d = decideLaunch(*r, saved);
        EXPECT_EQ(d, c.expect) << c.url;
        if (d == LaunchDecision::ConnectNew) {
            EXPECT_TRUE(r->server->password().empty()) << c.url;
        }
    }
    auto unknown = parseLaunchURL("quenlo://office.example");
    EXPECT_EQ(decideLaunch(*unknown, nullptr), LaunchDecision::ShowDetailPage);
}

}  // namespace
}  // namespace ql
