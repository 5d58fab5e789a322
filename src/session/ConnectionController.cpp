#include "session/ConnectionController.h"

#include <chrono>
#include <cstring>
#include <limits>

#include "catalogue/AccountServices.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "platform/Strings.h"
#include "platform/SysLog.h"
#include "platform/TextScan.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "session/LaunchURL.h"
#include "session/VNCProbe.h"
#include "session/rdp/RDPSettings.h"
#include "session/rfb/FrameBufferUpdater.h"
#include "session/ssh/SSHManager.h"
#include "session/transport/NetReachability.h"
#include "session/transport/NetUtilities.h"

namespace ql {

// ---------------------------------------------------------------- hooks and providers

namespace {
std::mutex gHooksMutex;
SessionAppHooks gHooks;
SessionScreenFactory gScreenFactory;
ReachabilityProvider gReachability;

ReachabilityStatuses systemReachability() {
    ReachabilityStatuses r;
    if (auto any = NetReachability::withDefaultRoute(true); any && any->isReachable())
        r.internet = any->isUsingCell() ? 1 : 2;
    if (auto link = NetReachability::withDefaultRoute(false); link && link->isReachable()) r.localWiFi = 2;
    // A machine with a route out also reaches its own local network.
    if (r.internet == 2) r.localWiFi = 2;
    r.remoteHost = r.internet;
    return r;
}

bool isLoopbackAddress(const std::string& a) {
    return a == "localhost" || a == "::1" || a.rfind("127.", 0) == 0;
}

std::atomic<double> gAnswerTimeout{0};
}  // namespace

double ConnectionController::answerTimeout() {
    double t = gAnswerTimeout.load();
    return t > 0 ? t : kAnswerTimeout;
}

void ConnectionController::setAnswerTimeoutForTesting(double seconds) { gAnswerTimeout = seconds; }

namespace {
std::shared_ptr<Clock> gConnectionClock;  // guarded by gHooksMutex
}

void ConnectionController::setConnectionClockForTesting(std::shared_ptr<Clock> clock) {
    std::lock_guard<std::mutex> l(gHooksMutex);
    gConnectionClock = std::move(clock);
}

void setSessionAppHooks(SessionAppHooks hooks) {
    std::lock_guard<std::mutex> l(gHooksMutex);
    gHooks = std::move(hooks);
}
const SessionAppHooks& sessionAppHooks() { return gHooks; }

void setSessionScreenFactory(SessionScreenFactory factory) {
    std::lock_guard<std::mutex> l(gHooksMutex);
    gScreenFactory = std::move(factory);
}
SessionScreenFactory sessionScreenFactory() {
    std::lock_guard<std::mutex> l(gHooksMutex);
    return gScreenFactory;
}

namespace {
RdpKeyboardLayoutProvider gRdpKeyboardLayout;
}

void setRdpKeyboardLayoutProvider(RdpKeyboardLayoutProvider provider) {
    std::lock_guard<std::mutex> l(gHooksMutex);
    gRdpKeyboardLayout = std::move(provider);
}

int rdpKeyboardLayoutForMappingID(const std::string& layoutId) {
    RdpKeyboardLayoutProvider p;
    {
        std::lock_guard<std::mutex> l(gHooksMutex);
        p = gRdpKeyboardLayout;
    }
    return p ? p(layoutId) : -1;
}

void setReachabilityProvider(ReachabilityProvider provider) {
    std::lock_guard<std::mutex> l(gHooksMutex);
    gReachability = std::move(provider);
}
ReachabilityStatuses currentReachabilityStatuses() {
    ReachabilityProvider p;
    {
        std::lock_guard<std::mutex> l(gHooksMutex);
        p = gReachability;
    }
    return p ? p() : systemReachability();
}

// ---------------------------------------------------------------- creation

ConnectionController::ConnectionController() {
    updateReachabilityStatus();
    NotificationCenter::defaultCenter().addObserver(this, NetReachability::kChangedNotification,
                                                    [this](const Notification&) { updateReachabilityStatus(); });
    NotificationCenter::defaultCenter().addObserver(this, kJingleServerUpdatedNotification, [this](const Notification&) {
        if (connected_ && serverInfo_ && serverInfo_->serverType() == 2 && !serverInfo_->isOnline())
            connectionErrorWithText("The server went offline.");
    });
}

ConnectionController::~ConnectionController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    stopLookingForBonjourServers();
    stopConnectionThread();
    stopSSHThread();
    if (updateTimer_) updateTimer_->invalidate();
}

void ConnectionController::updateReachabilityStatus() { reach_ = currentReachabilityStatuses(); }

bool ConnectionController::isConnectionThreadRunning() const { return connectThread_.joinable(); }

std::shared_ptr<FrameBuffer> ConnectionController::frameBufferRef() const {
    std::lock_guard<std::mutex> l(m_);
    return frameBuffer_;
}

FrameBuffer* ConnectionController::frameBuffer() {
    std::lock_guard<std::mutex> l(m_);
    return frameBuffer_.get();
}

DataConsumer* ConnectionController::consumer() { return consumer_.get(); }

// ---------------------------------------------------------------- thread hand-offs

bool ConnectionController::onMain(std::function<void()> fn, bool wait) {
    uint64_t gen = generation_.load();
    auto guarded = [this, gen, fn = std::move(fn)] {
        if (generation_.load() == gen) fn();
    };
    return performOnMainThread(guarded, wait, &stopping_);
}

bool ConnectionController::onConnectionThread(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(m_);
    if (!connLoop_) return false;
    connLoop_->perform(std::move(fn));
    return true;
}

void ConnectionController::updateRecordOnMain(std::function<void(ServerInfo&)> change) {
    ServerInfoRef s = serverInfo_;
    if (!s) return;
    performOnMainThread([s, change = std::move(change)] { change(*s); }, false);
}

ServerInfo& ConnectionController::threadRecord() const { return threadRecord_ ? *threadRecord_ : *serverInfo_; }

// ---------------------------------------------------------------- connect flow

