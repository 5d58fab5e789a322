// A small RDP server on FreeRDP's server side, run inside a test on 127.0.0.1: TLS with a
// certificate of its own, no login, a desktop of one colour sent as uncompressed bitmaps.
// It records the input events it receives (keyboard, Unicode, synchronize, mouse) and, on
// the test's word, ends the session with a given error information, drops the connection,
// resizes the desktop or sends a surface command. One client at a time. It may also be told
// to paint nothing when a client is activated (a server that never sends its screen).
#pragma once

#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/update.h>
#include <winpr/synch.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Command.h"

namespace ql::test {

class RdpTestServer {
public:
    struct Event {
        char kind;  // 'k' keyboard, 'u' Unicode, 's' synchronize, 'm' mouse
        uint16_t flags;
        uint16_t code;
        uint16_t x, y;
    };

    // What a client asked for when it connected, as the server read it from the wire.
    struct ClientRequest {
        bool received = false;
        uint32_t desktopWidth = 0, desktopHeight = 0;
        std::string alternateShell, workingDirectory;
        bool remoteConsoleAudio = false, audioPlayback = false;
        uint32_t performanceFlags = 0;
    };

    // A width or height of 0: the desktop takes the size the client asks for.
    explicit RdpTestServer(int width = 640, int height = 480, uint32_t colour = 0x3366CC)
        : width_(width), height_(height), colour_(colour), followClient_(width == 0 || height == 0) {
        char tmpl[] = "/tmp/rdp-test-server-XXXXXX";
        if (char* d = ::mkdtemp(tmpl)) dir_ = d;
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + dir_ + "/key.pem' -out '" + dir_ +
                          "/cert.pem' -days 2 -subj /CN=rdp-test-server >/dev/null 2>&1";
        if (!succeeds(cmd)) return;
        stop_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        command_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);  // reset by the session loop
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            return;
        }
        port_ = ntohs(a.sin_port);
        listener_ = freerdp_listener_new();
        listener_->info = this;
        listener_->PeerAccepted = peerAccepted;
        if (!listener_->OpenFromSocket(listener_, fd)) {
            ::close(fd);
            port_ = 0;
            return;
        }
        thread_ = std::thread([this] { listen(); });
    }

    ~RdpTestServer() {
        if (stop_) SetEvent(stop_);
        if (thread_.joinable()) thread_.join();
        for (auto& t : peers_)
            if (t.joinable()) t.join();
        if (listener_) {
            listener_->Close(listener_);
            freerdp_listener_free(listener_);
        }
        if (stop_) CloseHandle(stop_);
        if (command_) CloseHandle(command_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    uint16_t port() const { return port_; }
    std::string certificatePath() const { return dir_ + "/cert.pem"; }
    int width() const { return width_; }
    int height() const { return height_; }
    uint32_t colour() const { return colour_; }
    bool activated() const { return activated_; }
    // Whether the desktop is painted as a client is activated (yes unless told otherwise).
    void setPaintsOnActivation(bool paints) { paintsOnActivation_ = paints; }
    ClientRequest clientRequest() const {
        std::lock_guard<std::mutex> l(m_);
        return request_;
    }
    int connections() const { return connections_; }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> l(m_);
        return events_;
    }
    void clearEvents() {
        std::lock_guard<std::mutex> l(m_);
        events_.clear();
    }
    // Waits (up to `seconds`) until the events received satisfy `pred`.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred, double seconds = 30) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (pred(events())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred(events());
    }

    // Sends the error information, then closes the connection.
    void endWithErrorInfo(uint32_t code) {
        post([code](freerdp_peer* p) {
            freerdp_set_error_info(p->context->rdp, code);
            freerdp_send_error_info(p->context->rdp);
            return false;
        });
    }
    // Closes the connection without a word.
    void dropConnection() {
        post([](freerdp_peer*) { return false; });
    }
    // Tells the client the desktop has a new size (a deactivation and reactivation).
    void resizeDesktop(int w, int h) {
        post([this, w, h](freerdp_peer* p) {
            width_ = w;
            height_ = h;
            p->settings->DesktopWidth = uint32_t(w);
            p->settings->DesktopHeight = uint32_t(h);
            return p->update->DesktopResize(p->update->context) == TRUE;
        });
    }

    // Sends one surface command of a w x h rectangle at (x, y) in the codec `codecId`
    // (RDP_CODEC_ID_*) with `data` as its bitmap data. Without data, an uncompressed one
    // (32 bits a pixel) of the colour `colour`.
    void sendSurfaceBits(uint16_t codecId, int x, int y, int w, int h, uint32_t colour = 0,
                         std::vector<uint8_t> data = {}) {
        if (data.empty()) {
            data.resize(size_t(w) * size_t(h) * 4);
            for (size_t i = 0; i < data.size(); i += 4) {
                data[i] = uint8_t(colour);
                data[i + 1] = uint8_t(colour >> 8);
                data[i + 2] = uint8_t(colour >> 16);
                data[i + 3] = 0xFF;
            }
        }
        post([codecId, x, y, w, h, data](freerdp_peer* p) mutable {
            SURFACE_BITS_COMMAND cmd{};
            cmd.cmdType = CMDTYPE_STREAM_SURFACE_BITS;
            cmd.destLeft = uint32_t(x);
            cmd.destTop = uint32_t(y);
            cmd.destRight = uint32_t(x + w);
            cmd.destBottom = uint32_t(y + h);
            cmd.bmp.bpp = 32;
            cmd.bmp.codecID = codecId;
            cmd.bmp.width = uint16_t(w);
            cmd.bmp.height = uint16_t(h);
            cmd.bmp.bitmapDataLength = uint32_t(data.size());
            cmd.bmp.bitmapData = data.data();
            cmd.skipCompression = TRUE;
            return p->update->SurfaceBits(p->update->context, &cmd) == TRUE;
        });
    }

