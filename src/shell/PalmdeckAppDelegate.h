// The application object and its delegate. The delegate builds the window and the root
// tab bar at launch, passes the application's life-cycle events to the session controller
// and the account, routes the URLs and files the application is asked to open (a launch
// URL for the session, an exported server list to import), and gives the catalogue and
// the session what they need of the shell (alerts, the window, the tab bar, pages).
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/ServerListController.h"
#include "platform/ui/UI.h"

namespace ql {

class Keychain;
class KeptURLs;
class MailNotices;
class RefusedNames;

// The application class: watches every key event before it is dispatched and hands a
// copy to the session's keyboard handler while a session is connected.
class PalmdeckApplication {
public:
    PalmdeckApplication();
    ~PalmdeckApplication();
    bool shouldUseHardwareKeyboard() const { return shouldUseHardwareKeyboard_; }
    void setShouldUseHardwareKeyboard(bool on) { shouldUseHardwareKeyboard_ = on; }
    // The session's keyboard handler registers here (the keyboard layer); it gets each
    // key event on the turn after it arrived, while a session is connected.
    using HardwareKeyHandler = std::function<void(const KeyEvent&)>;
    static void setHardwareKeyHandler(HardwareKeyHandler handler);
    // Inspects one event; the platform then dispatches it as usual.
    void sendEvent(const KeyEvent& e);

private:
    bool shouldUseHardwareKeyboard_ = true;
};

class PalmdeckAppDelegate : public AlertViewDelegate {
public:
    enum AlertTag { kImportQuestionTag = 0, kImportResultTag = 1, kImportSuccessTag = 2, kOpenLinkQuestionTag = 3 };

    PalmdeckAppDelegate();
    ~PalmdeckAppDelegate() override;
    // The delegate of the running application (null before one is made).
    static PalmdeckAppDelegate* shared();

    // ---- life cycle ----
    void applicationDidFinishLaunching();
    void applicationDidBecomeActive();
    void applicationWillEnterForeground() {}
    void applicationDidEnterBackground();
    void applicationWillTerminate();
    // Linux has no background tasks: the process goes on running while its window is
    // hidden or minimised, so nothing needs to be asked for.
    bool supportsBackgroundTasks() const { return false; }

    // ---- opening URLs and files ----
    // A file URL (or path) asks whether to import the server list in it; any other URL is
    // kept as the launch URL for the session controller. Always true.
    bool openURL(const std::string& url);
    // The import the question leads to. The file is read on a thread of its own while the
    // window shows the progress; the computers then go into the catalogue at once, in one
    // save, and the result is told once they are on disk.
    void importServerListFile(const std::string& path);
    bool isImporting() const { return import_ != nullptr; }
    const std::string& launchURL() const { return launchURL_; }
    void setLaunchURL(const std::string& url) { launchURL_ = url; }
    // The file that the import question is about ("" when none).
    const std::string& pendingImportFile() const { return pendingImportFile_; }

    // ---- what another quenlo hands over ----
    // Links and server lists handed over by another process, taken in the order they came.
    // A server list asks about its import at once. A link opens at once while a tab's list
    // is all there is; over a session or a page it first asks whether to end the session or
    // close the page (Cancel keeps them and lets the link go). While such a question, an
    // import or its result is on screen, the next ones wait for it, and all of them wait
    // while the catalogue is still being read: at most kMaxWaitingURLs, and false (not
    // taken) when that many wait already.
    static constexpr size_t kMaxWaitingURLs = 16;
    bool openHandedOverURL(const std::string& url);
    size_t waitingURLs() const { return handedOver_.size(); }
    // What was handed over and not yet put to the user (behind a question or an import on
    // screen, or the catalogue being read), in the order it came.
    std::vector<std::string> unopenedURLs() const;
    // Where what is not yet opened when the application terminates is kept for the next
    // start (the links that carry a password in `keychain`). Set before launch: the launch
    // takes what the last run kept. Without it, nothing is kept.
    void setKeptURLsFile(const std::string& path, Keychain* keychain = nullptr);
    // Until what was kept at termination is written (at once when nothing was kept).
    void waitUntilKept();
    // Where the mails whose outcome was not told when the application terminates are
    // remembered for the next start (MailNotices), which tells of those the last run left.
    // Set before launch; without it the attachments are kept all the same, untold.
    void setMailNoticesFile(const std::string& path);
    // Where a name typed for a saved computer and refused as the application terminates
    // is remembered for the next start (RefusedNames), which tells of those the last run
    // left. Set before launch; without it such a name goes untold.
    void setRefusedNamesFile(const std::string& path);

    // AlertViewDelegate
    void alertViewClickedButton(AlertView& alert, int buttonIndex) override;

    // ---- what other parts use ----
    Window* window() const { return window_.get(); }
    const std::shared_ptr<Window>& windowRef() const { return window_; }
    ServerListController* slc() const { return slc_.get(); }
    const std::shared_ptr<ServerListController>& slcRef() const { return slc_; }
    View* configView() const { return configView_.get(); }
    // The navigation controller of the selected tab.
    NavigationController* nav() const;
    View* view() const;
    // Pushes a settings page for a record on the selected tab, unless a page of that kind
    // is already on top there.
    void showServerSettingsView(ServerSettingsPage page, const ServerInfoRef& server);
    // A session of `server` has ended and the root tab bar is back (main thread).
    void sessionReturnedToList(const ServerInfoRef& server);

private:
    void installCatalogueHooks();
    void installSessionHooks();
    void showImportResult(const std::string& titleKey, const std::string& message, int tag);
    // Takes the waiting handed-over URLs in turn until one asks something or imports.
    void openWaitingURLs();
    void openWaitingURLsLater();
    // The question's message when opening `url` would end a session or close a page; ""
    // when it would leave nothing behind.
    std::string whatOpeningWouldClose(const std::string& url) const;
    // Ends the session and closes the pages (what the user agreed to), then opens `url`.
    void closeAndOpen(const std::string& url);
    // A launch URL taken as on becoming active.
    void openLaunchURLNow(const std::string& url);
    struct Import;
    void importRead(const std::shared_ptr<Import>& job);

    std::shared_ptr<Window> window_;
    std::shared_ptr<ServerListController> slc_;
    ViewRef configView_;
    std::string launchURL_;
    std::string pendingImportFile_;
    std::shared_ptr<AlertView> importQuestion_;
    std::shared_ptr<AlertView> importResult_;
    std::deque<std::string> handedOver_;
    std::shared_ptr<AlertView> linkQuestion_;
    std::string pendingLink_;
    std::shared_ptr<Import> import_;
    bool waitingForCatalogue_ = false;
    std::shared_ptr<KeptURLs> kept_;
    std::shared_ptr<MailNotices> mailNotices_;
    std::shared_ptr<RefusedNames> refusedNames_;
    std::shared_future<bool> keeping_;
    void restoreKeptURLs();
    void keepUnopenedURLs();
    // Lets work posted to the main loop find out that the delegate is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The path of a file URL ("file:///a%20b" -> "/a b"), or of a plain absolute path; ""
// for anything else.
std::string filePathFromURL(const std::string& url);

// For a link that carries a password (or may: one that cannot be read), the name by which
// the user knows its computer; nullopt for one that carries none, and for a file.
std::optional<std::string> passwordLinkName(const std::string& url);

}  // namespace ql
