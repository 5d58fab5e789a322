/*
 * Carries one local TCP connection through an SSH direct-tcpip channel, driven by run loop
 * callbacks and non-blocking libssh2 calls. step_ names the call in progress: advance repeats it
 * as the socket becomes readable or writable, until it gives a final result and the next step is
 * chosen. The path leads from the handshake through the host's answer about the key, the login and
 * a loopback listener to the channel, where relay moves bytes both ways. The socket hooks and the
 * steps share record_, which holds the descriptor, the limits and the reasons for a failed read.
 * Errors clear running_, and cleanup later frees what libssh2 holds.
 */
#include "session/ssh/SSHTunnel.h"

#include <dirent.h>
#include <libssh2.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "catalogue/ServerInfo.h"
#include "platform/Strings.h"
#include "platform/SysLog.h"

namespace ql {

namespace {

// Read when the listener is made, so a change after that has no effect on a tunnel that already
// listens.
std::atomic<uint16_t> g_listenPort{0};

// libssh2's allocations go through these, so that what it held of the password (the
// login packets, the keyboard-interactive answers) is overwritten before it is freed.
void* sshAlloc(size_t count, void**) { return std::malloc(count ? count : 1); }

// libssh2 does not pass the size to its free callback, so the allocator's usable size is wiped,
// which covers at least the bytes asked for. OPENSSL_cleanse is used because a compiler may drop a
// plain memset just before free.
void sshFree(void* p, void**) {
    if (!p) return;
    OPENSSL_cleanse(p, malloc_usable_size(p));
    std::free(p);
}

// std::realloc could move the block and free the old one unwiped, so this allocates, copies and
// releases through sshFree. When the allocation fails the old block is left alone and still
// belongs to libssh2, as with realloc.
void* sshRealloc(void* p, size_t count, void** abstract) {
    if (!p) return sshAlloc(count, abstract);
    void* n = std::malloc(count ? count : 1);
    if (!n) return nullptr;
    // Growing copies no more than the old block holds, shrinking no more than the new one takes.
    std::memcpy(n, p, std::min(count, malloc_usable_size(p)));
    sshFree(p, abstract);
    return n;
}

// libssh2 passes the address of the session's abstract pointer, which connectSSH set to &record_.
// The record must therefore stay at its address for as long as the session lives.
SSHTunnel::CallbackRecord* recordOf(void** abstract) {
    return abstract ? static_cast<SSHTunnel::CallbackRecord*>(*abstract) : nullptr;
}

// libssh2 reads and writes the SSH socket only through these. Linux's EAGAIN tells it to
// wait; once the tunnel has given the socket up (closed by the server, or at the end)
// every call fails, so libssh2 never touches a descriptor number that may have been
// reused meanwhile.
// Counts what the server sends before its version line; false once that is too much.
bool notePreBanner(SSHTunnel::CallbackRecord& r, const uint8_t* b, size_t n) {
    // The line state is kept in the record, so a version line split over several reads is still
    // recognised. For "Hi", a newline and "SSH-", the newline resets lineLength after 3 bytes, S,
    // S and H bring the count to 6, and the dash completes the match before it is counted.
    for (size_t i = 0; i < n && !r.bannerSeen; ++i) {
        uint8_t c = b[i];
        if (r.lineLength < 4) r.lineStart[r.lineLength] = char(c);
        ++r.lineLength;
        if (r.lineLength == 4 && std::memcmp(r.lineStart, "SSH-", 4) == 0) {
            r.bannerSeen = true;
            break;
        }
        ++r.preBannerBytes;
        if (c == '\n') r.lineLength = 0;
    }
    if (r.preBannerBytes > SSHTunnel::kMaxPreBannerBytes) {
        // The flag stays set: later reads fail at once, and stepHandshake can tell this refusal
        // from a server that simply closed.
        r.floodRefused = true;
        return false;
    }
    return true;
}

ssize_t recvHook(libssh2_socket_t, void* buffer, size_t length, int, void** abstract) {
    auto* r = recordOf(abstract);
    if (!r || r->socket < 0) return -ENOTCONN;
    // libssh2 may go on reading for as long as bytes come: the thread's stop, the step's
    // time and the server's lines before its version bound it here.
    if (r->stop && r->stop->load()) return -ECANCELED;
    // connectSSH sets the deadline and stepHandshake clears it, so this bounds the reads of the
    // handshake and not those of the relay.
    if (r->deadline && r->clock && r->clock->now() > *r->deadline) {
        r->timedOut = true;
        return -ETIMEDOUT;
    }
    if (r->floodRefused) return -EPROTO;
    // The inbox is empty until stepOpenChannel gives it a size. Before that, reads go straight
    // into libssh2's buffer; afterwards one large recv can serve several small reads.
    if (!r->inbox.empty()) {
        // quietBytes counts what libssh2 has taken since channel data last came out. At the limit
        // the hook claims that the socket is empty, which brings control back to readChannel, and
        // quiet tells it that this EAGAIN was made up here.
        if (r->quietBytes >= SSHTunnel::kMaxQuietBytes) {
            r->quiet = true;
            return -EAGAIN;
        }
        if (r->inboxPos == r->inboxEnd) {
            ssize_t n;
            do {
                n = ::recv(r->socket, r->inbox.data(), r->inbox.size(), MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            // Remembered because libssh2 reports a closed socket as one error among others;
            // serverClosed can then be chosen over a general failure.
            if (n == 0) r->peerClosed = true;
            if (n <= 0) return n == 0 ? 0 : (errno == EAGAIN || errno == EWOULDBLOCK) ? -EAGAIN : -errno;
            r->inboxPos = 0;
            r->inboxEnd = size_t(n);
        }
        // With 10 bytes left in the inbox and a length of 4, 4 are handed out and 6 wait for the
        // next call.
        const size_t k = std::min(length, r->inboxEnd - r->inboxPos);
        std::memcpy(buffer, r->inbox.data() + r->inboxPos, k);
        r->inboxPos += k;
        r->quietBytes += k;
        return ssize_t(k);
    }
    for (;;) {
        ssize_t n = ::recv(r->socket, buffer, length, MSG_DONTWAIT);
        if (n == 0) r->peerClosed = true;
        if (n > 0 && !r->bannerSeen && !notePreBanner(*r, static_cast<const uint8_t*>(buffer), size_t(n)))
            return -EPROTO;
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -EAGAIN;
        return -errno;
    }
}

ssize_t sendHook(libssh2_socket_t, const void* buffer, size_t length, int, void** abstract) {
    auto* r = recordOf(abstract);
    if (!r || r->socket < 0) return -ENOTCONN;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it the SIGPIPE
        // signal would by default end the process. A short count is passed on as it is, and
        // libssh2 sends the rest later.
        ssize_t n = ::send(r->socket, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -EAGAIN;
        return -errno;
    }
}

// Answers a keyboard-interactive request that asks exactly one thing with the password;
// any other request gets no answers. libssh2 frees (and through sshFree wipes) each copy.
void kbdintHook(const char*, int, const char*, int, int numPrompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
    auto* r = recordOf(abstract);
    if (!r || numPrompts != 1 || !responses) return;
    size_t n = r->sshpassword.size();
    // Must come from malloc: libssh2 releases the answer through the session's free callback,
    // sshFree, which ends in std::free. The length given below leaves out the terminating zero.
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) return;
    std::memcpy(copy, r->sshpassword.data(), n);
    copy[n] = 0;
    responses[0].text = copy;
    responses[0].length = static_cast<unsigned int>(n);
}

void initLibssh2() {
    static std::once_flag once;
    // libssh2_init sets up global state and must not run on two threads at once, so call_once
    // makes any other caller wait for the first.
    std::call_once(once, [] { libssh2_init(0); });
}

// True when `remote` (the peer of a connection to our listener at `local`) is a socket of
// this process: only the session's own transport may use the tunnel, never another
// program (or user) on this machine that connects to the port first.
bool isOwnLoopbackPeer(const SocketAddress& remote, const SocketAddress& local) {
    // /proc/self/fd lists the descriptors of this process. A connection made here appears among
    // them as a socket whose own name is `remote` and whose peer is `local`. If the directory
    // cannot be opened the answer is false, and the connection is refused.
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        // The entries "." and ".." are skipped here, because strtol stops at the dot.
        if (!end || *end || fd < 0) continue;
        struct stat st {};
        if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage a{}, b{};
        socklen_t la = sizeof a, lb = sizeof b;
        if (::getsockname(int(fd), reinterpret_cast<sockaddr*>(&a), &la) != 0) continue;
        // The accepted end of the same connection is also in the list, but with its names the
        // other way round, so it does not match.
        if (!(SocketAddress(reinterpret_cast<sockaddr*>(&a), la) == remote)) continue;
        if (::getpeername(int(fd), reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
        if (SocketAddress(reinterpret_cast<sockaddr*>(&b), lb) == local) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Compares whole entries, so a longer name that merely contains `name` does not count. For
// "publickey,password" the first entry is positions 0 to 8, the comma is at 9, and the second
// starts at 10 and runs to the end of the string.
bool hasMethod(const std::string& list, const std::string& name) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (list.compare(start, comma - start, name) == 0) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

// clear() alone would only set the length to 0 and leave the characters in memory, so they are
// overwritten first.
void wipeSecret(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// ---------------------------------------------------------------- settings

SSHTunnelSettings::SSHTunnelSettings(SSHTunnelSettings&& o) noexcept { *this = std::move(o); }

SSHTunnelSettings& SSHTunnelSettings::operator=(SSHTunnelSettings&& o) noexcept {
    // Without this test a self-assignment would wipe its own password below.
    if (this == &o) return *this;
    sshHost = std::move(o.sshHost);
    sshPort = o.sshPort;
    username = std::move(o.username);
    // The old password is wiped before the swap, so the source receives an empty string and not
    // this object's former secret.
    wipePassword();
    password.swap(o.password);
    o.wipePassword();
    targetHost = std::move(o.targetHost);
    targetPort = o.targetPort;
    computerType = o.computerType;
    isRDP = o.isRDP;
    return *this;
}

void SSHTunnelSettings::wipePassword() { wipeSecret(password); }

SSHTunnelSettings SSHTunnelSettings::fromServer(const ServerInfo& s) {
    SSHTunnelSettings t;
    std::string sshName = s.sshHostName();
    t.sshHost = sshName.empty() ? s.globalAddress() : sshName;
    t.sshPort = uint16_t(s.sshHostPort());
    t.username = s.sshUsername();
    t.password = s.shouldSaveSSHPassword() ? s.sshPassword() : s.tempSSHPassword();
    // The target is resolved from the SSH server's side, so loopback is right when that server is
    // the computer itself. With SSH name "gate" and address "desk" the channel goes to desk; with
    // "desk" for both, or no SSH name, it goes to 127.0.0.1. Computer type 5 takes loopback
    // whatever the names are.
    bool local = sshName.empty() || sshName == s.address() || s.address().empty() || s.computerType() == 5;
    t.targetHost = local ? "127.0.0.1" : s.address();
    t.targetPort = uint16_t(s.port());
    t.computerType = s.computerType();
    t.isRDP = s.isRDP();
    return t;
}

// ---------------------------------------------------------------- creation

SSHTunnel::SSHTunnel(SSHTunnelHost& host, SSHTunnelSettings settings)
    : host_(host), settings_(std::move(settings)), loop_(&RunLoop::current()) {}

SSHTunnel::~SSHTunnel() {
    // Comes first because goodbye still needs the socket that sshConnection_ holds. After an
    // earlier cleanup by the owner this call does nothing.
    cleanup();
    stopStepTimer();
    if (writeWatch_) loop_->removeSource(writeWatch_);
    // Releasing the tunnel stops the listener and closes both connections, quietly.
    if (loopbackServer_) {
        // The delegate is removed before stopping, so that closing cannot call back into a tunnel
        // that is being destroyed. The two connections below follow the same order.
        loopbackServer_->setDelegate(nullptr);
        loopbackServer_->stop();
    }
    if (loopbackConnection_) {
        loopbackConnection_->setDelegate(nullptr);
        loopbackConnection_->invalidate();
    }
    if (sshConnection_) {
        sshConnection_->setDelegate(nullptr);
        sshConnection_->invalidate();
    }
}

void SSHTunnel::setListenPortForTesting(uint16_t port) { g_listenPort = port; }

uint16_t SSHTunnel::localPort() const { return loopbackServer_ ? loopbackServer_->localPort() : 0; }

// ---------------------------------------------------------------- starting

void SSHTunnel::start() {
    running_ = true;
    tunnelActive_ = false;
    sshActive_ = false;
    needsForceRead_ = false;
    step_ = Step::Connecting;
    tunnelBuffer_.resize(kRelayBufferLength);
    sshConnection_ = TCPConnection::withRemoteHostName(settings_.sshHost, settings_.sshPort);
    if (!sshConnection_) {
        errorWithString("Could not connect to server");
        return;
    }
    sshConnection_->setDelegate(this);
    // The connection only signals that bytes are there and leaves them on the socket, where
    // recvHook picks them up. If it read them itself, libssh2 would miss part of the encrypted
    // stream.
    sshConnection_->setDontRead(true);
}

void SSHTunnel::connectSSH() {
    initLibssh2();
    // The record is replaced whole so that no counters or flags of earlier use remain, but the
    // stop flag was set from outside before start() and has to be carried over.
    const std::atomic<bool>* stop = record_.stop;
    record_ = CallbackRecord{};
    record_.stop = stop;
    record_.socket = sshConnection_ ? sshConnection_->rawSocket() : -1;
    session_ = libssh2_session_init_ex(sshAlloc, sshFree, sshRealloc, &record_);
    if (!session_) {
        host_.setInvalidServer(true);
        errorWithString("Failure establishing SSH session");
        return;
    }
    // The run loop of this thread also serves the local connection and the timers, so libssh2 must
    // answer EAGAIN instead of waiting.
    libssh2_session_set_blocking(session_, 0);
    // Both hooks have to be in place before the handshake, the first call that touches the socket.
    libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&recvHook));
    libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&sendHook));
    step_ = Step::Handshake;
    startStepTimer();
    // The step timer cannot fire while libssh2 keeps reading: its reads end at this time.
    record_.clock = &loop_->clock();
    record_.deadline = loop_->now() + kStepTimeout;
    advance();
}

// Resumes from the pause that stepHandshake makes after reporting the host key; the handshake
// itself is over, and this begins the login. Any other step is ignored, so a late or repeated
// answer cannot restart it. The password reaches record_, where kbdintHook looks for it, no
// earlier than this.
void SSHTunnel::handshakeSSH() {
    if (step_ != Step::AwaitingHostKey || !running_) return;
    record_.sshpassword = settings_.password;
    step_ = Step::ListingMethods;
    startStepTimer();
    advance();
}

// ---------------------------------------------------------------- the steps

bool SSHTunnel::isLibssh2Again() const {
    // Calls that return a pointer give null both for a failure and for "not yet"; the session's
    // last error tells the two apart.
    return session_ && libssh2_session_last_errno(session_) == LIBSSH2_ERROR_EAGAIN;
}

std::string SSHTunnel::lastSSHError() const {
    char* msg = nullptr;
    int len = 0;
    if (!session_) return "";
    // The 0 asks for libssh2's own text rather than an allocated one, so it is copied here and not
    // freed.
    libssh2_session_last_error(session_, &msg, &len, 0);
    return msg ? std::string(msg, size_t(std::max(len, 0))) : "";
}

void SSHTunnel::noteBlocked() {
    // Only the outbound direction needs noting: readable bytes are reported by sshConnection_
    // anyway, while writability takes a watch of its own.
    if (session_ && (libssh2_session_block_directions(session_) & LIBSSH2_SESSION_BLOCK_OUTBOUND)) wantWrite_ = true;
}

void SSHTunnel::advance() {
    if (!running_ || !session_) return;
    // Cleared before the step runs, so that the watch set at the end reflects this attempt and not
    // an earlier one.
    wantWrite_ = false;
    switch (step_) {
        case Step::Handshake:
            stepHandshake();
            break;
        case Step::ListingMethods:
            stepListMethods();
            break;
        case Step::Password:
            stepPassword();
            break;
        case Step::KeyboardInteractive:
            stepKeyboardInteractive();
            break;
        case Step::OpeningChannel:
            stepOpenChannel();
            break;
        case Step::Relaying:
            relay();
            break;
        // The remaining steps wait for something other than the socket, for example the answer
        // about the host key. Bytes that arrive meanwhile stay in the socket until a later step
        // reads them.
        default:
            break;
    }
    updateSocketWatch();
}

void SSHTunnel::stepHandshake() {
    // libssh2 keeps its place inside the session, so after EAGAIN the same call is simply made
    // again at the next socket event.
    int rc = libssh2_session_handshake(session_, record_.socket);
    if (rc == LIBSSH2_ERROR_EAGAIN) return noteBlocked();
    // No timer runs while the host key is being considered, so that answer may take as long as it
    // needs; handshakeSSH starts a new timer.
    stopStepTimer();
    record_.deadline.reset();
    if (rc != 0) {
        sysLog(LogLevel::Error, "SSH handshake failed: " + lastSSHError());
        // A raised stop flag makes recvHook cancel the read, which surfaces here as a failed
        // handshake. It was asked for, so the tunnel ends without an error message.
        if (record_.stop && record_.stop->load()) {
            running_ = false;
            return;
        }
        // A server refused for flooding is reported as invalid even if it has closed the
        // connection as well.
        if (record_.peerClosed && !record_.floodRefused) return serverClosed();
        host_.setInvalidServer(true);
        errorWithString("Failure establishing SSH session");
        return;
    }
    const char* sha = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA256);
    const char* md5 = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_MD5);
    if (!sha || !md5) {
        host_.setInvalidServer(true);
        errorWithString("Failure establishing SSH session");
        return;
    }
    // The hashes are raw bytes in the session's memory, 32 for SHA-256 and 16 for MD5, with no
    // terminator, so they are copied by length.
    Bytes sha256(reinterpret_cast<const uint8_t*>(sha), reinterpret_cast<const uint8_t*>(sha) + 32);
    Bytes md5Bytes(reinterpret_cast<const uint8_t*>(md5), reinterpret_cast<const uint8_t*>(md5) + 16);
    handshakeDone_ = true;
    // Set before the host is told, because handshakeSSH accepts an answer only in this step, and
    // the host may give it from within the call.
    step_ = Step::AwaitingHostKey;
    host_.sshHostKeyReceived(sha256, md5Bytes);
}

void SSHTunnel::stepListMethods() {
    const std::string& user = settings_.username;
    // Sends a login request of type "none", whose refusal carries the list of methods. Null
    // therefore means "not yet", an error, or that the server accepted the request.
    char* list = libssh2_userauth_list(session_, user.data(), unsigned(user.size()));
    if (!list) {
        if (isLibssh2Again()) return noteBlocked();
        stopStepTimer();
        if (libssh2_userauth_authenticated(session_)) {  // the server wants no login at all
            loginDone();
            return;
        }
        // With an empty list no method matches below, so a failed listing ends in
        // SSH_NO_SUPPORTED_LOGIN.
        methods_.clear();
    } else {
        stopStepTimer();
        methods_ = list;
    }
    // The session may have been given up while the server was answering; the tunnel then ends
    // without a message.
    if (!host_.connecting()) {
        running_ = false;
        return;
    }
    // Password comes first when both are offered, and a refused password ends the tunnel without
    // trying the other method.
    if (hasMethod(methods_, "password")) {
        step_ = Step::Password;
    } else if (hasMethod(methods_, "keyboard-interactive")) {
        step_ = Step::KeyboardInteractive;
    } else {
        wipeSecret(record_.sshpassword);
        settings_.wipePassword();
        sysLog(LogLevel::Info, "SSH server offers no supported login method: " + methods_);
        // "publickey,hostbased" gives the first text, because publickey is among the methods;
        // "hostbased" alone gives the second.
        errorWithString(hasMethod(methods_, "publickey") ? "SSH_PUBLIC_KEY_ONLY" : "SSH_NO_SUPPORTED_LOGIN");
        return;
    }
    startStepTimer();
    advance();
}

void SSHTunnel::stepPassword() {
    const std::string& user = settings_.username;
    const std::string& pass = settings_.password;
    // A call that returned EAGAIN is repeated with the same arguments, so the password has to stay
    // in settings_ until there is a final result. The null argument means no callback for changing
    // the password: an expired one comes back as an error and is treated like a wrong one.
    int rc = libssh2_userauth_password_ex(session_, user.data(), unsigned(user.size()), pass.data(),
                                          unsigned(pass.size()), nullptr);
    if (rc == LIBSSH2_ERROR_EAGAIN) return noteBlocked();
    stopStepTimer();
    if (rc == 0) {
        loginDone();
    } else if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PASSWORD_EXPIRED) {
        loginFailed(false);
    } else {
        // These errors say nothing about the password, so the host is not told that it was
        // incorrect.
        sysLog(LogLevel::Error, "SSH password login failed: " + lastSSHError());
        settings_.wipePassword();
        wipeSecret(record_.sshpassword);
        errorWithString("The SSH server closed the connection");
    }
}

