// A server list opened in the application (on a private X display with a window manager)
// replaces the saved computer of the same name: the computer was connected once with its
// password saved (a launch URL), its list mailed elsewhere carries no password, and after
// the import the next connection to it still logs in with the saved one. Screenshots go to
// <build>/test-artefacts/shell-import-passwords (the result's text among them).
#include <signal.h>

#include "catalogue/ServerInfo.h"
#include "catalogue/ServerListFile.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 800, kH = 600;

class ImportPasswordsApp : public AppUnderX {
protected:
    ImportPasswordsApp() : AppUnderX("shell-import-passwords", kW, kH) {}
    void SetUp() override {
        AppUnderX::SetUp();
        UserDefaults d(defaultsPath());
        d.setObject("selectedServerTab", 2);
        ASSERT_TRUE(d.synchronize());
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    // The saved manual computer of that name, as the catalogue file holds it.
    Value savedRecord(const std::string& name) {
        const Value list = UserDefaults(defaultsPath()).objectForKey("manualServerList");
        if (list.isDict())
            for (const auto& [k, v] : list.dict())
                if (v["name"].asString() == name) return v;
        return Value();
    }
    // An alert over the window (what is beside it dimmed, so that a white list is not
    // taken for one).
    static bool asking(const Shot& s) { return s.w == kW && alertBoxBottom(s, true) >= 0; }
    // A session on screen: its toolbar along the top, no alert over it.
    static bool sessionUp(const Shot& s) { return s.w == kW && s.at(kW - 3, 2) == 0x141414 && !asking(s); }
    void quit() {
        ::kill(app.pid, SIGTERM);
        EXPECT_EQ(app.wait(), 0) << appLog();
        window.clear();
    }
};

TEST_F(ImportPasswordsApp, AReplacedComputerLogsInWithItsSavedPassword) {
    Peer vnc("xvnc-pass");
    QL_REQUIRE_PEER(vnc);
    const std::string port = std::to_string(vnc.port());

    // Connected once, its password saved.
    ASSERT_TRUE(launch({}, {"quenlo://127.0.0.1:" + port + "?name=Lab&vncPassword=" + vnc.get("PASSWORD") +
                            "&savePassword=1&forceConnection=1"}))
        << appLog();
    ASSERT_TRUE(waitFor([&] { return sessionUp(shot()); })) << appLog();
    snap("1-first-session");
    quit();
    const Value saved = savedRecord("Lab");
    ASSERT_TRUE(saved["password"].isData() && !saved["password"].data().empty()) << "the password is saved";

    // Its list as Mail My Computers writes it (no password), opened with the application.
    auto lab = ServerInfo::create();
    lab->dictionaryToServer(saved);
    const std::string file = work + "/QuenloServers.qlz";
    ASSERT_TRUE(writeFileAtomically(file, *exportServerListFile({lab->serverToExportDictionary()})));
    ASSERT_TRUE(launch({}, {file})) << appLog();
    ASSERT_TRUE(waitFor([&] { return asking(settle()); })) << appLog();
    const Shot question = save("2-import-question");
    press("Return");  // Import
    ASSERT_TRUE(waitFor([&] {
        Shot s = settle();
        return asking(s) && s.rgb != question.rgb;
    })) << appLog();
    save("3-import-result");
    press("Return");  // OK
    EXPECT_TRUE(waitFor([&] { return !asking(settle()); })) << appLog();

    // The next connection logs in: the session comes, not the password's failure.
    for (const char* k : {"Down", "Return"}) {
        key(k);
        settle();
    }
    Shot s;
    ASSERT_TRUE(waitFor([&] { return sessionUp(s = shot()) || asking(s = settle()); })) << appLog();
    snap("4-next-connection");
    EXPECT_TRUE(sessionUp(s)) << "the connection failed: " << appLog();
    quit();
}

}  // namespace
