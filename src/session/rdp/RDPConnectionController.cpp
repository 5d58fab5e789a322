#include "session/rdp/RDPConnectionController.h"

#include <freerdp/channels/channels.h>
#include <freerdp/client.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/codecs.h>
#include <freerdp/error.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/input.h>
#include <winpr/sspi.h>
#include <winpr/synch.h>
#include <winpr/thread.h>
#include <winpr/wlog.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "catalogue/Logger.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "session/ConnectionManager.h"
#include "session/rdp/RDPCertificateStore.h"
#include "session/rdp/RDPErrorInfo.h"
#include "session/rdp/RDPSettings.h"
#include "session/rdp/RDPSocketWatch.h"
#include "platform/SysLog.h"

namespace ql {
namespace rdp {

// Reads a library log line of a session's connect (its client thread).
void libraryLogged(Session& s, std::string_view text);

namespace {

// The client thread's exit code when the connection or the loop's descriptors fail.
constexpr DWORD kClientFailed = 131;
constexpr int kPollTimeoutMs = 1000;
// How often the answer watch looks at the server's connection until the first update, and
// how often while an RD gateway is awaited (what it sends between two looks is what its
// answer may exceed the bound on its size by).
constexpr DWORD kAnswerLookMs = 1000;
constexpr DWORD kGatewayLookMs = 50;
constexpr size_t kMaxDescriptors = 64;
// What an RD gateway may send before the connection to the computer is open: its TLS
// handshakes, the answers to the sign-in and the tunnel's set-up (with a consent message
// of up to 64 KB) take some tens of KB. (The library grows its buffer for an HTTP answer
// 1 KB at a time, copying it whole each time.)
constexpr uint64_t kMaxGatewayAnswerBytes = 256 * 1024;
// A connection probe after a failure (real time: only a port that neither accepts nor
// refuses waits for it).
constexpr int kProbeWaitMs = 3000;

// The session whose client thread is the calling thread: the library's log lines and hooks
// of a connect come on that thread.
thread_local Session* tClientSession = nullptr;
// Library log lines at this level and above reach the application log.
std::atomic<DWORD> gForwardLevel{WLOG_WARN};

// FreeRDP's and WinPR's log lines go to the application log (never to the console);
// WLOG_LEVEL in the environment still chooses the level. The session reads some of them
// (see Session::libraryLogged).
BOOL logLibraryMessage(const wLogMessage* msg) {
    if (!msg || !msg->TextString) return TRUE;
    if (Session* s = tClientSession) libraryLogged(*s, msg->TextString);
    if (msg->Level >= gForwardLevel.load())
        Logger::sharedLogger().infoNoConsole(std::string("RDP library: ") + msg->TextString);
    return TRUE;
}

// Makes a library logger speak at `level` at least (whatever reaches the application log).
void speakAtLeast(const char* name, DWORD level) {
    wLog* log = WLog_Get(name);
    if (log && WLog_GetLogLevel(log) > level) WLog_SetLogLevel(log, level);
}

void routeLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        wLog* root = WLog_GetRoot();
        if (!root) return;
        if (!std::getenv("WLOG_LEVEL")) WLog_SetLogLevel(root, WLOG_WARN);
        gForwardLevel = WLog_GetLogLevel(root);
        // Nothing but their log lines tells the security the computer insists on (the
        // negotiation's failure code) and how far a connection through an RD gateway got
        // (its answers to the sign-in, the tunnel's set-up).
        speakAtLeast("com.freerdp.core.nego", WLOG_WARN);
        speakAtLeast("com.freerdp.core.gateway.rdg", WLOG_DEBUG);
        if (!WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK)) return;
        static wLogCallbacks callbacks{};
        callbacks.message = logLibraryMessage;
        WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);
    });
}

// FreeRDP 2's NTLM for the RD gateway (ntlm_authenticate in its gateway code) gives the
// security package a token buffer of the package's largest size (2,888 bytes for NTLM)
// fresh from malloc, and sends that buffer whatever the package answers: when the package
// fails (a sign-in it cannot compute, a gateway's CHALLENGE it cannot read), the gateway
// receives bytes that were never written, the heap's contents. The package table it calls
// is this process's (WinPR's), so its entry is wrapped: a call that fails leaves its output
// tokens empty, and nothing unwritten goes out.
INITIALIZE_SECURITY_CONTEXT_FN_A gInitializeSecurityContextA = nullptr;
INITIALIZE_SECURITY_CONTEXT_FN_W gInitializeSecurityContextW = nullptr;

void emptyTokensOfFailure(SECURITY_STATUS status, PSecBufferDesc output) {
    if (status >= 0 || !output || !output->pBuffers) return;
    for (ULONG i = 0; i < output->cBuffers; ++i) {
        SecBuffer& b = output->pBuffers[i];
        if ((b.BufferType & ~ULONG(SECBUFFER_ATTRMASK)) != SECBUFFER_TOKEN) continue;
        if (b.pvBuffer && b.cbBuffer) std::memset(b.pvBuffer, 0, b.cbBuffer);
        b.cbBuffer = 0;
    }
}

SECURITY_STATUS SEC_ENTRY initializeSecurityContextA(PCredHandle credential, PCtxtHandle context, SEC_CHAR* target,
                                                     ULONG request, ULONG reserved1, ULONG representation,
                                                     PSecBufferDesc input, ULONG reserved2, PCtxtHandle newContext,
                                                     PSecBufferDesc output, PULONG attributes, PTimeStamp expiry) {
    SECURITY_STATUS status = gInitializeSecurityContextA(credential, context, target, request, reserved1,
                                                         representation, input, reserved2, newContext, output,
                                                         attributes, expiry);
    emptyTokensOfFailure(status, output);
    return status;
}

SECURITY_STATUS SEC_ENTRY initializeSecurityContextW(PCredHandle credential, PCtxtHandle context, SEC_WCHAR* target,
                                                     ULONG request, ULONG reserved1, ULONG representation,
                                                     PSecBufferDesc input, ULONG reserved2, PCtxtHandle newContext,
                                                     PSecBufferDesc output, PULONG attributes, PTimeStamp expiry) {
    SECURITY_STATUS status = gInitializeSecurityContextW(credential, context, target, request, reserved1,
                                                         representation, input, reserved2, newContext, output,
                                                         attributes, expiry);
    emptyTokensOfFailure(status, output);
    return status;
}

void guardSecurityTokens() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (SecurityFunctionTableA* a = InitSecurityInterfaceExA(0); a && a->InitializeSecurityContextA) {
            gInitializeSecurityContextA = a->InitializeSecurityContextA;
            a->InitializeSecurityContextA = initializeSecurityContextA;
        }
        if (SecurityFunctionTableW* w = InitSecurityInterfaceExW(0); w && w->InitializeSecurityContextW) {
            gInitializeSecurityContextW = w->InitializeSecurityContextW;
            w->InitializeSecurityContextW = initializeSecurityContextW;
        }
    });
}