void SSHTunnel::stepKeyboardInteractive() {
    const std::string& user = settings_.username;
    // libssh2 calls kbdintHook from inside this call, possibly after several EAGAIN rounds, so
    // record_.sshpassword is wiped only once the result is final.
    int rc = libssh2_userauth_keyboard_interactive_ex(session_, user.data(), unsigned(user.size()), &kbdintHook);
    if (rc == LIBSSH2_ERROR_EAGAIN) return noteBlocked();
    stopStepTimer();
    if (rc == 0) {
        loginDone();
    } else if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED) {
        loginFailed(true);
    } else {
        sysLog(LogLevel::Error, "SSH keyboard-interactive login failed: " + lastSSHError());
        settings_.wipePassword();
        wipeSecret(record_.sshpassword);
        errorWithString("The SSH server closed the connection");
    }
}

void SSHTunnel::loginFailed(bool keyboardInteractive) {
    settings_.wipePassword();
    wipeSecret(record_.sshpassword);
    // Either way the SSH password page opens afterwards for a new try.
    host_.setIncorrectSSHPassword(true);
    if (keyboardInteractive)
        errorWithString("Your password is incorrect.");
    else
        errorWithString(settings_.computerType == 5 ? "Your username/password is incorrect."
                                                    : "Your SSH username/password is incorrect.");
}

