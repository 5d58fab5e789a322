#include "shell/PalmdeckAppDelegate.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <thread>
#include <typeinfo>

#include "catalogue/Logger.h"
#include "catalogue/RegistrationManager.h"
#include "catalogue/ServerListFile.h"
#include "catalogue/ServerManager.h"
#include "shell/KeptURLs.h"
#include "shell/MailNotices.h"
#include "shell/RefusedNames.h"
#include "shell/ServerTabs.h"
#include "shell/ShellScreens.h"
#include "platform/Keychain.h"
#include "platform/Mail.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/Utf8.h"
#include "screen/ExternalScreenManager.h"
#include "session/ConnectionManager.h"
#include "session/LaunchURL.h"
#include "session/transport/NetReachability.h"

namespace ql {

namespace {

PalmdeckAppDelegate* gDelegate = nullptr;
PalmdeckApplication::HardwareKeyHandler gHardwareKeyHandler;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file's bytes; nullopt when it cannot be read, or (*tooLarge set) when it is larger
// than `limit`.
std::optional<Bytes> readSmallFile(const std::string& path, size_t limit, bool* tooLarge = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes out;
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        out.insert(out.end(), buf, buf + in.gcount());
        if (out.size() > limit) {
            if (tooLarge) *tooLarge = true;
            return std::nullopt;
        }
    }
    if (in.bad()) return std::nullopt;
    return out;
}

}  // namespace

// One import under way: read on its thread, shown on the main one.
struct PalmdeckAppDelegate::Import {
    std::string path;
    std::thread reader;
    std::atomic<size_t> read{0}, total{0};
    // Filled by the reader before it says it is done.
    bool readable = false;
    size_t tooMany = 0;  // servers in a file that holds more than can be taken
    bool tooLarge = false;
    size_t skipped = 0;  // records that could not be held or used
    std::vector<std::string> skippedTold;  // the first of them, each with why
    ServerManager::List servers;
    std::vector<Value> savedForms;
    std::shared_ptr<ProgressOverlay> progress;
    TimerRef ticker;
    ~Import() {
        if (!reader.joinable()) return;
        if (reader.get_id() == std::this_thread::get_id()) reader.detach();
        else reader.join();
    }
};

