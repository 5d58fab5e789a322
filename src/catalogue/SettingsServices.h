// What the catalogue, the server tabs and the session use of the settings and help
// screens. The settings and help subsystem fills these in at start-up, on the main thread,
// before the root tab bar is made (see PalmdeckAppDelegate); what it leaves empty gets a
// plain stand-in from the application shell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "catalogue/ServerInfo.h"
#include "platform/ui/View.h"

namespace ql {

class ViewController;

class HelpManager {
public:
    virtual ~HelpManager() = default;
    // Pushes the help page registered under `key`, animated, onto the navigation
    // controller of the selected tab. False when no page has that key.
    virtual bool showHelpPageForKey(const std::string& key) = 0;
    // The help page registered under `key`, its last page leading to `doneViewController`
    // (nullptr: the page closes itself); nullptr when no page has that key.
    virtual std::shared_ptr<ViewController> helpViewContainerForKey(const std::string& key,
                                                                    ViewController* doneViewController) {
        (void)key, (void)doneViewController;
        return nullptr;
    }

    // The registered help manager, or nullptr.
    static std::shared_ptr<HelpManager> sharedHelpManager();
    static void registerShared(std::shared_ptr<HelpManager> manager);
};

// The settings pages of one server that other screens open.
enum class ServerSettingsPage {
    Password,    // security: VNC or Mac password
    Encryption,  // SSH
    Address,
    RdpGateway,
    RdpGatewayCredentials,  // the gateway's own user name and password
    Detail,      // the whole detail screen of a record
};

// The help view a server tab lays over its table while the table shows nothing.
class NoServerHelpView : public View {
public:
    using View::View;
    // Whether the tab's list holds records that the ALL/ONLINE filter hides.
    virtual void hasHadServers(bool hidden) { (void)hidden; }
};

// The screens a session's toolbar presents over the session, and what they report back.
// Every call is optional: a delegate answers only what it overrides.
class ServerViewAdvancedControllerDelegate {
public:
    virtual ~ServerViewAdvancedControllerDelegate() = default;
    // The options screen's Done (the record holds the changes).
    virtual void doneWasClickedOnAdvancedOptions() {}
    // Its gesture-hints row: the options close and the gesture help should follow.
    virtual void showGestureHintsFromAdvancedOptions() {}
};
class HelpControlsDelegate {
public:
    virtual ~HelpControlsDelegate() = default;
    virtual void doneWasClickedOnHelpControls() {}
};
// What the display chooser reports: one display (its id, the four bytes the server sent,
// kept in memory order), all displays together, or no change (the user closed it).
struct DisplayChoice {
    enum class Kind { Display, AllDisplays, Unchanged };
    Kind kind = Kind::Unchanged;
    int32_t monitorId = 0;  // Display only
    static DisplayChoice display(int32_t id) { return {Kind::Display, id}; }
    static DisplayChoice allDisplays() { return {Kind::AllDisplays, 0}; }
    static DisplayChoice unchanged() { return {Kind::Unchanged, 0}; }
};
class ServerViewMultiMonitorControllerDelegate {
public:
    virtual ~ServerViewMultiMonitorControllerDelegate() = default;
    virtual void didSelectMonitor(const DisplayChoice& choice) { (void)choice; }
};

// A name typed for a saved computer on its page and refused, because another saved
// computer has it, while the application was ending: no alert could be seen then. Posted
// (as the notification's object) under kRenameRefusedAtCloseNotification; the application
// shell tells it at the next start.
struct RefusedRename {
    std::string typed;     // the name typed
    std::string computer;  // the computer's name, which it keeps
    std::string takenBy;   // the name of the saved computer that has it
};
inline constexpr const char* kRenameRefusedAtCloseNotification = "RenameRefusedAtClose";

struct SettingsServices {
    // A settings page for a record: the detail screen (Detail) or one of its pages. The
    // page edits the record itself (shared, never copied); the caller may set its title
    // and pushes it. Null when the page kind is not available.
    std::function<std::shared_ptr<ViewController>(ServerSettingsPage, const ServerInfoRef&)> serverPage;
    // The contents of the settings and help tabs; each sets its own tab title and image.
    std::function<std::shared_ptr<ViewController>()> settingsTab;
    std::function<std::shared_ptr<ViewController>()> helpTab;
    // The empty-list help view of a server tab: type 1 account, 2 Bonjour, 3 manual.
    std::function<std::shared_ptr<NoServerHelpView>(const Rect& frame, int noServerHelpType)> noServerHelpView;
    // The screens over a running session (the session toolbar wraps each in a navigation
    // controller and presents it). The options screen edits the session's record; the
    // display chooser reads the current session's displays; each tells its delegate (not
    // owned) and clears the session controller's options or help flag when it has gone.
    std::function<std::shared_ptr<ViewController>(const ServerInfoRef&, ServerViewAdvancedControllerDelegate*)> sessionOptions;
    std::function<std::shared_ptr<ViewController>(ServerViewMultiMonitorControllerDelegate*)> displayChooser;
    std::function<std::shared_ptr<ViewController>(HelpControlsDelegate*)> gestureHints;
    // The options screen a server tab pushes.
    std::function<std::shared_ptr<ViewController>()> optionsList;
};

// The registered services (main thread). Fill the members at start-up.
SettingsServices& settingsServices();

}  // namespace ql