// Both copies of the password go as soon as the server has accepted the login. The listener opens
// only now, so a local client cannot connect before the session is able to carry a channel.
void SSHTunnel::loginDone() {
    settings_.wipePassword();
    wipeSecret(record_.sshpassword);
    sshActive_ = true;
    step_ = Step::Authenticated;
    listenForLoopback();
}

// ---------------------------------------------------------------- the listener

void SSHTunnel::listenForLoopback() {
    if (!host_.connecting()) return;
    loopbackServer_ = std::make_shared<TCPServer>(g_listenPort.load());
    loopbackServer_->setDelegate(this);
    loopbackServer_->setMaxConnections(1);
    if (!loopbackServer_->startUsingRunLoop(*loop_)) {
        // Detached before it is dropped, so that a listener that failed to start does not report
        // back to the tunnel.
        loopbackServer_->setDelegate(nullptr);
        loopbackServer_.reset();
        errorWithString("SSH_LOCAL_PORT_UNAVAILABLE");
    }
}

void SSHTunnel::signalConnectThreadToStart() {
    if (!host_.connecting()) return;
    // For RDP the channel is requested before the host learns the port. Otherwise the host only
    // gets the port, and the channel waits until connectVNCTunnel is called.
    if (settings_.isRDP) connectVNCTunnel();
    host_.sshTunnelDidStartListening(localPort());
}