// The inode numbers of this process's open sockets with their descriptors.
std::vector<std::pair<ino_t, int>> openSockets() {
    std::vector<std::pair<ino_t, int>> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (!end || *end || fd < 0) continue;
        struct stat st{};
        if (::fstat(int(fd), &st) == 0 && S_ISSOCK(st.st_mode)) out.emplace_back(st.st_ino, int(fd));
    }
    ::closedir(d);
    return out;
}

int peerPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return -1;
}

FbRect clipped(FbRect r, int width, int height) {
    int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
    int64_t x1 = std::min<int64_t>(int64_t(r.x) + r.w, width), y1 = std::min<int64_t>(int64_t(r.y) + r.h, height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

std::string lowercase(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The pacing of input keeps real time (it is no time-out).
const Clock& pacingClock() {
    static const SystemClock realTime;
    return realTime;
}

}  // namespace

// The person's answer to a certificate question, which the client thread waits for. The
// main thread gives it, possibly after the session is gone; a stop of the session wakes the
// wait as well.
struct CertificateAnswer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> accepted;
    void set(bool a) {
        std::lock_guard<std::mutex> l(m);
        if (!accepted) accepted = a;
        cv.notify_all();
    }
    void wake() {
        std::lock_guard<std::mutex> l(m);
        cv.notify_all();
    }
};

// A user name, password and domain for the library's sign-in hooks.
struct Credentials {
    std::string username, password, domain;
    bool complete() const { return !username.empty() && !password.empty(); }
};

// Hands `c` to a library hook: each of its three texts replaces the library's (which the
// library frees). False when a copy cannot be made.
bool handOver(const Credentials& c, char** username, char** password, char** domain) {
    auto put = [](char** to, const std::string& v) {
        if (!to) return true;
        char* copy = ::strdup(v.c_str());
        if (!copy) return false;
        std::free(*to);
        *to = copy;
        return true;
    };
    return put(username, c.username) && put(password, c.password) && put(domain, c.domain);
}

// How far a connection through an RD gateway has got: its TCP connection, its TLS handshake
// (until its certificate arrives), its answers to the HTTP requests that sign in, the
// tunnel's set-up (its RDG handshake, tunnel and channel), then the computer through it.
enum class GatewayStage { Connecting, Tls, HttpAnswer, Tunnel, Computer };

// The library's client context: its own record first, then ours.
struct ClientContext {
    rdpClientContext common;
    Session* session;
};

// The state of one connection: made and ended by the connection thread.
struct Session {
    explicit Session(RDPConnectionController& c) : cc(c) {}

    RDPConnectionController& cc;
    std::atomic<bool> abort{false};
    int signalRead = -1;
    int signalWrite = -1;
    std::mutex queueM;
    std::deque<InputEvent> queue;  // guarded by queueM
    // Work for the client thread between two turns of its loop (guarded by queueM).
    std::deque<std::function<void()>> tasks;
    freerdp* instance = nullptr;   // set before the client thread starts
    std::atomic<bool> inConnect{false};
    std::atomic<bool> certificateRejected{false};
    // The sign-in the record gives the computer and its gateway (set before the client
    // thread starts), which the library's hooks hand over; and whether the gateway's hook
    // ended the attempt for want of one.
    Credentials login, gatewayLogin;
    std::atomic<bool> gatewayLoginMissing{false};
    // The computer said, negotiating the connection's security, that it takes only
    // network-level authentication (which the session did not offer without a password).
    std::atomic<bool> nlaRequired{false};
    // The computer has answered (its certificate, or the connection made).
    std::atomic<bool> computerAnswered{false};
    // Where the connection goes (set before the client thread starts): the computer's
    // address and port (what a connection probe may try: not through a tunnel), or the RD
    // gateway's host and port, and how far the connection through it has got (and since
    // when, on the clock below).
    std::string probeHost;
    int probePort = 0;
    bool viaGateway = false;
    std::string gatewayHost;
    int gatewayPort = 0;
    std::atomic<GatewayStage> gatewayStage{GatewayStage::Connecting};
    std::atomic<double> gatewayStageSince{-1};
    // Wakes the connection thread's watch before its next look is due (made with the
    // session; none when the system could not make it).
    HANDLE watchWake = nullptr;
    // Which host and port the computer's certificate is accepted for: the record's (also
    // through a tunnel, whose local port changes from session to session).
    std::string certificateHost;
    int certificatePort = 0;
    // Ports the connection's sockets go to, and the sockets that were open before it
    // (both set before the client thread starts).
    std::vector<int> serverPorts;
    std::set<ino_t> socketsBefore;
    // The answer watch (connection thread), on that thread's clock (set before the client
    // thread starts): the user is asked about the certificate (the server waits for us
    // meanwhile), and when the last answer was given; the bytes the server's connection
    // had received at the last look, and when that count last changed.
    const Clock* clock = nullptr;
    std::atomic<bool> askingUser{false};
    std::atomic<double> userAnsweredAt{-1};
    std::optional<uint64_t> bytesSeen;
    double lastData = 0;
    // The answer the client thread waits for meanwhile (guarded by answerM).
    std::mutex answerM;
    std::shared_ptr<CertificateAnswer> pendingAnswer;
    std::atomic<bool> firstUpdate{false};
    bool timedOut = false;
    // Client thread only.
    InputPacer pacer;
    std::shared_ptr<FrameBuffer> fb;
    bool viewReady = false;
    bool painted = false;
    bool firstUpdateSent = false;
    bool recordSaved = false;
    int badWidth = 0, badHeight = 0;

    static Session* of(freerdp* instance) {
        return instance && instance->context ? reinterpret_cast<ClientContext*>(instance->context)->session : nullptr;
    }
    static Session* of(rdpContext* context) {
        return context ? reinterpret_cast<ClientContext*>(context)->session : nullptr;
    }
    bool stopping() const { return abort.load() || cc.stopping_.load(); }

    // ---- library callbacks ----
    static BOOL clientNew(freerdp* instance, rdpContext* context);
    static int clientStart(rdpContext* context);
    static int clientStop(rdpContext* context);
    static BOOL preConnect(freerdp* instance);
    static BOOL postConnect(freerdp* instance);
    static void postDisconnect(freerdp* instance);
    static BOOL authenticate(freerdp* instance, char** username, char** password, char** domain);
    static BOOL gatewayAuthenticate(freerdp* instance, char** username, char** password, char** domain);
    static DWORD verifyCertificate(freerdp* instance, const char* host, UINT16 port, const char* commonName,
                                   const char* subject, const char* issuer, const char* fingerprint, DWORD flags);
    static DWORD verifyChangedCertificate(freerdp* instance, const char* host, UINT16 port, const char* commonName,
                                          const char* subject, const char* issuer, const char* fingerprint,
                                          const char* oldSubject, const char* oldIssuer, const char* oldFingerprint,
                                          DWORD flags);
    static BOOL beginPaint(rdpContext* context);
    static BOOL endPaint(rdpContext* context);
    static BOOL desktopResize(rdpContext* context);
    static BOOL playSound(rdpContext*, const PLAY_SOUND_UPDATE*) { return TRUE; }
    static BOOL keyboardIndicators(rdpContext*, UINT16) { return TRUE; }
    static BOOL keyboardImeStatus(rdpContext*, UINT16, UINT32, UINT32) { return TRUE; }
    static DWORD WINAPI clientThread(LPVOID arg);

    // ---- the client thread's work ----
    DWORD run();
    bool makeFrameBuffer(int w, int h);
    void viewIsReady();
    void firstUpdateIfReady();
    void runQueuedInput();
    // Sends the input whose time has come (all of it when the session ends); returns how
    // long the loop may wait before the next (at most `longest`, in milliseconds).
    int sendPacedInput(int longest, bool ending = false);
    void runTasks();
    void serverAnswered();
    // Until the first update, a server that sends nothing for the answer time-out ends the
    // session with an alert (connection thread). Returns how long to wait before looking
    // again, in milliseconds (INFINITE: never).
    DWORD watchAnswer();
    // The watch while an RD gateway is awaited: its answers until the connection to the
    // computer is open are bounded in size (kMaxGatewayAnswerBytes) and each stage in time
    // (the answer time-out, not counting the person's questions).
    DWORD watchGateway(double now, uint64_t received);
    // Ends a connection the watch gave up on, with that alert.
    DWORD giveUp(const std::string& message, const std::string& why);
    DWORD askAboutCertificate(SessionScreen::CertificatePrompt prompt);
    void endWithMessage(DWORD code, bool brokenConnection);
    // The connection through the RD gateway got to `stage` (any thread); with `restart`,
    // a stage begun again (a new connection to the gateway) counts from now.
    void enterGatewayStage(GatewayStage stage, bool restart = false);
    // A text naming the gateway (its host, its port, and what else the text takes).
    std::string gatewayText(const char* key, std::vector<std::string> more = {}) const;
    // What a failed connect says: where it failed, what failed there.
    std::string connectFailureMessage();
    std::string gatewayFailureMessage(UINT32 error);
    // The computer takes no one without its password, which the record lacks.
    bool passwordRequired() const { return nlaRequired && !login.complete(); }
    void askForPassword();

    // ---- main thread ----
    // Wakes the client thread (any thread): its loop, through the pipe, or its wait for
    // the person's answer about a certificate.
    void wake();
    void shutDownConnectSockets();
};

// ---------------------------------------------------------------- library callbacks

BOOL Session::clientNew(freerdp* instance, rdpContext* context) {
    instance->PreConnect = preConnect;
    instance->PostConnect = postConnect;
    instance->PostDisconnect = postDisconnect;
    instance->Authenticate = authenticate;
    instance->GatewayAuthenticate = gatewayAuthenticate;
    instance->VerifyCertificateEx = verifyCertificate;
    instance->VerifyChangedCertificateEx = verifyChangedCertificate;
    rdpSettings* settings = context->settings;
    settings->SoftwareGdi = TRUE;
    settings->BitmapCacheEnabled = FALSE;
    settings->OffscreenSupportLevel = 0;
    settings->GlyphSupportLevel = GLYPH_SUPPORT_NONE;
    settings->AsyncInput = FALSE;
    settings->AsyncUpdate = FALSE;
    settings->OsMajorType = 0;
    settings->OsMinorType = 0;
    return TRUE;
}

// The library asks for the computer's sign-in when network-level authentication lacks a
// user name or a password, and for the gateway's when the gateway's does (it asks nothing
// while the settings hold both). It is never told to go on without them: when it goes on
// with no password, its NTLM cannot make the sign-in message and sends, in its place, a
// token-sized buffer it never wrote (heap contents). So each hook hands over what the
// record gives (as typed or saved) when that is complete, and otherwise ends the attempt.
BOOL Session::authenticate(freerdp* instance, char** username, char** password, char** domain) {
    Session* s = of(instance);
    if (!s || !s->login.complete()) return FALSE;
    return handOver(s->login, username, password, domain) ? TRUE : FALSE;
}

BOOL Session::gatewayAuthenticate(freerdp* instance, char** username, char** password, char** domain) {
    Session* s = of(instance);
    if (s && s->gatewayLogin.complete()) return handOver(s->gatewayLogin, username, password, domain) ? TRUE : FALSE;
    // The attempt ends here, before anything is sent to the gateway: also where the library
    // would go on regardless (its RPC-over-HTTP transport ignores a refusal), its
    // connection to the gateway is closed for sending.
    freerdp_abort_connect(instance);
    if (s) {
        s->gatewayLoginMissing = true;
        s->shutDownConnectSockets();
    }
    return FALSE;
}

int Session::clientStart(rdpContext* context) {
    auto* c = reinterpret_cast<ClientContext*>(context);
    c->common.thread = CreateThread(nullptr, 0, clientThread, context->instance, 0, nullptr);
    return c->common.thread ? 0 : -1;
}

int Session::clientStop(rdpContext* context) {
    if (Session* s = of(context)) s->abort = true;
    return 0;
}

BOOL Session::preConnect(freerdp* instance) {
    Session* s = of(instance);
    if (!s) return FALSE;
    s->cc.connectionStateUpdated();
    if (s->viaGateway) {
        // Until the computer answers through it, the gateway is what the session waits for.
        s->cc.onMain([c = &s->cc] {
            if (c->vncView_) c->vncView_->showProgressText(L("RDP_CONNECTING_TO_GATEWAY"));
        });
    }
    rdpSettings* settings = instance->settings;
    // Bitmaps only: the server is asked for no drawing order (the library has just set
    // its defaults).
    std::memset(settings->OrderSupport, 0, 32);
    return freerdp_client_load_addins(instance->context->channels, settings);
}

bool Session::makeFrameBuffer(int w, int h) {
    if (w < 1 || h < 1 || !FrameBuffer::sizeIsSane(w, h)) {
        badWidth = w;
        badHeight = h;
        return false;
    }
    _rfbServerInitMsg sim;
    sim.framebufferWidth = uint16_t(w);
    sim.framebufferHeight = uint16_t(h);
    sim.format.bitsPerPixel = 32;
    sim.format.depth = 24;
    sim.format.trueColour = 1;
    sim.format.redMax = sim.format.greenMax = sim.format.blueMax = 255;
    sim.format.redShift = 16;
    sim.format.greenShift = 8;
    sim.format.blueShift = 0;
    try {
        fb = std::make_shared<FrameBuffer>("RDP Session", sim);
    } catch (const std::exception&) {
        return false;
    }
    std::lock_guard<std::mutex> l(cc.m_);
    cc.frameBuffer_ = fb;
    return true;
}

// The session asks for bitmaps only (no RemoteFX, NSCodec or graphics pipeline), which the
// interleaved and planar codecs draw; the library makes every codec as it connects, and the
// others go. A server that sends one of them all the same fails its update (the library
// refuses a surface command whose codec is missing), which ends the session.
static void dropUnusedCodecs(rdpCodecs* codecs) {
    if (!codecs) return;
    rfx_context_free(codecs->rfx);
    codecs->rfx = nullptr;
    nsc_context_free(codecs->nsc);
    codecs->nsc = nullptr;
    clear_context_free(codecs->clear);
    codecs->clear = nullptr;
    progressive_context_free(codecs->progressive);
    codecs->progressive = nullptr;
    h264_context_free(codecs->h264);
    codecs->h264 = nullptr;
}

void Session::serverAnswered() {
    computerAnswered = true;
    if (viaGateway) enterGatewayStage(GatewayStage::Computer);
    if (recordSaved) return;
    recordSaved = true;
    // As for VNC: the record of a server that answers is kept in the catalogue (before
    // the login, so one that refuses it is kept too).
    cc.updateRecordOnMain([](ServerInfo& r) {
        r.setHasBeenProbed(true);
        r.save();
    });
}

BOOL Session::postConnect(freerdp* instance) {
    Session* s = of(instance);
    if (!s) return FALSE;
    s->serverAnswered();
    s->cc.connectionStateUpdated();
    dropUnusedCodecs(instance->context->codecs);
    rdpSettings* settings = instance->settings;
    // The frame buffer has the size the server has agreed to (it may impose its own), and
    // the library's software GDI paints straight into it.
    if (!s->makeFrameBuffer(int(settings->DesktopWidth), int(settings->DesktopHeight))) return FALSE;
    if (!gdi_init_ex(instance, PIXEL_FORMAT_BGRX32, uint32_t(s->fb->bytesPerRow()), s->fb->buffer(), nullptr))
        return FALSE;
    rdpUpdate* update = instance->update;
    update->BeginPaint = beginPaint;
    update->EndPaint = endPaint;
    update->DesktopResize = desktopResize;
    update->PlaySound = playSound;
    update->SetKeyboardIndicators = keyboardIndicators;
    update->SetKeyboardImeStatus = keyboardImeStatus;
    // The remote pointer's shapes are not drawn here (the local pointer is used): the
    // library frees each update after these (its pointer cache, with no pointer drawing
    // of ours behind it, kept the shapes' pixels for ever).
    rdpPointerUpdate* pointer = update->pointer;
    pointer->PointerPosition = [](rdpContext*, const POINTER_POSITION_UPDATE*) -> BOOL { return TRUE; };
    pointer->PointerSystem = [](rdpContext*, const POINTER_SYSTEM_UPDATE*) -> BOOL { return TRUE; };
    pointer->PointerColor = [](rdpContext*, const POINTER_COLOR_UPDATE*) -> BOOL { return TRUE; };
    pointer->PointerNew = [](rdpContext*, const POINTER_NEW_UPDATE*) -> BOOL { return TRUE; };
    pointer->PointerCached = [](rdpContext*, const POINTER_CACHED_UPDATE*) -> BOOL { return TRUE; };
    pointer->PointerLarge = [](rdpContext*, const POINTER_LARGE_UPDATE*) -> BOOL { return TRUE; };
    return TRUE;
}

void Session::postDisconnect(freerdp* instance) { gdi_free(instance); }

DWORD Session::verifyCertificate(freerdp* instance, const char* host, UINT16 port, const char*, const char* subject,
                                 const char* issuer, const char* fingerprint, DWORD flags) {
    Session* s = of(instance);
    if (!s || !fingerprint) return 0;
    // (Each connection to the gateway, and there may be two, has its TLS handshake; the
    // sign-in's HTTP follows.)
    if (flags & VERIFY_CERT_FLAG_GATEWAY) s->enterGatewayStage(GatewayStage::HttpAnswer, true);
    else s->serverAnswered();
    SessionScreen::CertificatePrompt p;
    p.gateway = (flags & VERIFY_CERT_FLAG_GATEWAY) != 0;
    if (p.gateway || (flags & VERIFY_CERT_FLAG_REDIRECT)) {
        p.host = host ? host : "";
        p.port = port;
    } else {
        p.host = s->certificateHost;
        p.port = s->certificatePort;
    }
    p.subject = subject ? subject : "";
    p.issuer = issuer ? issuer : "";
    p.fingerprint = lowercase(fingerprint);
    return s->askAboutCertificate(std::move(p));
}

DWORD Session::verifyChangedCertificate(freerdp* instance, const char* host, UINT16 port, const char* commonName,
                                        const char* subject, const char* issuer, const char* fingerprint,
                                        const char*, const char*, const char*, DWORD flags) {
    // Our own store decides (the library's stays empty): the same question.
    return verifyCertificate(instance, host, port, commonName, subject, issuer, fingerprint, flags);
}

DWORD Session::askAboutCertificate(SessionScreen::CertificatePrompt prompt) {
    auto answer = std::make_shared<CertificateAnswer>();
    RDPConnectionController* c = &cc;
    askingUser = true;
    {
        std::lock_guard<std::mutex> l(answerM);
        pendingAnswer = answer;
    }
    struct Answered {
        Session& s;
        ~Answered() {
            s.userAnsweredAt = s.clock->now();
            s.askingUser = false;
            // (The watch, which looked only now and then meanwhile, looks again at once.)
            if (s.watchWake) SetEvent(s.watchWake);
            std::lock_guard<std::mutex> l(s.answerM);
            s.pendingAnswer.reset();
        }
    } answered{*this};
    cc.onMain([c, prompt, answer]() mutable {
        CertificateStore store;
        auto known = store.fingerprintFor(prompt.host, prompt.port);
        if (known && lowercase(*known) == prompt.fingerprint) {
            answer->set(true);
            return;
        }
        prompt.changed = known.has_value();
        if (!c->vncView_) {
            answer->set(false);
            return;
        }
        c->vncView_->confirmServerCertificate(prompt, [prompt, answer](bool accept) {
            if (accept) CertificateStore().remember(prompt.host, prompt.port, prompt.fingerprint);
            answer->set(accept);
        });
    });
    // Asleep until the person answers or the session stops (wake()).
    std::unique_lock<std::mutex> l(answer->m);
    answer->cv.wait(l, [&] { return answer->accepted || stopping(); });
    if (!answer->accepted) return 0;
    if (!*answer->accepted) certificateRejected = true;
    // Accepted for this connection; the library's own store is never written.
    return *answer->accepted ? 2 : 0;
}

BOOL Session::beginPaint(rdpContext* context) {
    if (Session* s = of(context)) s->cc.screenComingIn_ = true;
    HGDI_WND hwnd = context->gdi->primary->hdc->hwnd;
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
}

BOOL Session::endPaint(rdpContext* context) {
    Session* s = of(context);
    rdpGdi* gdi = context->gdi;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    if (!s || !s->fb || hwnd->invalid->null) return TRUE;
    const int w = s->fb->width(), h = s->fb->height();
    auto queue = [&](FbRect r) {
        r = clipped(r, w, h);
        if (!r.empty()) s->cc.updateScreenViewsWithRect(r);
    };
    if (hwnd->ninvalid > 0 && hwnd->cinvalid) {
        for (int i = 0; i < hwnd->ninvalid; ++i) {
            const GDI_RGN& r = hwnd->cinvalid[i];
            queue({r.x, r.y, r.w, r.h});
        }
    } else {
        queue({hwnd->invalid->x, hwnd->invalid->y, hwnd->invalid->w, hwnd->invalid->h});
    }
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    s->painted = true;
    // The end of a paint is the end of an update: the screen draws it now.
    s->cc.screenUpdateFinished();
    s->firstUpdateIfReady();
    return TRUE;
}

BOOL Session::desktopResize(rdpContext* context) {
    Session* s = of(context);
    if (!s) return FALSE;
    // Before the connection is complete the frame buffer does not exist yet: it is made
    // with the final size.
    if (!s->fb || !context->gdi) return TRUE;
    const int w = int(context->settings->DesktopWidth), h = int(context->settings->DesktopHeight);
    if (w == s->fb->width() && h == s->fb->height()) return TRUE;
    if (w < 1 || h < 1 || !FrameBuffer::sizeIsSane(w, h)) {
        s->badWidth = w;
        s->badHeight = h;
        return FALSE;
    }
    // The tiles read the pixels on the main thread: the resize happens there while this
    // thread waits, then the GDI paints into the new memory.
    if (!s->cc.setFrameBufferSize(w, h)) return FALSE;
    if (!gdi_resize_ex(context->gdi, uint32_t(w), uint32_t(h), uint32_t(s->fb->bytesPerRow()), PIXEL_FORMAT_BGRX32,
                       s->fb->buffer(), nullptr))
        return FALSE;
    s->cc.resetView();
    return TRUE;
}

// ---------------------------------------------------------------- the client thread

DWORD WINAPI Session::clientThread(LPVOID arg) {
    Session* s = of(static_cast<freerdp*>(arg));
    if (!s) return kClientFailed;
    tClientSession = s;
    const DWORD code = s->run();
    tClientSession = nullptr;
    return code;
}

// The library's log lines that tell the session what nothing else does (FreeRDP 2.11's
// wording): the negotiation's failure code, and the gateway's answers to the sign-in and
// to the tunnel's set-up.
void libraryLogged(Session& s, std::string_view text) {
    if (text.find("HYBRID_REQUIRED_BY_SERVER") != std::string_view::npos) s.nlaRequired = true;
    if (!s.viaGateway) return;
    // "RDG_OUT_DATA authorization result: 200": a channel's sign-in was accepted; the
    // tunnel is set up once both channels are in (the IN channel's, or one upgraded to a
    // WebSocket, 101, which is both); the OUT channel's 200 opens the IN channel (a new
    // connection, a new TLS handshake, a new sign-in).
    constexpr std::string_view kResult = " authorization result: ";
    if (auto at = text.find(kResult); at != std::string_view::npos) {
        const std::string_view method = text.substr(0, at);
        const int status = std::atoi(std::string(text.substr(at + kResult.size())).c_str());
        if (status == 101 || (status == 200 && method == "RDG_IN_DATA"))
            s.enterGatewayStage(GatewayStage::Tunnel);
        return;
    }
    // The tunnel's last step: the channel to the computer is open (an error in it fails
    // the connect with the gateway's own error code).
    if (text == "Channel response received") s.enterGatewayStage(GatewayStage::Computer);
}

void Session::enterGatewayStage(GatewayStage stage, bool restart) {
    if (!viaGateway) return;
    GatewayStage was = gatewayStage.load();
    while (was < stage && !gatewayStage.compare_exchange_weak(was, stage)) {
    }
    if (was > stage || (was == stage && !restart)) return;
    gatewayStageSince = clock->now();
    // The computer answers through the gateway: the progress says what the session does.
    if (stage == GatewayStage::Computer)
        cc.onMain([c = &cc] {
            if (c->vncView_) c->vncView_->showProgressText("");
        });
}

std::string Session::gatewayText(const char* key, std::vector<std::string> more) const {
    std::vector<std::string> args{gatewayHost, std::to_string(gatewayPort)};
    args.insert(args.end(), more.begin(), more.end());
    return formatString(L(key), args);
}

std::string Session::gatewayFailureMessage(UINT32 error) {
    // The gateway's own error code (an HRESULT such as E_PROXY_...), from the tunnel's set-up.
    if (error & 0x80000000u) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", unsigned(error));
        return gatewayText("RDP_GATEWAY_TUNNEL_REFUSED", {code});
    }
    switch (gatewayStage.load()) {
        case GatewayStage::Connecting:
            if (error == FREERDP_ERROR_DNS_NAME_NOT_FOUND) return formatString(L("RDP_GATEWAY_NOT_FOUND"), {gatewayHost});
            // (The library's own connect gave up: no answer in its time.)
            if (error == FREERDP_ERROR_CONNECT_FAILED) return gatewayText("RDP_GATEWAY_UNREACHABLE");
            // The library goes on to the TLS handshake on a connection that was refused.
            switch (probeTcp(gatewayHost, gatewayPort, kProbeWaitMs)) {
                case TcpAnswer::Refused: return gatewayText("RDP_GATEWAY_REFUSED");
                case TcpAnswer::Accepted: return gatewayText("RDP_GATEWAY_TLS_FAILED");
                case TcpAnswer::Unreachable:
                case TcpAnswer::Unknown: break;
            }
            return gatewayText("RDP_GATEWAY_UNREACHABLE");
        case GatewayStage::Tls: return gatewayText("RDP_GATEWAY_TLS_FAILED");
        case GatewayStage::HttpAnswer:
            if (error == FREERDP_ERROR_CONNECT_ACCESS_DENIED) return gatewayText("RDP_GATEWAY_SIGN_IN_REFUSED");
            return gatewayText("RDP_GATEWAY_BAD_ANSWER");
        case GatewayStage::Tunnel: return gatewayText("RDP_GATEWAY_TUNNEL_FAILED");
        case GatewayStage::Computer: break;
    }
    return "Connection failed";
}