namespace {

// Computers named in each list of the import's result; the rest are counted.
constexpr size_t kNamed = 5;

// A text from a file or a path in quotes, for an alert: at most `characters` long, and
// without the characters that would garble the alert.
std::string inQuotes(const std::string& text, size_t characters = 40) {
    std::string out;
    size_t n = 0;
    for (char32_t c : decodeUtf8(text)) {
        if (++n > characters) {
            out += "\u2026";
            break;
        }
        appendUtf8(out, c < 0x20 || (c >= 0x7F && c < 0xA0) || !isXmlChar(c) ? U'\uFFFD' : c);
    }
    return "\u201C" + out + "\u201D";
}

// How the result names a computer of a file: by its name, else its address, else its place
// in the file.
std::string shownName(const Value& record, size_t position) {
    std::string name = record["name"].asString();
    if (name.empty()) name = record["address"].asString();
    if (name.empty()) return formatString(L("IMPORT_COMPUTER_AT"), {std::to_string(position)});
    return inQuotes(name);
}

// The first of a list's computers, as named, and how many more there are.
std::string joinNamed(const std::vector<std::string>& named, size_t count) {
    std::string out;
    for (const auto& t : named) out += (out.empty() ? "" : "; ") + t;
    if (count > named.size()) out += "; " + formatString(L("IMPORT_NAMED_MORE"), {std::to_string(count - named.size())});
    return out;
}

// The text of `key` for `count` things: the key's "_ONE" form for one. Both forms take the
// count first, then `more`.
std::string counted(const std::string& key, size_t count, std::vector<std::string> more = {}) {
    more.insert(more.begin(), std::to_string(count));
    return formatString(L(count == 1 ? key + "_ONE" : key), more);
}

// What the import's result says of the records it replaced (and of their passwords) or left out:
// how many, naming the first of them; nothing when there are none.
std::string toldOf(const std::string& key, const ServerManager::List& records) {
    if (records.empty()) return "";
    std::vector<std::string> named;
    for (size_t i = 0; i < records.size() && i < kNamed; ++i) named.push_back(inQuotes(records[i]->name()));
    return " " + counted(key, records.size(), {joinNamed(named, records.size())});
}

// What the result says of the replaced computers that will ask for passwords: each named
// with the passwords it asks for (`secrets` holds them for each of `records`).
std::string toldOfAsked(const ServerManager::List& records,
                        const std::vector<std::vector<ServerInfo::Secret>>& secrets) {
    if (records.empty()) return "";
    static const char* const kKinds[ServerInfo::kSecretCount] = {"IMPORT_ASKS_VNC_PASSWORD", "IMPORT_ASKS_SSH_PASSWORD",
                                                                 "IMPORT_ASKS_RDP_PASSWORD",
                                                                 "IMPORT_ASKS_GATEWAY_PASSWORD"};
    std::vector<std::string> named;
    for (size_t i = 0; i < records.size() && i < kNamed; ++i) {
        std::string kinds;
        if (i < secrets.size())
            for (ServerInfo::Secret which : secrets[i]) kinds += (kinds.empty() ? "" : ", ") + L(kKinds[which]);
        named.push_back(formatString(L("IMPORT_ASKS_FOR"), {inQuotes(records[i]->name()), kinds}));
    }
    return " " + counted("SERVERS_ASK_PASSWORDS_IN_IMPORT", records.size(), {joinNamed(named, records.size())});
}

// Why a path handed over cannot be imported before anything reads it: it is missing, or
// it is no file at all (reading a device such as /dev/zero, or a pipe, may never end).
// The title's key and the message; empty for a regular file or a link to one.
std::pair<std::string, std::string> whyNotAFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {"FILE_NOT_FOUND", L("SERVER_BACKUP_FILE_NOT_FOUND_TRY_EXPORTING_SERVERS_AGAIN")};
    if (S_ISREG(st.st_mode)) return {};
    const char* what = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "IMPORT_PATH_IS_DEVICE"
                       : S_ISDIR(st.st_mode)                      ? "IMPORT_PATH_IS_FOLDER"
                                                                  : "IMPORT_PATH_IS_SPECIAL";
    return {"IMPORT_NOT_A_FILE", formatString(L(what), {inQuotes(path, 200)})};
}

}  // namespace

std::string filePathFromURL(const std::string& url) {
    std::string rest;
    if (url.rfind("file://", 0) == 0) {
        rest = url.substr(7);
        // "file://localhost/path" and "file:///path".
        if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
        if (rest.empty() || rest[0] != '/') return "";
    } else if (url.rfind("file:/", 0) == 0) {
        rest = url.substr(5);
    } else if (!url.empty() && url[0] == '/') {
        return url;
    } else {
        return "";
    }
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
            path += char(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
            i += 2;
        } else if (rest[i] == '?' || rest[i] == '#') {
            break;
        } else {
            path += rest[i];
        }
    }
    // A NUL would cut the path short when it reaches the file system.
    if (path.find('\0') != std::string::npos) return "";
    return path;
}

std::optional<std::string> passwordLinkName(const std::string& url) {
    if (!filePathFromURL(url).empty()) return std::nullopt;
    auto request = parseLaunchURL(url);
    auto parts = splitLaunchURL(url);
    std::string lower;
    for (char c : url) lower += char(std::tolower(static_cast<unsigned char>(c)));
    const bool carries = !request || !parts || !parts->password.empty() || !request->server->password().empty() ||
                         !request->server->sshPassword().empty() || lower.find("pass") != std::string::npos;
    if (!carries) return std::nullopt;
    if (!request) return std::string();
    return request->server->name().empty() ? request->server->address() : request->server->name();
}

// ---------------------------------------------------------------- the application class

PalmdeckApplication::PalmdeckApplication() {
    Application::shared().setKeyEventObserver([this](const KeyEvent& e) { sendEvent(e); });
}

PalmdeckApplication::~PalmdeckApplication() { Application::shared().setKeyEventObserver(nullptr); }

void PalmdeckApplication::setHardwareKeyHandler(HardwareKeyHandler handler) { gHardwareKeyHandler = std::move(handler); }

