// What the catalogue, the server tabs and the session use of the settings and help
// screens. The settings and help subsystem fills these in at start-up, on the main thread,
// before the root tab bar is made (see PalmdeckAppDelegate); what it leaves empty gets a
// plain stand-in from the application shell.
#pragma once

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
    Detail,      // the whole detail screen of a record
};

// The help view a server tab lays over its table while the table shows nothing.
class NoServerHelpView : public View {
public:
    using View::View;
    // Whether the tab's list holds records that the ALL/ONLINE filter hides.
    virtual void hasHadServers(bool hidden) { (void)hidden; }
};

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
};

// The registered services (main thread). Fill the members at start-up.
SettingsServices& settingsServices();

}  // namespace ql