std::string Session::connectFailureMessage() {
    const UINT32 error = freerdp_get_last_error(instance->context);
    const char* name = freerdp_get_last_error_name(error);
    sysLog(LogLevel::Error, "RDP session: the connection failed (" + std::string(name ? name : "?") + ", " +
                                std::to_string(error) + ")");
    if (viaGateway && (gatewayStage.load() < GatewayStage::Computer || (error & 0x80000000u)))
        return gatewayFailureMessage(error);
    // A computer that never answered may have refused the connection, which the library
    // does not tell apart (it goes on, and fails at its first write); one its connect gave
    // up on did not answer at all.
    if (!viaGateway && !computerAnswered && !probeHost.empty() && error != FREERDP_ERROR_CONNECT_FAILED &&
        error != FREERDP_ERROR_DNS_NAME_NOT_FOUND && probeTcp(probeHost, probePort, kProbeWaitMs) == TcpAnswer::Refused)
        return "CONNECTION_REFUSED";
    return "Connection failed";
}

void Session::askForPassword() {
    // The session ends without an alert and the computer's password page asks, with a line
    // that says why; until a password is given there, every connection asks first.
    sysLog(LogLevel::Info, "RDP session: the computer takes only network-level authentication, and no password is set");
    cc.updateRecordOnMain([](ServerInfo& r) {
        r.setRdpPasswordDropped(true);
        r.save();
    });
    cc.onMain([c = &cc] {
        c->setIncorrectPassword(true);
        c->hideScreenView();
    });
}

