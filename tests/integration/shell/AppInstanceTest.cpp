// One Quenlo per catalogue, as the desktop starts it: a server list or a link opened while
// Quenlo runs starts a second quenlo, which hands it to the running one and ends; the
// running one asks about the import (or opens the link, or asks before leaving a page or
// a session for it) and keeps what comes in when it saves next (a tab switch). A first
// one that was killed leaves nothing in the way; one that does not answer leaves the
// second with a failure to report. Screenshots go to <build>/test-artefacts/shell-instance.
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "catalogue/ServerInfo.h"
#include "catalogue/ServerListFile.h"
#include "platform/PlistXml.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 800, kH = 600;

class AppInstance : public AppUnderX {
protected:
    AppInstance() : AppUnderX("shell-instance", kW, kH) {}

    // Its exit status (-1 if it does not end).
    int second(const std::vector<std::string>& args) { return startSecond(args).wait(); }
    bool savedManually(const std::string& name) {
        auto names = savedManualNames();
        return std::find(names.begin(), names.end(), name) != names.end();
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
    // The display, and the running one on the manual computers' tab.
    bool launchOnTheManualTab() {
        if (!startX()) return false;
        UserDefaults d(defaultsPath());
        d.setObject("selectedServerTab", 2);
        d.setObject("hasSeenBoxAlert", false);
        return d.synchronize() && launch();
    }
    int storedTab() { return int(UserDefaults(defaultsPath()).integerForKey("selectedServerTab")); }
    // Waits until the window looks different from `before`.
    bool changesFrom(const Shot& before) {
        return waitFor(
            [&] {
                Shot s = shot();
                return !s.rgb.empty() && s.rgb != before.rgb;
            });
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
    ASSERT_TRUE(launchOnTheManualTab()) << appLog();
    Shot before = save("1-running");

    // A server list opened from the desktop: the second quenlo hands it over and ends.
    const std::string file = serverList({"Lab", "Den", "Studio"});
    EXPECT_EQ(second({file}), 0) << slurp(work + "/second.log");
    // The running one asks; Return answers with Import.
    ASSERT_TRUE(changesFrom(before)) << appLog();
    save("2-import-question");
    key("Return");
    ASSERT_TRUE(waitFor([&] { return savedManualNames().size() == 3; })) << appLog();
    EXPECT_EQ(savedManualNames(), (std::vector<std::string>{"Den", "Lab", "Studio"}));
    key("Return");  // the result's OK
    save("3-imported");

    // A tab switch saves: what came in stays.
    click(int(1.5 * kW / 5), kH - 24);
    ASSERT_TRUE(waitFor([&] { return storedTab() == 1; })) << appLog();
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
    app.wait();
    window.clear();
    // The next one runs as the first (its socket replaces the one left behind)...
    ASSERT_TRUE(launch()) << appLog();
    Shot before = save("killed-then-running");
    // ...and takes what a later one hands over.
    EXPECT_EQ(second({serverList({"After"})}), 0) << slurp(work + "/second.log");
    ASSERT_TRUE(changesFrom(before)) << appLog();
}

// Links handed over while a page or a session is open, and two at once: each second
// quenlo ends with 0 because the running one took its link, and each link is put to the
// user (Return opens it), none lost. One that does not answer leaves the second with a
// failure to report.
TEST_F(AppInstance, LinksHandedOverDuringAPageASessionAndTwiceInARow) {
    Peer vnc("xvnc-none");
    QL_REQUIRE_PEER(vnc);
    const std::string address = "quenlo://127.0.0.1:" + std::to_string(vnc.port());
    auto connecting = [&](const std::string& name) { return address + "?name=" + name + "&forceConnection=1&savePassword=1"; };
    ASSERT_TRUE(launchOnTheManualTab()) << appLog();
    settle();
    click(kW - 26, 22);  // the add button: New Computer
    Shot newComputer = save("6-new-computer");

    // Over the page: asked first; Return opens the link's page.
    EXPECT_EQ(second({address + "?name=Linked"}), 0) << slurp(work + "/second.log");
    ASSERT_TRUE(changesFrom(newComputer)) << appLog();
    Shot asked = save("7-asked-over-page");
    key("Return");
    ASSERT_TRUE(changesFrom(asked)) << appLog();
    Shot linked = save("8-linked-page");

    // Over that page, a link that connects: asked, then the session (saved once its server
    // answered). The sessions' pictures are lossy, which the server goes on refining for a
    // while: the window does not come to rest, and the questions over them are waited for
    // instead.
    EXPECT_EQ(second({connecting("Connected")}), 0) << slurp(work + "/second.log");
    ASSERT_TRUE(changesFrom(linked)) << appLog();
    save("8-asked-over-linked-page");
    key("Return");
    ASSERT_TRUE(waitFor([&] { return savedManually("Connected"); })) << appLog();
    snap("9-session");

    // Two at once during the session: each asks in turn, and each connects.
    Child one = startSecond({connecting("One")}, "one.log"), two = startSecond({connecting("Two")}, "two.log");
    EXPECT_EQ(one.wait(), 0) << slurp(work + "/one.log");
    EXPECT_EQ(two.wait(), 0) << slurp(work + "/two.log");
    ASSERT_TRUE(waitFor([&] { return alertUp(shot()); })) << appLog();
    snap("10-asked-over-session");
    key("Return");
    ASSERT_TRUE(waitFor([&] { return savedManually("One") || savedManually("Two"); })) << appLog();
    ASSERT_TRUE(waitFor([&] { return alertUp(shot()); })) << appLog();
    snap("11-asked-again");
    key("Return");
    ASSERT_TRUE(waitFor([&] { return savedManually("One") && savedManually("Two"); })) << appLog();

    // A running one that does not answer (stopped): the second says so and fails. It waits
    // only a second for it (stopped, the running one never answers, however long it waits).
    ::kill(app.pid, SIGSTOP);
    int status = startSecond({connecting("Unanswered")}, "second.log", {"QUENLO_HANDOVER_SECONDS=1"}).wait();
    ::kill(app.pid, SIGCONT);
    EXPECT_EQ(status, 1);
    EXPECT_NE(slurp(work + "/second.log").find("does not answer"), std::string::npos) << slurp(work + "/second.log");
}

// Links handed over while a question is on screen wait behind it, and each sender was told
// that its link was taken. When the window closes before they were put to the user (here
// by SIGTERM), they are kept, the one with a password in the keychain and never in the kept
// file, and come at the next start in the order they came. (The question on screen was
// seen: its link goes with the window.) That password is the first the keychain's file
// takes (there is no keyring): the user, not told as the window closed, is told at the next
// start, and the file remembers it once the alert has been answered.
TEST_F(AppInstance, LinksWaitingWhenTheWindowClosesComeAtTheNextStart) {
    Peer vnc("xvnc-none");
    QL_REQUIRE_PEER(vnc);
    const std::string keychainPath = work + "/home/data/quenlo/keychain.plist";
    std::filesystem::remove(keychainPath);
    auto keychain = [&] {
        auto v = Value::fromPlist(slurp(keychainPath));
        return v ? *v : Value();
    };
    const std::string address = "quenlo://127.0.0.1:" + std::to_string(vnc.port());
    auto connecting = [&](const std::string& name) { return address + "?name=" + name + "&forceConnection=1&savePassword=1"; };
    ASSERT_TRUE(launchOnTheManualTab()) << appLog();
    settle();
    click(kW - 26, 22);  // the add button: New Computer
    Shot newComputer = save("12-new-computer");

    // Over the page: the first asks, the next two wait behind the question.
    EXPECT_EQ(second({connecting("Asked")}), 0) << slurp(work + "/second.log");
    ASSERT_TRUE(changesFrom(newComputer)) << appLog();
    save("13-asked-over-page");
    EXPECT_EQ(second({connecting("Waiting") + "&vncPassword=kept-s3cret"}), 0) << slurp(work + "/second.log");
    EXPECT_EQ(second({connecting("Later")}), 0) << slurp(work + "/second.log");

    // The window goes without an answer.
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait(), 0) << appLog();
    window.clear();
    std::string keptFile;
    std::error_code none;
    for (const auto& e : std::filesystem::directory_iterator(work + "/home/state/quenlo", none))
        if (e.path().filename().string().rfind("waiting-", 0) == 0) keptFile = e.path();
    ASSERT_FALSE(keptFile.empty()) << appLog();
    struct stat st;
    ASSERT_EQ(::stat(keptFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing of the password in the file, in any form it could take there.
    const std::string text = slurp(keptFile);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    auto kept = plistxml::parse(text);
    ASSERT_TRUE(kept && kept->isArray()) << text;
    EXPECT_EQ(kept->array().size(), 2u) << text;
    for (const auto& e : kept->array())
        for (const auto& [key, value] : e.dict()) {
            const std::string v = value.isData() ? std::string(value.data().begin(), value.data().end()) : value.asString();
            EXPECT_EQ(v.find("s3cret"), std::string::npos) << key;
        }

    EXPECT_FALSE(keychain()["items"].array().empty());
    EXPECT_FALSE(keychain().has("toldKeptInFile"));

    // The next start: the first kept link opens at once and connects, the second asks over
    // its session; Open (Return) connects it too. (The passwords notice may come first: the
    // alerts come one at a time.)
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(waitFor([&] { return savedManually("Waiting"); })) << appLog();
    EXPECT_FALSE(savedManually("Later"));
    // (The server goes on refining the session's lossy picture for a while: the window does
    // not come to rest, and the questions over it are waited for instead.)
    snap("14-kept-link-opened");
    bool later = false;
    for (int i = 0; i < 5 && !later; ++i) {
        // An alert over the session: Return answers it (the link's own connects), and the
        // next one, if any, takes its place.
        if (!waitFor([&] { return alertUp(shot()) || savedManually("Later"); })) break;
        const int answered = alertBoxBottom(shot());
        if (!savedManually("Later")) key("Return");
        later = waitFor([&] { return savedManually("Later") || alertBoxBottom(shot()) != answered; }) && savedManually("Later");
    }
    EXPECT_TRUE(later) << appLog();
    snap("15-kept-link-asked-and-opened");
    // Where the passwords are kept: told, and remembered once answered (OK; by the mouse,
    // as the keyboard goes to the session once the question over this alert is answered).
    EXPECT_TRUE(waitFor(
        [&] {
            if (keychain()["toldKeptInFile"].asString() == "no-bus") return true;
            Shot s = shot();
            if (alertUp(s)) click(kW / 2, alertBoxBottom(s) - 22);
            return false;
        }))
        << appLog();
    EXPECT_FALSE(savedManually("Asked"));
    // Taken once: the file is gone.
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(keptFile); }));
}

}  // namespace
