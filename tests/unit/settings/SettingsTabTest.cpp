// The settings tab and the options list: the switches write every option and save; the
// export of the manual servers goes to the mail program (a recording xdg-email on PATH) and
// reads back through the importer; without a mail program the file is kept and the user told
// (under a free name, or why it could not be kept); a mail under way when the window closes
// is kept and told at the next start; the connection method is kept when chosen; the mailed
// log is redacted and shown first.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "catalogue/Device.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerListFile.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "settings/MailRequests.h"
#include "settings/OptionsGoogleConnectController.h"
#include "settings/OptionsList.h"
#include "settings/SettingsTab.h"
#include "shell/MailNotices.h"
#include "unit/settings/SettingsTestSupport.h"
#include "support/TestDeadline.h"

using namespace ql;
using namespace ql::test;

namespace {

namespace fs = std::filesystem;

// A folder with a stand-in xdg-email that records its arguments (one a line) and copies
// the attachment, put first on PATH; or, with `present` false, a PATH without xdg-email.
class FakeMailProgram {
public:
    explicit FakeMailProgram(bool present, int exitStatus = 0) {
        if (!present) return;
        install("#!/bin/sh\n"
                ": > '" + args() + "'\n"
                "prev=\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args() + "';\n"
                // Copied under another name first: the test reads it once the name appears.
                "  if [ \"$prev\" = --attach ]; then cp \"$a\" '" + attachment() + ".part' && mv '" + attachment() +
                ".part' '" + attachment() + "'; fi; prev=\"$a\"; done\n"
                "exit " + std::to_string(exitStatus) + "\n");
    }
    ~FakeMailProgram() {
        setenv("PATH", oldPath_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string args() const { return (dir_ / "args").string(); }
    std::string attachment() const { return (dir_ / "attachment").string(); }
    std::vector<std::string> recordedArgs() const {
        std::vector<std::string> out;
        std::ifstream in(args());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::string argAfter(const std::string& flag) const {
        auto a = recordedArgs();
        for (size_t i = 0; i + 1 < a.size(); ++i)
            if (a[i] == flag) return a[i + 1];
        return "";
    }
    bool ran() const { return fs::exists(args()); }

protected:
    struct Script {};
    explicit FakeMailProgram(Script) {}
    // Puts `script` in the folder as xdg-email.
    void install(const std::string& script) {
        const std::string path = (dir_ / "bin/xdg-email").string();
        std::ofstream(path) << script;
        ::chmod(path.c_str(), 0755);
    }

private:
    // Only the fake's folder, with the tools its scripts use: no real xdg-email is found
    // (/bin is /usr/bin on Debian, where xdg-utils puts it).
    static fs::path makeFolder() {
        fs::path dir = fs::temp_directory_path() / ("quenlo-mail-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(dir);
        fs::create_directories(dir / "bin");
        for (const char* tool : {"cp", "mv", "sleep"}) fs::create_symlink(fs::path("/bin") / tool, dir / "bin" / tool);
        setenv("PATH", (dir / "bin").string().c_str(), 1);
        return dir;
    }
    static inline int counter_ = 0;
    std::string oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";  // before makeFolder() sets it

protected:
    fs::path dir_ = makeFolder();
};

// A stand-in xdg-email that does what the test set for the attachment's file name: it may
// wait until release() (at most two minutes), then ends with the status set, or is killed.
// It leaves a mark when it starts.
class ScriptedMailProgram : public FakeMailProgram {
public:
    ScriptedMailProgram() : FakeMailProgram(Script{}) {
        const std::string d = dir_.string();  // (a temporary folder: no quote or "$" in it)
        install("#!/bin/sh\n"
                "name=; prev=\n"
                "for a in \"$@\"; do if [ \"$prev\" = --attach ]; then name=${a##*/}; fi; prev=$a; done\n"
                ": > \"" + d + "/started-$name\"\n"
                "if [ -e \"" + d + "/held-$name\" ]; then i=0\n"
                "  while [ ! -e \"" + d + "/released\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done\n"
                "fi\n"
                "if [ -e \"" + d + "/killed-$name\" ]; then kill -KILL $$; fi\n"
                "s=0; if [ -e \"" + d + "/status-$name\" ]; then read s < \"" + d + "/status-$name\"; fi\n"
                "exit $s\n");
    }
    void set(const std::string& name, bool held, int status, bool killed) {
        if (held) std::ofstream(mark("held", name));
        if (killed) std::ofstream(mark("killed", name));
        std::ofstream(mark("status", name)) << status << "\n";
    }
    bool started(const std::string& name) const { return fs::exists(mark("started", name)); }
    void release() { std::ofstream((dir_ / "released").string()); }

private:
    std::string mark(const std::string& kind, const std::string& name) const { return (dir_ / (kind + "-" + name)).string(); }
};

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SettingsTabTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        Logger::sharedLogger().setConsoleEnabled(false);
        sm().setDoBonjourDiscovery(true);
        sm().setDoConfirmDisconnection(true);
        sm().setShouldUseAlternativeRightClick(false);
        sm().setShowStatusBar(false);
        sm().setDoAutoZoom(true);
        sm().setJingleConnectionType(1);
    }
    static ServerManager& sm() { return ServerManager::sharedManager(); }
    template <class T>
    std::shared_ptr<T> show() {
        auto screen = std::make_shared<T>();
        nav->pushViewController(screen, false);
        runFor0();
        return screen;
    }
    // The log's preview, opened as the user does: the connection method screen, then its
    // row that mails the log; nullptr when a screen is missing.
    LogPreviewController* openLogPreview(SettingsTab& tab) {
        tab.tableView()->tapRow({2, 0});
        settle();
        auto* method = dynamic_cast<OptionsGoogleConnectController*>(nav->topViewController());
        if (!method) return nullptr;
        method->tableView()->tapRow({1, 0});
        settle();
        auto* previewNav = dynamic_cast<NavigationController*>(method->presentedViewController());
        return previewNav ? dynamic_cast<LogPreviewController*>(previewNav->topViewController()) : nullptr;
    }
    // Runs the loop until `pred` holds (mail runs in the background).
    static bool waitFor(const std::function<bool()>& pred) { return test::runUntil(pred); }
    static std::string alertTitle() {
        auto alerts = AlertView::visibleAlerts();
        return alerts.empty() ? "" : alerts.back()->title();
    }
    static std::string alertMessage() {
        auto alerts = AlertView::visibleAlerts();
        return alerts.empty() ? "" : alerts.back()->message();
    }
};

}  // namespace

TEST_F(SettingsTabTest, RowsAndSwitchesWriteEveryOption) {
    auto tab = show<SettingsTab>();
    QLTableView& t = *tab->tableView();
    ASSERT_EQ(t.numberOfSections(), 3);
    const char* keys[] = {"AUTO_DISCOVERY", "CONFIRM_DISCONNECT", "MAC_STYLE_RIGHT_CLICK", "SHOW_STATUS_BAR_ON_CONNECT",
                          "AUTO_ZOOM_ON_CONNECT", "EXPORT_SERVERS"};
    ASSERT_EQ(t.numberOfRows(0), 6);
    for (int r = 0; r < 6; ++r) EXPECT_EQ(t.cellForRow({0, r})->textLabel()->text(), L(keys[r])) << r;
    EXPECT_EQ(t.cellForRow({2, 0})->textLabel()->text(), L("GOOGLE_CONNECT_METHOD"));
    EXPECT_EQ(t.cellForRow({2, 0})->detailTextLabel()->text(), "HTTPS");
    // The switches show the options.
    EXPECT_TRUE(tab->switchFor(GlobalOptionsScreen::kBonjour)->isOn());
    EXPECT_FALSE(tab->switchFor(GlobalOptionsScreen::kStatusBar)->isOn());
    // Usage reports are off until the user turns them on.
    EXPECT_FALSE(tab->usageSwitch()->isOn());

    // One switch writes every option as it stands.
    sm().setDoAutoZoom(false);  // changed behind the screen's back: the switch still says on
    tab->switchFor(GlobalOptionsScreen::kStatusBar)->setOn(true);
    tab->switchFor(GlobalOptionsScreen::kStatusBar)->sendActionsForControlEvents(kControlEventValueChanged);
    EXPECT_TRUE(sm().showStatusBar());
    EXPECT_TRUE(sm().doAutoZoom());
    // Written to the stored options too.
    sm().waitUntilSaved();
    EXPECT_TRUE(UserDefaults::standard().boolForKey("showStatusBar"));
    EXPECT_TRUE(UserDefaults::standard().boolForKey("doAutoZoom"));
}

TEST_F(SettingsTabTest, OptionsListWritesOnlyItsThreeOptions) {
    auto list = show<OptionsList>();
    QLTableView& t = *list->tableView();
    EXPECT_EQ(list->title(), L("OPTIONS"));
    ASSERT_EQ(t.numberOfSections(), 3);
    EXPECT_EQ(t.numberOfRows(0), 3);
    EXPECT_EQ(t.numberOfRows(1), 2);  // the maker's pages; no review row
    EXPECT_EQ(t.cellForRow({2, 0})->textLabel()->text(), L("GOOGLE_CONNECT_METHOD"));
    EXPECT_EQ(list->titleForFooter(t, 2), formatString(L("REQUIRES_QUENLO_CONNECT_PLEASE_VISIT_FOR_MORE_INFORMATION"),
                                                       {ServerInfo::getFriendlyURL()}));
    EXPECT_EQ(list->titleForFooter(t, 0), "");
    EXPECT_EQ(list->switchFor(GlobalOptionsScreen::kStatusBar), nullptr);

    sm().setShowStatusBar(true);
    sm().setDoAutoZoom(false);
    list->switchFor(GlobalOptionsScreen::kBonjour)->setOn(false);
    list->switchFor(GlobalOptionsScreen::kBonjour)->sendActionsForControlEvents(kControlEventValueChanged);
    EXPECT_FALSE(sm().doBonjourDiscovery());
    EXPECT_TRUE(sm().showStatusBar());
    EXPECT_FALSE(sm().doAutoZoom());

    // About: the name, " v" and the version; WEBSITE opens the maker's site.
    std::vector<std::string> opened;
    Application::shared().setURLOpener([&](const std::string& u) {
        opened.push_back(u);
        return true;
    });
    list->about();
    EXPECT_EQ(alertTitle(), OptionsList::aboutTitle());
    EXPECT_EQ(OptionsList::aboutTitle().rfind("Quenlo v", 0), 0u);
    AlertView::visibleAlerts().back()->tapButton(1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], ServerInfo::getFullURL());
    Application::shared().setURLOpener(nullptr);
}

TEST_F(SettingsTabTest, ConnectionMethodIsKeptWhenChosen) {
    auto tab = show<SettingsTab>();
    tab->tableView()->tapRow({2, 0});
    settle();
    auto* method = dynamic_cast<OptionsGoogleConnectController*>(nav->topViewController());
    ASSERT_NE(method, nullptr);
    method->tableView()->tapRow({0, 2});
    EXPECT_EQ(sm().jingleConnectionType(), 2);
    // Saved at once, before any other save of the options.
    sm().waitUntilSaved();
    EXPECT_EQ(UserDefaults::standard().integerForKey("jingleConnectionType"), 2);
    EXPECT_EQ(method->tableView()->cellForRow({0, 2})->accessoryType(), TableViewCellAccessory::Checkmark);
    back();
    EXPECT_EQ(tab->tableView()->cellForRow({2, 0})->detailTextLabel()->text(),
              ServerManager::stringFromJingleConnectionType(2));
}

// Every method from either entry: exactly one checkmark, on the chosen row, the choice in
// the stored options at once, and choosing the current method again changes nothing.
TEST_F(SettingsTabTest, EveryConnectionMethodFromBothEntries) {
    for (bool fromOptions : {false, true}) {
        for (int method = 0; method < 3; ++method) {
            SCOPED_TRACE(std::string(fromOptions ? "options list" : "settings tab") + ", method " + std::to_string(method));
            nav->popToRootViewController(false);
            std::shared_ptr<GlobalOptionsScreen> entry;
            if (fromOptions) entry = show<OptionsList>();
            else entry = show<SettingsTab>();
            auto* table = entry->tableView();
            table->tapRow({2, 0});
            settle();
            auto* screen = dynamic_cast<OptionsGoogleConnectController*>(nav->topViewController());
            ASSERT_NE(screen, nullptr);
            EXPECT_EQ(screen->title(), L("GOOGLE_CONNECT_METHOD"));
            for (int pass = 0; pass < 2; ++pass) {
                screen->tableView()->tapRow({0, method});
                EXPECT_EQ(sm().jingleConnectionType(), method);
                sm().waitUntilSaved();
                EXPECT_EQ(UserDefaults::standard().integerForKey("jingleConnectionType"), method);
                int checks = 0;
                for (int r = 0; r < 3; ++r) {
                    auto* c = screen->tableView()->cellForRow({0, r});
                    ASSERT_NE(c, nullptr);
                    EXPECT_EQ(c->textLabel()->text(), ServerManager::stringFromJingleConnectionType(r));
                    if (c->accessoryType() == TableViewCellAccessory::Checkmark) {
                        ++checks;
                        EXPECT_EQ(r, method);
                    }
                }
                EXPECT_EQ(checks, 1);
            }
            back();
            EXPECT_EQ(table->cellForRow({2, 0})->detailTextLabel()->text(),
                      ServerManager::stringFromJingleConnectionType(method));
        }
    }
}

TEST_F(SettingsTabTest, ExportRoundTripsThroughTheImporter) {
    auto a = savedRecord("Office", "office.example", 5901);
    a->setUsername("anna");
    a->setPassword("secret-vnc");
    a->setSshHost("gate.example");
    a->setSshPassword("secret-ssh");
    a->setQuality(3);
    a->setProtocol(2);
    a->setRdpPassword("secret-rdp");
    auto b = savedRecord("Lab #3", "10.0.0.7");
    FakeMailProgram mail(true);
    auto tab = show<SettingsTab>();
    tab->exportServers();
    ASSERT_TRUE(waitFor([&] { return mail.ran() && fs::exists(mail.attachment()); }));
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_EQ(fs::path(mail.argAfter("--attach")).filename(), kServerListFileName);
    EXPECT_EQ(mail.argAfter("--subject"), formatString(L("EXPORT_SERVERS_SUBJECT"), {deviceUserVisibleName()}));
    EXPECT_EQ(mail.argAfter("--body"), L("SERVER_IMPORT_INSTRUCTIONS"));

    Bytes file = fileBytes(mail.attachment());
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(file[0], 0x1f);  // gzip
    EXPECT_EQ(file[1], 0x8b);
    auto dicts = readServerListFile(file);
    ASSERT_TRUE(dicts);
    ASSERT_EQ(dicts->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        auto back = ServerInfo::create();
        back->dictionaryToServer((*dicts)[i]);
        const auto& original = i == 0 ? a : b;
        EXPECT_EQ(back->serverToExportDictionary(), original->serverToExportDictionary()) << i;
        EXPECT_EQ(back->password(), "");
        EXPECT_EQ(back->sshPassword(), "");
        EXPECT_EQ(back->rdpPassword(), "");
    }
    std::string text(file.begin(), file.end());
    EXPECT_EQ(text.find("secret-"), std::string::npos);
}

TEST_F(SettingsTabTest, ExportWithoutMailProgramOrServers) {
    auto tab = show<SettingsTab>();
    {
        // No mail program and no manual server: the mail alert comes first.
        FakeMailProgram none(false);
        tab->exportServers();
        EXPECT_EQ(alertTitle(), L("EMAIL_NOT_SETUP"));
        EXPECT_EQ(AlertView::visibleAlerts().back()->buttonTitleAtIndex(0), "OK");
        AlertView::dismissAll();
    }
    {
        FakeMailProgram mail(true);
        tab->exportServers();
        EXPECT_EQ(alertTitle(), L("NO_SERVERS_FOUND"));
        EXPECT_EQ(alertMessage(), L("NO_MANUAL_SERVERS_FOUND"));
        AlertView::dismissAll();
        EXPECT_FALSE(mail.ran());
    }
    savedRecord("Office", "office.example");
    {
        // No mail program: the file is kept in the user's documents and the alert says where.
        FakeMailProgram none(false);
        std::string kept = userFilesDir() + "/" + kServerListFileName;
        fs::remove(kept);
        tab->exportServers();
        EXPECT_EQ(alertTitle(), L("EMAIL_NOT_SETUP"));
        EXPECT_EQ(AlertView::visibleAlerts().back()->buttonTitleAtIndex(0), "OK");
        EXPECT_NE(alertMessage().find(kept), std::string::npos) << alertMessage();
        EXPECT_EQ(MailHandOverNote::on(*tab->view()), nullptr);  // said at once, nothing handed over
        auto dicts = readServerListFile(fileBytes(kept));
        ASSERT_TRUE(dicts);
        EXPECT_EQ(dicts->size(), 1u);
        AlertView::dismissAll();
    }
    {
        // A mail program that fails is reported, never silent.
        FakeMailProgram broken(true, 1);
        tab->exportServers();
        ASSERT_TRUE(waitFor([] { return !AlertView::visibleAlerts().empty(); }));
        EXPECT_EQ(alertTitle(), L("EMAIL_FAILED"));
        AlertView::dismissAll();
    }
}

// The mail program is followed to its end, however long that takes, and the window goes on
// meanwhile: Mail My Computers and the log's mail whose mail programs fail only after the
// time once taken for a hand-over (6 s), one that succeeds as late, one that fails at once
// and one that is killed. Each failure is told, with its attachment kept in the documents
// folder; the success says nothing and keeps nothing there.
TEST_F(SettingsTabTest, TheMailProgramIsFollowedToItsEnd) {
    savedRecord("Office", "office.example");
    Logger::sharedLogger().clear();
    Logger::sharedLogger().infoNoConsole("Connecting to office.example");
    ScriptedMailProgram mail;
    struct Case {
        std::string attachment;
        bool held;
        int status;
        bool killed;
        std::string title;  // of the alert; "" for none
    } cases[] = {
        {kServerListFileName, true, 3, false, L("EMAIL_NOT_SETUP")},  // exported from the Settings tab
        {logAttachment().fileName, true, 1, false, L("EMAIL_FAILED")},  // the log, after its preview
        {"late-success.txt", true, 0, false, ""},
        {"failed-at-once.txt", false, 1, false, L("EMAIL_FAILED")},
        {"killed.txt", false, 0, true, L("EMAIL_FAILED")},
    };
    for (const auto& c : cases) {
        mail.set(c.attachment, c.held, c.status, c.killed);
        fs::remove(userFilesDir() + "/" + c.attachment);
    }
    auto tab = show<SettingsTab>();
    tab->exportServers();
    auto* preview = openLogPreview(*tab);
    ASSERT_NE(preview, nullptr);
    const std::string logText = preview->text();
    preview->send();
    std::map<std::string, MailResult> results;
    for (const char* name : {"late-success.txt", "failed-at-once.txt", "killed.txt"}) {
        MailMessage m;
        m.subject = name;
        m.attachment = MailAttachment{Bytes(name, name + std::strlen(name)), name, "text/plain"};
        composeMail(m, [&results, name](MailResult r) { results[name] = r; });
    }

    auto allStarted = [&] {
        return std::all_of(std::begin(cases), std::end(cases), [&](const Case& c) { return mail.started(c.attachment); });
    };
    ASSERT_TRUE(waitFor([&] { return results.size() == 2 && allStarted(); })) << results.size();
    // The screens the two held mails were asked from say so at their foot (the log's is the
    // connection method screen, under the preview), and only those.
    ViewController* logScreen = nav->topViewController();
    ASSERT_NE(logScreen, tab.get());
    for (ViewController* screen : {static_cast<ViewController*>(tab.get()), logScreen}) {
        MailHandOverNote* note = MailHandOverNote::on(*screen->view());
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->mails(), 1);
        EXPECT_EQ(note->text(), L("MAIL_BEING_HANDED_OVER"));
        EXPECT_TRUE(note->spinner()->isAnimating());
        EXPECT_NEAR(note->frame().maxY(), screen->view()->bounds().height() - 12, 0.5);
    }
    EXPECT_EQ(results["failed-at-once.txt"], MailResult::Failed);
    EXPECT_EQ(results["killed.txt"], MailResult::Failed);
    // The three held go on past the old hand-over time; the window answers meanwhile, and
    // nothing is said of them yet.
    const auto holdUntil = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    Switch* statusBar = tab->switchFor(GlobalOptionsScreen::kStatusBar);
    statusBar->setOn(true);
    statusBar->sendActionsForControlEvents(kControlEventValueChanged);
    EXPECT_TRUE(sm().showStatusBar());
    test::runUntil([&] { return std::chrono::steady_clock::now() >= holdUntil; });
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(AlertView::visibleAlerts().size(), 2u);

