/*
 * Reduces the account manager's login states to a signed-in flag and a user name. The constructor
 * subscribes to the state notification, whose handler ignores the payload and asks the manager for
 * its current state.
 */
#include "account/manager/AuthenticationManager.h"

#include "catalogue/AccountServices.h"
#include "platform/NotificationCenter.h"

namespace ql::account {

AuthenticationManager& AuthenticationManager::sharedAuthenticationManager() {
    static AuthenticationManager* instance = new AuthenticationManager();  // lives for the process
    return *instance;
}

AuthenticationManager::AuthenticationManager(ql::JingleServerManager* account) : account_(account) {
    NotificationCenter::defaultCenter().addObserver(this, kJingleLoginStateChangeNotification,
                                                    [this](const Notification&) { jingleLoginStateChange(); });
}

// The observer captures this, so it must not outlive the object.
AuthenticationManager::~AuthenticationManager() { NotificationCenter::defaultCenter().removeObserver(this); }

void AuthenticationManager::jingleLoginStateChange() {
    std::shared_ptr<ql::JingleServerManager> shared;
    ql::JingleServerManager* account = account_;
    if (!account) {
        shared = ql::JingleServerManager::sharedJingleServerManager();
        account = shared.get();
    }
    switch (account->loginState()) {
        case 0:
            // Signed out twice posts once, and an ID set by hand before any sign-in survives.
            if (!jingleHasAuthenticated_) return;
            jingleHasAuthenticated_ = false;
            authenticationID_.clear();
            break;
        case 1:
            // A repeated sign-in is silent unless the username differs.
            if (jingleHasAuthenticated_ && authenticationID_ == account->username()) return;
            authenticationID_ = account->username();
            jingleHasAuthenticated_ = true;
            break;
        default: return;
    }
    // Posted after the fields are updated, so observers read the new answer.
    NotificationCenter::defaultCenter().post(kAuthenticationChangedNotification);
}

}  // namespace ql::account