void Session::firstUpdateIfReady() {
    if (!painted || !viewReady || firstUpdateSent) return;
    firstUpdateSent = true;
    firstUpdate = true;
    cc.gotFirstUpdate();
}

void Session::viewIsReady() {
    viewReady = true;
    // Whatever was painted before the screen existed is drawn now.
    if (painted && fb) {
        cc.updateScreenViewsWithRect({0, 0, fb->width(), fb->height()});
        cc.screenUpdateFinished();
    }
    firstUpdateIfReady();
}

void Session::runQueuedInput() {
    uint8_t sink[256];
    while (::read(signalRead, sink, sizeof sink) > 0) {
    }
    std::deque<InputEvent> events;
    {
        std::lock_guard<std::mutex> l(queueM);
        events.swap(queue);
    }
    const double now = pacingClock().now();
    for (const InputEvent& e : events) pacer.push(e, now);
}

int Session::sendPacedInput(int longest, bool ending) {
    const double now = pacingClock().now();
    rdpInput* input = instance->input;
    for (const InputEvent& e : ending ? pacer.takeAll() : pacer.take(now)) {
        switch (e.kind) {
            case InputEvent::Kind::Keyboard: freerdp_input_send_keyboard_event(input, e.flags, e.code); break;
            case InputEvent::Kind::Unicode: freerdp_input_send_unicode_keyboard_event(input, e.flags, e.code); break;
            case InputEvent::Kind::Synchronize: freerdp_input_send_synchronize_event(input, e.flags); break;
            case InputEvent::Kind::Mouse: freerdp_input_send_mouse_event(input, e.flags, e.x, e.y); break;
            case InputEvent::Kind::Pause: freerdp_input_send_keyboard_pause_event(input); break;
        }
    }
    auto next = pacer.nextAt();
    if (!next) return longest;
    return int(std::clamp(std::ceil((*next - now) * 1000), 1.0, double(longest)));
}

