// Links from outside that the catalogue keeps, in the application as the desktop starts
// it: two ordinary links connect and are saved; a link whose name holds a NUL is refused
// by the second quenlo itself; after a plain start both computers are still there and no
// catalogue was set aside. Screenshots go to <build>/test-artefacts/shell-catalogue-links.
#include <filesystem>

#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 800, kH = 600;

class CatalogueLinks : public AppUnderX {
protected:
    CatalogueLinks() : AppUnderX("shell-catalogue-links", kW, kH) {}

    int second(const std::vector<std::string>& args) { return startSecond(args).wait(60); }
    // The catalogue file as it is on disk (read without the store, which would set a
    // damaged file aside itself).
    std::string rawCatalogue() const { return slurp(defaultsPath()); }
    bool saved(const std::string& name) const { return rawCatalogue().find("<string>" + name + "</string>") != std::string::npos; }
};

TEST_F(CatalogueLinks, ALinkWithANulNeverCostsTheCatalogue) {
    Peer vnc("xvnc-none");
    QL_REQUIRE_PEER(vnc);
    const std::string address = "quenlo://127.0.0.1:" + std::to_string(vnc.port()) + "?forceConnection=1&name=";
    ASSERT_TRUE(startX());
    {
        UserDefaults d(defaultsPath());
        d.setObject("hasSeenBoxAlert", false);
        ASSERT_TRUE(d.synchronize());
    }
    // The first link starts the application, which connects and saves the computer.
    ASSERT_TRUE(launch({}, {address + "First"})) << appLog();
    ASSERT_TRUE(waitFor([&] { return saved("First"); })) << appLog();
    // (The server goes on refining the session's lossy picture for a while: the window does
    // not come to rest, and the questions over it are waited for instead.)
    snap("1-first-session");

    // The second comes from another quenlo during the session: asked first, Return opens it.
    EXPECT_EQ(second({address + "Second"}), 0) << slurp(work + "/second.log");
    ASSERT_TRUE(waitFor([&] { return alertUp(shot()); })) << appLog();
    key("Return");
    ASSERT_TRUE(waitFor([&] { return saved("Second"); })) << appLog();
    snap("2-second-session");

    // The NUL link (and one with a NUL in the SSH user) is refused before it is handed over.
    for (const std::string& bad : {address + "a%00b", address + "Third&sshUsername=u%00"}) {
        SCOPED_TRACE(bad);
        const int status = second({bad});
        EXPECT_NE(status, 0) << slurp(work + "/second.log");
        EXPECT_NE(slurp(work + "/second.log").find("control character"), std::string::npos)
            << slurp(work + "/second.log");
        if (status == 0) {
            // Handed over after all: let it be opened and saved, as a user would.
            waitFor([&] { return alertUp(shot()); });
            key("Return");
            waitFor([&] { return rawCatalogue().find("Third") != std::string::npos || saved("ab"); });
        }
    }

    // A plain start: both computers are still in the catalogue, nothing was set aside.
    app.stop();
    window.clear();
    ASSERT_TRUE(launch()) << appLog();
    save("3-plain-start");
    EXPECT_FALSE(std::filesystem::exists(defaultsPath() + ".corrupt")) << appLog();
    EXPECT_TRUE(saved("First")) << rawCatalogue();
    EXPECT_TRUE(saved("Second")) << rawCatalogue();
    app.stop();
    EXPECT_FALSE(std::filesystem::exists(defaultsPath() + ".corrupt"));
    UserDefaults d(defaultsPath());
    std::vector<std::string> names;
    const Value list = d.objectForKey("manualServerList");
    for (const auto& [k, v] : list.dict()) names.push_back(v["name"].asString());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"First", "Second"}));
}

}  // namespace
