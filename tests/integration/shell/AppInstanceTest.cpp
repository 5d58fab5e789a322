// One Quenlo per catalogue, as the desktop starts it: a server list or a link opened while
// Quenlo runs starts a second quenlo, which hands it to the running one and ends; the
// running one asks about the import (or opens the link) and keeps what comes in when it
// saves next (a tab switch). A first one that was killed leaves nothing in the way.
// Screenshots go to <build>/test-artefacts/shell-instance.
#include <signal.h>

#include "catalogue/ServerInfo.h"
#include "catalogue/ServerListFile.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 800, kH = 600;

class AppInstance : public AppUnderX {
protected:
    AppInstance() : AppUnderX("shell-instance", kW, kH) {}

    // Another quenlo with the same environment; its exit status (-1 if it does not end).
    int second(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {QUENLO_BINARY_DIR "/src/app/quenlo"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c = spawn(argv, appEnv(), work + "/second.log");
        return c.wait(60);
    }
    // The manual computers in the catalogue file, by name.
    std::vector<std::string> savedManualNames() {
        UserDefaults d(defaultsPath());
        std::vector<std::string> out;
        const Value list = d.objectForKey("manualServerList");
        for (const auto& [k, v] : list.dict()) out.push_back(v["name"].asString());
        std::sort(out.begin(), out.end());
        return out;
    }
    int storedTab() { return int(UserDefaults(defaultsPath()).integerForKey("selectedServerTab")); }
    // Waits until the window looks different from `before`.
    bool changesFrom(const Shot& before) {
        return waitFor(
            [&] {
                Shot s = shot();
                return !s.rgb.empty() && s.rgb != before.rgb;
            },
            60);
    }
    std::string serverList(const std::vector<std::string>& names) {
        Value::Array list;
        for (const auto& n : names) {
            auto s = ServerInfo::create();
            s->setName(n);
            s->setAddress(asciiLowercase(n) + ".example");
            list.push_back(s->serverToExportDictionary());
        }
        std::string path = work + "/QuenloServers.qlz";
        writeFileAtomically(path, *exportServerListFile(list));
        return path;
    }
    static std::string asciiLowercase(std::string s) {
        for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
};

TEST_F(AppInstance, ASecondQuenloHandsItsFileAndLinkToTheRunningOne) {
    ASSERT_TRUE(startX());
    {
        UserDefaults d(defaultsPath());
        d.setObject("selectedServerTab", 2);  // the manual computers
        d.setObject("hasSeenBoxAlert", false);
        ASSERT_TRUE(d.synchronize());
    }
    ASSERT_TRUE(launch()) << appLog();
    Shot before = save("1-running");

    // A server list opened from the desktop: the second quenlo hands it over and ends.
    const std::string file = serverList({"Lab", "Den", "Studio"});
    EXPECT_EQ(second({file}), 0) << slurp(work + "/second.log");
    // The running one asks; Return answers with Import.
    ASSERT_TRUE(changesFrom(before)) << appLog();
    save("2-import-question");
    key("Return");
    ASSERT_TRUE(waitFor([&] { return savedManualNames().size() == 3; }, 60)) << appLog();
    EXPECT_EQ(savedManualNames(), (std::vector<std::string>{"Den", "Lab", "Studio"}));
    key("Return");  // the result's OK
    save("3-imported");

    // A tab switch saves: what came in stays.
    click(int(1.5 * kW / 5), kH - 24);
    ASSERT_TRUE(waitFor([&] { return storedTab() == 1; }, 30)) << appLog();
    EXPECT_EQ(savedManualNames(), (std::vector<std::string>{"Den", "Lab", "Studio"}));

    // A link: the running one opens the computer's page (it is not in the catalogue and
    // the link does not ask to connect at once).
    Shot onNearby = save("4-nearby");
    EXPECT_EQ(second({"quenlo://127.0.0.1:5999?name=Handed%20Over"}), 0) << slurp(work + "/second.log");
    ASSERT_TRUE(changesFrom(onNearby)) << appLog();
    save("5-link-page");
    // Without anything to open, a second one only brings the first to the front.
    EXPECT_EQ(second({}), 0) << slurp(work + "/second.log");
    // A link the usual checks refuse is refused by the second itself.
    EXPECT_NE(second({"quenlo://host:99999"}), 0);
    EXPECT_EQ(app.pid > 0 && ::kill(app.pid, 0) == 0, true);
}

TEST_F(AppInstance, AKilledFirstLeavesNothingInTheWay) {
    ASSERT_TRUE(startX());
    ASSERT_TRUE(launch()) << appLog();
    ::kill(app.pid, SIGKILL);
    app.wait(30);
    window.clear();
    // The next one runs as the first (its socket replaces the one left behind)...
    ASSERT_TRUE(launch()) << appLog();
    Shot before = save("killed-then-running");
    // ...and takes what a later one hands over.
    EXPECT_EQ(second({serverList({"After"})}), 0) << slurp(work + "/second.log");
    ASSERT_TRUE(changesFrom(before)) << appLog();
}

}  // namespace
