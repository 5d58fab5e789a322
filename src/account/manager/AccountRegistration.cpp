/*
 * The account manager is built first because the Wake-on-LAN manager takes a raw pointer to it;
 * the last call subscribes the authentication state to login changes.
 */
#include "account/manager/AccountRegistration.h"

#include "account/manager/AuthenticationManager.h"
#include "account/manager/JingleManager.h"
#include "account/manager/WOLManager.h"

namespace ql::account {

void registerAccountServices() {
    auto manager = std::make_shared<JingleServerManager>();
    ql::JingleServerManager::registerShared(manager);
    ql::WOLManager::registerShared(std::make_shared<WOLManager>(manager.get()));
    AuthenticationManager::sharedAuthenticationManager();
}

}  // namespace ql::account