void PalmdeckApplication::sendEvent(const KeyEvent& e) {
    if (!shouldUseHardwareKeyboard_ || !gHardwareKeyHandler) return;
    auto cc = ConnectionManager::sharedManager().connectionController();
    if (!cc || !cc->connected()) return;
    KeyEvent copy = e;
    RunLoop::main().perform([copy] {
        if (gHardwareKeyHandler) gHardwareKeyHandler(copy);
    });
}

// ---------------------------------------------------------------- the delegate

PalmdeckAppDelegate::PalmdeckAppDelegate() { gDelegate = this; }

PalmdeckAppDelegate::~PalmdeckAppDelegate() {
    waitUntilKept();
    alive_.reset();
    if (import_) {
        if (import_->reader.joinable()) import_->reader.join();
        if (import_->ticker) import_->ticker->invalidate();
        if (import_->progress) import_->progress->removeFromSuperview();
    }
    NotificationCenter::defaultCenter().removeObserver(this);
    if (gDelegate == this) gDelegate = nullptr;
    if (importQuestion_) importQuestion_->setDelegate(nullptr);
    if (linkQuestion_) linkQuestion_->setDelegate(nullptr);
    ServerManager::sharedManager().setAlertPresenter(nullptr);
    ServerManager::sharedManager().setURLOpener(nullptr);
    ServerManager::sharedManager().setUsageReporter(nullptr);
    setSessionAppHooks({});
}

PalmdeckAppDelegate* PalmdeckAppDelegate::shared() { return gDelegate; }

void PalmdeckAppDelegate::applicationDidFinishLaunching() {
    // The catalogue first: its creation loads every option and list.
    ServerManager::sharedManager();
    installCatalogueHooks();

    window_ = std::make_shared<Window>(Screen::mainScreen()->bounds());
    window_->setBackgroundColor(Color::whiteColor());
    ExternalScreenManager::sharedExternalScreenManager().initAndDetectScreens();

    slc_ = std::make_shared<ServerListController>();
    configView_ = slc_->view();
    window_->setRootViewController(slc_);
    window_->makeKeyAndVisible();
    window_->setAutoresizesSubviews(true);
    window_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    installSessionHooks();
    restoreKeptURLs();
    if (mailNotices_) mailNotices_->show();
    if (refusedNames_) refusedNames_->show();

    auto& nc = NotificationCenter::defaultCenter();
    nc.addObserver(this, kApplicationDidBecomeActiveNotification,
                   [this](const Notification&) { applicationDidBecomeActive(); });
    nc.addObserver(this, kApplicationWillEnterForegroundNotification,
                   [this](const Notification&) { applicationWillEnterForeground(); });
    nc.addObserver(this, kApplicationDidEnterBackgroundNotification,
                   [this](const Notification&) { applicationDidEnterBackground(); });
    nc.addObserver(this, kApplicationWillTerminateNotification,
                   [this](const Notification&) { applicationWillTerminate(); });
    // Kept at once: the page refuses it while the application ends, before or after the
    // delegate hears of the end.
    nc.addObserver(this, kRenameRefusedAtCloseNotification, [this](const Notification& n) {
        if (refusedNames_) refusedNames_->remember(n.objectAs<RefusedRename>());
    });
}

void PalmdeckAppDelegate::installCatalogueHooks() {
    ServerManager& sm = ServerManager::sharedManager();
    sm.setAlertPresenter([](const CatalogueAlert& a) {
        auto alert = AlertView::make(a.title, a.message, nullptr, a.cancelButton, a.otherButtons);
        alert->setTag(a.tag);
        int tag = a.tag;
        alert->setCallback([tag, seen = a.seen](AlertView&, int button) {
            if (seen) seen();
            ServerManager::sharedManager().alertViewClickedButtonAtIndex(tag, button);
        });
        alert->show();
    });
    sm.setURLOpener([](const std::string& url) { Application::shared().openURL(url); });
    // Usage reports (sent only while the user has them on): the saved computers after each
    // save, and the device once, at launch.
    sm.setUsageReporter([](bool sync) { RegistrationManager::sharedRegistrationManager().updateServerDetailsWithSyncEnabled(sync); });
    RegistrationManager::sharedRegistrationManager().applicationLaunched();
}

