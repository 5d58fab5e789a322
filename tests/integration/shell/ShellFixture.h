// The application's shell as main() builds it, in the test's own process: the delegate
// launched on the headless UI model, with the real settings screens and the session
// screen, and a network that answers. Shared by the shell's in-process tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/UI.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "settings/SettingsRegistration.h"
#include "shell/PalmdeckAppDelegate.h"
#include "shell/ServerListController.h"
#include "support/TestDeadline.h"

namespace ql::test {

class ShellFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RunLoop::current().makeMain();
        loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
        VNCView::registerFactory();
        registerSettingsServices();
    }
    void SetUp() override {
        Screen::resetScreens(Size(1024, 768));
        setReachabilityProvider([] { return ReachabilityStatuses{0, 2, 2}; });
        delegate = std::make_unique<PalmdeckAppDelegate>();
        delegate->applicationDidFinishLaunching();
        RunLoop::main().runFor(0.2);
    }
    void TearDown() override {
        ConnectionManager::sharedManager().shutdown();
        AlertView::dismissAll();
        RunLoop::main().runFor(0.05);
        ServerManager::sharedManager().waitUntilSaved();
        delegate.reset();
    }
    bool runUntil(const std::function<bool()>& pred) { return test::runUntil(pred); }
    ServerListController& slc() { return *delegate->slc(); }

    std::unique_ptr<PalmdeckAppDelegate> delegate;
};

}  // namespace ql::test
