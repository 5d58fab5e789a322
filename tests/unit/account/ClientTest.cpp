// The account client hands what its engine reports (on the signalling thread) to the
// thread that made it, through that thread's run loop. Once that loop has ended (as the
// main thread's does while the process ends, the signalling thread still at work), nothing
// more is handed to it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "account/engine/JingleClient.h"
#include "account/xmpp/XmppLog.h"
#include "platform/RunLoop.h"
#include "support/TestDeadline.h"

using namespace ql;

namespace {

class LogRecorder : public JingleClientDelegate {
public:
    void OnLoginStateChange() override {}
    void OnRemoteStatusChange(const Value&) override {}
    void OnJingleListenerStopped() override {}
    void OnLocalListening(const Value&) override {}
    void OnTunnelAccepted(const Value&) override {}
    void OnTunnelClosed(int) override {}
    void OnExecuteRequest(const std::string&) override {}
    void OnAppListUpdate(const Value&) override {}
    void OnCurrentAppUpdate(const std::string&) override {}
    bool implementsOnLog() const override { return true; }
    void OnLog(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

}  // namespace

TEST(JingleClient, ReportsReachTheMakingThreadUntilItsLoopEnds) {
    {
        // Made here: a line the engine logs on another thread arrives on this one.
        JingleClient client;
        LogRecorder recorder;
        client.setDelegate(&recorder);
        std::thread([] { buzz::XmppLog(buzz::LS_INFO, "from the engine's thread"); }).join();
        EXPECT_TRUE(test::runUntil([&] { return !recorder.lines.empty(); }, RunLoop::current()));
        EXPECT_EQ(recorder.lines, std::vector<std::string>{"from the engine's thread"});
        client.setDelegate(nullptr);
    }
    // Made on a thread whose loop has ended since: what the engine logs now goes nowhere.
    JingleClient* client = nullptr;
    std::thread([&] { client = new JingleClient(); }).join();
    buzz::XmppLog(buzz::LS_INFO, "after the loop ended");
    delete client;
}
