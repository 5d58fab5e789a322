// The controller of one RDP session, on FreeRDP 2 (libfreerdp, libfreerdp-client, WinPR).
// It keeps the base controller's connect flow (checks, network, session view, threads)
// and replaces the connection thread's body:
//
//   connection thread  makes the library context, fills its settings from the record,
//                      starts the client thread, waits for it and frees the context once.
//   client thread      connects (certificates are asked on the main thread), makes the
//                      frame buffer, into which the library's software GDI paints
//                      directly, and runs the loop: poll on the library's descriptors and
//                      the signal pipe (1 s, less while input is held back), queued input
//                      (paced by RDPInput.h's InputPacer), the library's checks. At the
//                      end it disconnects and says why (the server's error information).
//   main thread        queues input (RDPInput.h) and writes to the signal pipe.
//
// Closing a session sets the abort flag, cancels a connect under way (also one stalled on
// a silent server or waiting for the person's answer about a certificate) and wakes the
// client thread; the controller's destruction first ends both threads, so it always
// outlives them.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "session/ConnectionController.h"
#include "session/rdp/RDPInput.h"

namespace ql {

namespace rdp {
struct Session;
}

class RDPConnectionController : public ConnectionController {
public:
    RDPConnectionController();
    ~RDPConnectionController() override;

    // A record that is not RDP (a launch URL handled by this controller) goes to the
    // controller the manager picks for it.
    void connectToServer(const ServerInfoRef& server) override;
    void doConnectToServer() override;
    // Any thread: ends the session's connection (the client thread stops within a turn).
    void disconnect() override;
    // An RDP session sends no RFB bytes.
    void sendData(const uint8_t*, size_t) override {}
    void takeScreenshot(std::function<void(FrameBufferImage)> done) override;
    void sendKeyInput(const QuenloKeyEvent& event) override;
    void sendPointerInput(const _rfbPointerEventMsg& event) override;

    // The desktop size the session asks for (the record's, within RDP's limits).
    int getScreenWidth() const;
    int getScreenHeight() const;

    // Queues one input event for the client thread and wakes it (any thread); dropped
    // when no session runs.
    void queueRdpEvent(const rdp::InputEvent& event);
    // The client thread has finished disconnecting.
    bool hasDisconnectedFromRDP() const { return hasDisconnectedFromRDP_.load(); }
    // The server's error information at the end of the last session (tests).
    uint32_t lastErrorInfo() const { return lastErrorInfo_.load(); }
    // Tests: what the answer watch saw at its last look until the first update: the bytes
    // the server's connection had received (-1 before it was connected), and how many
    // looks it has taken since the session started.
    struct AnswerWatchLook {
        int64_t bytes;
        uint64_t looks;
    };
    AnswerWatchLook answerWatchForTesting() const { return {answerWatchBytes_.load(), answerWatchLooks_.load()}; }

protected:
    void interruptConnectionThread() override;

private:
    friend struct rdp::Session;
    std::atomic<bool> hasDisconnectedFromRDP_{false};
    std::atomic<uint32_t> lastErrorInfo_{0};
    std::atomic<int64_t> answerWatchBytes_{-1};
    std::atomic<uint64_t> answerWatchLooks_{0};
    // The running session's state, while the connection thread runs (guarded by sessionM_).
    std::mutex sessionM_;
    rdp::Session* session_ = nullptr;
    // Main thread only.
    rdp::InputTranslator input_;
};

}  // namespace ql