    mail.release();
    ASSERT_TRUE(waitFor([&] { return results.size() == 3 && AlertView::visibleAlerts().size() == 4; }))
        << results.size() << " results, " << AlertView::visibleAlerts().size() << " alerts";
    EXPECT_EQ(results["late-success.txt"], MailResult::Sent);
    EXPECT_EQ(MailHandOverNote::on(*tab->view()), nullptr);
    EXPECT_EQ(MailHandOverNote::on(*logScreen->view()), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attachment);
        const std::string kept = userFilesDir() + "/" + c.attachment;
        std::vector<std::string> titles;
        for (const auto& a : AlertView::visibleAlerts())
            if (a->message().find(kept) != std::string::npos) titles.push_back(a->title());
        if (c.title.empty()) {
            EXPECT_TRUE(titles.empty());
            EXPECT_FALSE(fs::exists(kept));
            continue;
        }
        EXPECT_EQ(titles, std::vector<std::string>{c.title});
        EXPECT_TRUE(fs::exists(kept));
    }
    auto dicts = readServerListFile(fileBytes(userFilesDir() + "/" + kServerListFileName));
    ASSERT_TRUE(dicts);
    EXPECT_EQ(dicts->size(), 1u);
    Bytes log = fileBytes(userFilesDir() + "/" + logAttachment().fileName);
    EXPECT_EQ(std::string(log.begin(), log.end()), logText);
}