void PalmdeckAppDelegate::installSessionHooks() {
    SessionAppHooks hooks;
    hooks.window = [] { return gDelegate ? gDelegate->window() : nullptr; };
    hooks.serverListController = []() -> ViewControllerRef { return gDelegate ? gDelegate->slcRef() : nullptr; };
    hooks.showServerSettingsView = [](ServerSettingsPage page, const ServerInfoRef& s) {
        if (gDelegate) gDelegate->showServerSettingsView(page, s);
    };
    hooks.sessionReturnedToList = [](const ServerInfoRef& s) {
        if (gDelegate) gDelegate->sessionReturnedToList(s);
    };
    hooks.launchURL = [] { return gDelegate ? gDelegate->launchURL() : std::string(); };
    hooks.clearLaunchURL = [] {
        if (gDelegate) gDelegate->setLaunchURL("");
    };
    hooks.sendUsageUpdate = [](const Value& report, const std::string& type) {
        RegistrationManager::sharedRegistrationManager().sendSessionUpdate(report, type);
    };
    setSessionAppHooks(std::move(hooks));
}

void PalmdeckAppDelegate::applicationDidBecomeActive() {
    if (auto cc = ConnectionManager::sharedManager().connectionController()) cc->applicationDidBecomeActive();
    // Signing in needs at least the local network.
    auto link = NetReachability::withDefaultRoute(false);
    if (!link || !link->isReachable()) return;
    // The saved password comes from the keychain, read on its own thread.
    ServerManager::sharedManager().whenAccountPasswordReadable(
        [] { JingleServerManager::sharedJingleServerManager()->attemptAutoLogin(); });
}

void PalmdeckAppDelegate::applicationDidEnterBackground() {
    if (!supportsBackgroundTasks()) return;
    if (auto cc = ConnectionManager::sharedManager().connectionController()) cc->applicationDidEnterBackground();
}

void PalmdeckAppDelegate::applicationWillTerminate() {
    JingleServerManager::sharedJingleServerManager()->logout();
    keepUnopenedURLs();
    // Mails still under way: their files are kept now, and the next start tells of them.
    std::vector<UntoldMail> untold = MailComposer::keepUntoldAtClose();
    if (mailNotices_) mailNotices_->remember(untold);
}

NavigationController* PalmdeckAppDelegate::nav() const { return slc_ ? slc_->selectedNavigationController() : nullptr; }

View* PalmdeckAppDelegate::view() const { return slc_ ? slc_->view().get() : nullptr; }

void PalmdeckAppDelegate::showServerSettingsView(ServerSettingsPage page, const ServerInfoRef& server) {
    NavigationController* n = nav();
    if (!n || !server) return;
    auto vc = makeServerPage(page, server);
    if (!vc) return;
    if (ViewController* top = n->topViewController(); top && typeid(*top) == typeid(*vc)) return;
    n->pushViewController(vc, true);
}

void PalmdeckAppDelegate::sessionReturnedToList(const ServerInfoRef& server) {
    NavigationController* n = nav();
    if (!n || n->viewControllers().size() < 2) return;
    // The pages the session was started from go: the user is back on the tab's list, with
    // the tab bar. A computer being added there (the New Computer page) is kept, whether
    // or not its server answered; one made to be temporary never is. One that would take
    // a saved computer's name is not: its page stays, and says so.
    auto* tab = dynamic_cast<ServerTab*>(n->viewControllers().front().get());
    if (tab && server && tab->newServer() == server && !server->isTemporaryServer()) {
        ServerManager& sm = ServerManager::sharedManager();
        ServerInfoRef known = sm.knowsAboutServer(*server);
        if (ServerInfoRef saved = sm.nameTakenBy(*server, server->name()); saved && known != server) {
            n->popToViewController(n->viewControllers()[1].get(), false);
            AlertView::make(L("COMPUTER_NAME_TAKEN"), formatString(L("COMPUTER_NAME_TAKEN_MESSAGE"), {saved->name()}),
                            nullptr, L("OK"))
                ->show();
            return;
        }
        if (!known) server->save();
    }
    n->popToRootViewController(false);
}

// ---------------------------------------------------------------- opening URLs and files

