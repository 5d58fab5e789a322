// Mail My Computers in the application on a private X display with a window manager, with
// a mail program that answers only when the test lets it (however long that takes), and
// then as the test says:
// - while it works, the settings screen says at its foot that the mail program is being
//   opened, and the window goes on taking input; its answer (no mail program) then comes as
//   the alert, and the note goes;
// - the window is closed meanwhile: the application ends without waiting for the mail
//   program, the list is kept in the documents folder beside an earlier export, and the
//   next start says so in an alert that comes at every start until it is answered.
// Screenshots go to <build>/test-artefacts/mail-at-close-app.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalogue/ServerInfo.h"
#include "catalogue/ServerListFile.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 1024, kH = 768, kTabBar = 48;
// The settings tab's Mail My Computers row.
constexpr int kMailRowY = 321;

int red(uint32_t c) { return int(c >> 16) & 255; }
int green(uint32_t c) { return int(c >> 8) & 255; }
int blue(uint32_t c) { return int(c) & 255; }

class MailAtCloseApp : public AppUnderX {
protected:
    MailAtCloseApp() : AppUnderX("mail-at-close-app", kW, kH) {}
    void SetUp() override {
        AppUnderX::SetUp();
        // One computer to mail.
        auto s = ServerInfo::create();
        s->setName("Office");
        s->setAddress("office.example");
        s->setHasSeenPasswordPage(true);
        UserDefaults d(defaultsPath());
        d.setObject("manualServerList", Value(Value::Dict{{"manualServer0", s->serverToDictionary()}}));
        d.setObject("selectedServerTab", 2);
        ASSERT_TRUE(d.synchronize());
        // A PATH with only the stand-in mail program: it writes its pid as it starts, waits
        // until the test lets it go (or the test process has gone), then ends with the
        // status the test gave (1, a failure, unless told). It has no time limit of its own.
        std::filesystem::create_directories(work + "/bin");
        const std::string program = work + "/bin/xdg-email";
        std::ofstream(program) << "#!/bin/sh\n"
                                  "echo $$ > '" + started() + "'\n"
                                  "while [ ! -e '" + released() + "' ] && kill -0 " + std::to_string(::getpid()) +
                                      " 2>/dev/null; do\n"
                                  "  /bin/sleep 0.1\n"
                                  "done\n"
                                  "s=; read s < '" + released() + "'\n"
                                  "exit ${s:-1}\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        // An earlier export in the documents folder.
        std::filesystem::create_directories(documents());
        std::ofstream(documents() + "/" + kServerListFileName) << "earlier";
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    void TearDown() override {
        release();
        AppUnderX::TearDown();
    }
    std::string started() const { return work + "/mail-started"; }
    std::string released() const { return work + "/mail-released"; }
    void release() { std::ofstream(released()).flush(); }
    // Lets the mail program end with `status` (4: it found no mail program to open).
    void release(int status) {
        std::ofstream(released() + ".part") << status << "\n";
        std::filesystem::rename(released() + ".part", released());
    }
    // The stand-in mail program's pid once it has started (0 before), and whether it still
    // runs (the application waits for it and reaps it).
    pid_t mailPid() const {
        const std::string text = slurp(started());
        return !text.empty() && text.back() == '\n' ? pid_t(std::atoi(text.c_str())) : 0;
    }
    bool mailRunning() const {
        const pid_t pid = mailPid();
        return pid > 0 && ::kill(pid, 0) == 0 &&
               slurp("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos;
    }
    // The mail program has ended before the test let it go: what the test waits for while
    // it runs will not come (its outcome's alert takes the window instead).
    bool mailEndedEarly() const {
        return mailPid() > 0 && !mailRunning() && !std::filesystem::exists(released());
    }
    // What went wrong: the mail program's early end first, then the application's log.
    std::string story() const {
        return (mailEndedEarly() ? "the mail program ended before the test let it go\n" : "") + appLog();
    }
    // Waits until the note shows while the mail program runs: false at once when the mail
    // program ended first.
    bool noteUpWhileTheMailProgramRuns() {
        return waitFor([&] { return mailEndedEarly() || noteUp(shot()); }) && !mailEndedEarly();
    }
    std::string documents() const { return work + "/home/Documents/Quenlo"; }
    bool launch() { return AppUnderX::launch({"PATH=" + work + "/bin"}); }
    std::vector<std::string> noticesFiles() const {
        std::vector<std::string> out;
        if (!std::filesystem::exists(work + "/home/state/quenlo")) return out;
        for (const auto& e : std::filesystem::directory_iterator(work + "/home/state/quenlo"))
            if (e.path().filename().string().rfind("untold-mail-", 0) == 0) out.push_back(e.path());
        return out;
    }
    static int tabX(int t) { return int((t + 0.5) * kW / 5); }
    // Taps a tab until its marker (the accent line along its top) shows: the first taps may
    // come before the window takes input. False at once when the mail program ended early.
    bool tab(int t) {
        bool shown = false;
        return waitFor(
                   [&] {
                       click(tabX(t), kH - 24);
                       Shot s = settle();
                       if (s.w < kW || s.h < kH) return mailEndedEarly();
                       uint32_t m = s.at(tabX(t), kH - kTabBar);
                       shown = red(m) < 40 && green(m) > 90 && blue(m) > 200;
                       return shown || mailEndedEarly();
                   }) &&
               shown;
    }
    // The note at the foot of the settings screen while the mail program works: a dark panel
    // across the middle of the window just above the tab bar (its spinner turns, so the
    // window does not come to rest meanwhile; the rows checked are above and below the
    // spinner and the text).
    static bool noteUp(const Shot& s) {
        if (s.w != kW || s.h != kH) return false;
        const int panelBottom = kH - kTabBar - 12;
        for (int y : {panelBottom - 40, panelBottom - 4})
            for (int x = kW / 2 - 100; x <= kW / 2 + 100; x += 25) {
                uint32_t c = s.at(x, y);
                if (red(c) > 90 || green(c) > 90 || blue(c) > 90) return false;
            }
        return true;
    }
    // Taps a tab until its marker shows, the screen not being at rest while the mail
    // program runs; false at once when the mail program ended early.
    bool tabUnsettled(int t) {
        bool shown = false;
        return waitFor([&] {
            click(tabX(t), kH - 24);
            Shot s = shot();
            if (s.w < kW || s.h < kH) return mailEndedEarly();
            uint32_t m = s.at(tabX(t), kH - kTabBar);
            shown = red(m) < 40 && green(m) > 90 && blue(m) > 200;
            return shown || mailEndedEarly();
        }) && shown;
    }
    bool optionSaved(const char* key) {
        return UserDefaults(defaultsPath()).objectForKey(key).asBool();
    }
    // The start's alert, once the window is at rest; false when none is up.
    bool noticeUp() {
        Shot s = settle();
        return s.w == kW && alertBoxBottom(s, true) >= 0;
    }
    void quit() {
        ::kill(app.pid, SIGTERM);
        EXPECT_EQ(app.wait(), 0) << appLog();
    }
};

TEST_F(MailAtCloseApp, TheScreenSaysTheMailIsUnderWayAndGoesOn) {
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(tab(3)) << appLog();
    ASSERT_FALSE(noteUp(settle()));
    ASSERT_FALSE(optionSaved("doConfirmDisconnection"));
    click(500, kMailRowY);
    ASSERT_TRUE(waitFor([&] { return mailPid() > 0; })) << "the mail program did not start\n" << appLog();

    // Said at once, and while the mail program has not answered.
    ASSERT_TRUE(noteUpWhileTheMailProgramRuns()) << story();
    snap("05-mail-program-opening");
    // The screen goes on meanwhile: a switch is turned (and saved)...
    click(983, 144);
    EXPECT_TRUE(waitFor([&] { return optionSaved("doConfirmDisconnection") || mailEndedEarly(); }) &&
                !mailEndedEarly())
        << story();
    // ...another tab is shown, without the note, which is the settings screen's...
    ASSERT_TRUE(tab(2)) << story();
    Shot manual = save("06-another-tab-meanwhile");
    EXPECT_FALSE(noteUp(manual));
    // ...and back there it still shows.
    ASSERT_TRUE(tabUnsettled(3)) << story();
    EXPECT_TRUE(noteUpWhileTheMailProgramRuns()) << story();
    EXPECT_FALSE(std::filesystem::exists(documents() + "/QuenloServers 2.qlz"));

    // No mail program after all: once the mail program has ended (which the application
    // hears on a thread of its own, and then tells its main loop), the alert says so, the
    // list is kept, and the note goes.
    release(4);
    ASSERT_TRUE(waitFor([&] { return !mailRunning(); })) << "the mail program did not end once let go";
    Shot told;
    ASSERT_TRUE(waitFor([&] {
        told = settle();
        return told.w == kW && alertBoxBottom(told, true) >= 0;
    })) << "the alert that there is no mail program did not come once the mail program had ended\n"
        << appLog();
    save("07-no-mail-program");
    EXPECT_FALSE(noteUp(told));
    EXPECT_TRUE(std::filesystem::exists(documents() + "/QuenloServers 2.qlz"));
    click(kW / 2, alertBoxBottom(told, true) - 22);
    Shot after = save("08-answered");
    EXPECT_EQ(alertBoxBottom(after, true), -1);
    EXPECT_FALSE(noteUp(after));
    quit();
}

TEST_F(MailAtCloseApp, WindowClosedWhileTheMailProgramHasNotAnswered) {
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(tab(3)) << appLog();
    click(500, kMailRowY);
    ASSERT_TRUE(waitFor([&] { return mailPid() > 0; })) << "the mail program did not start\n" << appLog();
    snap("01-mail-under-way");

    // The window closed through the window manager, as its close button does: the
    // application ends while the mail program still waits.
    run("DISPLAY=" + x.display + " wmctrl -i -c " + window);
    EXPECT_EQ(app.wait(), 0) << appLog();
    EXPECT_FALSE(std::filesystem::exists(released()));
    const std::string kept = documents() + "/QuenloServers 2.qlz";
    const std::string list = slurp(kept);
    auto dicts = readServerListFile(Bytes(list.begin(), list.end()));
    ASSERT_TRUE(dicts) << kept;
    EXPECT_EQ(dicts->size(), 1u);
    EXPECT_EQ(slurp(documents() + "/" + kServerListFileName), "earlier");
    EXPECT_EQ(noticesFiles().size(), 1u);
    // Its late failure goes nowhere.
    release();

    // The next start tells, and again at the one after while nobody answered.
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(launch()) << appLog();
        ASSERT_TRUE(noticeUp()) << "start " << start << "\n" << appLog();
        save("0" + std::to_string(start + 2) + "-told-at-start");
        if (start == 0) {
            quit();
            EXPECT_EQ(noticesFiles().size(), 1u);
        }
    }
    // Answered: not told again.
    Shot told = settle();
    click(kW / 2, alertBoxBottom(told, true) - 22);
    EXPECT_TRUE(waitFor([&] { return noticesFiles().empty(); })) << appLog();
    EXPECT_FALSE(noticeUp());
    quit();
    ASSERT_TRUE(launch()) << appLog();
    EXPECT_TRUE(tab(3));
    EXPECT_FALSE(noticeUp());
    save("04-next-start");
    quit();
}

}  // namespace