void ConnectionController::connectToServer(const ServerInfoRef& server) {
    if (!server) return;
    // A session still on screen ends first, whatever the new record turns out to need
    // (a settings page, or a network check that fails): none is left up frozen.
    if (sessionIsLive()) endSession(false);
    // The connection thread reads the record: a previous one ends before it changes.
    stopConnectionThread();
    stopSSHThread();
    serverInfo_ = server;
    ServerInfo& s = *server;
    if (s.autoManageVNCPwd() && s.serverType() == 2 && s.authenticationType() == 0) {
        // The account password becomes the computer's saved password only when the user
        // chose to save it; otherwise the password page asks.
        auto account = JingleServerManager::sharedJingleServerManager();
        if (account->savePassword() && !account->password().empty()) {
            s.setPassword(account->password());
            s.setShouldSavePassword(true);
        }
    }
    if (!s.isRDP()) {
        bool noPassword = (!s.shouldSavePassword() && s.tempPassword().empty()) ||
                          (!s.hasSeenPasswordPage() && s.tempPassword().empty() && s.password().empty());
        if (noPassword) return showServerSettingsView(ServerSettingsPage::Password);
    } else {
        if (s.isRdpGatewayEnabled() && s.rdpGatewayHostname().empty())
            return showServerSettingsView(ServerSettingsPage::RdpGateway);
        // The gateway takes no one without a user name and a password (NTLM): they are asked
        // for first (on the RDP login's page when the gateway takes that login), and nothing
        // goes to the gateway meanwhile.
        if (s.isRdpGatewayEnabled() && !rdp::hasGatewayLogin(s))
            return showServerSettingsView(s.useRdpCredentialsForGateway() ? ServerSettingsPage::Password
                                                                          : ServerSettingsPage::RdpGatewayCredentials);
        bool missing = rdp::sessionPasswordFor(s).empty();
        // A saved password an import could not keep is asked for, as for VNC; a computer
        // that never had one goes on without (its own logon screen).
        if (missing && s.rdpPasswordDropped()) return showServerSettingsView(ServerSettingsPage::Password);
        if (missing) {
            connectWithPasswordToServer();
            return;
        }
    }
    if (s.sshEnabled()) {
        bool missing = (s.shouldSaveSSHPassword() && s.sshPassword().empty()) ||
                       (!s.shouldSaveSSHPassword() && s.tempSSHPassword().empty()) || s.sshUsername().empty();
        if (missing) return showServerSettingsView(ServerSettingsPage::Encryption);
    }
    if (s.connectingAddress().empty() && s.sshHostName().empty())
        return showServerSettingsView(ServerSettingsPage::Address);
    connectWithPasswordToServer();
}

void ConnectionController::showServerSettingsView(ServerSettingsPage page) {
    const auto& hooks = sessionAppHooks();
    if (hooks.showServerSettingsView) hooks.showServerSettingsView(page, serverInfo_);
}

bool ConnectionController::networkIsUsable(const ServerInfo& s, const ReachabilityStatuses& r) {
    if (s.willConnectExternally()) return r.internet != 0;
    // The loopback is always there, whatever the other interfaces say.
    return r.remoteHost || r.internet || r.localWiFi || isLoopbackAddress(s.connectingAddress());
}

void ConnectionController::settleEffectiveQuality(ServerInfo& s, const ReachabilityStatuses& r) {
    s.setConnectionType(false);
    s.setEffectiveQuality(s.quality());
    if (r.internet & 2) {
        s.setConnectionType(true);
        if (s.quality() == 6) s.setEffectiveQuality(3);
    } else if (r.internet & 1) {
        s.setConnectionType(true);
        if (s.quality() == 6) s.setEffectiveQuality(2);
    }
    if (s.effectiveQuality() == 6) s.setEffectiveQuality(2);
}

bool ConnectionController::connectWithPasswordToServer() {
    if (!serverInfo_) return false;
    ServerInfo& s = *serverInfo_;
    updateReachabilityStatus();
    if (!networkIsUsable(s, reach_)) {
        auto alert = AlertView::make("Network Error",
                                     formatString("%@ cannot be reached with the current network configuration.", {s.name()}),
                                     nullptr, "", {"OK"});
        alert->show();
        return false;
    }
    settleEffectiveQuality(s, reach_);

    // Only one connection thread at a time: a previous one is ended first.
    stopConnectionThread();
    stopSSHThread();
    macAesKey_.reset();
    connecting_ = true;
    wasExpectingDisconnection_ = false;
    invalidServer_ = false;
    incorrectSSHPassword_ = false;
    incorrectPassword_ = false;
    didGetFirstUpdate_ = false;
    screenComingIn_ = false;
    Application::shared().setNetworkActivityIndicatorVisible(true);
    showScreenView();

    if (s.serverType() != 2) {
        startSSHThreadOrConnectThread();
    } else {
        // The account opens a loopback port tunnelled to the computer; when it is known
        // the account manager stores it in the record and starts the connection thread.
        if (!JingleServerManager::sharedJingleServerManager()->connectToJID(s.xmppJid(), s.isRDP() ? 1 : 0))
            connectionErrorWithText("Could not create connection");
    }
    return true;
}

WindowTransition::Subtype ConnectionController::transitionDirectionForOrientation(int orientation, bool isShowing) {
    using S = WindowTransition::Subtype;
    if (Application::shared().userInterfaceIdiom() != InterfaceIdiom::Pad) return isShowing ? S::FromRight : S::FromLeft;
    switch (orientation) {
        case 2: return isShowing ? S::FromLeft : S::FromRight;
        case 3: return isShowing ? S::FromTop : S::FromBottom;
        case 4: return isShowing ? S::FromBottom : S::FromTop;
        default: return isShowing ? S::FromRight : S::FromLeft;
    }
}

WindowTransition ConnectionController::sessionTransition(bool isShowing, bool fade) {
    WindowTransition t;
    t.duration = 0.5;
    t.curve = AnimationCurve::EaseInOut;
    t.type = fade ? WindowTransition::Type::Fade : WindowTransition::Type::Push;
    int orientation = int(Application::shared().statusBarOrientation());
    using S = WindowTransition::Subtype;
    S s = transitionDirectionForOrientation(orientation, isShowing);
    // The direction is meant in the frame of the device held upright, in which a tablet's
    // window is laid out whatever the orientation; this window is always upright on the
    // screen, so the direction turns with the orientation (showing comes in from the right
    // of the screen, hiding from the left, in every orientation).
    auto turn = [](S d, S top, S right, S bottom, S left) {
        switch (d) {
            case S::FromTop: return top;
            case S::FromRight: return right;
            case S::FromBottom: return bottom;
            case S::FromLeft: return left;
        }
        return d;
    };
    if (Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad) {
        if (orientation == 2) s = turn(s, S::FromBottom, S::FromLeft, S::FromTop, S::FromRight);
        if (orientation == 3) s = turn(s, S::FromRight, S::FromBottom, S::FromLeft, S::FromTop);
        if (orientation == 4) s = turn(s, S::FromLeft, S::FromTop, S::FromRight, S::FromBottom);
    }
    t.subtype = s;
    return t;
}