bool PalmdeckAppDelegate::openURL(const std::string& url) {
    std::string path = filePathFromURL(url);
    if (path.empty()) {
        launchURL_ = url;
        return true;
    }
    if (auto [title, why] = whyNotAFile(path); !title.empty()) {
        showImportResult(title, why, kImportResultTag);
        return true;
    }
    pendingImportFile_ = path;
    if (importQuestion_) importQuestion_->setDelegate(nullptr);
    importQuestion_ = AlertView::make(L("IMPORT_SERVERS"), L("ARE_YOU_SURE_YOU_WANT_TO_IMPORT_SERVERS"), this,
                                      L("CANCEL"), {L("CONTINUE")});
    importQuestion_->setTag(kImportQuestionTag);
    importQuestion_->show();
    return true;
}

void PalmdeckAppDelegate::alertViewClickedButton(AlertView& alert, int buttonIndex) {
    if (&alert == linkQuestion_.get()) {
        linkQuestion_.reset();
        std::string url = std::move(pendingLink_);
        pendingLink_.clear();
        if (buttonIndex != alert.cancelButtonIndex()) closeAndOpen(url);
        openWaitingURLsLater();
        return;
    }
    if (&alert != importQuestion_.get()) return;
    importQuestion_.reset();
    std::string path = std::move(pendingImportFile_);
    pendingImportFile_.clear();
    // The file may have gone meanwhile: then nothing happens. The user's own file is never
    // deleted, whatever the answer.
    if (path.empty() || !isRegularFile(path) || buttonIndex == alert.cancelButtonIndex()) {
        openWaitingURLsLater();
        return;
    }
    importServerListFile(path);
}

void PalmdeckAppDelegate::showImportResult(const std::string& titleKey, const std::string& message, int tag) {
    auto a = AlertView::make(L(titleKey), message, nullptr, L("OK"));
    a->setTag(tag);
    // What was handed over after the file waits until its result has been seen.
    std::weak_ptr<int> alive = alive_;
    a->setCallback([this, alive](AlertView& shown, int) {
        if (!alive.lock() || &shown != importResult_.get()) return;
        importResult_.reset();
        openWaitingURLsLater();
    });
    importResult_ = a;
    a->show();
}

// ---------------------------------------------------------------- what another quenlo hands over

bool PalmdeckAppDelegate::openHandedOverURL(const std::string& url) {
    if (handedOver_.size() >= kMaxWaitingURLs) return false;
    handedOver_.push_back(url);
    openWaitingURLs();
    return true;
}

std::vector<std::string> PalmdeckAppDelegate::unopenedURLs() const {
    return std::vector<std::string>(handedOver_.begin(), handedOver_.end());
}

void PalmdeckAppDelegate::setKeptURLsFile(const std::string& path, Keychain* keychain) {
    kept_ = path.empty() ? nullptr
                         : std::make_shared<KeptURLs>(path, keychain ? *keychain : Keychain::standard(), passwordLinkName);
}

void PalmdeckAppDelegate::setMailNoticesFile(const std::string& path) {
    mailNotices_ = path.empty() ? nullptr : std::make_shared<MailNotices>(path);
}

void PalmdeckAppDelegate::setRefusedNamesFile(const std::string& path) {
    refusedNames_ = path.empty() ? nullptr : std::make_shared<RefusedNames>(path);
}

void PalmdeckAppDelegate::waitUntilKept() {
    if (!keeping_.valid()) return;
    keeping_.wait();
    keeping_ = {};
}

// What the last run had been handed and had not yet put to the user comes first, in the
// order it came, as if handed over now.
void PalmdeckAppDelegate::restoreKeptURLs() {
    if (!kept_) return;
    std::weak_ptr<int> alive = alive_;
    kept_->restore([this, alive](const KeptURLs::Taken& taken) {
        if (!alive.lock()) return false;
        for (const auto& url : taken.urls) {
            // Checked as what another quenlo hands over: the file is outside input too.
            if (url.empty() || (filePathFromURL(url).empty() && !parseLaunchURL(url))) {
                Logger::sharedLogger().error("A link kept from the last time was refused");
                continue;
            }
            handedOver_.push_back(url);
        }
        for (const auto& name : taken.notKept)
            AlertView::make(L("LINK_NOT_KEPT_TITLE"), formatString(L("LINK_NOT_KEPT_MESSAGE"), {name}), nullptr, L("OK"))
                ->show();
        openWaitingURLs();
        return true;
    });
}