uint64_t SSHTunnel::implementedServerOperations() const {
    return kServerDidStart | kServerShouldAcceptConnection | kServerDidOpenConnection | kServerDidCloseConnection |
           kServerWillStop;
}

void SSHTunnel::serverDidStart(TCPServer&) { signalConnectThreadToStart(); }

bool SSHTunnel::serverShouldAcceptConnectionFromAddress(TCPServer& s, const SocketAddress* address) {
    // One local connection per tunnel, and only from this process.
    if (localAccepted_ || !address) return false;
    SocketAddress local = SocketAddress::ipv4(s.localIPv4Address(), s.localPort());
    if (!isOwnLoopbackPeer(*address, local)) {
        sysLog(LogLevel::Error, "SSH tunnel: refused a local connection from another program");
        return false;
    }
    return true;
}

void SSHTunnel::serverDidOpenConnection(TCPServer&, const std::shared_ptr<TCPServerConnection>& c) {
    // connectionDidClose does not clear this, so a second local connection is refused even after
    // the first has ended.
    localAccepted_ = true;
    loopbackConnection_ = c;
    c->setDelegate(this);
    // The session's own transport reports what goes wrong on its side.
    c->setShowsFailures(false);
    // The server's first bytes may already wait in the channel.
    if (tunnelActive_) {
        // The flag marks a read that was put off for want of a local side. The relay below makes
        // up for it, and readChannel sets the flag again if the connection is not valid yet.
        needsForceRead_ = false;
        relay();
        updateSocketWatch();
    }
}