void ConnectionController::showScreenView() {
    bool fade = autoLaunchServer_ != nullptr;
    if (autoLaunchServer_) autoLaunchServer_.reset();
    const auto& hooks = sessionAppHooks();
    Window* w = hooks.window ? hooks.window() : nullptr;
    auto self = std::static_pointer_cast<ViewController>(shared_from_this());
    if (w && w->rootViewController() != self) {
        w->setRootViewController(self, sessionTransition(true, fade));
    } else {
        // Already on screen (a new session straight after another): a fresh session view.
        if (vncView_) {
            endSessionState();
            wasExpectingDisconnection_ = false;
        }
        view();
        viewWillAppear(false);
        viewDidAppear(false);
    }
}

void ConnectionController::startSSHThreadOrConnectThread() {
    if (!serverInfo_) return;
    // Only one connection thread at a time; the session's threads work on their own copy
    // of the record, taken here on the main thread.
    stopConnectionThread();
    threadRecord_ = std::make_shared<ServerInfo>(*serverInfo_);
    screenViewOn_ = serverInfo_->screenView();
    if (serverInfo_->canHaveSSHEncryption() && serverInfo_->sshEnabled()) {
        // The SSH thread opens the tunnel, then starts the connection thread to it.
        ++generation_;
        startSSHThread();
        return;
    }
    sshInUse_ = false;
    stopping_ = false;
    ++generation_;
    connectThread_ = std::thread([this] { doConnectToServer(); });
}

// ---------------------------------------------------------------- the connection thread