private:
    struct PeerContext {
        rdpContext context;
        RdpTestServer* server;
    };
    using Command = std::function<bool(freerdp_peer*)>;  // false ends the session

    void post(Command c) {
        {
            std::lock_guard<std::mutex> l(m_);
            commands_.push_back(std::move(c));
        }
        SetEvent(command_);
    }

    void record(Event e) {
        std::lock_guard<std::mutex> l(m_);
        events_.push_back(e);
    }
    static RdpTestServer* of(rdpInput* input) { return reinterpret_cast<PeerContext*>(input->context)->server; }

    void listen() {
        while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
            HANDLE handles[33];
            DWORD n = listener_->GetEventHandles(listener_, handles, 32);
            if (n == 0) break;
            handles[n++] = stop_;
            if (WaitForMultipleObjects(n, handles, FALSE, INFINITE) == WAIT_FAILED) break;
            if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
            if (!listener_->CheckFileDescriptor(listener_)) break;
        }
    }

    static BOOL peerAccepted(freerdp_listener* listener, freerdp_peer* client) {
        auto* self = static_cast<RdpTestServer*>(listener->info);
        std::lock_guard<std::mutex> l(self->m_);
        self->peers_.emplace_back([self, client] { self->serve(client); });
        return TRUE;
    }

    void serve(freerdp_peer* client) {
#if defined(__SANITIZE_ADDRESS__)
        // FreeRDP 2's server side never frees the certificate and key it reads for each
        // connection (tls_accept): what this server thread allocates is not checked.
        __lsan_disable();
#endif
        ++connections_;
        client->ContextSize = sizeof(PeerContext);
        if (!freerdp_peer_context_new(client)) {
            freerdp_peer_free(client);
            return;
        }
        reinterpret_cast<PeerContext*>(client->context)->server = this;
        rdpSettings* s = client->settings;
        freerdp_settings_set_string(s, FreeRDP_CertificateFile, (dir_ + "/cert.pem").c_str());
        freerdp_settings_set_string(s, FreeRDP_PrivateKeyFile, (dir_ + "/key.pem").c_str());
        s->RdpSecurity = FALSE;
        s->TlsSecurity = TRUE;
        s->NlaSecurity = FALSE;
        s->ColorDepth = 32;
        s->UnicodeInput = TRUE;
        s->RefreshRect = TRUE;
        s->SuppressOutput = TRUE;
        s->DesktopWidth = uint32_t(width_);
        s->DesktopHeight = uint32_t(height_);
        client->PostConnect = [](freerdp_peer* p) -> BOOL {
            auto* self = reinterpret_cast<PeerContext*>(p->context)->server;
            const rdpSettings* cs = p->settings;
            {
                std::lock_guard<std::mutex> l(self->m_);
                ClientRequest& r = self->request_;
                r.received = true;
                r.desktopWidth = cs->DesktopWidth;
                r.desktopHeight = cs->DesktopHeight;
                r.alternateShell = cs->AlternateShell ? cs->AlternateShell : "";
                r.workingDirectory = cs->ShellWorkingDirectory ? cs->ShellWorkingDirectory : "";
                r.remoteConsoleAudio = cs->RemoteConsoleAudio;
                r.audioPlayback = cs->AudioPlayback;
                r.performanceFlags = cs->PerformanceFlags;
            }
            if (self->followClient_) {
                self->width_ = int(cs->DesktopWidth);
                self->height_ = int(cs->DesktopHeight);
            }
            // The server decides the desktop's size.
            p->settings->DesktopWidth = uint32_t(self->width_);
            p->settings->DesktopHeight = uint32_t(self->height_);
            return p->update->DesktopResize(p->update->context);
        };
        client->Activate = [](freerdp_peer* p) -> BOOL {
            auto* self = reinterpret_cast<PeerContext*>(p->context)->server;
            self->activated_ = true;
            return !self->paintsOnActivation_ || self->paint(p);
        };
        client->input->KeyboardEvent = [](rdpInput* in, UINT16 flags, UINT16 code) -> BOOL {
            of(in)->record({'k', flags, code, 0, 0});
            return TRUE;
        };
        client->input->UnicodeKeyboardEvent = [](rdpInput* in, UINT16 flags, UINT16 code) -> BOOL {
            of(in)->record({'u', flags, code, 0, 0});
            return TRUE;
        };
        client->input->SynchronizeEvent = [](rdpInput* in, UINT32 flags) -> BOOL {
            of(in)->record({'s', uint16_t(flags), 0, 0, 0});
            return TRUE;
        };
        client->input->MouseEvent = [](rdpInput* in, UINT16 flags, UINT16 x, UINT16 y) -> BOOL {
            of(in)->record({'m', flags, 0, x, y});
            return TRUE;
        };
        client->update->RefreshRect = [](rdpContext*, BYTE, const RECTANGLE_16*) -> BOOL { return TRUE; };
        client->update->SuppressOutput = [](rdpContext*, BYTE, const RECTANGLE_16*) -> BOOL { return TRUE; };
        client->Initialize(client);
        bool go = true;
        while (go && WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
            HANDLE handles[34];
            DWORD n = client->GetEventHandles(client, handles, 32);
            if (n == 0) break;
            handles[n++] = stop_;
            handles[n++] = command_;
            if (WaitForMultipleObjects(n, handles, FALSE, INFINITE) == WAIT_FAILED) break;
            std::deque<Command> commands;
            {
                std::lock_guard<std::mutex> l(m_);
                ResetEvent(command_);
                commands.swap(commands_);
            }
            for (auto& c : commands) go = c(client) && go;
            if (!go) break;
            if (client->CheckFileDescriptor(client) != TRUE) break;
        }
        client->Disconnect(client);
        freerdp_peer_context_free(client);
        freerdp_peer_free(client);
        activated_ = false;
    }

    // The whole desktop in one colour, as uncompressed 64 x 64 bitmaps.
    bool paint(freerdp_peer* p) {
        const int tile = 64;
        std::vector<uint8_t> pixels(size_t(tile) * tile * 4);
        for (size_t i = 0; i < pixels.size(); i += 4) {
            pixels[i] = uint8_t(colour_);
            pixels[i + 1] = uint8_t(colour_ >> 8);
            pixels[i + 2] = uint8_t(colour_ >> 16);
            pixels[i + 3] = 0xFF;
        }
        for (int y = 0; y < height_; y += tile) {
            for (int x = 0; x < width_; x += tile) {
                BITMAP_DATA b{};
                b.destLeft = uint32_t(x);
                b.destTop = uint32_t(y);
                b.width = uint32_t(std::min(tile, width_ - x));
                b.height = uint32_t(std::min(tile, height_ - y));
                b.destRight = b.destLeft + b.width - 1;
                b.destBottom = b.destTop + b.height - 1;
                b.bitsPerPixel = 32;
                b.compressed = FALSE;
                b.bitmapLength = b.width * b.height * 4;
                b.bitmapDataStream = pixels.data();
                BITMAP_UPDATE u{};
                u.number = 1;
                u.rectangles = &b;
                if (!p->update->BitmapUpdate(p->update->context, &u)) return false;
            }
        }
        return true;
    }

    int width_, height_;
    uint32_t colour_;
    bool followClient_;
    ClientRequest request_;  // guarded by m_
    std::string dir_;
    uint16_t port_ = 0;
    HANDLE stop_ = nullptr;
    HANDLE command_ = nullptr;
    freerdp_listener* listener_ = nullptr;
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<std::thread> peers_;  // guarded by m_ while the listener runs
    std::vector<Event> events_;
    std::deque<Command> commands_;
    std::atomic<bool> activated_{false};
    std::atomic<bool> paintsOnActivation_{true};
    std::atomic<int> connections_{0};
};

}  // namespace ql::test