// A file kept in the documents folder never replaces an earlier one: it takes the first
// free name ("QuenloServers 2.qlz"..., the packed form "QuenloServers 2.qlz.gz", the log
// "Quenlo log from ... 2.txt"), a name held by a link counting as taken even when the link
// leads nowhere; the alert names the file written.
TEST_F(SettingsTabTest, KeptFilesTakeTheFirstFreeName) {
    FakeMailProgram none(false);
    const std::string dir = userFilesDir();
    const std::string log = logAttachment().fileName;
    ASSERT_EQ(log.substr(log.size() - 4), ".txt");
    struct Case {
        std::string name;
        std::vector<std::string> taken;  // files there before
        std::string link;                // a link there before, to a file that is not there
        std::string written;
    } cases[] = {
        {kServerListFileName, {}, "", kServerListFileName},
        {kServerListFileName, {kServerListFileName}, "", "QuenloServers 2.qlz"},
        {kServerListFileName,
         {kServerListFileName, "QuenloServers 2.qlz", "QuenloServers 4.qlz"},
         "",
         "QuenloServers 3.qlz"},
        {"QuenloServers.qlz.gz", {"QuenloServers.qlz.gz"}, "", "QuenloServers 2.qlz.gz"},
        {log, {log}, "", log.substr(0, log.size() - 4) + " 2.txt"},
        {kServerListFileName, {}, kServerListFileName, "QuenloServers 2.qlz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " -> " + c.written);
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& t : c.taken) std::ofstream(dir + "/" + t) << "earlier " << t;
        const std::string target = dir + "/gone/" + c.link;
        if (!c.link.empty()) fs::create_symlink(target, dir + "/" + c.link);
        MailMessage m;
        m.attachment = MailAttachment{Bytes{'n', 'e', 'w'}, c.name, "application/octet-stream"};
        composeMail(m);
        EXPECT_EQ(alertTitle(), L("EMAIL_NOT_SETUP"));
        const std::string saved = formatString(L("THE_FILE_WAS_SAVED_AS"), {dir + "/" + c.written});
        EXPECT_NE(alertMessage().find(saved), std::string::npos) << alertMessage();
        AlertView::dismissAll();
        Bytes written = fileBytes(dir + "/" + c.written);
        EXPECT_EQ(std::string(written.begin(), written.end()), "new");
        for (const auto& t : c.taken) {
            Bytes earlier = fileBytes(dir + "/" + t);
            EXPECT_EQ(std::string(earlier.begin(), earlier.end()), "earlier " + t);
        }
        if (!c.link.empty()) {
            EXPECT_TRUE(fs::is_symlink(dir + "/" + c.link));
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
    }

    // Mail My Computers after an earlier export: the new list beside it.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir + "/" + kServerListFileName) << "earlier";
    savedRecord("Office", "office.example");
    auto tab = show<SettingsTab>();
    tab->exportServers();
    const std::string second = dir + "/QuenloServers 2.qlz";
    const std::string saved = formatString(L("THE_FILE_WAS_SAVED_AS"), {second});
    EXPECT_NE(alertMessage().find(saved), std::string::npos) << alertMessage();
    auto dicts = readServerListFile(fileBytes(second));
    ASSERT_TRUE(dicts);
    EXPECT_EQ(dicts->size(), 1u);
    Bytes earlier = fileBytes(dir + "/" + kServerListFileName);
    EXPECT_EQ(std::string(earlier.begin(), earlier.end()), "earlier");
}

// The documents folder cannot be made (a file in its place): the alert says so, why and
// where, beside what happened to the mail, and where the file still is: in the outbox when
// the mail program had it, nowhere without a mail program.
TEST_F(SettingsTabTest, FileThatCannotBeKeptIsToldWhy) {
    savedRecord("Office", "office.example");
    const std::string docs = fs::path(userFilesDir()).parent_path().string();
    fs::remove_all(docs);
    std::ofstream(docs) << "not a folder";
    const std::string outbox = dataDir() + "/outbox/" + kServerListFileName;
    fs::remove(outbox);
    auto tab = show<SettingsTab>();
    struct Case {
        bool mailProgram;
        std::string title;
        std::string whereNow;
    } cases[] = {
        {false, L("EMAIL_NOT_SETUP"), L("MAIL_FILE_NOT_KEPT")},
        {true, L("EMAIL_FAILED"), formatString(L("MAIL_FILE_STILL_AT"), {outbox})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        FakeMailProgram mail(c.mailProgram, 1);
        tab->exportServers();
        ASSERT_TRUE(waitFor([] { return !AlertView::visibleAlerts().empty(); }));
        EXPECT_EQ(alertTitle(), c.title);
        const std::string why =
            formatString(L("MAIL_FILE_NOT_KEPT_IN_DOCUMENTS"), {formatString(L("MAIL_FOLDER_IS_A_FILE"), {docs})});
        EXPECT_NE(alertMessage().find(why + " " + c.whereNow), std::string::npos) << alertMessage();
        EXPECT_EQ(alertMessage().find(formatString(L("THE_FILE_WAS_SAVED_AS"), {""})), std::string::npos);
        AlertView::dismissAll();
        EXPECT_TRUE(fs::is_regular_file(docs));
    }
    auto dicts = readServerListFile(fileBytes(outbox));
    ASSERT_TRUE(dicts);
    EXPECT_EQ(dicts->size(), 1u);
    fs::remove(docs);
}

// The window closes while the mail program has not answered: the file is kept in the
// documents folder at once (beside an earlier one), without waiting for the mail program,
// and the next start says so, again at each start until the alert is answered. What the
// mail program answers after the close is not told.
TEST_F(SettingsTabTest, UnansweredMailAtCloseIsKeptAndToldAtTheNextStart) {
    savedRecord("Office", "office.example");
    const std::string dir = userFilesDir();
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir + "/" + kServerListFileName) << "earlier";
    ScriptedMailProgram mail;
    mail.set(kServerListFileName, true, 1, false);
    auto tab = show<SettingsTab>();
    tab->exportServers();
    ASSERT_TRUE(waitFor([&] { return mail.started(kServerListFileName); }));

    const std::vector<UntoldMail> untold = MailComposer::keepUntoldAtClose();
    ASSERT_EQ(untold.size(), 1u);
    EXPECT_FALSE(untold[0].result.has_value());
    EXPECT_EQ(untold[0].fileName, kServerListFileName);
    const std::string kept = dir + "/QuenloServers 2.qlz";
    EXPECT_EQ(untold[0].kept.path, kept);
    auto dicts = readServerListFile(fileBytes(kept));
    ASSERT_TRUE(dicts);
    EXPECT_EQ(dicts->size(), 1u);
    Bytes earlier = fileBytes(dir + "/" + kServerListFileName);
    EXPECT_EQ(std::string(earlier.begin(), earlier.end()), "earlier");
    EXPECT_TRUE(MailComposer::keepUntoldAtClose().empty());  // handed back once

    const std::string file = stateDir() + "/untold-mail-test.plist";
    fs::remove(file);
    ASSERT_TRUE(MailNotices(file).remember(untold));
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "answered" : "closed over");
        MailNotices(file).show();
        ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
        EXPECT_EQ(alertTitle(), L("MAIL_UNANSWERED_AT_CLOSE_TITLE"));
        EXPECT_EQ(alertMessage(), formatString(L("MAIL_UNANSWERED_AT_CLOSE_MESSAGE"), {kServerListFileName}) + "\n\n" +
                                      formatString(L("THE_FILE_WAS_SAVED_AS"), {kept}));
        if (answered) AlertView::visibleAlerts().back()->tapButton(0);
        else AlertView::dismissAll();
    }
    EXPECT_FALSE(fs::exists(file));
    MailNotices(file).show();
    EXPECT_TRUE(AlertView::visibleAlerts().empty());

    // Its failure, once it comes, says nothing more and keeps no other copy.
    mail.release();
    MailMessage m;
    m.attachment = MailAttachment{Bytes{'x'}, "after.txt", "text/plain"};
    mail.set("after.txt", false, 1, false);
    std::optional<MailResult> after;
    composeMail(m, [&](MailResult r) { after = r; });
    ASSERT_TRUE(waitFor([&] { return after.has_value(); }));
    EXPECT_EQ(AlertView::visibleAlerts().size(), 1u);
    AlertView::dismissAll();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"QuenloServers 2.qlz", kServerListFileName, "after.txt"}));
}

