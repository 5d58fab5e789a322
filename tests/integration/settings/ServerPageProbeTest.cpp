// A discovered computer's page probes its VNC server with the session engine's probe, on
// real time: the harness's Xvnc, a scripted Apple server whose greeting trickles in byte by
// byte, and a port where nothing answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/UI.h"
#include "settings/ServerViewController.h"
#include "settings/SettingsRegistration.h"
#include "support/Peer.h"
#include "support/TestDeadline.h"

namespace ql {
namespace {

class ServerPageProbe : public ::testing::Test {
protected:
    void SetUp() override {
        RunLoop::current().makeMain();
        Screen::resetScreens({1024, 768});
        Application::shared().reset();
        loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
        registerSettingsServices();
        window = std::make_shared<Window>(Screen::mainScreen()->bounds());
        nav = NavigationController::make(std::make_shared<ViewController>());
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        nav.reset();
        window.reset();
        setDetailScreenHooks({});
        settingsServices().serverPage = nullptr;
        ServerManager::sharedManager().waitUntilSaved();
        RunLoop::main().runFor(0.2);
    }
    // Opens the page of a discovered record and waits until its probe is over.
    ServerInfoRef probe(const std::string& host, int port, int computerType = -1) {
        auto s = ServerInfo::create();
        s->setServerType(1);
        s->setName("found");
        s->setAddress(host);
        s->setPort(port);
        s->setComputerType(computerType);
        auto page = std::make_shared<ServerViewController>();
        page->setServer(s);
        nav->pushViewController(page, false);
        EXPECT_TRUE(page->isProbing());
        EXPECT_TRUE(test::runUntil([&] { return !page->isProbing(); })) << host << ":" << port;
        nav->popViewController(false);
        RunLoop::main().runFor(0.1);
        return s;
    }
    std::shared_ptr<Window> window;
    std::shared_ptr<NavigationController> nav;
};

TEST_F(ServerPageProbe, RealServersAndSilence) {
    // Xvnc speaks 3.8: a record of unknown type becomes a Windows computer (never a Mac,
    // whose keys the session would then name).
    test::Peer xvnc("xvnc-none");
    QL_REQUIRE_PEER(xvnc);
    auto s = probe(xvnc.host(), xvnc.port(), -1);
    EXPECT_TRUE(s->hasBeenProbed());
    EXPECT_EQ(s->authenticationType(), 0);
    EXPECT_EQ(s->computerType(), 1);
    EXPECT_FALSE(s->isLion());

    // An Apple server whose every byte arrives on its own.
    test::Peer scripted("rfbtest");
    QL_REQUIRE_PEER(scripted);
    s = probe(scripted.host(), std::stoi(scripted.get("PORT_PROBE_SPLIT_889")));
    EXPECT_TRUE(s->hasBeenProbed());
    EXPECT_EQ(s->authenticationType(), 1);
    EXPECT_EQ(s->computerType(), 0);
    EXPECT_TRUE(s->isLion());

    // Nothing listens: the record stays as it was.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int closedPort = ntohs(a.sin_port);
    ::close(fd);
    s = probe("127.0.0.1", closedPort, 1);
    EXPECT_FALSE(s->hasBeenProbed());
    EXPECT_EQ(s->computerType(), 1);
}

}  // namespace
}  // namespace ql
