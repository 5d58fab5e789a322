// Usage reports against a local HTTPS server: nothing leaves while the switch is off, the
// reports arrive once each while it is on, and a server whose certificate is not trusted
// gets nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/AccountServices.h"
#include "catalogue/HttpsRequest.h"
#include "catalogue/Logger.h"
#include "catalogue/QLCrypt.h"
#include "catalogue/RegistrationManager.h"
#include "catalogue/ServerManager.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "unit/catalogue/HttpsTestServer.h"
#include "unit/catalogue/TestUtil.h"
#include "support/TestDeadline.h"

using namespace ql;
using namespace ql::test;
using json = nlohmann::json;

namespace {

// A sign-in state the tests steer by writing username_ and state directly. Changing them tells
// nobody, so a test that wants the reporter to look posts kJingleLoginStateChangeNotification
// afterwards. The account starts at state 0, and the tests use 1 for a sign-in.
class FakeAccount : public JingleServerManager {
public:
    std::string username() const override { return username_; }
    void setUsername(const std::string& u) override { username_ = u; }
    std::string password() const override { return ""; }
    void setPassword(const std::string&) override {}
    bool savePassword() const override { return false; }
    void setSavePassword(bool) override {}
    int loginState() const override { return state; }

    std::string username_;
    int state = 0;
};

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        RunLoop::current().makeMain();
        Logger::sharedLogger().setConsoleEnabled(false);
        // QLCrypt is handed the address of a fixture member, so TearDown() has to replace it
        // before the fixture is destroyed.
        QLCrypt::setKeychain(&keychain);
        defaults = std::make_unique<UserDefaults>(dir.file("defaults.plist"));
        account = std::make_shared<FakeAccount>();
        account->username_ = "anna@example.com";
        catalogue = std::make_unique<ServerManager>(*defaults, keychain, account);
    }
    void TearDown() override {
        // The reporter was built on the catalogue, so it goes first. The catalogue then finishes
        // its pending save before it is destroyed. Certificate trust and the keychain pointer are
        // not owned by the fixture and would otherwise carry over into the next test.
        reporter.reset();
        catalogue->waitUntilSaved();
        catalogue.reset();
        setTrustedCertificates("");
        QLCrypt::setKeychain(nullptr);
    }
    void makeReporter(const std::string& url) {
        // The address is stored before the reporter is built, so it is already there for whatever
        // the reporter does first.
        defaults->setObject(RegistrationManager::kUsageReportingURLKey, url);
        reporter = std::make_unique<RegistrationManager>(*defaults, *catalogue, account);
    }
    // Runs the loop until every report has been answered (or failed).
    void drain() {
        // Zero is also the count when no report was queued, so draining proves nothing about what
        // was sent; the tests look at the server's log as well. On a timeout the assertion leaves
        // just drain(), and the calling test carries on with its next line.
        ASSERT_TRUE(test::runUntil([&] { return reporter->pendingReports() == 0; }));
    }
    static ServerInfoRef record(const std::string& name, bool rdp = false) {
        auto s = ServerInfo::create();
        s->setName(name);
        s->setAddress("host.example");
        // Protocol 2 is reported as "RDP"; a record left at its default is reported as "VNC".
        if (rdp) s->setProtocol(2);
        return s;
    }
    // The received requests as {path, envelope}.
    static std::vector<std::pair<std::string, json>> reports(const HttpsTestServer& server) {
        std::vector<std::pair<std::string, json>> out;
        for (const auto& line : server.received()) {
            // The log line is JSON and its body member is JSON text again, hence the two parses.
            // Text that does not parse throws and so fails the test.
            json r = json::parse(line);
            out.emplace_back(r["path"].get<std::string>(), json::parse(r["body"].get<std::string>()));
        }
        return out;
    }

    // dir is declared ahead of keychain because the keychain's path comes from it, and members are
    // initialised in declaration order.
    TempDir dir;
    Keychain keychain{dir.file("keychain.plist")};
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<FakeAccount> account;
    std::unique_ptr<ServerManager> catalogue;
    std::unique_ptr<RegistrationManager> reporter;
};

}  // namespace