void Session::runTasks() {
    std::deque<std::function<void()>> now;
    {
        std::lock_guard<std::mutex> l(queueM);
        now.swap(tasks);
    }
    for (auto& t : now) t();
}

DWORD Session::run() {
    rdpContext* context = instance->context;
    inConnect = true;
    const bool connectedOk = !stopping() && freerdp_connect(instance);
    inConnect = false;
    if (!connectedOk) {
        if (stopping()) return kClientFailed;
        if (certificateRejected) {
            // The user refused the certificate: the session ends as if closed by the user.
            cc.onMain([c = &cc] { c->hideScreenView(); });
        } else if (badWidth || badHeight) {
            cc.connectionErrorWithText(
                formatString(L("RDP_BAD_DESKTOP_SIZE"), {std::to_string(badWidth), std::to_string(badHeight)}));
        } else if (gatewayLoginMissing) {
            cc.connectionErrorWithText(L("RDP_GATEWAY_NEEDS_PASSWORD"));
        } else if (passwordRequired()) {
            askForPassword();
        } else {
            cc.connectionErrorWithText(connectFailureMessage());
        }
        return kClientFailed;
    }
    cc.wasExpectingDisconnection_ = false;
    cc.connectionStateUpdated();
    cc.connectionStateUpdated();

    DWORD code = 0;
    bool broken = false;
    if (cc.connecting_ && !stopping()) {
        cc.connecting_ = false;
        cc.connected_ = true;
        cc.hasDisconnectedFromRDP_ = false;
        // The display stays awake while the session is on screen.
        cc.onMain([] { Application::shared().setIdleTimerDisabled(true); });
        RDPConnectionController* c = &cc;
        cc.onMain(
            [c] {
                if (!c->vncView_) return;
                c->vncView_->createScrollView();
                std::lock_guard<std::mutex> l(c->m_);
                c->queue_ = c->vncView_->updateQueue();
            },
            true);
        viewIsReady();

        // What the connect read beyond its last step (a server may follow the activation
        // at once with more) waits inside the library, where no descriptor shows it: the
        // first turn looks without waiting, and every turn checks, also after a time-out.
        bool firstTurn = true;
        int waitMs = kPollTimeoutMs;
        while (!abort) {
            if (freerdp_shall_disconnect(instance)) break;
            void* rfds[kMaxDescriptors + 16] = {};
            void* wfds[kMaxDescriptors + 16] = {};
            int rcount = 0, wcount = 0;
            if (!freerdp_get_fds(instance, rfds, &rcount, wfds, &wcount) || rcount > int(kMaxDescriptors) ||
                !freerdp_channels_get_fds(context->channels, instance, rfds, &rcount, wfds, &wcount) ||
                rcount > int(kMaxDescriptors)) {
                code = kClientFailed;
                break;
            }
            std::vector<pollfd> fds;
            fds.reserve(size_t(rcount) + 1);
            int largest = 0;
            for (int i = 0; i < rcount; ++i) {
                int fd = int(reinterpret_cast<intptr_t>(rfds[i]));
                if (fd < 0) continue;
                largest = std::max(largest, fd);
                fds.push_back({fd, POLLIN, 0});
            }
            if (largest == 0) {
                code = kClientFailed;
                break;
            }
            fds.push_back({signalRead, POLLIN, 0});
            int n = ::poll(fds.data(), nfds_t(fds.size()), firstTurn ? 0 : waitMs);
            firstTurn = false;
            if (n < 0) {
                if (errno != EAGAIN && errno != EINPROGRESS && errno != EINTR) {
                    broken = true;
                    break;
                }
            }
            if (fds.back().revents & POLLIN) {
                runQueuedInput();
                runTasks();
            }
            // (Input held back for a moment goes when its time comes, without a wake-up.)
            waitMs = sendPacedInput(kPollTimeoutMs);
            if (!freerdp_check_fds(instance) || !freerdp_channels_check_fds(context->channels, instance)) {
                broken = true;
                break;
            }
        }
    } else {
        code = freerdp_error_info(instance);
    }

    if ((!broken || abort) && code != kClientFailed) {
        // Input queued or held back as the session closes still goes: no button is left
        // down on the server. (Closing it makes the library's last check fail, which is no
        // broken connection.)
        runQueuedInput();
        sendPacedInput(0, true);
    }
    if (code != kClientFailed) code = freerdp_error_info(instance);
    cc.lastErrorInfo_ = code;
    runTasks();
    freerdp_disconnect(instance);
    cc.hasDisconnectedFromRDP_ = true;
    // (Not through the controller: it may be gone by the time the main thread runs this.)
    performOnMainThread([] { Application::shared().setIdleTimerDisabled(false); }, false);
    if (badWidth || badHeight) {
        cc.connectionErrorWithText(
            formatString(L("RDP_BAD_DESKTOP_SIZE"), {std::to_string(badWidth), std::to_string(badHeight)}));
    } else {
        endWithMessage(code, broken);
    }
    cc.disconnect();
    return 0;
}