// The other quenlo was told that these were taken: what the user has not seen yet is kept
// for the next start rather than lost with the window. (A question on screen has been
// seen: closing the window instead of answering lets its link or file go.)
void PalmdeckAppDelegate::keepUnopenedURLs() {
    if (!kept_) return;
    std::vector<std::string> urls = unopenedURLs();
    handedOver_.clear();
    if (urls.empty()) return;
    keeping_ = kept_->keep(std::move(urls));
}

void PalmdeckAppDelegate::openWaitingURLs() {
    // A link opens its session or page only once the catalogue has been read (whether its
    // computer is saved decides), so until then the next one would not see what the first
    // opens: all of them wait for the catalogue, in order.
    ServerManager& sm = ServerManager::sharedManager();
    if (!handedOver_.empty() && !sm.listsLoaded()) {
        if (waitingForCatalogue_) return;
        waitingForCatalogue_ = true;
        std::weak_ptr<int> alive = alive_;
        sm.whenListsLoaded([this, alive] {
            if (!alive.lock()) return;
            waitingForCatalogue_ = false;
            openWaitingURLs();
        });
        return;
    }
    while (!handedOver_.empty() && !linkQuestion_ && !importQuestion_ && !import_ && !importResult_) {
        std::string url = std::move(handedOver_.front());
        handedOver_.pop_front();
        if (!filePathFromURL(url).empty()) {
            openURL(url);  // the import question, or why there is nothing to import
            continue;
        }
        std::string question = whatOpeningWouldClose(url);
        if (question.empty()) {
            openLaunchURLNow(url);
            continue;
        }
        pendingLink_ = url;
        linkQuestion_ = AlertView::make(L("OPEN_LINK_QUESTION"), question, this, L("CANCEL"), {L("OPEN_LINK")});
        linkQuestion_->setTag(kOpenLinkQuestionTag);
        linkQuestion_->show();
    }
}

void PalmdeckAppDelegate::openWaitingURLsLater() {
    // On the next turn: the alert that was answered is gone by then.
    std::weak_ptr<int> alive = alive_;
    RunLoop::main().perform([this, alive] {
        if (alive.lock()) openWaitingURLs();
    });
}

std::string PalmdeckAppDelegate::whatOpeningWouldClose(const std::string& url) const {
    auto request = parseLaunchURL(url);
    if (!request) return "";  // refused at once, with its reason
    const std::string name = request->server->name();
    auto cc = ConnectionManager::sharedManager().connectionController();
    if (cc && cc->sessionIsLive())
        return formatString(L("OPEN_LINK_ENDS_SESSION"), {name, cc->serverInfo() ? cc->serverInfo()->name() : ""});
    NavigationController* n = nav();
    if ((slc_ && slc_->presentedViewController()) || (n && n->viewControllers().size() > 1))
        return formatString(L("OPEN_LINK_CLOSES_PAGE"), {name});
    return "";
}

void PalmdeckAppDelegate::closeAndOpen(const std::string& url) {
    if (auto cc = ConnectionManager::sharedManager().connectionController()) cc->closeSession();
    if (slc_ && slc_->presentedViewController()) slc_->dismissViewController(false);
    if (NavigationController* n = nav()) n->popToRootViewController(false);
    openLaunchURLNow(url);
}

void PalmdeckAppDelegate::openLaunchURLNow(const std::string& url) {
    openURL(url);
    applicationDidBecomeActive();
}