TEST(RegistrationNames, JsonSafeNames) {
    // Letters, digits and hyphens stay, letters outside ASCII included, and the other characters
    // tried here become one "-" each. In "My Mac (2)" the space and the opening bracket give the
    // "--" before the 2, and the closing bracket gives the last "-".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"My Mac (2)", "My-Mac--2-"},
        {"Lab #3", "Lab--3"},
        {"Office-PC", "Office-PC"},
        {"Büro 1", "Büro-1"},
        {"東京", "東京"},
        {"a\xE2\x80\x94" "b", "a-b"},          // an em dash is one character, one "-"
        {"x\xF0\x9F\x98\x80y", "x-y"},          // an emoji too
        {"bad\xFF", "bad-"},                    // a byte that is not UTF-8
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(RegistrationManager::getJsonSafeVal(c.in), c.out) << c.in;
    EXPECT_EQ(RegistrationManager::pathForType("user"), "/updateUserDetails");
    EXPECT_EQ(RegistrationManager::pathForType("email"), "/updateEmail");
    EXPECT_EQ(RegistrationManager::pathForType("connections"), "/updateConnectionDetails");
}

TEST_F(RegistrationTest, ComputersListedManualLastEmptyNamesLeftOut) {
    json target = json::object();
    ServerManager::List bonjour = {record("Office-PC", true), record("")};
    ServerManager::List manual = {record("Office PC")};
    // Both names turn into the key "Office-PC", so the later call overwrites the earlier entry.
    // That makes the order matter: discovered computers first, manual ones last. The change from
    // RDP to VNC shows that the protocol is replaced along with the connection type.
    RegistrationManager::setServerDetailsIn(target, bonjour, "discovered");
    RegistrationManager::setServerDetailsIn(target, manual, "manual");
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target["Office-PC"]["connectionType"], "manual");
    EXPECT_EQ(target["Office-PC"]["protocol"], "VNC");
    EXPECT_TRUE(target["Office-PC"]["os"].is_string());
}

TEST_F(RegistrationTest, NothingIsSentWhileSwitchedOff) {
    HttpsTestServer server(dir);
    ASSERT_GT(server.port(), 0);
    setTrustedCertificates(server.cert);
    // Gives updateServerDetailsWithSyncEnabled() a computer it could report, so the silence below
    // comes from the switch and not from an empty catalogue.
    catalogue->setManualServerList({record("Office")});
    makeReporter(server.url());
    EXPECT_FALSE(reporter->isEnabled());
    reporter->applicationLaunched();
    reporter->updateServerDetailsWithSyncEnabled(true);
    reporter->reportConnection("start", "Office");
    account->state = 1;
    account->username_ = "bob@example.com";
    // The state and the address both differ from those at the start, the same kind of change that
    // produces an /updateEmail report in the next test.
    NotificationCenter::defaultCenter().post(kJingleLoginStateChangeNotification);
    EXPECT_EQ(reporter->pendingReports(), 0);
    // A request that did go out would be in the log by the time a later one is answered.
    EXPECT_EQ(performHttpsRequest({server.url() + "/probe"}).status, 200);
    EXPECT_TRUE(server.received().empty());
    EXPECT_FALSE(reporter->registrationDone());
}

