// The RDP client is a module loaded with the first RDP session. This test program does not
// link it and it is not beside the program, as in an installation that lost it: an RDP
// computer then shows an alert that says so, and nothing starts. A module of another build
// is refused before anything of it is called.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "catalogue/ServerInfo.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/Alert.h"
#include "session/ConnectionManager.h"
#include "session/RdpModule.h"

namespace ql {
namespace {

TEST(RdpModule, LooksBesideTheProgramThenInItsLibraryFolder) {
    auto paths = RdpModule::searchPaths("/opt/q/bin");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "/opt/q/bin/libquenlo-rdp.so");
    // Installed as <prefix>/bin/quenlo with the module in <prefix>/<libdir>/quenlo.
    EXPECT_EQ(paths[1].rfind("/opt/q/bin/../", 0), 0u) << paths[1];
    EXPECT_NE(paths[1].find("/quenlo/libquenlo-rdp.so"), std::string::npos) << paths[1];
    EXPECT_TRUE(RdpModule::searchPaths("").empty());
}

TEST(RdpModule, WhatCannotBeLoadedSaysWhy) {
    const std::string dir = std::string(QUENLO_BINARY_DIR) + "/test-home/rdp-module";
    std::string notAModule = dir + "/libquenlo-rdp.so";
    {
        std::ofstream(notAModule) << "not a shared library";
    }
    struct Case {
        std::vector<std::string> paths;
        const char* says;
    };
    const Case cases[] = {
        {{dir + "/none/libquenlo-rdp.so"}, "no libquenlo-rdp.so in"},
        {{dir + "/none/libquenlo-rdp.so", notAModule}, "libquenlo-rdp.so"},
        {{QUENLO_FAKE_RDP_MODULE}, "another build"},
    };
    for (const auto& c : cases) {
        RdpModule m = RdpModule::load(c.paths);
        EXPECT_FALSE(m.isLoaded()) << c.says;
        EXPECT_EQ(m.makeController(), nullptr);
        EXPECT_NE(m.error().find(c.says), std::string::npos) << m.error();
    }
}

TEST(RdpModule, WithoutTheModuleAnRdpComputerShowsAnAlertAndStartsNothing) {
    loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
    RunLoop::current().makeMain();
    auto& manager = ConnectionManager::sharedManager();
    auto s = ServerInfo::create();
    s->setName("Windows box");
    s->setAddress("192.0.2.7");
    s->setProtocol(2);
    s->setPassword("pw");
    s->setRdpPassword("pw");
    ASSERT_TRUE(s->isRDP());
    manager.connectToServer(s);
    auto alerts = AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->title(), L("RDP_MODULE_MISSING_TITLE"));
    EXPECT_NE(alerts[0]->message().find("libquenlo-rdp.so"), std::string::npos) << alerts[0]->message();
    // The VNC controller stays the current one; no session runs.
    EXPECT_EQ(manager.connectionController(), manager.vncConnectionController());
    EXPECT_FALSE(manager.connectionController()->isConnectionThreadRunning());
    EXPECT_FALSE(manager.connectionController()->connecting());
    AlertView::dismissAll();
    // The outcome is kept: a second try says the same without looking again.
    manager.connectToServer(s);
    EXPECT_EQ(AlertView::visibleAlerts().size(), 1u);
    AlertView::dismissAll();
}

}  // namespace
}  // namespace ql
