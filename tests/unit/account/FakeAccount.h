// The account manager as the account subsystem registers it, for the sign-in screens'
// tests: sign-in values, a login state and error the test sets, the requests the form
// makes, and the error alert the real manager shows.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "account/screens/JingleLoginView.h"
#include "catalogue/AccountServices.h"
#include "platform/Strings.h"
#include "platform/ui/UI.h"

namespace ql::test {

class FakeAccount : public JingleServerManager {
public:
    std::string username() const override { return user; }
    void setUsername(const std::string& u) override { user = u; }
    std::string password() const override { return pass; }
    void setPassword(const std::string& p) override { pass = p; }
    bool savePassword() const override { return save; }
    void setSavePassword(bool s) override { save = s; }
    int loginState() const override { return state; }
    int loginError() const override { return error; }
    bool userRequestedStateChange() override {
        requests.push_back({user, pass});
        return answer;
    }
    std::vector<std::string> mailDomains() const override { return {"example.com", "example.net"}; }
    // As the account manager does: what the registered factory makes.
    std::shared_ptr<JingleLoginView> makeLoginView(ViewController& parent) override {
        auto make = loginViewFactory();
        return make ? make(parent) : nullptr;
    }

    void reset() {
        user = "ann@example.com";
        pass = "secret-1";
        save = true;
        state = 0;
        error = 0;
        answer = true;
        requests.clear();
    }
    std::string user, pass;
    bool save = true;
    int state = 0, error = 0;
    bool answer = true;
    std::vector<std::pair<std::string, std::string>> requests;
};

inline FakeAccount& fakeAccount() {
    static auto* a = new FakeAccount();
    return *a;
}

// The catalogue keeps the account manager it meets first: ours is registered before any
// test makes the catalogue.
inline const bool kFakeAccountRegistered = [] {
    JingleServerManager::registerShared(std::shared_ptr<FakeAccount>(&fakeAccount(), [](FakeAccount*) {}));
    registerAccountScreens();
    return true;
}();

}  // namespace ql::test