// What a start reads of the notices' file is outside input: only whole, well-formed
// entries are told, and a file that is no list tells nothing.
TEST_F(SettingsTabTest, UntoldMailFileIsReadWithCare) {
    const std::string file = stateDir() + "/untold-mail-test.plist";
    fs::create_directories(stateDir());
    struct Case {
        std::string text;
        size_t told;
    } cases[] = {
        {"not a list", 0},
        {"<plist><dict/></plist>", 0},
        {"<plist><array><dict><key>result</key><string>unanswered</string><key>name</key><string>a.txt</string>"
         "<key>kept</key><string>/k/a.txt</string></dict>"
         "<dict><key>result</key><string>sent</string><key>name</key><string>b.txt</string>"
         "<key>kept</key><string>/k/b.txt</string></dict>"
         "<dict><key>result</key><string>failed</string><key>name</key><string>c.txt</string>"
         "<key>failedPath</key><string>/k</string><key>error</key><integer>-3</integer>"
         "<key>elsewhere</key><string></string></dict>"
         "<dict><key>result</key><string>notSetUp</string><key>name</key><string>d.txt</string>"
         "<key>failedPath</key><string>/k</string><key>error</key><integer>20</integer>"
         "<key>elsewhere</key><string></string></dict>"
         "<string>e.txt</string></array></plist>",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::ofstream(file, std::ios::trunc) << c.text;
        MailNotices(file).show();
        EXPECT_EQ(AlertView::visibleAlerts().size(), c.told);
        AlertView::dismissAll();
    }
    auto told = MailNotices(file).remembered();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].kept.path, "/k/a.txt");
    EXPECT_EQ(told[1].result, MailResult::NotSetUp);
    EXPECT_EQ(told[1].kept.error, 20);
    fs::remove(file);
}

