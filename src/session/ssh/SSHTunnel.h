// One SSH tunnel (local port forwarding) for one session, on libssh2: the connection to
// the SSH server, the host-key check, the login (password or keyboard-interactive), a
// loopback listener on a port the system chooses, and the relay between the one local
// connection it accepts and a direct-tcpip channel to the remote VNC or RDP port.
//
// Everything here runs on the session's SSH thread (SSHManager). libssh2 is used in its
// non-blocking mode throughout, driven by the SSH socket's readiness on the thread's run
// loop, so a server that stalls never freezes the thread and closing always works.
// libssh2 reads and writes the socket only through this tunnel's hooks; the TCP
// connection only tells when bytes are waiting (dontRead).
//
// The steps' time-outs run on the thread's loop clock (a test may hold it still). The
// relay's pacing does not: each pause in its reading (kQuietPause, the retry after
// kMaxLocalBacklog or kMaxRelayPerTurn) ends on the real passage of time, so bytes that
// wait on the SSH socket are always taken in again by themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Value.h"
#include "session/transport/TCPConnection.h"
#include "session/transport/TCPServer.h"

struct _LIBSSH2_SESSION;
struct _LIBSSH2_CHANNEL;

namespace ql {

class ServerInfo;

// What a tunnel needs of its session (the session controller). Called on the SSH thread;
// each hands user-interface work to the main thread without waiting.
class SSHTunnelHost {
public:
    virtual ~SSHTunnelHost() = default;
    virtual bool connecting() const = 0;
    virtual bool connected() const = 0;
    virtual bool wasExpectingDisconnection() const = 0;
    virtual void setInvalidServer(bool) = 0;
    virtual void setIncorrectSSHPassword(bool) = 0;
    // The fatal error alert (the text is looked up as a string-table key).
    virtual void connectionErrorWithText(const std::string& text) = 0;
    virtual void connectionStateUpdated() = 0;
    // Before the tunnel starts: the record's external connection details are looked up
    // where it may connect from outside its network, then the progress advances a step.
    virtual bool didUpdateExternalConnectionInfo() {
        connectionStateUpdated();
        return true;
    }
    // The SSH server's host key: SHA-256 (32 bytes) and MD5 (16 bytes) of its key blob.
    // The host compares it with the record's pin on the main thread and then either
    // resumes the tunnel (handshakeSSH on the SSH thread), asks the user, or ends the
    // session.
    virtual void sshHostKeyReceived(const Bytes& sha256, const Bytes& md5) = 0;
    // The local listener is up: the session's own transport may now connect to
    // 127.0.0.1:port.
    virtual void sshTunnelDidStartListening(uint16_t port) = 0;
    // The channel to the computer is open: from now on the computer itself answers what
    // the session sends.
    virtual void sshChannelDidOpen() {}
};

// The record's values a tunnel works with, taken on the main thread when the SSH thread
// starts. The password is wiped from memory once the login is over.
struct SSHTunnelSettings {
    std::string sshHost;
    uint16_t sshPort = 22;
    std::string username;
    std::string password;
    std::string targetHost;  // the channel's destination, as the SSH server sees it
    uint16_t targetPort = 5900;
    int computerType = 0;
    bool isRDP = false;

    SSHTunnelSettings() = default;
    SSHTunnelSettings(SSHTunnelSettings&& o) noexcept;
    SSHTunnelSettings& operator=(SSHTunnelSettings&& o) noexcept;
    SSHTunnelSettings(const SSHTunnelSettings&) = delete;
    SSHTunnelSettings& operator=(const SSHTunnelSettings&) = delete;
    ~SSHTunnelSettings() { wipePassword(); }
    void wipePassword();