GameClient::PeerRef ConnectionController::resolvePeer(const ServerInfoRef& s) {
    // (s is the connection thread's copy of the record.)
    // Resolving a host name may wait for a name server. It runs on a helper of its own so
    // that closing the session meanwhile never waits for the name server: the helper is
    // then left to finish alone and its answer is dropped.
    struct Lookup {
        std::mutex m;
        bool done = false;
        GameClient::PeerRef peer;
    };
    auto lookup = std::make_shared<Lookup>();
    std::string name = s->name(), address = s->connectingAddress();
    int port = s->connectingPort();
    std::thread([lookup, name, address, port] {
        auto p = GameClient::serverWithName(name, address, port);
        std::lock_guard<std::mutex> l(lookup->m);
        lookup->peer = std::move(p);
        lookup->done = true;
    }).detach();
    for (;;) {
        {
            std::lock_guard<std::mutex> l(lookup->m);
            if (lookup->done) {
                if (lookup->peer) lookup->peer->setServerInfo(s);
                return lookup->peer;
            }
        }
        if (stopping_ || wasExpectingDisconnection_) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ConnectionController::useConnectionClock() {
    std::lock_guard<std::mutex> l(gHooksMutex);
    if (gConnectionClock) RunLoop::current().setClock(gConnectionClock);
}

void ConnectionController::doConnectToServer() {
    RunLoop& loop = RunLoop::current();
    useConnectionClock();
    {
        std::lock_guard<std::mutex> l(m_);
        connLoop_ = &loop;
    }
    // This thread works on its own copy of the record; the record itself belongs to the
    // main thread.
    ServerInfoRef s = threadRecord_;
    if (!s) s = std::make_shared<ServerInfo>(*serverInfo_);
    percentReceived_ = 0;
    isReceivingFirstRect_ = false;
    continuousUpdatesEnabled_ = false;
    requestedAhead_ = false;
    lastRequestSent_ = -1;
    pacedRequest_.reset();
    fullRectDecoded_ = s->computerType() == 3;
    if (s->refreshRate() == 2)
        s->setEffectiveRefreshRate(s->willConnectExternally() ? 0 : 1);
    else
        s->setEffectiveRefreshRate(s->refreshRate());
    effectiveRefreshRate_ = s->effectiveRefreshRate();
    // (With an SSH tunnel the SSH thread has done this before it started this thread.)
    if (!sshInUse_) didUpdateExternalConnectionInfo();

    client_ = std::make_unique<GameClient>();
    client_->setDelegate(this);
    manualPeer_ = resolvePeer(s);
    bool encrypt = s->encryptionEnabled() && s->serverType() == 2;
    if (manualPeer_) {
        client_->connectToServer(manualPeer_, encrypt);
    } else if (connecting_) {
        connectionErrorWithText(formatString(
            L("CANT_FIND_CHECK_TO_MAKE_SURE_THE_ADDRESS_IS_CORRECT_AND_THAT_YOURE_CONNECTED_TO_THE_CORRECT_NETWORK"),
            {s->visibleAddress()}));
    }

    // The loop sleeps until the socket, a post or a timer needs it: whatever ends the
    // session from another thread wakes it (stopConnectionThread), so nothing wakes a
    // session whose screen stands still.
    while (!stopping_ && !(!connected_ && wasExpectingDisconnection_)) {
        try {
            loop.runOnce(std::numeric_limits<double>::infinity());
            if (connected_ && peer_ && consumer_ && consumer_->state() == DataConsumer::kStateFailed)
                client_->disconnectFromServer(*peer_);
        } catch (const std::exception& e) {
            sysLog(LogLevel::Error, std::string("session: ") + e.what());
            if (connected_ && peer_) client_->disconnectFromServer(*peer_);
        } catch (...) {
            if (connected_ && peer_) client_->disconnectFromServer(*peer_);
        }
    }

    // Close what is still open, here on the thread that owns the sockets.
    wasExpectingDisconnection_ = true;
    stopWatchingForAnswer();
    servePendingScreenshots(false);
    try {
        if (peer_) client_->disconnectFromServer(*peer_);
        if (manualPeer_) manualPeer_->disconnect();
    } catch (...) {
    }
    if (keepAliveTimer_) keepAliveTimer_->invalidate();
    keepAliveTimer_.reset();
    if (pacedRequest_) pacedRequest_->invalidate();
    pacedRequest_.reset();
    connected_ = false;
    if (auto c = peer_ ? peer_->connection() : nullptr) c->setConsumer(nullptr);
    consumer_.reset();
    peer_.reset();
    manualPeer_.reset();
    client_.reset();
    {
        std::lock_guard<std::mutex> l(m_);
        connLoop_ = nullptr;
    }
}

void ConnectionController::takeScreenshot(std::function<void(FrameBufferImage)> done) {
    bool posted = connected_ && onConnectionThread([this, done] {
        pendingScreenshots_.push_back(done);
        // Between two messages of the server the pixels are whole; in the middle of an
        // update the picture waits for its end.
        auto* updater = consumer_ ? dynamic_cast<FrameBufferUpdater*>(consumer_->fbupdater()) : nullptr;
        int st = updater ? updater->state() : FrameBufferUpdater::kMessageType;
        bool midUpdate = st == FrameBufferUpdater::kUpdateHeader || st == FrameBufferUpdater::kRectHeader ||
                         st == FrameBufferUpdater::kRectData;
        if (!midUpdate) servePendingScreenshots(true);
    });
    if (!posted) performOnMainThread([done] { done({}); }, false);
}

void ConnectionController::servePendingScreenshots(bool withPicture) {
    if (pendingScreenshots_.empty()) return;
    FrameBufferImage image;
    if (auto fb = withPicture ? frameBufferRef() : nullptr) image = fb->takeScreenshot();
    auto waiting = std::move(pendingScreenshots_);
    pendingScreenshots_.clear();
    for (auto& done : waiting) performOnMainThread([done, image] { done(image); }, false);
}

bool ConnectionController::didUpdateExternalConnectionInfo() {
    ServerInfoRef s = serverInfo_;
    if (s && threadRecord().mightConnectExternally()) {
        // The look-up answers on the main thread; this thread waits for it, or for the
        // session to be closed.
        struct Lookup {
            std::mutex m;
            bool done = false;
        };
        auto lookup = std::make_shared<Lookup>();
        bool asked = onMain([s, lookup] {
            s->updateExternalConnectionInfo([lookup](int) {
                std::lock_guard<std::mutex> l(lookup->m);
                lookup->done = true;
            });
        });
        for (;;) {
            {
                std::lock_guard<std::mutex> l(lookup->m);
                if (lookup->done || !asked) break;
            }
            if (stopping_ || sshStopping_ || wasExpectingDisconnection_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The connection thread reads its own copy of the record.
        int port = 0;
        bool ran = onMain([s, &port] { port = s->externalPort(); }, true);
        if (ran && threadRecord_) threadRecord_->setExternalPort(port);
    }
    connectionStateUpdated();
    return true;
}

void ConnectionController::stopConnectionThread() {
    if (!connectThread_.joinable()) return;
    if (connectThread_.get_id() == std::this_thread::get_id()) return;
    stopping_ = true;
    interruptConnectionThread();
    connectThread_.join();
}

void ConnectionController::interruptConnectionThread() {
    std::lock_guard<std::mutex> l(m_);
    if (connLoop_) connLoop_->wakeUp();
}

// ---------------------------------------------------------------- transport callbacks

uint64_t ConnectionController::implementedClientOperations() const {
    return kDidConnectToServer | kDidReceiveData | kDidDisconnectFromServer | kDidFailConnectingToServer |
           kDidUpdateOnlineServers;
}

void ConnectionController::gameClientDidConnectToServer(GameClient&, GamePeer& peer) {
    {
        std::lock_guard<std::mutex> l(m_);
        if (peer_) return;
    }
    peer_ = peer.shared_from_this();
    connected_ = true;
    if (threadRecord().computerType() == 5) doNoOpForEverdesk();
    connecting_ = false;
    // The catalogue and its records belong to the main thread. (A record of unknown type
    // learns it from the server's greeting: serverVersionReceived.)
    updateRecordOnMain([](ServerInfo& r) {
        r.setHasBeenProbed(true);
        r.save();
    });
    onMain([] { Application::shared().setIdleTimerDisabled(true); });
    manualPeer_.reset();
    consumer_ = std::make_unique<VNCConsumer>(static_cast<HandshakeHost*>(this), std::make_unique<FrameBufferUpdater>(this));
    if (peer.connection()) peer.connection()->setConsumer(consumer_.get());
    // Through a tunnel the channel to the server opens now that our side is connected.
    if (sshInUse_)
        onSSHThread([] {
            if (auto t = SSHManager::sharedManager().theTunnel()) t->connectVNCTunnel();
        });
    consumer_->doPostConnectInit();
    // (Through a tunnel the watch starts once the channel to the computer is open.)
    if (!sshInUse_) watchForAnswer();
}

void ConnectionController::watchForAnswer() {
    if (!connected_ || !consumer_ || watchingAnswer_ || didGetFirstUpdate_) return;
    watchingAnswer_ = true;
    acceptanceShown_ = false;
    lastAnswer_ = RunLoop::current().now();
    armAnswerWatch();
}

void ConnectionController::stopWatchingForAnswer() {
    watchingAnswer_ = false;
    if (answerWatch_) answerWatch_->invalidate();
    answerWatch_.reset();
}

bool ConnectionController::serverMayBeAskingItsUser() const {
    // Between the client's last message of a step and the server's security types,
    // security result or ServerInit a person at the computer may be deciding whether to
    // let us in: a server that sent part of that answer is not waiting for anyone.
    Handshaker* h = consumer_ ? consumer_->handshaker() : nullptr;
    return h && consumer_->consumer() == h && h->awaitsServersDecision() && consumer_->buffered() == 0;
}

void ConnectionController::armAnswerWatch() {
    if (answerWatch_) answerWatch_->invalidate();
    answerWatch_.reset();
    if (!watchingAnswer_) return;
    double due;
    if (serverMayBeAskingItsUser()) {
        // No time-out while a person may be deciding; after a moment the panel says so.
        if (acceptanceShown_) return;
        due = lastAnswer_ + kAcceptanceHintDelay;
    } else {
        due = lastAnswer_ + answerTimeout();
    }
    RunLoop& loop = RunLoop::current();
    answerWatch_ = loop.addTimer(std::max(0.0, due - loop.now()), false, [this](Timer&) { checkAnswer(); });
}

void ConnectionController::receivedFromServer() {
    if (!watchingAnswer_) return;
    lastAnswer_ = RunLoop::current().now();
    // Each step of the handshake may start or end a wait for the computer's user; later
    // (the first update) the watch finds the new time when it looks.
    if (consumer_ && consumer_->consumer() == consumer_->handshaker()) armAnswerWatch();
}

std::string ConnectionController::silenceMessage() const {
    Handshaker* h = consumer_ ? consumer_->handshaker() : nullptr;
    if (!consumer_ || consumer_->bytesReceived() == 0 || !h) return "SERVER_DID_NOT_ANSWER";
    switch (h->stage()) {
        case Handshaker::Stage::Greeting:
        case Handshaker::Stage::Security: return "SERVER_STOPPED_BEFORE_LOGIN";
        case Handshaker::Stage::Login: return "SERVER_STOPPED_DURING_LOGIN";
        case Handshaker::Stage::ServerInit: return "SERVER_STOPPED_BEFORE_SCREEN";
        case Handshaker::Stage::Done: break;
    }
    return "SERVER_SENT_NO_SCREEN";
}

void ConnectionController::checkAnswer() {
    answerWatch_.reset();
    if (!connected_ || !consumer_ || !peer_ || wasExpectingDisconnection_ || didGetFirstUpdate_)
        return stopWatchingForAnswer();
    double silent = RunLoop::current().now() - lastAnswer_;
    if (serverMayBeAskingItsUser()) {
        if (!acceptanceShown_ && silent >= kAcceptanceHintDelay) {
            acceptanceShown_ = true;
            onMain([this] {
                if (vncView_) vncView_->waitingForAcceptance();
            });
        }
        return armAnswerWatch();
    }
    if (silent < answerTimeout()) return armAnswerWatch();
    stopWatchingForAnswer();
    sysLog(LogLevel::Error, "session: the server sent nothing for " + std::to_string(int(silent)) + " s");
    // This alert ends the session, not the one that the server closed the connection.
    wasExpectingDisconnection_ = true;
    connectionErrorWithText(silenceMessage());
    consumer_->setState(DataConsumer::kStateFailed);
    client_->disconnectFromServer(*peer_);
}

void ConnectionController::gameClientDidReceiveData(GameClient& client, const Bytes& data, GamePeer& peer, bool) {
    if (!connected_ || !consumer_) return;
    consumer_->receiveData(data);
    if (consumer_->state() == DataConsumer::kStateFailed) client.disconnectFromServer(peer);
}

void ConnectionController::gameClientDidDisconnectFromServer(GameClient&, GamePeer& peer) {
    connected_ = false;
    {
        std::lock_guard<std::mutex> l(m_);
        if (queue_) queue_->setQuitting(true);
    }
    bool expected = wasExpectingDisconnection_ || isAppInBackground_;
    const char* text = serverMayBeAskingItsUser() ? "SERVER_CLOSED_BEFORE_ACCEPTING" : "THE_SERVER_CLOSED_THE_CONNECTION";
    onMain([this, expected, text] {
        Application::shared().setNetworkActivityIndicatorVisible(false);
        // With the connection gone the display may sleep again.
        Application::shared().setIdleTimerDisabled(false);
        if (!expected && vncView_) vncView_->connectionErrorWithTitle(L("CONNECTION_CLOSED"), L(text));
    });
    if (peer_.get() == &peer) {
        if (auto c = peer_->connection()) c->setConsumer(nullptr);
        peer_.reset();
    }
}

void ConnectionController::gameClientDidFailConnectingToServer(GameClient&, GamePeer&) {
    manualPeer_.reset();
    connecting_ = false;
}

// ---------------------------------------------------------------- the end of a session

void ConnectionController::hideScreenView() { endSession(true); }

bool ConnectionController::sessionIsLive() const {
    if (vncView_ || connectThread_.joinable() || sshThread_.joinable()) return true;
    const auto& hooks = sessionAppHooks();
    Window* w = hooks.window ? hooks.window() : nullptr;
    return w && w->rootViewController().get() == this;
}

void ConnectionController::endSession(bool openFailurePage) {
    wasExpectingDisconnection_ = true;
    {
        std::lock_guard<std::mutex> l(m_);
        if (queue_) queue_->setQuitting(true);
    }
    connecting_ = false;
    if (serverInfo_) serverInfo_->setTempPassword("");
    Application::shared().setNetworkActivityIndicatorVisible(false);
    if (updateTimer_) {
        updateTimer_->invalidate();
        updateTimer_.reset();
    }

    // The cancel sheet (or anything else shown over the session) goes first.
    if (presentedViewController()) dismissViewController(false);

    const auto& hooks = sessionAppHooks();
    Window* w = hooks.window ? hooks.window() : nullptr;
    auto self = std::static_pointer_cast<ViewController>(shared_from_this());
    ViewControllerRef list = hooks.serverListController ? hooks.serverListController() : nullptr;
    bool backToList = false;
    if (w && w->rootViewController() == self && list) {
        w->setRootViewController(list, sessionTransition(false, false));
        backToList = true;
    } else if (vncView_) {
        viewWillDisappear(false);
        viewDidDisappear(false);
    }
    stopConnectionThread();
    stopSSHThread();

    if (backToList && hooks.sessionReturnedToList) hooks.sessionReturnedToList(serverInfo_);
    // (When another record takes over, what this session learned of its own opens nothing.)
    if (openFailurePage) {
        if (incorrectPassword_) {
            showServerSettingsView(ServerSettingsPage::Password);
        } else if (incorrectSSHPassword_) {
            showServerSettingsView(serverInfo_ && serverInfo_->computerType() == 5 ? ServerSettingsPage::Password
                                                                                   : ServerSettingsPage::Encryption);
        } else if (invalidServer_ && serverInfo_ && !serverInfo_->sshEnabled()) {
            showServerSettingsView(ServerSettingsPage::Encryption);
        }
    }
    if (hooks.sessionDidEnd) hooks.sessionDidEnd();
}

void ConnectionController::endSessionState() {
    ++generation_;
    // The session kept the display awake while it was on screen.
    Application::shared().setIdleTimerDisabled(false);
    if (vncView_) {
        vncView_->teardown();
        if (auto v = vncView_->view()) v->removeFromSuperview();
        vncView_.reset();
    }
    {
        std::lock_guard<std::mutex> l(m_);
        queue_.reset();
        frameBuffer_.reset();
    }
    wasExpectingDisconnection_ = true;
}

// ---------------------------------------------------------------- view-controller events

void ConnectionController::loadView() {
    auto v = std::make_shared<View>(Screen::mainScreen() ? Screen::mainScreen()->bounds() : Rect{});
    v->setAutoresizesSubviews(true);
    v->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    v->setBackgroundColor(Color::black());
    setView(v);
}

void ConnectionController::viewWillAppear(bool) {
    if (isShowingOptionsView_ || isShowingHelpView_) return;
    didViewAppear_ = false;
    didGetFirstUpdate_ = false;
    if (vncView_) return;
    auto factory = sessionScreenFactory();
    if (!factory) return;
    ViewRef root = view();
    vncView_ = factory(root->bounds(), *this);
    if (!vncView_) return;
    root->addSubview(vncView_->view());
    vncView_->initView();
}

void ConnectionController::viewDidAppear(bool) {
    if (isShowingOptionsView_ || isShowingHelpView_) return;
    didViewAppear_ = true;
    if (didGetFirstUpdate_ && fullRectDecoded_ && vncView_) vncView_->showView();
}

void ConnectionController::viewWillDisappear(bool) {
    if (isShowingOptionsView_ || isShowingHelpView_) return;
    resignFirstResponder();
    // The connection is closed on its own thread, which then ends; then the tunnel.
    wasExpectingDisconnection_ = true;
    stopConnectionThread();
    stopSSHThread();
}

void ConnectionController::viewDidDisappear(bool) {
    if (isShowingOptionsView_ || isShowingHelpView_) return;
    endSessionState();
    setView(nullptr);
}

bool ConnectionController::shouldAutorotate() {
    int orientation = int(Application::shared().statusBarOrientation());
    bool base = orientation == 1 || Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad;
    std::shared_ptr<ScreenUpdateQueue> q;
    {
        std::lock_guard<std::mutex> l(m_);
        q = queue_;
    }
    bool quitting = q && q->quitting();
    if (serverInfo_ && serverInfo_->lockRotation())
        return quitting ? base : orientation == serverInfo_->lockRotationOrientation();
    if ((didGetFirstUpdate_ && didViewAppear_) || quitting) return base || orientation == 3 || orientation == 4;
    return base;
}

void ConnectionController::willRotateToInterfaceOrientation(int orientation, double duration) {
    if (vncView_) vncView_->willRotateToInterfaceOrientation(orientation, duration);
}

void ConnectionController::willAnimateRotationToInterfaceOrientation(int orientation, double duration) {
    if (vncView_) vncView_->willAnimateRotationToInterfaceOrientation(orientation, duration);
}

void ConnectionController::didRotateFromInterfaceOrientation(int fromOrientation) {
    if (vncView_) vncView_->didRotateFromInterfaceOrientation(fromOrientation, didGetFirstUpdate_ && fullRectDecoded_);
}

void ConnectionController::quenloFadeDidStop() {
    if (!(connecting_ || connected_)) return;
    if (vncView_) {
        vncView_->removeLoadingImage();
        vncView_->revealFinished();
    }
    showDiscoveredWarningIfNeeded();
}

void ConnectionController::showDiscoveredWarningIfNeeded() {
    if (!serverInfo_ || serverInfo_->serverType() != 1) return;
    ServerManager& sm = ServerManager::sharedManager();
    if (sm.hasShownDiscoveredServerWarning()) return;
    sm.setHasShownDiscoveredServerWarning(true);
    sm.savePrefs();
    AlertView::make(L("LOCAL_NETWORK_SERVER"),
                    L("YOUVE_CONNECTED_TO_A_DISCOVERED_SERVER_ON_THE_LOCAL_NETWORK_ONCE_YOU_MOVE_TO_A_DIFFERENT_NETWORK_"
                      "EVEN_3G_YOU_WILL_NOT_BE_ABLE_TO_ACCESS_THIS_COMPUTER_FROM_THE_DISCOVERED_TAB_FOR_PERMANENT_ACCESS_"
                      "USE_THE_INTERNET_TAB_INSTEAD"),
                    nullptr, L("OKAY"))
        ->show();
}

// ---------------------------------------------------------------- launch URL and app events

void ConnectionController::applicationDidBecomeActive() {
    const auto& hooks = sessionAppHooks();
    std::string url = hooks.launchURL ? hooks.launchURL() : "";
    if (!url.empty()) {
        if (hooks.clearLaunchURL) hooks.clearLaunchURL();
        openLaunchURL(url);
    }
    isAppInBackground_ = false;
    JingleServerManager::sharedJingleServerManager()->setIgnoreJingleErrors(false);
}

void ConnectionController::openLaunchURL(const std::string& url) {
    std::string why;
    auto request = parseLaunchURL(url, &why);
    if (!request) {
        AlertView::make(L("LAUNCH_URL_REFUSED"), why, nullptr, L("OK"))->show();
        return;
    }
    // Whether the computer is saved decides what happens: a link that comes while the
    // catalogue is still being read waits for it (the window is up meanwhile).
    ServerManager& sm = ServerManager::sharedManager();
    if (!sm.listsLoaded()) {
        std::weak_ptr<Responder> weak = weak_from_this();
        sm.whenListsLoaded([weak, url] {
            if (auto self = std::dynamic_pointer_cast<ConnectionController>(weak.lock())) self->openLaunchURL(url);
        });
        return;
    }
    bool known = sm.knowsAboutServer(*request->server) != nullptr;
    if (decideLaunch(*request, known) == LaunchDecision::Connect) {
        autoLaunchServer_ = request->server;
        connectToServer(request->server);
    } else {
        const auto& hooks = sessionAppHooks();
        if (hooks.showServerSettingsView) hooks.showServerSettingsView(ServerSettingsPage::Detail, request->server);
    }
}

std::string ConnectionController::attemptToLaunchAppWithName(const std::string& name) {
    if (!hasApplicationList_) return "kConnectionControllerNoAppListError";
    // An empty name would be found inside every application's name.
    if (name.find_first_not_of(" \t") == std::string::npos) return "";
    const std::pair<std::string, std::string>* hit = nullptr;
    for (const auto& app : applicationList_)
        if (app.first == name) {
            hit = &app;
            break;
        }
    if (!hit)
        for (const auto& app : applicationList_)
            if (asciiLowercase(app.first).find(asciiLowercase(name)) != std::string::npos) {
                hit = &app;
                break;
            }
    if (!hit) return "";
    const auto& hooks = sessionAppHooks();
    if (serverInfo_) {
        if (hooks.sendExecuteRequest) hooks.sendExecuteRequest(hit->first, serverInfo_->xmppJid());
        else JingleServerManager::sharedJingleServerManager()->sendExecuteRequest(hit->first, serverInfo_->xmppJid());
    }
    return hit->second;
}

void ConnectionController::applicationDidEnterBackground() {
    isAppInBackground_ = true;
    // Sign-in failures in the background are not shown, neither now nor later.
    JingleServerManager::sharedJingleServerManager()->setIgnoreJingleErrors(true);
}

void ConnectionController::backgroundTaskDidExpire() {
    if (connected_) hideScreenView();
}

// ---------------------------------------------------------------- the RFB side

// The handshake reads the connection thread's copy of the record; what it changes reaches
// the record itself on the main thread.
int ConnectionController::authenticationType() const { return threadRecord().authenticationType(); }
void ConnectionController::setAuthenticationType(int t) {
    threadRecord().setAuthenticationType(t);
    // A server that wants the Mac login is a Mac, whatever version it greeted with.
    bool mac = t == 1 && typeFromGreeting_;
    if (mac) threadRecord().setComputerType(0);
    updateRecordOnMain([t, mac](ServerInfo& r) {
        r.setAuthenticationType(t);
        if (mac) r.setComputerType(0);
    });
}
int ConnectionController::computerType() const { return threadRecord().computerType(); }
std::string ConnectionController::password() const { return threadRecord().password(); }
void ConnectionController::setPassword(const std::string& p) {
    threadRecord().setPassword(p);
    updateRecordOnMain([p](ServerInfo& r) { r.setPassword(p); });
}
std::string ConnectionController::tempPassword() const { return threadRecord().tempPassword(); }
void ConnectionController::setTempPassword(const std::string& p) {
    threadRecord().setTempPassword(p);
    updateRecordOnMain([p](ServerInfo& r) { r.setTempPassword(p); });
}
bool ConnectionController::shouldSavePassword() const { return threadRecord().shouldSavePassword(); }
std::string ConnectionController::username() const { return threadRecord().username(); }
std::string ConnectionController::sshUsername() const { return threadRecord().sshUsername(); }
std::string ConnectionController::sshPassword() const { return threadRecord().sshPassword(); }
std::string ConnectionController::tempSSHPassword() const { return threadRecord().tempSSHPassword(); }
bool ConnectionController::shouldSaveSSHPassword() const { return threadRecord().shouldSaveSSHPassword(); }
bool ConnectionController::screenView() const { return threadRecord().screenView(); }
int ConnectionController::effectiveQuality() const { return threadRecord().effectiveQuality(); }
void ConnectionController::setEffectiveQuality(int q) {
    threadRecord().setEffectiveQuality(q);
    updateRecordOnMain([q](ServerInfo& r) { r.setEffectiveQuality(q); });
}
void ConnectionController::serverVersionReceived(int major, int minor) {
    typeFromGreeting_ = false;
    if (threadRecord().computerType() != -1) return;
    int type = VNCProbe::osTypeForVersion(major, minor);
    if (type == -1) return;
    typeFromGreeting_ = true;
    threadRecord().setComputerType(type);
    updateRecordOnMain([type](ServerInfo& r) {
        if (r.computerType() == -1) r.setComputerType(type);
    });
}
void ConnectionController::setIsLion(bool l) {
    threadRecord().setIsLion(l);
    updateRecordOnMain([l](ServerInfo& r) { r.setIsLion(l); });
}
bool ConnectionController::isEnabledEncoding(int32_t e) const { return threadRecord().isEnabledEncoding(e); }
int ConnectionController::serverType() const { return threadRecord().serverType(); }

std::vector<int32_t> ConnectionController::encodingsToSend(const std::vector<int>& wanted) {
    // Only what this build can read: a server must never pick an encoding without a
    // reader. Tight's JPEG quality (-32..-23) and compression (-256..-247) levels carry no
    // rectangles; they only tune what the server sends.
    std::vector<int32_t> out;
    for (int e : wanted) {
        bool level = (e >= -32 && e <= -23) || (e >= -256 && e <= -247);
        if (level || FrameBufferUpdater::readsEncoding(e)) out.push_back(e);
    }
    return out;
}

std::vector<int32_t> ConnectionController::getFinalEncodings() const {
    return encodingsToSend(threadRecord().getFinalEncodings());
}

_rfbPixelFormat ConnectionController::getFormatBasedOn(const _rfbPixelFormat& serverFormat) const {
    ServerInfo::PixelFormatBytes in{};
    serverFormat.write(in.data());
    ServerInfo::PixelFormatBytes out = threadRecord().getFormatBasedOn(in);
    return _rfbPixelFormat::read(out.data());
}

void ConnectionController::completeHandshakeWithName(const std::string& name, const _rfbServerInitMsg& sim) {
    std::shared_ptr<FrameBuffer> fb;
    try {
        fb = std::make_shared<FrameBuffer>(name, sim);
    } catch (const std::exception& e) {
        connectionErrorWithTitle("CONNECTION_FAILED", e.what());
        setWasExpectingDisconnection(true);
        if (consumer_) consumer_->setState(DataConsumer::kStateFailed);
        return;
    }
    {
        std::lock_guard<std::mutex> l(m_);
        frameBuffer_ = fb;
    }
    onMain(
        [this] {
            if (updateTimer_) updateTimer_.reset();
            if (!vncView_) return;
            vncView_->createScrollView();
            std::lock_guard<std::mutex> l(m_);
            queue_ = vncView_->updateQueue();
        },
        true);
}

void ConnectionController::connectionStateUpdated() {
    onMain([this] {
        if (vncView_) vncView_->connectionStateUpdated();
    });
}

void ConnectionController::connectionErrorWithText(const std::string& text) {
    onMain([this, text] {
        if (vncView_) vncView_->connectionErrorWithText(text);
    });
}

void ConnectionController::connectionFailedWithText(const std::string& text) {
    bool onConnectionThread;
    {
        std::lock_guard<std::mutex> l(m_);
        onConnectionThread = connLoop_ && connLoop_->isCurrent();
    }
    // A server that drops the connection while it may be asking its user has most likely
    // been told no (x11vnc resets it when its accept command says no): the reset's own
    // text would send the user to the connection settings.
    if (onConnectionThread && serverMayBeAskingItsUser())
        connectionErrorWithTitle("CONNECTION_CLOSED", "SERVER_CLOSED_BEFORE_ACCEPTING");
    else
        connectionErrorWithText(text);
}

void ConnectionController::connectionErrorWithTitle(const std::string& title, const std::string& text) {
    onMain([this, title, text] {
        if (vncView_) vncView_->connectionErrorWithTitle(title, text);
    });
}

void ConnectionController::connectionErrorIncorrectPassword() {
    onMain([this] {
        if (vncView_) vncView_->connectionErrorIncorrectPassword();
    });
}

void ConnectionController::setPercentReceived(int percent) {
    if (fullRectDecoded_) return;
    percentReceived_ = percent;
    if (percent >= 100) {
        fullRectDecoded_ = true;
        isReceivingFirstRect_ = false;
        onMain([this] {
            if (!vncView_) return;
            vncView_->updatePercentConsumed(100);
            vncView_->cancelDisconnectSheet();
            vncView_->showView();
        });
    } else {
        onMain([this, percent] {
            if (vncView_) vncView_->updatePercentConsumed(percent);
        });
    }
}

void ConnectionController::gotFirstUpdate() {
    stopWatchingForAnswer();
    // The first update answers a request for the whole screen, so the screen is complete
    // even when no reader reported progress.
    if (!fullRectDecoded_) setPercentReceived(100);
    onMain([this] {
        if (vncView_) vncView_->connectionStateUpdated(4);
        didGetFirstUpdate_ = true;
        if (!didViewAppear_ || !vncView_) return;
        if (serverInfo_ && serverInfo_->isRDP()) {
            vncView_->cancelDisconnectSheet();
            vncView_->showView();
        } else if (fullRectDecoded_) {
            // (Computers of type 3 start with the full rectangle counted as decoded: their
            // first update is all there is to wait for.)
            vncView_->showView();
        }
    });
}

void ConnectionController::copyText(const std::string& utf8) {
    onMain([utf8] { Pasteboard::general().setString(utf8); });
}

void ConnectionController::updateScreenViewsWithRect(const FbRect& r) {
    std::shared_ptr<ScreenUpdateQueue> q;
    {
        std::lock_guard<std::mutex> l(m_);
        q = queue_;
    }
    if (q) q->updateScreenViewsWithRect(r);
}

void ConnectionController::screenUpdateFinished() {
    std::shared_ptr<ScreenUpdateQueue> q;
    {
        std::lock_guard<std::mutex> l(m_);
        q = queue_;
    }
    if (q) q->updateFinished();
}

void ConnectionController::setCursorLocation(int x, int y) {
    onMain([this, x, y] {
        if (vncView_) vncView_->setCursorLocation(x, y);
    });
}

void ConnectionController::resetView() {
    onMain([this] {
        if (vncView_) vncView_->resetView();
    });
}

bool ConnectionController::setFrameBufferSize(int w, int h) {
    // A screen of no pixels cannot be shown: the session ends with its one alert.
    if (w < 1 || h < 1 || !FrameBuffer::sizeIsSane(w, h)) return false;
    bool ok = false;
    // The tiles read the pixels on the main thread: resize there while this thread waits
    // (giving up when the session is being closed).
    bool ran = onMain(
        [this, w, h, &ok] {
            std::lock_guard<std::mutex> l(m_);
            ok = frameBuffer_ && frameBuffer_->setFrameBufferSize(w, h);
        },
        true);
    return ran && ok;
}

void ConnectionController::setSupportsMediaKeys() {
    updateRecordOnMain([](ServerInfo& r) { r.setSupportsMediaKeys(true); });
}

void ConnectionController::disableCursorEncodings() {
    threadRecord().setEncoding(rfb::kEncodingPointerPos, false);
    threadRecord().setEncoding(rfb::kEncodingRichCursor, false);
    updateRecordOnMain([](ServerInfo& r) {
        r.setEncoding(rfb::kEncodingPointerPos, false);
        r.setEncoding(rfb::kEncodingRichCursor, false);
        r.save();
    });
}

void ConnectionController::sessionOptionsChanged() {
    if (!serverInfo_) return;
    const ServerInfo& r = *serverInfo_;
    bool lock = r.lockRotation(), controls = r.controlsEnabled(), momentum = r.momentum(), palm = r.isPalmdeck(),
         inverted = r.isScrollingInverted(), touch = r.isTouchScreen(), screen = r.screenView();
    int orientation = r.lockRotationOrientation();
    screenViewOn_ = screen;
    // The record belongs to the main thread; the connection thread reads only its own copy,
    // which is changed there, between two of its messages.
    std::shared_ptr<ServerInfo> copy = threadRecord_;
    if (!copy) return;
    onConnectionThread([copy, lock, controls, momentum, palm, inverted, touch, screen, orientation] {
        ServerInfo& t = *copy;
        t.setLockRotation(lock);
        t.setLockRotationOrientation(orientation);
        t.setControlsEnabled(controls);
        t.setMomentum(momentum);
        t.setIsPalmdeck(palm);
        t.setIsScrollingInverted(inverted);
        t.setIsTouchScreen(touch);
        t.setScreenView(screen);
    });
}

void ConnectionController::initializeDisplayDetails(const _rfbMacMultiMonitorDetails& d) {
    {
        std::lock_guard<std::mutex> l(m_);
        displayDetails_ = d;
        monitorDetails_.clear();
    }
    // The toolbar's display chooser follows the number of displays.
    bool several = d.numDisplays() >= 2;
    onMain(
        [this, several] {
            if (vncView_) vncView_->setMultiMonitorIconShown(several);
        },
        true);
    int w = d.displayWidth(), h = d.displayHeight();
    if (!setFrameBufferSize(w, h)) {
        if (consumer_) consumer_->streamError("Bad desktop size");
        return;
    }
    resetView();
    if (isEnabledEncoding(rfb::kEncodingMacContinuousUpdates)) {
        enableContinuousUpdates(false);
        sendUpdateRequestWithIncremental(false);
        if (serverType() != 3 && serverType() != 2) enableContinuousUpdates(true);
    } else {
        sendUpdateRequestWithIncremental(false);
    }
}

void ConnectionController::initializeMonitor(const _rfbMacMonitor& m) {
    std::lock_guard<std::mutex> l(m_);
    if (monitorDetails_.size() < 64) monitorDetails_.push_back(m);
}

std::vector<_rfbMacMonitor> ConnectionController::getMonitorDetails() const {
    std::lock_guard<std::mutex> l(m_);
    return monitorDetails_;
}

_rfbMacMultiMonitorDetails ConnectionController::getDisplayDetails() const {
    std::lock_guard<std::mutex> l(m_);
    return displayDetails_;
}

}  // namespace ql