void Session::endWithMessage(DWORD code, bool brokenConnection) {
    // The user (or the application) ended it: nothing to say.
    if (stopping() || cc.wasExpectingDisconnection_ || cc.isAppInBackground_) return;
    if (!errorInfoIsNormalEnd(code)) {
        const ErrorInfoRow* row = errorInfoRow(code);
        cc.wasExpectingDisconnection_ = false;
        cc.connectionErrorWithText(row ? row->description : L("CLIENT_DISCONNECTED"));
        return;
    }
    if (code == 0 && brokenConnection) {
        // The connection broke without the server giving a reason.
        cc.connectionErrorWithTitle(L("CONNECTION_CLOSED"), L("THE_SERVER_CLOSED_THE_CONNECTION"));
        return;
    }
    // A normal end (a log-off, an administrator's disconnect): the session just closes.
    if (cc.connected_) cc.onMain([c = &cc] { c->hideScreenView(); });
}

DWORD Session::watchAnswer() {
    if (firstUpdate || timedOut || stopping()) return INFINITE;
    // While our user decides about the certificate the server waits for us.
    if (askingUser) return kAnswerLookMs;
    // The library reads the connection itself: the kernel's count of the bytes the
    // connection received, looked at every kAnswerLookMs, tells when data came.
    std::optional<uint64_t> received;
    for (const auto& [inode, fd] : openSockets()) {
        if (socketsBefore.count(inode)) continue;
        int port = peerPort(fd);
        if (port <= 0 || std::find(serverPorts.begin(), serverPorts.end(), port) == serverPorts.end()) continue;
        auto r = tcpReception(fd);
        if (!r || !r->established) continue;
        received = received.value_or(0) + r->bytesReceived;
    }
    // Not connected yet: the library's own connect time-out holds.
    if (!received) return kAnswerLookMs;
    const double now = clock->now();
    // (The connection itself counts as the first answer.)
    const bool arrived = bytesSeen != received;
    if (arrived) {
        bytesSeen = received;
        lastData = now;
    }
    cc.answerWatchBytes_ = int64_t(*received);
    ++cc.answerWatchLooks_;
    if (viaGateway && gatewayStage.load() < GatewayStage::Computer) {
        // Connected to the gateway: its TLS handshake is under way (unless the client
        // thread has already gone further).
        GatewayStage connecting = GatewayStage::Connecting;
        if (gatewayStage.compare_exchange_strong(connecting, GatewayStage::Tls)) gatewayStageSince = now;
        return watchGateway(now, *received);
    }
    double silent = now - lastData;
    if (double answered = userAnsweredAt; answered >= 0) silent = std::min(silent, now - answered);
    const double timeout = ConnectionController::answerTimeout();
    if (silent < timeout) return std::min<DWORD>(kAnswerLookMs, DWORD(std::ceil((timeout - silent) * 1000)) + 5);
    // (Through a gateway its own bytes come on the same connection: what counts is whether
    // the computer answered through it.)
    const bool anyData = viaGateway ? computerAnswered.load() : *received > 0;
    return giveUp(!anyData       ? "RDP_SERVER_DID_NOT_ANSWER"
                  : cc.connected_ ? "RDP_SERVER_SENT_NO_SCREEN"
                                  : "RDP_SERVER_STOPPED_DURING_LOGIN",
                  "the server sent nothing for " + std::to_string(int(silent)) + " s");
}