TEST_F(SettingsTabTest, LogIsRedactedAndShownBeforeItIsMailed) {
    struct Case {
        std::string line;
        std::string secretPart;
    } cases[] = {
        {"connecting with password=hunter22 now", "hunter22"},
        {"{\"password\": \"p4ss w0rd\"}", "p4ss w0rd"},
        {"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AGFubmEAc2VjcmV0</auth>", "AGFubmEAc2VjcmV0"},
        {"<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>Yz1iaXdzLHI9</response>", "Yz1iaXdzLHI9"},
        {"the record's password appears: vnc-Secret-1", "vnc-Secret-1"},
    };
    std::string log;
    for (const auto& c : cases) log += c.line + "\n";
    log += "tab bar shown\n";
    std::string red = redactLogText(log, {"vnc-Secret-1", "ab"});
    for (const auto& c : cases) EXPECT_EQ(red.find(c.secretPart), std::string::npos) << c.line << "\n" << red;
    EXPECT_NE(red.find("connecting with password="), std::string::npos);
    EXPECT_NE(red.find("tab bar shown"), std::string::npos);  // a short secret does not hide ordinary words

    // Password fields lose their values whatever their length, one character included.
    const std::pair<std::string, std::string> fields[] = {
        {"launch quenlo://127.0.0.1?vncPassword=ab&name=Lab", "launch quenlo://127.0.0.1?vncPassword=********&name=Lab"},
        {"sshPassword: x, user ann", "sshPassword: ********"},
        {"{\"rdpPassword\": \"q\", \"name\": \"Lab\"}", "{\"rdpPassword\": \"********\", \"name\": \"Lab\"}"},
        {"<key>tempPassword</key><string>z9</string><key>name</key><string>Lab</string>",
         "<key>tempPassword</key><string>********</string><key>name</key><string>Lab</string>"},
        {"opening quenlo://ann:k@office.example:5901", "opening quenlo://ann:********@office.example:5901"},
        {"password=1", "password=********"},
    };
    for (const auto& [line, want] : fields) EXPECT_EQ(redactLogText(line, {"ab", "x", "q", "z9", "k", "1"}), want) << line;

    // The mail: the preview first, showing the text as it goes; Send hands it over.
    auto s = savedRecord("Office", "office.example");
    s->setPassword("vnc-Secret-1");
    Logger::sharedLogger().clear();
    Logger::sharedLogger().infoNoConsole("Connecting to office.example with vnc-Secret-1");
    FakeMailProgram mail(true);
    auto tab = show<SettingsTab>();
    auto* preview = openLogPreview(*tab);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->text().find("vnc-Secret-1"), std::string::npos);
    EXPECT_NE(preview->text().find("Connecting to office.example"), std::string::npos);
    EXPECT_FALSE(mail.ran());
    preview->send();
    ASSERT_TRUE(waitFor([&] { return mail.ran() && fs::exists(mail.attachment()); }));
    Bytes sent = fileBytes(mail.attachment());
    EXPECT_EQ(std::string(sent.begin(), sent.end()), preview->text());
    std::string name = fs::path(mail.argAfter("--attach")).filename();
    EXPECT_EQ(name, formatString(L("QUENLO_LOG_FROM_TXT"), {deviceUserVisibleName()}));
    EXPECT_EQ(logAttachment().mimeType, "text/plain");
}