TEST_F(RegistrationTest, ReportsArriveOnceEachWhileSwitchedOn) {
    HttpsTestServer server(dir);
    ASSERT_GT(server.port(), 0);
    setTrustedCertificates(server.cert);
    catalogue->setManualServerList({record("Office PC"), record("Lab #3", true)});
    makeReporter(server.url());

    // Turning it on reports the device; the acknowledgement registers it across launches.
    reporter->setEnabled(true);
    drain();
    ASSERT_TRUE(reporter->registrationDone());
    // The registration is also written to the defaults, which the new reporter at the end of this
    // test starts from.
    EXPECT_TRUE(defaults->boolForKey(RegistrationManager::kRegistrationCompleteKey));
    auto got = reports(server);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "/updateUserDetails");
    const json& envelope = got[0].second;
    // Two members: "uuid" holds the identifier, and the second uses that identifier as its key and
    // holds the details.
    ASSERT_EQ(envelope.size(), 2u);
    std::string uuid = envelope["uuid"];
    EXPECT_EQ(uuid, UUIDMigration::getApplicationUUID(*defaults));
    EXPECT_EQ(envelope[uuid]["email"], "anna@example.com");
    // These values depend on the machine running the test, so just their type is checked.
    EXPECT_TRUE(envelope[uuid]["device_name"].is_string());
    EXPECT_TRUE(envelope[uuid]["device_model"].is_string());
    EXPECT_TRUE(envelope[uuid]["ios_version"].is_string());
    EXPECT_EQ(json::parse(server.received()[0])["type"], "application/json");

    // Registered: the first save reports the computers, an unchanged second one nothing.
    reporter->updateServerDetailsWithSyncEnabled(true);
    drain();
    reporter->updateServerDetailsWithSyncEnabled(true);
    drain();
    got = reports(server);
    // The registration plus one list of computers; the second call above added no request.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, "/updateUserDetails");
    json computers = got[1].second[uuid]["computers"];
    ASSERT_EQ(computers.size(), 2u);
    EXPECT_EQ(computers["Office-PC"]["connectionType"], "manual");
    EXPECT_EQ(computers["Lab--3"]["protocol"], "RDP");

    // A sign-in with the same account sends nothing; with another, its address.
    account->state = 1;
    NotificationCenter::defaultCenter().post(kJingleLoginStateChangeNotification);
    account->username_ = "bob@example.com";
    NotificationCenter::defaultCenter().post(kJingleLoginStateChangeNotification);
    drain();
    // A session's start and end.
    reporter->reportConnection("start", "Lab #3");
    drain();
    // The session view's own form of the report.
    Value::Dict connection{{"type", Value(std::string("end"))}, {"time", Value(std::string("12/14/2026 10:00:00"))}};
    // Here the caller builds the dictionary, with the raw server name. The name still arrives as
    // "Lab--3", so the escaping happens on this path too and not just in reportConnection().
    reporter->sendSessionUpdate(Value(Value::Dict{{"connections", Value(connection)}, {"serverName", Value(std::string("Lab #3"))}}),
                                "connections");
    drain();
    got = reports(server);
    // Registration, computers, address, session start and session end.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2].first, "/updateEmail");
    // Comparing the whole object shows that nothing but the address is in this report.
    EXPECT_EQ(got[2].second[uuid], json({{"email", "bob@example.com"}}));
    EXPECT_EQ(got[3].first, "/updateConnectionDetails");
    EXPECT_EQ(got[3].second[uuid]["serverName"], "Lab--3");
    EXPECT_EQ(got[3].second[uuid]["connections"]["type"], "start");
    // The same length as "12/14/2026 10:00:00": ten characters of date, a space and eight of time.
    EXPECT_EQ(got[3].second[uuid]["connections"]["time"].get<std::string>().size(), 19u);
    EXPECT_EQ(got[4].first, "/updateConnectionDetails");
    EXPECT_EQ(got[4].second[uuid]["connections"]["type"], "end");
    EXPECT_EQ(got[4].second[uuid]["serverName"], "Lab--3");

    // A later launch of a registered device sends nothing.
    reporter = std::make_unique<RegistrationManager>(*defaults, *catalogue, account);
    // This reporter is new but shares the defaults, where the completed registration is stored. It
    // therefore counts as registered without a request.
    reporter->applicationLaunched();
    EXPECT_TRUE(reporter->registrationDone());
    EXPECT_EQ(reporter->pendingReports(), 0);
}

TEST_F(RegistrationTest, UntrustedCertificateIsRefused) {
    HttpsTestServer server(dir);
    ASSERT_GT(server.port(), 0);
    makeReporter(server.url());  // the test's certificate is not trusted
    reporter->setEnabled(true);
    // Failed reports leave the pending count too, so this ends although nothing is delivered.
    drain();
    EXPECT_FALSE(reporter->registrationDone());
    EXPECT_TRUE(server.received().empty());
    // Plain HTTP is never used, whatever the setting says.
    defaults->setObject(RegistrationManager::kUsageReportingURLKey, "http://127.0.0.1:" + std::to_string(server.port()));
    // The certificate is trusted from here on, so that the http scheme is the remaining reason to
    // refuse.
    setTrustedCertificates(server.cert);
    reporter->registerUserDevice();
    drain();
    EXPECT_FALSE(reporter->registrationDone());
    EXPECT_TRUE(server.received().empty());
}
