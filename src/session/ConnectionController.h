// The controller of one remote session: the full-screen view controller that owns the
// session view, the frame buffer, the RFB consumer, the peer client and the connection
// thread. It checks the record, checks the network, settles the picture quality, swaps the
// session view in, runs the connection thread (its own run loop, asleep until the socket
// or another thread needs it) and tears everything down again, back to the server list.
//
// Threads: everything is on the main thread except the RFB side (HandshakeHost,
// UpdaterHost, GameClientDelegate), which runs on the connection thread. The connection
// thread only waits for the main thread with the session's stopping flag as the cancel
// flag, and the main thread joins the connection thread only after raising that flag, so
// neither can wait for the other for ever.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/ServerInfo.h"
#include "platform/RunLoop.h"
#include "platform/ui/ViewController.h"
#include "session/SessionScreen.h"
#include "session/SessionServices.h"
#include "session/rfb/FrameBufferUpdaterHost.h"
#include "session/rfb/Handshaker.h"
#include "session/rfb/MacDisplayRecords.h"
#include "session/rfb/VNCConsumer.h"
#include "session/ssh/SSHTunnel.h"
#include "session/transport/GameClient.h"

namespace ql {

// The network statuses of the session's network check: 0 not reachable, 1 over the
// mobile network, 2 over a local network.
struct ReachabilityStatuses {
    int remoteHost = 0;
    int internet = 0;
    int localWiFi = 0;
};
using ReachabilityProvider = std::function<ReachabilityStatuses()>;
// The default reads the kernel's routes; tests install their own.
void setReachabilityProvider(ReachabilityProvider provider);
ReachabilityStatuses currentReachabilityStatuses();

class ConnectionController : public ViewController,
                             public HandshakeHost,
                             public UpdaterHost,
                             public GameClientDelegate,
                             public SSHTunnelHost,
                             public PointerInputSink {
public:
    ConnectionController();
    ~ConnectionController() override;

    // ---- connect flow (main thread) ----
    // Starts a session for the record, or first opens the settings page it lacks.
    virtual void connectToServer(const ServerInfoRef& server);
    void showServerSettingsView(ServerSettingsPage page);
    // Network check, quality settlement and start. False when the network check failed.
    bool connectWithPasswordToServer();
    void showScreenView();
    // The push direction of the session's transitions by the status-bar orientation: on a
    // phone from the right when showing and from the left when hiding; on a tablet turned
    // with the orientation (2 upside down, 3 and 4 landscape).
    static WindowTransition::Subtype transitionDirectionForOrientation(int orientation, bool isShowing);
    // The transition that swaps the session in (showing) or out: a push, or a fade for a
    // session a launch URL started.
    static WindowTransition sessionTransition(bool isShowing, bool fade);
    void startSSHThreadOrConnectThread();
    // Ends the session from the user's side and puts the server list back.
    void hideScreenView();
    // Ends the session (if one is live) without opening a settings page: another
    // session takes its place.
    void closeSession() { if (sessionIsLive()) endSession(false); }
    // A session is on screen or its connection thread runs.
    bool sessionIsLive() const;
    virtual void disconnect() {}
    void updateReachabilityStatus();
    // The picture quality a record gets on a network (quality 6 lets the network decide).
    static void settleEffectiveQuality(ServerInfo& s, const ReachabilityStatuses& r);
    // Whether the network check lets a record connect.
    static bool networkIsUsable(const ServerInfo& s, const ReachabilityStatuses& r);

    // ---- launch URL and application events (main thread) ----
    void applicationDidBecomeActive();
    void applicationDidEnterBackground();
    void backgroundTaskDidExpire();
    // Handles one launch URL at once (what applicationDidBecomeActive does with a pending one).
    void openLaunchURL(const std::string& url);
    ServerInfoRef autoLaunchServer() const { return autoLaunchServer_; }

    // ---- Bonjour discovery (main thread) ----
    // Asked by the Bonjour tab while it is shown: browses for VNC services and hands what
    // is online to the catalogue, at most every kBonjourUpdateDelay seconds and never
    // during a session.
    static constexpr double kBonjourUpdateDelay = 0.1;
    void startLookingForBonjourServers();
    void stopLookingForBonjourServers();
    bool isLookingForServers() const { return isLookingForServers_; }
    // Hands the online servers to the catalogue (the coalescing timer's action).
    void updateOnlineServers();
    GameClient* bonjourClient() const { return bonjourClient_.get(); }
    void gameClientDidUpdateOnlineServers(GameClient& client) override;

    // ---- the companion server's launchable applications (main thread) ----
    using ApplicationList = std::vector<std::pair<std::string, std::string>>;  // name, value
    void setApplicationList(ApplicationList list) { applicationList_ = std::move(list); hasApplicationList_ = true; }
    // Launches the application of that name (or the first whose name contains it, ignoring
    // case) and returns its value; "" when none matches, "kConnectionControllerNoAppListError"
    // when no list has arrived.
    std::string attemptToLaunchAppWithName(const std::string& name);

    // ---- view-controller events ----
    bool shouldAutorotate() override;
    // While a session is shown its keys go to the remote computer, not to a focus.
    bool allowsKeyboardNavigation() const override { return false; }
    void willRotateToInterfaceOrientation(int orientation, double duration) override;
    void willAnimateRotationToInterfaceOrientation(int orientation, double duration) override;
    void didRotateFromInterfaceOrientation(int fromOrientation) override;
    void didReceiveMemoryWarning() override {}
    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    // End of the session view's fade-in.
    void quenloFadeDidStop();
    void showDiscoveredWarningIfNeeded();

    // ---- client messages ----
    // Hands client bytes to the connection thread without waiting; any thread.
    void sendData(const uint8_t* bytes, size_t len) override;
    void sendUpdateRequestWithIncremental(bool incremental) override;
    void startedReceivingUpdate() override;
    void finishedReceivingUpdate() override;
    void requestDelayedUpdate() override;  // main thread
    void requestUpdate();         // main thread (the timer's action)
    void enableContinuousUpdates(bool enable) override;
    bool continuousUpdatesEnabled() const { return continuousUpdatesEnabled_; }
    // The Apple select-monitor message: all displays, or the display whose id (the four
    // bytes the server sent, in memory order) is given. selectMonitorWithId takes -1 for
    // all displays, as the message's flag does.
    void selectMonitor(bool allDisplays, int32_t heldId);
    void selectMonitorWithId(int32_t id) { selectMonitor(id == -1, id); }
    void doNoOpForEverdesk();
    virtual void sendKeyInput(const QuenloKeyEvent& event);
    void sendPointerInput(const _rfbPointerEventMsg& event) override;
    // The FramebufferUpdateRequest the session would send now.
    std::array<uint8_t, 10> currentUpdateRequest(bool incremental);
    // Fast refresh: each update is asked for as the one before starts (connection thread).
    bool requestsBackToBack() const;
    void sendNextUpdateRequestNow();
    // The bytes of the client messages (exposed for tests).
    static std::array<uint8_t, 10> updateRequestBytes(bool incremental, bool wholeScreen, int w, int h);
    static std::array<uint8_t, 16> continuousUpdatesBytes(bool enable, int w, int h);
    static std::array<uint8_t, 8> selectMonitorBytes(bool allDisplays, int32_t heldId);
    static std::array<uint8_t, 8> selectMonitorBytes(int32_t id) { return selectMonitorBytes(id == -1, id); }
    static std::array<uint8_t, 16> appleKeyBlock(const QuenloKeyEvent& e);
    static std::array<uint8_t, 16> applePointerBlock(const _rfbPointerEventMsg& e);
    // Of the encodings a record asks for, those this build can read or that only tune
    // the server (Tight's JPEG quality and compression levels), in the same order.
    static std::vector<int32_t> encodingsToSend(const std::vector<int>& wanted);

    // ---- state ----
    bool connected() const override { return connected_.load(); }
    bool connecting() const override { return connecting_.load(); }
    bool wasExpectingDisconnection() const override { return wasExpectingDisconnection_.load(); }
    void setWasExpectingDisconnection(bool w) override { wasExpectingDisconnection_ = w; }
    bool incorrectPassword() const { return incorrectPassword_; }
    void setIncorrectPassword(bool v) override { incorrectPassword_ = v; }
    bool incorrectSSHPassword() const { return incorrectSSHPassword_; }
    void setIncorrectSSHPassword(bool v) override { incorrectSSHPassword_ = v; }
    bool invalidServer() const { return invalidServer_; }
    void setInvalidServer(bool v) override { invalidServer_ = v; }
    bool leopard() const override { return leopard_; }
    void setLeopard(bool v) override { leopard_ = v; }
    // A record of unknown computer type takes the type the server's version suggests (a
    // Mac only for Apple's own version).
    void serverVersionReceived(int major, int minor) override;
    // The options screen changed the record's input and display switches (main thread):
    // the connection thread's copy of the record follows, on that thread.
    void sessionOptionsChanged();
    bool isShowingOptionsView() const { return isShowingOptionsView_; }
    void setIsShowingOptionsView(bool v) { isShowingOptionsView_ = v; }
    void setIsShowingHelpView(bool v) { isShowingHelpView_ = v; }
    bool isAppInBackground() const { return isAppInBackground_; }
    bool didGetFirstUpdate() const { return didGetFirstUpdate_; }
    // The server has begun to send the session's first screen (any thread).
    bool screenIsComingIn() const { return screenComingIn_; }
    bool fullRectDecodedFlag() const { return fullRectDecoded_; }
    const ServerInfoRef& serverInfo() const { return serverInfo_; }
    SessionScreen* vncView() const { return vncView_.get(); }
    std::shared_ptr<SessionScreen> vncViewRef() const { return vncView_; }
    // The frame buffer; the screen's tiles keep their own reference while they draw.
    std::shared_ptr<FrameBuffer> frameBufferRef() const;
    FrameBuffer* frameBuffer() override;
    bool isConnectionThreadRunning() const;
    // The remote screen as a picture (main thread). It is taken on the thread that writes
    // the pixels, between two server updates, and handed to `done` on the main thread;
    // empty when no screen is shown.
    virtual void takeScreenshot(std::function<void(FrameBufferImage)> done);
    // The refresh rate the current connection settled on (any thread): 1 fast, 0 slow.
    int effectiveRefreshRate() const { return effectiveRefreshRate_.load(); }
    int percentReceived() const { return percentReceived_; }
    const ReachabilityStatuses& reachability() const { return reach_; }

    // ---- the RFB side (connection thread) ----
    // HandshakeHost: the record
    int authenticationType() const override;
    void setAuthenticationType(int) override;
    int computerType() const override;
    std::string password() const override;
    void setPassword(const std::string&) override;
    std::string tempPassword() const override;
    void setTempPassword(const std::string&) override;
    bool shouldSavePassword() const override;
    std::string username() const override;
    std::string sshUsername() const override;
    std::string sshPassword() const override;
    std::string tempSSHPassword() const override;
    bool shouldSaveSSHPassword() const override;
    bool screenView() const override;
    int effectiveQuality() const override;
    void setEffectiveQuality(int) override;
    void setIsLion(bool) override;
    bool isEnabledEncoding(int32_t encoding) const override;
    std::vector<int32_t> getFinalEncodings() const override;
    _rfbPixelFormat getFormatBasedOn(const _rfbPixelFormat& serverFormat) const override;
    int serverType() const override;
    // HandshakeHost: the controller
    MacAesKey* macAesKey() override { return macAesKey_.get(); }
    void setMacAesKey(std::unique_ptr<MacAesKey> key) override { macAesKey_ = std::move(key); }
    void completeHandshakeWithName(const std::string& name, const _rfbServerInitMsg& sim) override;
    // HandshakeHost: the session view (each moves to the main thread without waiting)
    void connectionStateUpdated() override;
    void connectionErrorWithText(const std::string& text) override;
    void connectionErrorIncorrectPassword() override;
    // The transport's text for a connection it lost or could not open (the connection
    // thread; the SSH thread for the tunnel's own connection).
    void connectionFailedWithText(const std::string& text);
    // ConsumerHost
    void connectionErrorWithTitle(const std::string& title, const std::string& text) override;
    DataConsumer* consumer() override;
    void receivedFromServer() override;
    bool getFirstGrapicUpdateBeingReceived() const override { return isReceivingFirstRect_; }
    void setPercentReceived(int percent) override;
    // UpdaterHost
    void gotFirstUpdate() override;
    void copyText(const std::string& utf8) override;
    void updateScreenViewsWithRect(const FbRect& r) override;
    // The rectangles queued so far make a complete update: the screen draws them now.
    void screenUpdateFinished();
    void setCursorLocation(int x, int y) override;
    void resetView() override;
    bool setFrameBufferSize(int w, int h) override;
    void setSupportsMediaKeys() override;
    void disableCursorEncodings() override;
    bool firstFullRectDecoded() const override { return fullRectDecoded_; }
    void setFirstGraphicUpdateBeingReceived(bool) override { isReceivingFirstRect_ = true; }
    void initializeDisplayDetails(const _rfbMacMultiMonitorDetails& d) override;
    void initializeMonitor(const _rfbMacMonitor& m) override;
    // The Apple server's displays (main thread copies).
    std::vector<_rfbMacMonitor> getMonitorDetails() const;
    _rfbMacMultiMonitorDetails getDisplayDetails() const;

    // GameClientDelegate (connection thread)
    uint64_t implementedClientOperations() const override;
    void gameClientDidConnectToServer(GameClient&, GamePeer& peer) override;
    void gameClientDidReceiveData(GameClient&, const Bytes& data, GamePeer& peer, bool immediate) override;
    void gameClientDidDisconnectFromServer(GameClient&, GamePeer& peer) override;
    void gameClientDidFailConnectingToServer(GameClient&, GamePeer& peer) override;

    // ---- the SSH tunnel (ConnectionSSH.cpp) ----
    // SSHTunnelHost (SSH thread)
    void sshHostKeyReceived(const Bytes& sha256, const Bytes& md5) override;
    void sshTunnelDidStartListening(uint16_t port) override;
    void sshChannelDidOpen() override;
    // The user accepted the SSH server's host key (main thread): the login goes on.
    void acceptSSHHostKey();
    // True while the session runs through an SSH tunnel.
    bool usesSSHTunnel() const { return sshInUse_.load(); }
    bool isSSHThreadRunning() const { return sshThread_.joinable(); }
    // Ends the SSH thread and waits for it (main thread).
    void stopSSHThread();

    // How long a server may keep a session waiting without a byte until its first update
    // has arrived (the greeting, each step of the login, the first update itself), counted
    // from its last byte: from the connection to the server, or through an SSH tunnel from
    // the opening of its channel (the tunnel's local port answers at once, whatever the
    // computer does). A server that has greeted and holds its security types, its security
    // result or its ServerInit may be asking the person at the computer whether to let the
    // connection in: that wait has no limit (the session waits as long as the server keeps
    // the connection open), and once it has lasted kAcceptanceHintDelay the session view
    // says so. A server that closes the connection then has refused it.
    static constexpr double kAnswerTimeout = 30;
    static constexpr double kAcceptanceHintDelay = 2;
    // The time-out in force: kAnswerTimeout, or what a test set.
    static double answerTimeout();
    // Tests: another time-out (0 gives kAnswerTimeout back).
    static void setAnswerTimeoutForTesting(double seconds);
    // Tests: the clock of the session's threads (the connection thread and the SSH thread)
    // started from now on (none: the system's). Every time-out of a session until its first
    // update reads it.
    static void setConnectionClockForTesting(std::shared_ptr<Clock> clock);
    // Tests, on the connection thread: whether the watch for the server's answer is on.
    bool isWatchingForAnswer() const { return watchingAnswer_; }
    // Tests: runs fn on the connection thread's loop (false when there is none).
    bool performOnConnectionThreadForTesting(std::function<void()> fn) { return onConnectionThread(std::move(fn)); }
    // Tests: runs fn on the SSH thread's loop (false when there is none).
    bool performOnSSHThreadForTesting(std::function<void()> fn) { return onSSHThread(std::move(fn)); }

    // The body of the connection thread.
    virtual void doConnectToServer();
    // The calling thread's loop takes the clock a test set (the session's threads call it
    // first thing).
    static void useConnectionClock();
    // Before connecting (connection or SSH thread): a record that may connect from outside
    // its network first looks its external port up (waiting for the answer unless the
    // session is closed meanwhile); then the progress advances one step. Returns true.
    bool didUpdateExternalConnectionInfo() override;
    // Waits (main thread) until the connection thread has ended; the session's stopping
    // flag is raised first so that the thread never waits for the main thread.
    void stopConnectionThread();

protected:
    // Runs fn on the main thread for the current session only (dropped when the session
    // has ended in between). With wait, gives up once the session is stopping.
    bool onMain(std::function<void()> fn, bool wait = false);
    // Runs fn on the connection thread (dropped when there is none).
    bool onConnectionThread(std::function<void()> fn);
    // Changes the session's record on the main thread (the catalogue's thread), without
    // waiting; the change is made even when the session ends meanwhile.
    void updateRecordOnMain(std::function<void(ServerInfo&)> change);
    // The connection thread's copy of the record (see threadRecord_).
    ServerInfo& threadRecord() const;
    // Input after the handshake: `build` makes the bytes on the connection thread.
    void sendInput(std::function<void(VNCConsumer&, MacAesKey*)> build);
    // The user's or the program's end of a session: the list comes back; with
    // openFailurePage, the settings page that the session's failure calls for opens.
    void endSession(bool openFailurePage);
    // Makes the connection thread notice the stopping flag at once (stopConnectionThread,
    // main thread, before it joins the thread).
    virtual void interruptConnectionThread();
    // Runs fn on the SSH thread (dropped when there is none).
    bool onSSHThread(std::function<void()> fn);
    // Starts the SSH thread for the current record (main thread).
    void startSSHThread();
    // Starts the connection thread for the current session (main thread).
    void launchConnectThread();
    void endSessionState();
    // The peer for the record's address (connection thread); none when the address does
    // not resolve or the session is closed meanwhile.
    GameClient::PeerRef resolvePeer(const ServerInfoRef& s);
    // Connection thread: until the first update, a server that sends nothing for
    // kAnswerTimeout ends the session with an alert that says where it stopped.
    void watchForAnswer();
    void stopWatchingForAnswer();
    void armAnswerWatch();
    void checkAnswer();
    bool serverMayBeAskingItsUser() const;
    std::string silenceMessage() const;

    ServerInfoRef serverInfo_;
    // What the connection thread reads of the record: a copy taken on the main thread
    // before the thread starts. The record itself belongs to the main thread (the
    // catalogue saves it from there), so what the handshake learns is written into this
    // copy at once and into the record through updateRecordOnMain.
    std::shared_ptr<ServerInfo> threadRecord_;
    ServerInfoRef autoLaunchServer_;
    std::shared_ptr<SessionScreen> vncView_;
    std::shared_ptr<ScreenUpdateQueue> queue_;  // guarded by m_
    mutable std::mutex m_;
    std::shared_ptr<FrameBuffer> frameBuffer_;  // guarded by m_
    RunLoop* connLoop_ = nullptr;                // guarded by m_
    std::thread connectThread_;
    std::atomic<bool> stopping_{false};
    std::thread sshThread_;
    RunLoop* sshLoop_ = nullptr;  // guarded by m_
    std::atomic<uint64_t> sshLoopId_{0};  // the SSH thread's loop while it runs, else 0
    std::atomic<bool> sshStopping_{false};
    std::atomic<bool> sshInUse_{false};
    std::atomic<uint64_t> generation_{0};

    // Whether the session is connected, connecting, or expects its disconnection: the SSH
    // thread keeps its tunnel while any of these asks for it. That thread sleeps until its
    // sockets or timers need it, so a change of these flags, from whichever thread, wakes it.
    class WatchedFlag {
    public:
        explicit WatchedFlag(const ConnectionController& owner) : owner_(owner) {}
        WatchedFlag(const WatchedFlag&) = delete;
        WatchedFlag& operator=(const WatchedFlag&) = delete;
        bool load() const { return value_.load(); }
        operator bool() const { return value_.load(); }
        WatchedFlag& operator=(bool v) {
            if (value_.exchange(v) != v) owner_.wakeSSHThread();
            return *this;
        }

    private:
        const ConnectionController& owner_;
        std::atomic<bool> value_{false};
    };
    // Makes the SSH thread's loop look at the session's state again (any thread).
    void wakeSSHThread() const;

    WatchedFlag connected_{*this};
    WatchedFlag connecting_{*this};
    WatchedFlag wasExpectingDisconnection_{*this};
    std::atomic<bool> incorrectPassword_{false};
    std::atomic<bool> incorrectSSHPassword_{false};
    std::atomic<bool> invalidServer_{false};
    std::atomic<bool> leopard_{false};
    std::atomic<bool> fullRectDecoded_{false};
    std::atomic<bool> isReceivingFirstRect_{false};
    std::atomic<int> percentReceived_{0};
    std::atomic<bool> continuousUpdatesEnabled_{false};
    std::atomic<int> effectiveRefreshRate_{0};
    std::atomic<bool> screenViewOn_{true};  // the record's screenView, for any thread
    bool isShowingOptionsView_ = false;
    bool isShowingHelpView_ = false;
    bool didViewAppear_ = false;
    std::atomic<bool> didGetFirstUpdate_{false};
    std::atomic<bool> isAppInBackground_{false};
    std::atomic<bool> screenComingIn_{false};
    TimerRef updateTimer_;
    ReachabilityStatuses reach_;
    ApplicationList applicationList_;
    bool hasApplicationList_ = false;

    // Connection-thread state.
    std::unique_ptr<GameClient> client_;
    GameClient::PeerRef peer_;
    GameClient::PeerRef manualPeer_;
    std::unique_ptr<VNCConsumer> consumer_;
    std::unique_ptr<MacAesKey> macAesKey_;
    _rfbMacMultiMonitorDetails displayDetails_;  // guarded by m_
    std::vector<_rfbMacMonitor> monitorDetails_;  // guarded by m_
    TimerRef keepAliveTimer_;
    TimerRef answerWatch_;
    bool watchingAnswer_ = false;
    double lastAnswer_ = 0;         // when the server's last byte came (the connection thread's clock)
    bool acceptanceShown_ = false;  // the view says that the computer's user is being asked
    // The record's computer type was unknown and comes from the server's greeting.
    bool typeFromGreeting_ = false;
    // Screenshots asked for while an update was being drawn (connection thread).
    std::vector<std::function<void(FrameBufferImage)>> pendingScreenshots_;
    void servePendingScreenshots(bool withPicture);
    // The request for the next update left as the current one started (fast refresh).
    bool requestedAhead_ = false;
    static constexpr double kFastRequestInterval = 1.0 / 60;
    double lastRequestSent_ = -1;
    TimerRef pacedRequest_;

    // Discovery (main thread).
    std::unique_ptr<GameClient> bonjourClient_;
    bool isLookingForServers_ = false;
    TimerRef bonjourUpdateTimer_;
};

}  // namespace ql