// Every form in which a password field can reach the log loses its whole value, whatever
// the value's length and quoting; what follows a quoted value stays, and so does what
// follows a value in a URL's query.
TEST(MailedLogRedaction, PasswordFieldsInEveryForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"gatewayPassword=\"ab\" next", "gatewayPassword=\"********\" next"},
        {"password=\"v a l\", user ann", "password=\"********\", user ann"},
        {"sshPassword='v' host lab", "sshPassword='********' host lab"},
        {"rdpPassword = 'with \"inner\" quotes' end", "rdpPassword = '********' end"},
        // A bare value goes to the end of its line: it may hold blanks and punctuation.
        {"vncPassword: value end", "vncPassword: ********"},
        {"password: correct horse battery staple", "password: ********"},
        {"password=ab;cd", "password=********"},
        {"password=a,b&c<d", "password=********"},
        {"password=x", "password=********"},
        {"passwd=\"\" empty", "passwd=\"********\" empty"},
        {"{\"password\":\"value\",\"name\":\"Lab\"}", "{\"password\":\"********\",\"name\":\"Lab\"}"},
        {"{\"rdpGatewayPassword\" : \"a\\\"b c\", \"port\": 1}", "{\"rdpGatewayPassword\" : \"********\", \"port\": 1}"},
        {"{'sshPassword': 'v w'}", "{'sshPassword': '********'}"},
        {"'pwd': 'it\\'s mine', 'n': 1", "'pwd': '********', 'n': 1"},
        // Perl and Ruby hashes, and assignments.
        {"\"password\" => \"x\", \"name\" => \"Lab\"", "\"password\" => \"********\", \"name\" => \"Lab\""},
        {"password => 'x y' }", "password => '********' }"},
        {"token := abc def", "token := ********"},
        // Every key that names a secret.
        {"passphrase=swordfish", "passphrase=********"},
        {"sshPassphrase: \"open sesame\"", "sshPassphrase: \"********\""},
        {"password2=second one", "password2=********"},
        {"{\"token\": \"eyJhbGciOi\", \"expires\": 3600}", "{\"token\": \"********\", \"expires\": 3600}"},
        {"accessToken=t0k3n", "accessToken=********"},
        // JSON inside a JSON string: its quotes are escaped, and so are those inside it.
        {"{\"body\": \"{\\\"password\\\": \\\"p w\\\", \\\"user\\\": \\\"ann\\\"}\"}",
         "{\"body\": \"{\\\"password\\\": \\\"********\\\", \\\"user\\\": \\\"ann\\\"}\"}"},
        {"{\"body\": \"{\\\"password\\\": \\\"a\\\\\\\"b\\\"}\"}", "{\"body\": \"{\\\"password\\\": \\\"********\\\"}\"}"},
        // The value on the next line of the same entry (a document logged in several lines).
        {"{\n  \"password\":\n    \"on the next line\",\n  \"name\": \"Lab\"\n}",
         "{\n  \"password\":\n    \"********\",\n  \"name\": \"Lab\"\n}"},
        {"password:\nnext line", "password:\n********"},
        {"password:\r\n  swordfish\r\nafter", "password:\r\n  ********\r\nafter"},
        // ...but never from the next entry of the log.
        {"[2026-01-02 10:00:00] SSH prompt password:\n[2026-01-02 10:00:01] Connected",
         "[2026-01-02 10:00:00] SSH prompt password:\n[2026-01-02 10:00:01] Connected"},
        {"[2026-01-02 10:00:00] secret: \"unclosed\n[2026-01-02 10:00:01] Connected",
         "[2026-01-02 10:00:00] secret: \"********\n[2026-01-02 10:00:01] Connected"},
        {"<key>gatewayPassword</key>\n\t<string>a b</string><key>name</key>",
         "<key>gatewayPassword</key>\n\t<string>********</string><key>name</key>"},
        {"<key>sshPassphrase</key><data>c2VjcmV0</data>", "<key>sshPassphrase</key><data>********</data>"},
        {"<password>legacy</password><resource>x</resource>", "<password>********</password><resource>x</resource>"},
        {"<rdp_password type='t'>v</rdp_password>", "<rdp_password type='t'>********</rdp_password>"},
        {"<token>abc</token>", "<token>********</token>"},
        {"<item password=\"xy z\" name=\"Lab\"/>", "<item password=\"********\" name=\"Lab\"/>"},
        {"PASSWORD=Upper;next", "PASSWORD=********"},
        {"quenlo://h?sshPwd=1&name=Lab", "quenlo://h?sshPwd=********&name=Lab"},
        {"quenlo://h?vncPassword=a b;c&name=Lab#top", "quenlo://h?vncPassword=********&name=Lab#top"},
        {"clientSecret: \"unclosed quote to the end", "clientSecret: \"********"},
        // The password of a URL's user information, up to the address's last "@".
        {"quenlo://ann:p@ss@host:5901/x and bob@example.org", "quenlo://ann:********@host:5901/x and bob@example.org"},
        // ...and of one written without a scheme.
        {"ssh ann:pw@gate.example -p 22", "ssh ann:********@gate.example -p 22"},
        {"proxy=\"ann:p@ss@proxy.example:8080\", next", "proxy=\"ann:********@proxy.example:8080\", next"},
        // A command line's long option and its value.
        {"xfreerdp --password s3cret --host lab", "xfreerdp --password ******** --host lab"},
        {"run --vnc-password 'two words' --port 1", "run --vnc-password '********' --port 1"},
        // A key that is a part of a parameter's name, in brackets.
        {"user[password]=s3cret", "user[password]=********"},
        {"quenlo://h/login?user[password]=s3 c&user[name]=ann", "quenlo://h/login?user[password]=********&user[name]=ann"},
        {"$_POST['password'] = 'x y';", "$_POST['password'] = '********';"},
        // XML elements with CDATA, or a namespace prefix.
        {"<password><![CDATA[a<b>]]></password>", "<password>********</password>"},
        {"<ns:password xmlns:ns='urn:x'>v</ns:password >", "<ns:password xmlns:ns='urn:x'>********</ns:password >"},
        {"<auth mechanism='PLAIN'><![CDATA[AGFubgBz]]></auth><x/>", "<auth mechanism='PLAIN'>********</auth><x/>"},
        // A doubled quote is a quote of the value.
        {"password='ab''cd' next", "password='********' next"},
        {"{\"passwd\": \"\", \"name\": \"Lab\"}", "{\"passwd\": \"********\", \"name\": \"Lab\"}"},
        // A list of values, to the end of the line where it closes.
        {"{\n  \"passwords\": [\n    \"first\",\n    \"second\"\n  ],\n  \"name\": \"Lab\"\n}",
         "{\n  \"passwords\": ********\n  \"name\": \"Lab\"\n}"},
        {"tokens: [\"a\", {\"b\": \"]\"}] (2)\nnext", "tokens: ********\nnext"},
        {"[2026-01-02 10:00:00] secrets: [\n  \"a\"\n[2026-01-02 10:00:01] Connected",
         "[2026-01-02 10:00:00] secrets: ********\n[2026-01-02 10:00:01] Connected"},
        // A key without a value on its line, at the end of the text, takes nothing.
        {"password:", "password:"},
        {"quenlo://h?vncPassword=&name=Lab", "quenlo://h?vncPassword=&name=Lab"},
        {"run --password --verbose", "run --password --verbose"},
        // Ordinary text that mentions a secret, or holds addresses, stays.
        {"Password field left empty", "Password field left empty"},
        {"Login failed: wrong password for ann@example.org", "Login failed: wrong password for ann@example.org"},
        {"[password] required; the passwords [a] and [b] differ", "[password] required; the passwords [a] and [b] differ"},
        {"mailto:ann@example.org, xmpp:bob@example.org?message", "mailto:ann@example.org, xmpp:bob@example.org?message"},
        {"at 12:30,ann@example.org wrote <b>password</b>", "at 12:30,ann@example.org wrote <b>password</b>"},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(redactLogText(line, {}), want) << line;
}