// Nothing to do here, since connectionDidClose releases the connection.
void SSHTunnel::serverDidCloseConnection(TCPServer&, const std::shared_ptr<TCPServerConnection>&) {}

// ---------------------------------------------------------------- the channel

void SSHTunnel::connectVNCTunnel() {
    if (!(host_.connected() || host_.connecting())) return;
    // A call before the login is finished is dropped, not queued. channelRequested_ makes further
    // calls do nothing, so one tunnel asks for one channel.
    if (!running_ || !sshActive_ || channelRequested_) return;
    channelRequested_ = true;
    step_ = Step::OpeningChannel;
    startStepTimer();
    advance();
}

void SSHTunnel::stepOpenChannel() {
    const std::string& h = settings_.targetHost;
    // The last two arguments are the originator that SSH reports to the server, not an endpoint
    // that gets connected.
    LIBSSH2_CHANNEL* ch = libssh2_channel_direct_tcpip_ex(session_, h.c_str(), settings_.targetPort, "127.0.0.1", 22);
    if (!ch) {
        if (isLibssh2Again()) return noteBlocked();
        stopStepTimer();
        sysLog(LogLevel::Error, "SSH channel refused: " + lastSSHError());
        if (record_.peerClosed) return serverClosed();
        errorWithString(formatString(L("Could not create tunnel to %s."), {h}));
        return;
    }
    stopStepTimer();
    tunnel_channel_ = ch;
    record_.channel = ch;
    libssh2_channel_set_blocking(ch, 0);
    // From here on recvHook reads through the inbox. Its two positions are still equal, so the
    // next read fills it from the socket.
    record_.inbox.resize(kSocketReadLength);
    noteTransportMethods();
    if (record_.socket >= 0) {
        int one = 1;
        // Without this, Nagle's algorithm could hold back a small write, such as a key press,
        // until earlier data is acknowledged.
        setsockopt(record_.socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The state is complete before the host hears of the channel, so a call back into the tunnel
    // from there finds it relaying.
    tunnelActive_ = true;
    step_ = Step::Relaying;
    host_.sshChannelDidOpen();
    // Whatever arrived with the channel (the server's greeting) is read at once.
    needsForceRead_ = false;
    jumpstart();
}

void SSHTunnel::noteTransportMethods() {
    auto method = [&](int type) {
        const char* m = libssh2_session_methods(session_, type);
        return std::string(m ? m : "?");
    };
    std::string text = "server to client " + method(LIBSSH2_METHOD_CRYPT_SC) + " with " + method(LIBSSH2_METHOD_MAC_SC) +
                       ", client to server " + method(LIBSSH2_METHOD_CRYPT_CS) + " with " + method(LIBSSH2_METHOD_MAC_CS);
    sysLog(LogLevel::Info, "SSH tunnel open: " + text);
    // The text is built before the lock is taken, so a caller of transportMethods waits only for
    // the move.
    std::lock_guard<std::mutex> l(methodsMutex_);
    transportMethods_ = std::move(text);
}

std::string SSHTunnel::transportMethods() const {
    std::lock_guard<std::mutex> l(methodsMutex_);
    return transportMethods_;
}

void SSHTunnel::jumpstart() {
    record_.didJumpStart = true;
    relay();
}

void SSHTunnel::receiveHotwiredData(const Bytes& data) {
    if (!running_ || data.empty()) return;
    // Too much unsent data ends the tunnel: dropping some of it would leave a gap in the byte
    // stream.
    if (pendingBytes_ + data.size() > kMaxPendingWrites) {
        errorWithString("SSH_TUNNEL_STALLED");
        return;
    }
    // Bytes that come before the channel is open wait in this queue, and the first relay sends
    // them in order.
    pending_.push_back(data);
    pendingBytes_ += data.size();
    if (step_ == Step::Relaying) {
        relay();
        updateSocketWatch();
    }
}

void SSHTunnel::relay() {
    if (step_ != Step::Relaying || !tunnel_channel_ || !running_) return;
    wantWrite_ = false;
    // libssh2 takes in whatever the socket holds whenever it is called, for reading or
    // writing: go round until neither side can move, so that no channel data and no
    // window adjustment is left inside libssh2 with the socket already drained.
    for (int round = 0; round < 64; ++round) {
        readChannel();
        if (!running_ || !tunnel_channel_ || pending_.empty()) return;
        size_t before = pendingBytes_;
        if (!flushWrites()) return;
        // The write made progress and may also have pulled in channel data, so a new round reads
        // again before writing on.
        if (pendingBytes_ != before) continue;
        // Nothing written: the window is closed or the socket is full. What the write took
        // in while trying may hold channel data or the window adjustment itself.
        bool socketFull = wantWrite_;
        readChannel();
        if (!running_ || !tunnel_channel_) return;
        // A full socket is waited for by the write watch, and a closed window by the server's
        // adjustment, which arrives as readable bytes. If neither holds, the read has just taken
        // in an adjustment, and the next round can write.
        if (wantWrite_ || socketFull || libssh2_channel_window_write(tunnel_channel_) == 0) {
            wantWrite_ = wantWrite_ || socketFull;
            return;
        }
    }
    // After 64 rounds the loop gets a turn for its other sources, and the relay carries on from a
    // timer.
    scheduleRelayRetry();
}

// Returns false only when the connection has failed; true may leave data in the queue, which relay
// detects by comparing pendingBytes_.
bool SSHTunnel::flushWrites() {
    while (!pending_.empty()) {
        const Bytes& front = pending_.front();
        // After EAGAIN libssh2 expects the same data again. The buffer stays at the front of the
        // queue and pendingOffset_ does not move, so the retry passes the same bytes.
        ssize_t n = libssh2_channel_write_ex(tunnel_channel_, 0,
                                             reinterpret_cast<const char*>(front.data() + pendingOffset_),
                                             front.size() - pendingOffset_);
        ret_ = int(n);
        if (n == LIBSSH2_ERROR_EAGAIN) {  // retried on the next socket event
            ++deferredWrites_;
            noteBlocked();
            return true;
        }
        if (n < 0) {
            sysLog(LogLevel::Error, "SSH channel write failed: " + lastSSHError());
            connectionFailed();
            return false;
        }
        // If the front buffer has 100 bytes and 60 are taken, the offset becomes 60, pendingBytes_
        // falls by 60, and the next call offers the remaining 40.
        pendingOffset_ += size_t(n);
        pendingBytes_ -= size_t(n);
        if (pendingOffset_ < front.size()) ++deferredWrites_;  // a partial write: the rest next time round
        if (pendingOffset_ >= front.size()) {
            pending_.pop_front();
            pendingOffset_ = 0;
        }
        // Nothing was taken and there was no error; going round again here could spin without end.
        if (n == 0) return true;
    }
    return true;
}

void SSHTunnel::readChannel() {
    socketDrained_ = false;
    // With nowhere to put the data it stays in the channel, and the opening of the local side
    // triggers the read.
    if (!loopbackConnection_ || !loopbackConnection_->isValid()) {
        // Read once the local connection exists.
        needsForceRead_ = true;
        return;
    }
    size_t moved = 0;
    for (;;) {
        // The first bound holds back when the local reader is slow: data left in the channel keeps
        // its window from being reopened, which slows the server too. The second gives the loop's
        // other sources a turn. The retry is needed because the socket may bring no further event.
        if (loopbackConnection_->pendingOutput() >= kMaxLocalBacklog || moved >= kMaxRelayPerTurn) {
            scheduleRelayRetry();
            return;
        }
        ssize_t n = libssh2_channel_read_ex(tunnel_channel_, 0, reinterpret_cast<char*>(tunnelBuffer_.data()),
                                            tunnelBuffer_.size());
        ret_ = int(n);
        if (record_.quietBytes > longestQuietRun_.load()) longestQuietRun_ = record_.quietBytes;
        if (!running_) return;
        if (n > 0) {
            // Channel data came out, so the bytes read for it were not idle traffic and the count
            // starts afresh.
            record_.quietBytes = 0;
            record_.quiet = false;
            moved += size_t(n);
            if (!loopbackConnection_->sendData(tunnelBuffer_.data(), size_t(n))) return;
            // The connection may have closed during the send, in which case connectionDidClose has
            // already dropped it.
            if (!loopbackConnection_) return;
            continue;
        }
        if (n == LIBSSH2_ERROR_EAGAIN) {
            // A quiet EAGAIN comes from recvHook's limit while the socket may still hold bytes.
            // socketDrained_ therefore stays false, and a timer resumes the reading.
            if (record_.quiet)
                pauseQuietReads();
            else
                socketDrained_ = true;  // libssh2 read the socket until it had nothing more
            return noteBlocked();
        }
        // Zero bytes alone do not mean the end; only the channel's end-of-file mark leads on to
        // closing the local side.
        if (n == 0 && !libssh2_channel_eof(tunnel_channel_)) return;
        if (n < 0) {
            // Not an end of the channel: the SSH connection itself broke (bytes that fail
            // their check, a protocol error).
            sysLog(LogLevel::Error, "SSH channel read failed: " + lastSSHError());
            connectionFailed();
            return;
        }
        // The remote side ended the channel: end the local side too.
        closeLocalSide();
        return;
    }
}

void SSHTunnel::closeLocalSide() {
    if (!loopbackConnection_) return;
    // invalidate may lead to connectionDidClose, which resets loopbackConnection_; this second
    // reference keeps the object alive until the call returns.
    auto c = loopbackConnection_;
    c->invalidate();
}

void SSHTunnel::keepReading() {
    // The relay read the SSH socket dry, yet the server has sent more meanwhile (it does,
    // all the time, while a large update streams): read again on the loop's next turn.
    // The connection would look at the socket again only after a pause (it leaves time to
    // a reader that does not take the bytes), and meanwhile the server stalls on a full
    // socket.
    if (step_ != Step::Relaying || !running_ || !socketDrained_ || record_.socket < 0 || readAgainPending_) return;
    uint8_t b;
    // Peeking leaves the byte in place for libssh2. A closed or failed socket gives 0 or less and
    // is left to the connection's own events.
    if (::recv(record_.socket, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
    readAgainPending_ = true;
    std::weak_ptr<SSHTunnel> w = weak_from_this();
    // Posted rather than called directly, so that other sources get their turn in between. The
    // weak pointer lets the tunnel be destroyed while the call is still queued.
    loop_->perform([w] {
        auto t = w.lock();
        if (!t) return;
        // Cleared first, so that keepReading at the end can post the next turn.
        t->readAgainPending_ = false;
        t->relay();
        t->updateSocketWatch();
        t->keepReading();
    });
}

void SSHTunnel::pauseQuietReads() {
    if (quietPausePending_) return;
    // As long as quietBytes stays at the limit, recvHook goes on answering EAGAIN, so socket
    // events during the pause do not cut it short. The timer clears the count and reads again.
    quietPausePending_ = true;
    ++quietPauses_;
    std::weak_ptr<SSHTunnel> w = weak_from_this();
    loop_->performAfterRealDelay(
        [w] {
            auto t = w.lock();
            if (!t) return;
            t->quietPausePending_ = false;
            t->record_.quietBytes = 0;
            t->record_.quiet = false;
            t->relay();
            t->updateSocketWatch();
            t->keepReading();
        },
        kQuietPause);
}

void SSHTunnel::scheduleRelayRetry() {
    // Several causes can ask for a retry in the same turn; the flag folds them into one pending
    // call, 5 ms away.
    if (relayRetryPending_) return;
    relayRetryPending_ = true;
    std::weak_ptr<SSHTunnel> w = weak_from_this();
    loop_->performAfterRealDelay(
        [w] {
            auto t = w.lock();
            if (!t) return;
            t->relayRetryPending_ = false;
            t->relay();
            t->updateSocketWatch();
        },
        0.005);
}

// ---------------------------------------------------------------- socket readiness

void SSHTunnel::updateSocketWatch() {
    // A socket is writable nearly all the time, so a standing watch would wake the loop over and
    // over. It exists only while libssh2 has output that the socket would not take.
    bool wantWrite = session_ && record_.socket >= 0 && running_ && wantWrite_;
    if (wantWrite && !writeWatch_) {
        std::weak_ptr<SSHTunnel> w = weak_from_this();
        writeWatch_ = loop_->addSource(record_.socket, kSourceWrite, [w](int, unsigned) {
            if (auto t = w.lock()) {
                // The watch fires once: it is removed before advance, which adds a new one if the
                // step is still blocked.
                t->loop_->removeSource(t->writeWatch_);
                t->writeWatch_ = 0;
                t->advance();
            }
        });
    } else if (!wantWrite && writeWatch_) {
        loop_->removeSource(writeWatch_);
        writeWatch_ = 0;
    }
}

void SSHTunnel::startStepTimer() {
    // Each step gets the full kStepTimeout; time used by the one before does not count.
    stopStepTimer();

    std::weak_ptr<SSHTunnel> w = weak_from_this();
    stepTimer_ = loop_->addTimer(kStepTimeout, false, [w](Timer&) {
        auto t = w.lock();
        if (!t || !t->running_) return;
        sysLog(LogLevel::Error, "SSH server did not answer in time");
        // Only a handshake without an answer marks the server as invalid, since in later steps it
        // has already shown that it speaks SSH.
        if (t->step_ == Step::Handshake) t->host_.setInvalidServer(true);
        t->errorWithString(t->step_ == Step::OpeningChannel ? formatString(L("Could not create tunnel to %s."),
                                                                          {t->settings_.targetHost})
                                                            : "Failure establishing SSH session");
    });
}

void SSHTunnel::stopStepTimer() {
    if (stepTimer_) stepTimer_->invalidate();
    stepTimer_.reset();
}

// ---------------------------------------------------------------- the two TCP connections

uint64_t SSHTunnel::implementedConnectionOperations() const {
    return kConnectionDidFailOpening | kConnectionDidOpen | kConnectionDidClose | kConnectionDidReceiveData;
}

void SSHTunnel::connectionDidOpen(TCPConnection& c) {
    // Both connections report to this object, so each callback tells them apart by address.
    if (&c == sshConnection_.get()) {
        connectSSH();
    } else if (loopbackConnection_ && &c == loopbackConnection_.get() && needsForceRead_ && tunnelActive_) {
        // What the channel brought before the local side was open goes to it now.
        needsForceRead_ = false;
        relay();
        updateSocketWatch();
    }
}

void SSHTunnel::connectionDidFailOpening(TCPConnection& c) {
    if (&c == sshConnection_.get()) forgetSocket();
    errorWithString("Could not connect to server");
}

void SSHTunnel::connectionDidClose(TCPConnection& c) {
    // The end of the local side leaves the SSH session up, whereas the end of the SSH connection
    // stops the tunnel.
    if (loopbackConnection_ && &c == loopbackConnection_.get()) {
        loopbackConnection_->setDelegate(nullptr);
        loopbackConnection_.reset();
        return;
    }
    if (sshConnection_ && &c == sshConnection_.get()) {
        forgetSocket();
        serverClosed();
    }
}

void SSHTunnel::connectionFailed() {
    // Once the server has closed, a failed read or write is just the consequence, so the close is
    // what gets reported.
    if (record_.peerClosed) return serverClosed();
    if (running_ && !host_.wasExpectingDisconnection()) errorWithString("SSH_CONNECTION_FAILED");
    running_ = false;
}

void SSHTunnel::serverClosed() {
    // running_ is tested first, so a second notice of the same close does not raise a second
    // error. It is cleared below as well for an expected disconnection, where errorWithString is
    // not called.
    if (running_ && !host_.wasExpectingDisconnection()) errorWithString("The SSH server closed the connection");
    running_ = false;
}

void SSHTunnel::connectionDidReceiveData(TCPConnection& c, const Bytes* data) {
    if (sshConnection_ && &c == sshConnection_.get()) {
        // The SSH socket has bytes: let libssh2 take them in whatever step we are.
        advance();
        // advance may have emptied the socket while the server kept sending, so this checks for
        // more at once.
        keepReading();
        return;
    }
    if (loopbackConnection_ && &c == loopbackConnection_.get() && data && !data->empty()) receiveHotwiredData(*data);
}

void SSHTunnel::forgetSocket() {
    record_.socket = -1;
    // The watch is tied to the descriptor, so it has to go when the descriptor is given up.
    if (writeWatch_) loop_->removeSource(writeWatch_);
    writeWatch_ = 0;
}

// ---------------------------------------------------------------- stopping

void SSHTunnel::errorWithString(const std::string& text) {
    host_.connectionErrorWithText(text);
    // Only the state changes here. The session and channel stay until cleanup, because a step
    // further up the call stack may still be using them.
    running_ = false;
    stopStepTimer();
    step_ = Step::Stopped;
}

void SSHTunnel::goodbye() {
    // Bounded: a server that does not answer costs at most kGoodbyeTimeout.
    using Clock = std::chrono::steady_clock;
    // One deadline covers both the closing of the channel and the disconnect message, so a slow
    // first part leaves less time for the second.
    auto deadline = Clock::now() + std::chrono::duration<double>(kGoodbyeTimeout);
    // Returns true when the call should be made again, after waiting for the socket. Any final
    // result, a failure included, ends the loop that uses it.
    auto wait = [&](int rc) {
        if (rc != LIBSSH2_ERROR_EAGAIN) return false;
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0 || record_.socket < 0) return false;
        int dirs = libssh2_session_block_directions(session_);
        // POLLIN is included even when libssh2 wants to write, since the server's reply may come
        // first. With 0.2 s left the wait is 200 ms; with 0.0004 s the cast gives 0, and the
        // minimum of 1 ms keeps the loop from spinning.
        pollfd p{record_.socket, short((dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND ? POLLOUT : 0) | POLLIN), 0};
        ::poll(&p, 1, std::max(1, int(left * 1000)));
        return true;
    };
    if (tunnel_channel_) {
        while (wait(libssh2_channel_close(tunnel_channel_))) {
        }
    }
    while (wait(libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION, "Session closed", ""))) {
    }
}

void SSHTunnel::cleanup() {
    if (cleanedUp_) return;
    cleanedUp_ = true;
    stopStepTimer();
    wipeSecret(record_.sshpassword);
    settings_.wipePassword();
    if (session_) {
        // Before the handshake is finished there is no SSH session that could be ended politely.
        if (record_.socket >= 0 && handshakeDone_) goodbye();
        // From here libssh2 cannot reach the socket, so freeing never waits for it.
        forgetSocket();
        // The channel goes before its session, because libssh2_session_free also frees the
        // channels that are left, and the pointer would then be stale.
        if (tunnel_channel_) libssh2_channel_free(tunnel_channel_);
        tunnel_channel_ = nullptr;
        record_.channel = nullptr;
        libssh2_session_free(session_);
        session_ = nullptr;
    }
    tunnelActive_ = false;
    pending_.clear();
    pendingBytes_ = 0;
    pendingOffset_ = 0;
}

// ---------------------------------------------------------------- fingerprints

std::string SSHTunnel::fingerprintText(const Bytes& pin) {
    if (pin.size() == 32) {
        // 32 bytes encode to 44 characters plus a terminating zero, which fits in 64. The single
        // "=" of padding is removed, leaving the 43 characters that OpenSSH shows.
        unsigned char out[64] = {0};
        int n = EVP_EncodeBlock(out, pin.data(), int(pin.size()));
        std::string b64(reinterpret_cast<char*>(out), size_t(std::max(n, 0)));
        while (!b64.empty() && b64.back() == '=') b64.pop_back();
        return "SHA256:" + b64;
    }
    if (pin.size() == 16) {
        static const char* hex = "0123456789abcdef";
        std::string out = "MD5:";
        for (size_t i = 0; i < pin.size(); ++i) {
            if (i) out += ':';
            // The byte 0x3f gives "3f", high half first. With a colon before every byte but the
            // first, 16 bytes become 32 digits and 15 colons.
            out += hex[pin[i] >> 4];
            out += hex[pin[i] & 15];
        }
        return out;
    }
    // A pin of any other length has no text form, and the caller gets an empty string.
    return "";
}

}  // namespace ql
