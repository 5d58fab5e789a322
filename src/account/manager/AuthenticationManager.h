// Whether the user is signed in to the account, and as whom: follows the account
// manager's login-state announcements and keeps the answer between them, so a screen can
// ask at any time. Posts "AuthenticationChangedNotification" (no object) whenever the
// answer changes. Main thread only.
#pragma once

#include <memory>
#include <string>

namespace ql {
class JingleServerManager;
}

namespace ql::account {

class AuthenticationManager {
public:
    // The instance, made on first use; it follows the registered account manager.
    static AuthenticationManager& sharedAuthenticationManager();

    // Follows `account` (not owned; the tests' own managers), registered for
    // "JingleLoginStateChange".
    explicit AuthenticationManager(ql::JingleServerManager* account = nullptr);
    ~AuthenticationManager();
    AuthenticationManager(const AuthenticationManager&) = delete;
    AuthenticationManager& operator=(const AuthenticationManager&) = delete;

    bool hasAuthenticated() const { return authenticationType_ == 0 && jingleHasAuthenticated_; }
    const std::string& authenticationID() const { return authenticationID_; }
    void setAuthenticationID(const std::string& id) { authenticationID_ = id; }
    int authenticationType() const { return authenticationType_; }
    void setAuthenticationType(int type) { authenticationType_ = type; }

    // The observer of "JingleLoginStateChange".
    void jingleLoginStateChange();

private:
    ql::JingleServerManager* account_;
    int authenticationType_ = 0;
    bool jingleHasAuthenticated_ = false;
    std::string authenticationID_;
};

}  // namespace ql::account