DWORD Session::watchGateway(double now, uint64_t received) {
    if (received > kMaxGatewayAnswerBytes)
        return giveUp(gatewayText("RDP_GATEWAY_ANSWER_TOO_LONG", {std::to_string(kMaxGatewayAnswerBytes / 1024)}),
                      "the RD gateway sent " + std::to_string(received) + " bytes without getting anywhere");
    const GatewayStage stage = gatewayStage.load();
    double since = gatewayStageSince.load();
    if (double answered = userAnsweredAt; answered > since) since = answered;
    const double spent = now - since;
    const double timeout = ConnectionController::answerTimeout();
    if (spent < timeout) return std::min<DWORD>(kGatewayLookMs, DWORD(std::ceil((timeout - spent) * 1000)) + 5);
    const char* key = "RDP_GATEWAY_TUNNEL_TOO_SLOW";
    if (stage == GatewayStage::Tls) key = received > 0 ? "RDP_GATEWAY_TLS_TOO_SLOW" : "RDP_GATEWAY_DID_NOT_ANSWER";
    else if (stage == GatewayStage::HttpAnswer) key = "RDP_GATEWAY_NO_ANSWER_TO_SIGN_IN";
    return giveUp(gatewayText(key), "the RD gateway did not get through a stage in " + std::to_string(int(spent)) + " s");
}

DWORD Session::giveUp(const std::string& message, const std::string& why) {
    timedOut = true;
    sysLog(LogLevel::Error, "RDP session: " + why);
    // This alert ends the session: nothing else is said about the end.
    cc.wasExpectingDisconnection_ = true;
    cc.connectionErrorWithText(message);
    std::lock_guard<std::mutex> l(cc.sessionM_);
    abort = true;
    freerdp_abort_connect(instance);
    if (inConnect) shutDownConnectSockets();
    wake();
    return INFINITE;
}

// ---------------------------------------------------------------- main thread

void Session::wake() {
    {
        std::lock_guard<std::mutex> l(answerM);
        if (pendingAnswer) pendingAnswer->wake();
    }
    if (signalWrite < 0) return;
    const uint8_t two[2] = {0, 0};
    // A full pipe already wakes the thread; nothing is lost, since every wake-up takes
    // all queued input.
    ssize_t ignored = ::write(signalWrite, two, sizeof two);
    (void)ignored;
}

