#include <mutex>

#include "catalogue/AccountServices.h"
#include "catalogue/Logger.h"
#include "catalogue/SettingsServices.h"

namespace ql {

namespace {

// Keeps the account's sign-in values while no account manager is registered.
class StoredJingleAccount : public JingleServerManager {
public:
    std::string username() const override { return username_; }
    void setUsername(const std::string& u) override { username_ = u; }
    std::string password() const override { return password_; }
    void setPassword(const std::string& p) override { password_ = p; }
    bool savePassword() const override { return savePassword_; }
    void setSavePassword(bool s) override { savePassword_ = s; }

private:
    std::string username_;
    std::string password_;
    bool savePassword_ = true;
};

struct Registry {
    std::mutex m;
    std::shared_ptr<JingleServerManager> jingle;
    std::shared_ptr<WOLManager> wol;
    std::shared_ptr<HelpManager> help;
    JingleServerManager::LoginViewFactory loginViewFactory;
};

// Allocated on first use and never deleted, so the slots stay usable even for code that runs
// during static destruction.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

std::shared_ptr<JingleServerManager> JingleServerManager::sharedJingleServerManager() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    if (!r.jingle) r.jingle = std::make_shared<StoredJingleAccount>();
    return r.jingle;
}

void JingleServerManager::registerShared(std::shared_ptr<JingleServerManager> manager) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    r.jingle = std::move(manager);
}

void JingleServerManager::registerLoginViewFactory(LoginViewFactory factory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    r.loginViewFactory = std::move(factory);
}

JingleServerManager::LoginViewFactory JingleServerManager::loginViewFactory() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    // Returns a copy, so the factory runs after the lock is released and may itself call these
    // functions; the mutex is not recursive.
    return r.loginViewFactory;
}

std::shared_ptr<WOLManager> WOLManager::sharedManager() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    return r.wol;
}

void WOLManager::sendWakeOnLanTo(const std::string& macAddress) {
    Logger::sharedLogger().info("Sending WOL broadcast to " + macAddress);
}

void WOLManager::registerShared(std::shared_ptr<WOLManager> manager) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    r.wol = std::move(manager);
}

std::shared_ptr<HelpManager> HelpManager::sharedHelpManager() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    return r.help;
}

void HelpManager::registerShared(std::shared_ptr<HelpManager> manager) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    r.help = std::move(manager);
}

SettingsServices& settingsServices() {
    static SettingsServices* services = new SettingsServices();  // lives for the process
    return *services;
}

}  // namespace ql