// A value of any length is hidden whole in every form, and no form ends the program: the
// scan keeps nothing that grows with a value's length (a megabyte here; the stanza log keeps
// texts of up to 64 KiB).
TEST(MailedLogRedaction, AValueOfAnyLengthIsHiddenInEveryForm) {
    const std::string value(1 << 20, 'v');
    const std::pair<std::string, std::string> forms[] = {
        {"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>V</auth>",
         "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>********</auth>"},
        {"<challenge>V</challenge>", "<challenge>********</challenge>"},
        {"<key>password</key><string>V</string>", "<key>password</key><string>********</string>"},
        {"<password>V</password>", "<password>********</password>"},
        {"<ns:password><![CDATA[V]]></ns:password>", "<ns:password>********</ns:password>"},
        {"opening quenlo://ann:V@office.example:5901", "opening quenlo://ann:********@office.example:5901"},
        {"ssh ann:V@gate.example", "ssh ann:********@gate.example"},
        {"password=\"V\" next", "password=\"********\" next"},
        {"password: V", "password: ********"},
        {"password='V''V' next", "password='********' next"},
        {"{\"body\": \"{\\\"password\\\": \\\"V\\\"}\"}", "{\"body\": \"{\\\"password\\\": \\\"********\\\"}\"}"},
        {"quenlo://h?vncPassword=V&name=Lab", "quenlo://h?vncPassword=********&name=Lab"},
        {"run --password V --host lab", "run --password ******** --host lab"},
        {"user[password]=V", "user[password]=********"},
        {"\"passwords\": [\n  \"V\",\n  \"V\"\n]\nnext", "\"passwords\": ********\nnext"},
    };
    for (const auto& [form, want] : forms) {
        std::string line;
        for (char c : form) line += c == 'V' ? value : std::string(1, c);
        SCOPED_TRACE(want);
        const std::string red = redactLogText(line, {});
        EXPECT_EQ(red.size(), want.size());
        EXPECT_TRUE(red == want);  // (not printed: a megabyte)
    }
    EXPECT_EQ(redactLogText("connecting with " + value + " now", {value}), "connecting with ******** now");
}