void Session::shutDownConnectSockets() {
    // The library waits in blocking reads while it connects, which a silent server could
    // hold for ever: the connection's own sockets (opened since the connect began, to the
    // server's port) are shut down, so that those reads fail at once.
    for (const auto& [inode, fd] : openSockets()) {
        if (socketsBefore.count(inode)) continue;
        int port = peerPort(fd);
        if (port > 0 && std::find(serverPorts.begin(), serverPorts.end(), port) != serverPorts.end())
            ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace rdp

// ---------------------------------------------------------------- the controller

RDPConnectionController::RDPConnectionController() {
    rdp::routeLibraryLog();
    rdp::guardSecurityTokens();
}

RDPConnectionController::~RDPConnectionController() {
    // The threads use this object to the end: they stop before any part of it goes.
    stopConnectionThread();
    stopSSHThread();
}

void RDPConnectionController::connectToServer(const ServerInfoRef& server) {
    if (server && !server->isRDP()) {
        ConnectionManager::sharedManager().connectToServer(server);
        return;
    }
    input_.reset();
    ConnectionController::connectToServer(server);
}

int RDPConnectionController::getScreenWidth() const { return serverInfo_ ? rdp::desktopWidthFor(*serverInfo_) : 1024; }
int RDPConnectionController::getScreenHeight() const { return serverInfo_ ? rdp::desktopHeightFor(*serverInfo_) : 768; }

void RDPConnectionController::doConnectToServer() {
    using rdp::ClientContext;
    using rdp::Session;
    connecting_ = true;
    hasDisconnectedFromRDP_ = false;
    lastErrorInfo_ = 0;
    answerWatchBytes_ = -1;
    answerWatchLooks_ = 0;
    useConnectionClock();
    const ServerInfo record = threadRecord();
    if (!sshInUse_) connectionStateUpdated();  // with a tunnel the SSH thread has done it

    Session session(*this);
    session.clock = &RunLoop::current().clock();
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::string why = std::strerror(errno);
        Logger::sharedLogger().error("Error creating signal pipe for RDP thread: " + why);
        connectionErrorWithText(formatString(L("RDP_SIGNAL_PIPE_FAILED"), {why}));
        return;
    }
    session.signalRead = fds[0];
    session.signalWrite = fds[1];
    session.watchWake = CreateEvent(nullptr, FALSE, FALSE, nullptr);

    RDP_CLIENT_ENTRY_POINTS entry{};
    entry.Size = sizeof entry;
    entry.Version = RDP_CLIENT_INTERFACE_VERSION;
    entry.ContextSize = sizeof(ClientContext);
    entry.ClientNew = Session::clientNew;
    entry.ClientStart = Session::clientStart;
    entry.ClientStop = Session::clientStop;
    rdpContext* context = freerdp_client_context_new(&entry);
    bool started = false;
    if (context) {
        reinterpret_cast<ClientContext*>(context)->session = &session;
        session.instance = context->instance;
        rdp::SessionSettingsInputs in;
        in.keyboardLayout = rdpKeyboardLayoutForMappingID(record.macScancodeKeyboardMappingID());
        in.cachePath = cacheDir() + "/rdpcache";
        makeDirs(in.cachePath);
        // The certificate is the computer's, by the address and port the record names.
        session.certificateHost = record.sshEnabled() || record.serverType() == 2 ? record.address()
                                                                                  : record.connectingAddress();
        session.certificatePort = record.sshEnabled() || record.serverType() == 2 ? record.port() : record.connectingPort();
        if (session.certificateHost.empty()) session.certificateHost = record.connectingAddress();
        // Through a gateway the library connects to the gateway alone.
        session.viaGateway = record.isRdpGatewayEnabled();
        if (session.viaGateway) {
            session.gatewayHost = record.rdpGatewayHostname();
            session.gatewayPort = rdp::gatewayPortFor(record);
            session.serverPorts = {session.gatewayPort};
        } else {
            session.serverPorts = {record.connectingPort()};
            // (Through a tunnel its local end answers for the computer.)
            if (!record.sshEnabled() && record.serverType() != 2) {
                session.probeHost = record.connectingAddress();
                session.probePort = record.connectingPort();
            }
        }
        if (!record.rdpUsername().empty())
            session.login = {record.rdpUsername(), rdp::sessionPasswordFor(record), record.rdpDomain()};
        if (record.isRdpGatewayEnabled())
            session.gatewayLogin = {rdp::gatewayUsernameFor(record), rdp::gatewayPasswordFor(record),
                                    rdp::gatewayDomainFor(record)};
        for (const auto& [inode, fd] : rdp::openSockets()) session.socketsBefore.insert(inode);
        if (rdp::applyRecordSettings(context->settings, record, in)) {
            std::lock_guard<std::mutex> l(sessionM_);
            if (!stopping_) {
                session_ = &session;
                started = freerdp_client_start(context) == 0;
                if (!started) session_ = nullptr;
            }
        }
    }
    if (started) {
        HANDLE thread = freerdp_client_get_thread(context);
        HANDLE handles[2] = {thread, session.watchWake};
        for (;;) {
            const DWORD woke = WaitForMultipleObjects(session.watchWake ? 2 : 1, handles, FALSE, session.watchAnswer());
            if (woke != WAIT_TIMEOUT && woke != WAIT_OBJECT_0 + 1) break;
        }
        DWORD exitCode = 0;
        GetExitCodeThread(thread, &exitCode);
        CloseHandle(thread);
        reinterpret_cast<ClientContext*>(context)->common.thread = nullptr;
        freerdp_client_stop(context);
    } else if (!stopping_) {
        connectionErrorWithText("Connection failed");
    }
    {
        std::lock_guard<std::mutex> l(sessionM_);
        session_ = nullptr;
    }
    // Work handed over after the client thread's last turn still answers.
    session.fb.reset();
    session.runTasks();
    // The one owner of the library context frees it, once, after its thread has ended.
    if (context) freerdp_client_context_free(context);
    ::close(session.signalRead);
    ::close(session.signalWrite);
    if (session.watchWake) CloseHandle(session.watchWake);
    connecting_ = false;
    connected_ = false;
}

void RDPConnectionController::interruptConnectionThread() {
    std::lock_guard<std::mutex> l(sessionM_);
    if (!session_) return;
    session_->abort = true;
    if (session_->instance) freerdp_abort_connect(session_->instance);
    if (session_->inConnect) session_->shutDownConnectSockets();
    session_->wake();
}

void RDPConnectionController::disconnect() {
    if (!connected_ && !connecting_) return;
    if (hasDisconnectedFromRDP_) {
        connected_ = false;
        return;
    }
    if (connected_) {
        connected_ = false;
        std::lock_guard<std::mutex> l(m_);
        if (queue_) queue_->setQuitting(true);
    }
    std::lock_guard<std::mutex> l(sessionM_);
    if (session_) {
        session_->abort = true;
        session_->wake();
    }
}

void RDPConnectionController::queueRdpEvent(const rdp::InputEvent& event) {
    std::lock_guard<std::mutex> l(sessionM_);
    if (!session_ || !connected_) return;
    {
        std::lock_guard<std::mutex> q(session_->queueM);
        session_->queue.push_back(event);
    }
    session_->wake();
}

void RDPConnectionController::takeScreenshot(std::function<void(FrameBufferImage)> done) {
    std::lock_guard<std::mutex> l(sessionM_);
    if (!session_ || !connected_) {
        performOnMainThread([done] { done({}); }, false);
        return;
    }
    rdp::Session* s = session_;
    {
        std::lock_guard<std::mutex> q(s->queueM);
        // Between two turns of the client thread the library paints nothing.
        s->tasks.push_back([s, done] {
            FrameBufferImage image;
            if (s->fb) image = s->fb->takeScreenshot();
            performOnMainThread([done, image] { done(image); }, false);
        });
    }
    s->wake();
}

void RDPConnectionController::sendKeyInput(const QuenloKeyEvent& event) {
    for (const auto& e : input_.keyEvent(event)) queueRdpEvent(e);
}

void RDPConnectionController::sendPointerInput(const _rfbPointerEventMsg& event) {
    for (const auto& e : input_.pointerEvent(event)) queueRdpEvent(e);
}

}  // namespace ql