void PalmdeckAppDelegate::importServerListFile(const std::string& path) {
    if (import_) return;  // one at a time
    auto job = std::make_shared<Import>();
    job->path = path;
    import_ = job;
    // A long import shows how far it is; a short one is over before this shows.
    std::weak_ptr<Import> weak = job;
    job->ticker = RunLoop::main().addTimer(0.25, true, [this, weak](Timer&) {
        auto j = weak.lock();
        if (!j || !window_) return;
        if (!j->progress) {
            j->progress = ProgressOverlay::showOn(*window_, true);
            j->progress->setRemoveFromSuperviewOnHide(true);
            j->progress->setLabelText(L("IMPORTING_SERVERS"));
        }
        size_t total = j->total, read = j->read;
        if (total > 0 && read < total)
            j->progress->setDetailsText(formatString(L("IMPORT_PROGRESS"), {std::to_string(read), std::to_string(total)}));
        else if (total > 0)
            j->progress->setDetailsText(L("IMPORT_SAVING"));
    });
    std::weak_ptr<int> alive = alive_;
    job->reader = std::thread([job, alive, this] {
        importRead(job);
        RunLoop::main().perform([this, job, alive] {
            if (!alive.lock()) return;
            job->reader.join();
            auto finish = [this, job] {
                if (job->ticker) job->ticker->invalidate();
                if (job->progress) job->progress->hide(true);
                if (import_ == job) import_.reset();
                openWaitingURLsLater();
            };
            if (!job->readable) {
                finish();
                if (job->tooLarge)
                    showImportResult("NO_SERVERS_FOUND",
                                     formatString(L("SERVER_LIST_FILE_TOO_LARGE"),
                                                  {std::to_string(kServerListMaxFileSize / (1024 * 1024))}),
                                     kImportResultTag);
                else if (job->tooMany)
                    showImportResult("NO_SERVERS_FOUND",
                                     formatString(L("TOO_MANY_SERVERS_IN_ARCHIVE"),
                                                  {std::to_string(job->tooMany), std::to_string(kServerListMaxServers)}),
                                     kImportResultTag);
                else
                    showImportResult("NO_SERVERS_FOUND", L("NO_SERVERS_FOUND_IN_ARCHIVE"), kImportResultTag);
                return;
            }
            ServerManager& sm = ServerManager::sharedManager();
            // What the list gained, and every record of the file it did not gain, named.
            auto result = sm.importServers(job->servers, std::move(job->savedForms));
            job->servers.clear();
            std::string told = counted("SERVERS_IMPORTED_SUCCESSFULLY", result.added) +
                               toldOf("SERVERS_REPLACED_IN_IMPORT", result.replaced) +
                               toldOf("SERVERS_KEPT_PASSWORDS_IN_IMPORT", result.keptPasswords) +
                               toldOfAsked(result.askPasswords, result.askedSecrets) +
                               toldOf("SERVERS_LEFT_OUT_IN_IMPORT", result.leftOut);
            if (job->skipped)
                told += " " + counted("SERVERS_SKIPPED_IN_IMPORT", job->skipped,
                                      {joinNamed(job->skippedTold, job->skipped)});
            // On disk before the user is told.
            sm.whenSaved([this, alive, finish, told] {
                if (!alive.lock()) return;
                finish();
                showImportResult("SUCCESS", told, kImportSuccessTag);
                NotificationCenter::defaultCenter().post(kManualServersImportedNotification);
            });
        });
    });
}

void PalmdeckAppDelegate::importRead(const std::shared_ptr<Import>& job) {
    std::optional<Value::Array> list;
    if (auto bytes = readSmallFile(job->path, kServerListMaxFileSize, &job->tooLarge))
        list = readServerListFile(*bytes, &job->tooMany);
    if (!list) return;
    job->total = list->size();
    job->servers.reserve(list->size());
    job->savedForms.reserve(list->size());
    size_t position = 0;
    for (auto& dict : *list) {
        ++position;
        std::string shown = shownName(dict, position);
        ImportedRecord r = importedRecord(std::move(dict));
        if (!r.server) {
            // Whatever the application can hold is taken; the rest is told, with why.
            Logger::sharedLogger().info("Import: skipped " + shown + " (" + r.why + ")");
            if (job->skippedTold.size() < kNamed)
                job->skippedTold.push_back(formatString(L("IMPORT_SKIPPED_COMPUTER"), {shown, r.why}));
            ++job->skipped;
            ++job->read;
            continue;
        }
        job->savedForms.push_back(ServerManager::savedForm(*r.server));
        job->servers.push_back(std::move(r.server));
        ++job->read;
    }
    job->readable = true;
}

}  // namespace ql
