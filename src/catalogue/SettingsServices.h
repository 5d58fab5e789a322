// What the catalogue, the application shell and the session use of the settings and help
// screens. The settings subsystem registers its implementations at start-up; until then
// there are none (no help page, no settings page is shown).
#pragma once

#include <memory>
#include <string>

namespace ql {

class ServerInfo;
class ViewController;
class NavigationController;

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

// The settings pages of one server that others open.
enum class ServerSettingsPage {
    Password,    // security: VNC or Mac password, RDP credentials
    Encryption,  // SSH tunnel
    Address,
    RdpGateway,
    Detail,      // the server page: the whole record, with save or delete and Connect
};

class SettingsServices {
public:
    virtual ~SettingsServices() = default;

    // A new page of that kind for the record (the page edits the record itself and keeps
    // it alive), ready to push; nullptr when no such page is built.
    virtual std::shared_ptr<ViewController> makeServerSettingsPage(ServerSettingsPage page,
                                                                   const std::shared_ptr<ServerInfo>& server) = 0;
    // Whether `vc` is a page of that kind.
    virtual bool isServerSettingsPage(const ViewController& vc, ServerSettingsPage page) const = 0;
    // Makes the page and pushes it, animated, on `nav`, unless the visible controller of
    // `nav` is already a page of that kind. True when a page was pushed.
    virtual bool showServerSettingsView(ServerSettingsPage page, const std::shared_ptr<ServerInfo>& server,
                                        NavigationController& nav) = 0;

    // The registered settings screens, or nullptr.
    static std::shared_ptr<SettingsServices> sharedSettingsServices();
    static void registerShared(std::shared_ptr<SettingsServices> services);
};

}  // namespace ql
