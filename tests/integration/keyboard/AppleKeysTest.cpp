// An Apple server with a Mac account: typed characters go as the scancodes of the record's
// Apple layout, encrypted with the session key; their modifiers go as keysyms. The test
// server decrypts what arrives and keeps it in its statistics.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/UI.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "support/Peer.h"
#include "support/TestDeadline.h"

namespace ql {
namespace {

std::vector<std::string> keysArrived(const test::Peer& peer) {
    std::ifstream in(peer.get("STATS"));
    auto j = nlohmann::json::parse(in, nullptr, false);
    std::vector<std::string> out;
    if (j.is_discarded() || !j.contains("apple-keys") || !j["apple-keys"].contains("keys")) return out;
    for (const auto& k : j["apple-keys"]["keys"]) out.push_back(k.get<std::string>());
    return out;
}

TEST(AppleKeys, CharactersGoAsTheLayoutsScancodes) {
    RunLoop::current().makeMain();
    loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
    VNCView::registerFactory();
    ServerManager::sharedManager();
    test::Peer peer("rfbtest");
    ASSERT_TRUE(peer.available());
    Screen::resetScreens(Size(1024, 768));
    auto window = std::make_shared<Window>(Rect(0, 0, 1024, 768));
    auto list = std::make_shared<ViewController>();
    window->setRootViewController(list);
    window->makeKeyAndVisible();
    SessionAppHooks hooks;
    hooks.window = [&] { return window.get(); };
    hooks.serverListController = [&] { return list; };
    setSessionAppHooks(hooks);
    setReachabilityProvider([] { return ReachabilityStatuses{0, 2, 2}; });

    auto s = ServerInfo::create();
    s->setName("mac");
    s->setAddress("127.0.0.1");
    s->setPort(std::atoi(peer.get("PORT_APPLE_KEYS").c_str()));
    s->setHasSeenPasswordPage(true);
    s->setIsTemporaryServer(true);
    s->setComputerType(0);
    s->setAuthenticationType(1);
    s->setUsername(peer.get("USERNAME"));
    s->setShouldSavePassword(true);
    s->setPassword(peer.get("PASSWORD"));
    s->setMacScancodeKeyboardMappingID("com.apple.keylayout.German");
    ConnectionManager::sharedManager().connectToServer(s);
    auto cc = ConnectionManager::sharedManager().vncConnectionController();
    ASSERT_TRUE(test::runUntil([&] {
            auto* v = dynamic_cast<VNCView*>(cc->vncView());
            return cc->didGetFirstUpdate() && v && v->scrollView() && !v->hasLoadingImage();
        }));
    EXPECT_TRUE(cc->leopard());

    // a; @ (Option-L on a German Mac); Z (Shift and the Y position); é, which the German
    // layout types with its acute dead key and e.
    Application::shared().sendText("a@Z\u00E9");
    const std::vector<std::string> want = {
        "scan 1 43 0",  "scan 0 43 0",                                                // a
        "sym 1 ffe7",   "scan 1 43 37", "scan 0 43 37", "sym 0 ffe7",                  // @
        "sym 1 ffe1",   "scan 1 43 16", "scan 0 43 16", "sym 0 ffe1",                  // Z
        "scan 1 43 24", "scan 0 43 24", "scan 1 43 14", "scan 0 43 14",                // ´ e
    };
    std::vector<std::string> got;
    test::runUntil([&] {
            got = keysArrived(peer);
            return got.size() >= want.size();
        });
    // In the order they were typed: the modifiers (keysyms) around their scancodes.
    EXPECT_EQ(got, want);

    ConnectionManager::sharedManager().shutdown();
    RunLoop::main().runFor(0.05);
    setSessionAppHooks({});
}

}  // namespace
}  // namespace ql
