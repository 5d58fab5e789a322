#include "settings/SettingsRegistration.h"

#include "settings/DetailScreenHooks.h"
#include "settings/ServerViewAddress.h"
#include "settings/ServerViewController.h"
#include "settings/ServerViewEncryption.h"
#include "settings/ServerViewPassword.h"

namespace ql {

std::shared_ptr<ViewController> makeServerSettingsPage(ServerSettingsPage page, const ServerInfoRef& server) {
    DetailScreenRef screen;
    switch (page) {
        case ServerSettingsPage::Password: screen = std::make_shared<ServerViewPassword>(); break;
        case ServerSettingsPage::Encryption: screen = std::make_shared<ServerViewEncryption>(); break;
        case ServerSettingsPage::Address: screen = std::make_shared<ServerViewAddress>(); break;
        case ServerSettingsPage::Detail: screen = std::make_shared<ServerViewController>(); break;
        case ServerSettingsPage::RdpGateway:
            if (const auto& make = detailScreenHooks().makeRdpGateway) screen = make();
            break;
    }
    if (screen) screen->setServer(server);
    return screen;
}

void registerSettingsServices() { settingsServices().serverPage = makeServerSettingsPage; }

}  // namespace ql
