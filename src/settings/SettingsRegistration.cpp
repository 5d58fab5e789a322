/*
 * Connects the settings screens to the rest of the program by filling two tables of factory
 * functions: the settings services and the hooks of the detail screens. registerSettingsServices
 * installs both, and callers then get most pages back as plain ViewControllers, without knowing
 * their classes. The RDP gateway page is itself built through a hook, so makeServerSettingsPage
 * can give it only once the hooks are set. An adapter puts the session engine's VNC probe behind
 * the ServerProbe interface, so that the server page needs no engine types.
 */
#include "settings/SettingsRegistration.h"

#include "catalogue/QLApi.h"
#include "session/VNCProbe.h"
#include "session/rdp/RDPSettings.h"
#include "settings/DetailScreenHooks.h"
#include "settings/HelpContent.h"
#include "settings/HelpControls.h"
#include "settings/HelpTab.h"
#include "settings/NoServerHelp.h"
#include "settings/OptionsList.h"
#include "settings/ServerViewAddress.h"
#include "settings/ServerViewAdvancedController.h"
#include "settings/ServerViewController.h"
#include "settings/ServerViewEncryption.h"
#include "settings/ServerViewMultiMonitorController.h"
#include "settings/ServerViewPassword.h"
#include "settings/ServerViewRdpGateway.h"
#include "settings/ServerViewRdpPreferences.h"
#include "settings/SettingsTab.h"

namespace ql {

namespace {

// The session engine's probe behind the server page's probe interface. The probe reports
// once and lets itself be destroyed inside its report.
class VNCServerProbe : public ServerProbe, public VNCProbeDelegate {
public:
    VNCServerProbe(const std::string& host, int port, std::function<void(ServerProbe&)> didComplete)
        : probe_(host, port), didComplete_(std::move(didComplete)) {
        // Set in the body, when both members exist, so that no report can arrive before
        // didComplete_ is built.
        probe_.setDelegate(this);
    }
    // The destructor's body runs before the members are destroyed, so probe_ can no longer report
    // to this object while it is being taken apart.
    ~VNCServerProbe() override { probe_.setDelegate(nullptr); }
    bool didSucceed() const override { return probe_.didSucceed(); }
    int osType() const override { return probe_.osType(); }
    bool supportsDHAuthentication() const override { return probe_.supportsDHAuthentication(); }
    bool isLion() const override { return probe_.isLion(); }
    void probeDidComplete(VNCProbe&) override {
        // The callback may destroy this object, and didComplete_ with it. Calling a local copy
        // keeps the function alive until it returns; no member may be touched after the call.
        auto done = didComplete_;
        if (done) done(*this);
    }

private:
    VNCProbe probe_;
    std::function<void(ServerProbe&)> didComplete_;
};

}  // namespace

std::unique_ptr<ServerProbe> makeServerProbe(const std::string& host, int port,
                                             std::function<void(ServerProbe&)> didComplete) {
    return std::make_unique<VNCServerProbe>(host, port, std::move(didComplete));
}

std::shared_ptr<ViewController> makeServerSettingsPage(ServerSettingsPage page, const ServerInfoRef& server) {
    // Stays null when the gateway hook is not set; the caller then gets nullptr, so the result has
    // to be tested.
    DetailScreenRef screen;
    switch (page) {
        case ServerSettingsPage::Password: screen = std::make_shared<ServerViewPassword>(); break;
        case ServerSettingsPage::Encryption: screen = std::make_shared<ServerViewEncryption>(); break;
        case ServerSettingsPage::Address: screen = std::make_shared<ServerViewAddress>(); break;
        case ServerSettingsPage::Detail: screen = std::make_shared<ServerViewController>(); break;
        case ServerSettingsPage::RdpGateway:
            if (const auto& make = detailScreenHooks().makeRdpGateway) screen = make();
            break;
        case ServerSettingsPage::RdpGatewayCredentials:
            screen = std::make_shared<ServerViewRdpGatewayCredentials>();
            break;
    }
    if (screen) screen->setServer(server);
    return screen;
}

void registerSettingsServices() {
    // A reference to the shared table: each assignment below takes effect at once, unlike the
    // hooks further down.
    SettingsServices& s = settingsServices();
    s.serverPage = makeServerSettingsPage;
    s.settingsTab = [] { return std::make_shared<SettingsTab>(); };
    s.helpTab = [] { return std::make_shared<HelpTab>(); };
    s.noServerHelpView = [](const Rect& frame, int type) -> std::shared_ptr<NoServerHelpView> {
        return std::make_shared<NoServerHelpPlaceholder>(frame, type);
    };
    s.optionsList = [] { return std::make_shared<OptionsList>(); };
    s.gestureHints = [](HelpControlsDelegate* delegate) -> std::shared_ptr<ViewController> {
        auto hints = std::make_shared<HelpControls>();
        hints->setDelegate(delegate);
        return hints;
    };
    s.sessionOptions = [](const ServerInfoRef& server,
                          ServerViewAdvancedControllerDelegate* delegate) -> std::shared_ptr<ViewController> {
        // Built without an argument, while the hook makeAdvancedController below passes false, so
        // the two factories are not interchangeable.
        auto options = std::make_shared<ServerViewAdvancedController>();
        options->setDelegate(delegate);
        options->setServer(server);
        return options;
    };
    s.displayChooser = [](ServerViewMultiMonitorControllerDelegate* delegate) -> std::shared_ptr<ViewController> {
        auto chooser = std::make_shared<ServerViewMultiMonitorController>();
        chooser->setDelegate(delegate);
        return chooser;
    };
    // A help manager that is already registered stays in place, also when this function runs
    // again.
    if (!HelpManager::sharedHelpManager()) HelpManager::registerShared(std::make_shared<HelpContentManager>());
    // Starts from a copy of the present hooks, so that those not assigned here keep their values.
    // Nothing changes for the screens until setDetailScreenHooks puts the copy in force.
    DetailScreenHooks hooks = detailScreenHooks();
    hooks.makeProbe = makeServerProbe;
    hooks.makeRdpPreferences = [] { return std::make_shared<ServerViewRdpPreferences>(); };
    hooks.makeRdpGateway = [] { return std::make_shared<ServerViewRdpGateway>(); };
    hooks.makeScreenshotApi = [](ScreenshotApiProtocol* delegate) { return std::make_unique<ScreenshotApi>(delegate); };
    hooks.makeAdvancedController = [] { return std::make_shared<ServerViewAdvancedController>(false); };
    // The security screen's encryption row of an RDP computer says what its connections
    // insist on.
    hooks.rdpEnforcesEncryption = rdp::rdpEnforcesEncryption;
    setDetailScreenHooks(std::move(hooks));
}

}  // namespace ql