    static SSHTunnelSettings fromServer(const ServerInfo& s);
};

// Overwrites a secret's bytes before it is given up.
void wipeSecret(std::string& s);

class SSHTunnel : public TCPConnectionDelegate,
                  public TCPServerDelegate,
                  public std::enable_shared_from_this<SSHTunnel> {
public:
    // How long the SSH handshake, the login and the opening of the channel may each take
    // before the tunnel gives up.
    static constexpr double kStepTimeout = 30;
    // How long closing the channel and saying goodbye to the server may take.
    static constexpr double kGoodbyeTimeout = 0.15;
    // Lines a server may send before its version line ("SSH-..."), in bytes all told;
    // more ends the handshake. (libssh2 reads them a byte at a time without handing
    // control back while they keep coming.)
    static constexpr size_t kMaxPreBannerBytes = 64 * 1024;
    // Relay buffer for channel reads.
    static constexpr size_t kRelayBufferLength = 131072;
    // While relaying, the SSH socket is read in runs of up to this many bytes (libssh2
    // 1.10 asks for at most 16 KB at a time).
    static constexpr size_t kSocketReadLength = 256 * 1024;
    // Bytes waiting for the local connection beyond which the channel is not read until
    // they drain (the SSH window then holds the server back).
    static constexpr size_t kMaxLocalBacklog = 4 * 1024 * 1024;
    // Channel bytes relayed in one go before other work on the thread gets its turn.
    static constexpr size_t kMaxRelayPerTurn = 8 * 1024 * 1024;
    // Client bytes waiting for the channel beyond which the tunnel gives up.
    static constexpr size_t kMaxPendingWrites = 64 * 1024 * 1024;
    // While relaying, the SSH socket bytes libssh2 may take in without any channel data
    // coming of them (SSH_MSG_IGNORE, DEBUG, window adjusts...); then the tunnel reads
    // the socket again only after kQuietPause. A server that floods such packets thus
    // costs little and, sending the session nothing, gets the session's time-out.
    static constexpr size_t kMaxQuietBytes = 64 * 1024;
    static constexpr double kQuietPause = 0.05;

    SSHTunnel(SSHTunnelHost& host, SSHTunnelSettings settings);
    ~SSHTunnel() override;
    SSHTunnel(const SSHTunnel&) = delete;
    SSHTunnel& operator=(const SSHTunnel&) = delete;

    // The SSH thread's stopping flag: once raised, every read libssh2 makes fails at once,
    // so that no libssh2 call keeps the thread (set before start).
    void setStopFlag(const std::atomic<bool>* stop) { record_.stop = stop; }
    // Opens the connection to the SSH server.
    void start();
    // The SSH handshake, then the host key goes to the host (on the SSH socket's open).
    void connectSSH();
    // The login, then listenForLoopback. Run once the host key is accepted.
    void handshakeSSH();
    void listenForLoopback();
    void signalConnectThreadToStart();
    // Opens the direct-tcpip channel (VNC: once the session's transport has connected to
    // the listener; RDP: as soon as the listener is up).
    void connectVNCTunnel();
    // Client bytes for the server, written into the channel in order (queued until the
    // channel takes them).
    void receiveHotwiredData(const Bytes& data);
    // Reads what the channel holds (as if the SSH socket had signalled).
    void jumpstart();
    // Closes the channel, says goodbye to the server and frees the SSH session, once.
    void cleanup();
    // Shows the text (a string-table key) and stops the tunnel.
    void errorWithString(const std::string& text);

    bool running() const { return running_; }
    void setRunning(bool r) { running_ = r; }
    bool sshActive() const { return sshActive_; }
    bool tunnelActive() const { return tunnelActive_; }
    bool cleanedUp() const { return cleanedUp_; }
    SSHTunnelHost& cc() const { return host_; }
    const std::shared_ptr<TCPConnection>& sshConnection() const { return sshConnection_; }
    const std::shared_ptr<TCPServer>& loopbackServer() const { return loopbackServer_; }
    const std::shared_ptr<TCPServerConnection>& loopbackConnection() const { return loopbackConnection_; }
    // The listener's port (0 before it is up).
    uint16_t localPort() const;
    // Client bytes not yet taken by the channel, and how often the channel could not take
    // them at once (its window was full or the socket was); readable from any thread.
    size_t pendingWrites() const { return pendingBytes_.load(); }
    uint64_t deferredWrites() const { return deferredWrites_.load(); }
    // While relaying: how often the reads stopped for kQuietPause, and the most socket
    // bytes libssh2 took in one run without channel data coming of them; readable from any
    // thread.
    uint64_t quietPauses() const { return quietPauses_.load(); }
    size_t longestQuietRun() const { return longestQuietRun_.load(); }
    // The ciphers and MACs the session agreed on, once the channel is open ("server to
    // client aes128-ctr with hmac-sha2-256, client to server ..."); readable from any
    // thread, empty before.
    std::string transportMethods() const;

    // The text shown for a host-key fingerprint: "SHA256:" and the unpadded base64 of a
    // 32-byte pin, as ssh-keygen prints it ("MD5:" and hex pairs for a 16-byte one).
    static std::string fingerprintText(const Bytes& pin);
    // The port the next listener asks for (tests; 0, the default, lets the system choose).
    static void setListenPortForTesting(uint16_t port);

    // TCPConnectionDelegate
    uint64_t implementedConnectionOperations() const override;
    void connectionDidFailOpening(TCPConnection& c) override;
    void connectionDidOpen(TCPConnection& c) override;
    void connectionDidClose(TCPConnection& c) override;
    void connectionDidReceiveData(TCPConnection& c, const Bytes* data) override;
    // TCPServerDelegate
    uint64_t implementedServerOperations() const override;
    void serverDidStart(TCPServer& s) override;
    bool serverShouldAcceptConnectionFromAddress(TCPServer& s, const SocketAddress* address) override;
    void serverDidOpenConnection(TCPServer& s, const std::shared_ptr<TCPServerConnection>& c) override;
    void serverDidCloseConnection(TCPServer& s, const std::shared_ptr<TCPServerConnection>& c) override;
    void serverWillStop(TCPServer&) override {}

    // What libssh2's hooks reach through the session's abstract pointer.
    struct CallbackRecord {
        int socket = -1;         // the SSH socket; -1 once it is closed or given up
        std::string sshpassword; // for the keyboard-interactive answers; wiped after the login
        _LIBSSH2_CHANNEL* channel = nullptr;
        bool didJumpStart = false;
        bool peerClosed = false;  // a read found the end of the server's stream
        const std::atomic<bool>* stop = nullptr;
        // The end of the current step on the tunnel thread's clock (reads fail after it);
        // none outside the steps.
        const Clock* clock = nullptr;
        std::optional<double> deadline;
        bool timedOut = false;
        // The server's lines before its version line.
        bool bannerSeen = false;
        bool atLineStart = true;
        size_t lineLength = 0;
        char lineStart[4] = {};
        size_t preBannerBytes = 0;
        bool floodRefused = false;
        // While relaying, the socket is read in large runs and libssh2's small reads are
        // served from them (empty before: the handshake reads the socket directly).
        std::vector<uint8_t> inbox;
        size_t inboxPos = 0, inboxEnd = 0;
        // Bytes taken from the inbox since the channel last gave data, and whether the
        // reads stopped for that (kMaxQuietBytes).
        size_t quietBytes = 0;
        bool quiet = false;
    };

private:
    enum class Step {
        Idle,
        Connecting,       // TCP connection to the SSH server
        Handshake,        // banner and key exchange
        AwaitingHostKey,  // the host (or the user) decides about the host key
        ListingMethods,
        Password,
        KeyboardInteractive,
        Authenticated,
        OpeningChannel,
        Relaying,
        Stopped,
    };

    // Runs the current step as far as the socket allows; called on every socket event.
    void advance();
    void stepHandshake();
    void stepListMethods();
    void stepPassword();
    void stepKeyboardInteractive();
    void stepOpenChannel();
    void loginFailed(bool keyboardInteractive);
    void loginDone();
    // The relay: queued client bytes into the channel, channel bytes to the local side.
    void relay();
    bool flushWrites();
    void readChannel();
    void closeLocalSide();
    // Watches the SSH socket for writability while libssh2 waits to send.
    void updateSocketWatch();
    // After a libssh2 call answered EAGAIN: note whether it waits to send.
    void noteBlocked();
    void startStepTimer();
    void stopStepTimer();
    // The relay stopped short (the local side's backlog, the turn's bound): it goes on
    // after a few milliseconds of real time.
    void scheduleRelayRetry();
    // The socket gave only quiet bytes: it is read again after kQuietPause (real time).
    void pauseQuietReads();
    void noteTransportMethods();
    // While relaying: reads again on the loop's next turn when the server sent more after
    // the relay had read the socket dry.
    void keepReading();
    bool isLibssh2Again() const;
    void forgetSocket();
    // The server ended the connection: says so, unless the session is ending anyway.
    void serverClosed();
    // The SSH connection broke (not an orderly end): says so, unless the session is ending.
    void connectionFailed();
    void goodbye();
    std::string lastSSHError() const;

    SSHTunnelHost& host_;
    SSHTunnelSettings settings_;
    RunLoop* loop_;
    bool cleanedUp_ = false;
    bool running_ = false;
    bool tunnelActive_ = false;
    bool sshActive_ = false;
    bool needsForceRead_ = false;
    bool channelRequested_ = false;
    bool localAccepted_ = false;
    bool relayRetryPending_ = false;
    bool readAgainPending_ = false;
    bool quietPausePending_ = false;
    bool socketDrained_ = false;  // the last channel read left nothing on the socket
    bool handshakeDone_ = false;
    bool wantWrite_ = false;
    Step step_ = Step::Idle;
    std::shared_ptr<TCPServer> loopbackServer_;
    std::shared_ptr<TCPConnection> sshConnection_;
    std::shared_ptr<TCPServerConnection> loopbackConnection_;
    _LIBSSH2_SESSION* session_ = nullptr;
    _LIBSSH2_CHANNEL* tunnel_channel_ = nullptr;
    int ret_ = 0;
    std::vector<uint8_t> tunnelBuffer_;
    CallbackRecord record_;
    std::deque<Bytes> pending_;
    size_t pendingOffset_ = 0;
    std::atomic<size_t> pendingBytes_{0};
    std::atomic<uint64_t> deferredWrites_{0};
    std::atomic<uint64_t> quietPauses_{0};
    std::atomic<size_t> longestQuietRun_{0};
    RunLoop::SourceId writeWatch_ = 0;
    TimerRef stepTimer_;
    std::string methods_;
    mutable std::mutex methodsMutex_;
    std::string transportMethods_;
};

}  // namespace ql
