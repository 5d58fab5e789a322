#include "settings/SettingsRegistration.h"

#include "catalogue/SettingsServices.h"
#include "settings/DetailScreenHooks.h"
#include "settings/ServerViewAddress.h"
#include "settings/ServerViewController.h"
#include "settings/ServerViewEncryption.h"
#include "settings/ServerViewPassword.h"

namespace ql {

namespace {

DetailScreenRef makeScreen(ServerSettingsPage page) {
    switch (page) {
        case ServerSettingsPage::Password: return std::make_shared<ServerViewPassword>();
        case ServerSettingsPage::Encryption: return std::make_shared<ServerViewEncryption>();
        case ServerSettingsPage::Address: return std::make_shared<ServerViewAddress>();
        case ServerSettingsPage::Detail: return std::make_shared<ServerViewController>();
        case ServerSettingsPage::RdpGateway: {
            const auto& make = detailScreenHooks().makeRdpGateway;
            return make ? make() : nullptr;
        }
    }
    return nullptr;
}

class DetailScreenServices : public SettingsServices {
public:
    std::shared_ptr<ViewController> makeServerSettingsPage(ServerSettingsPage page,
                                                           const std::shared_ptr<ServerInfo>& server) override {
        DetailScreenRef screen = makeScreen(page);
        if (screen) screen->setServer(server);
        return screen;
    }

    bool isServerSettingsPage(const ViewController& vc, ServerSettingsPage page) const override {
        switch (page) {
            case ServerSettingsPage::Password: return dynamic_cast<const ServerViewPassword*>(&vc) != nullptr;
            case ServerSettingsPage::Encryption: return dynamic_cast<const ServerViewEncryption*>(&vc) != nullptr;
            case ServerSettingsPage::Address: return dynamic_cast<const ServerViewAddress*>(&vc) != nullptr;
            case ServerSettingsPage::Detail: return dynamic_cast<const ServerViewController*>(&vc) != nullptr;
            case ServerSettingsPage::RdpGateway: {
                auto sample = makeScreen(page);
                return sample && typeid(*sample) == typeid(vc);
            }
        }
        return false;
    }

    bool showServerSettingsView(ServerSettingsPage page, const std::shared_ptr<ServerInfo>& server,
                                NavigationController& nav) override {
        if (ViewController* visible = nav.visibleViewController(); visible && isServerSettingsPage(*visible, page))
            return false;
        auto screen = makeServerSettingsPage(page, server);
        if (!screen) return false;
        nav.pushViewController(screen, true);
        return true;
    }
};

}  // namespace

void registerSettingsServices() { SettingsServices::registerShared(std::make_shared<DetailScreenServices>()); }

}  // namespace ql
