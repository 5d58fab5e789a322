// Decodes each recorded server stream (see record.sh) with our readers and with
// libvncclient, on the same bytes in the same run, and prints megapixels per second for
// both and their ratio per recording. Also checks that both end with the same screen.
// Zlib and ZRLE are also set against zlib's inflate alone on the rectangles' compressed
// bytes, the floor for any decoder of them.
//
//   decode_bench [--socket] [DATA_DIR] [MIN_SECONDS]     defaults: bench/data, 1
// --socket feeds both decoders through a TCP connection on 127.0.0.1 instead of memory, so
// that the cost of each decoder's reads shows.
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <rfb/rfbclient.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingFile.h"
#include "session/rfb/FrameBufferUpdater.h"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;

struct BenchHost : UpdaterHost {
    FrameBuffer* fb = nullptr;
    DataConsumer* root = nullptr;
    const FrameBufferUpdater* updater = nullptr;
    uint64_t pixels = 0;
    std::string error;

    bool connected() const override { return true; }
    void connectionErrorWithTitle(const std::string&, const std::string& text) override { error = text; }
    DataConsumer* consumer() override { return root; }
    void sendData(const uint8_t*, size_t) override {}
    FrameBuffer* frameBuffer() override { return fb; }
    void finishedReceivingUpdate() override {}
    void updateScreenViewsWithRect(const FbRect& r) override {
        const int32_t e = updater ? updater->fburh().encoding : -1;
        if (e >= 0 && e < 1000) pixels += uint64_t(r.w) * uint64_t(r.h);  // pixel-carrying rectangles
    }
};

struct Outcome {
    double seconds = 0;
    uint64_t pixels = 0;
    uint64_t reads = 0;  // reads our consumer asked of its byte source
    std::vector<uint8_t> screen;
    std::string error;
};

// With --socket both decoders read the stream from a TCP connection on 127.0.0.1 that a
// thread fills, as a session reads its server; otherwise they read it from memory.
bool viaSocket = false;

// A TCP connection on 127.0.0.1 whose far end gets `bytes` written by a thread; the
// thread is joined and the descriptors closed when the feeder goes away.
struct Feeder {
    int fds[2] = {-1, -1};
    std::thread writer;
    explicit Feeder(const std::vector<uint8_t>& bytes) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(listener);
            return;
        }
        fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(listener);
            return;
        }
        fds[1] = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        int one = 1;
        ::setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        writer = std::thread([this, &bytes] {
            size_t off = 0;
            while (off < bytes.size()) {
                ssize_t w = ::send(fds[1], bytes.data() + off, std::min<size_t>(bytes.size() - off, 1 << 20), MSG_NOSIGNAL);
                if (w <= 0) break;
                off += size_t(w);
            }
            ::shutdown(fds[1], SHUT_WR);
        });
    }
    ~Feeder() {
        if (fds[0] >= 0) ::shutdown(fds[0], SHUT_RDWR);
        if (writer.joinable()) writer.join();
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// One pass of our decoder over the stream; `boundaries` (when given) gets the offset of
// every message start. For that pass each read hands over only what the current state
// still needs: a normal read asks for at least kReadAhead bytes and so usually runs past
// the end of a message, which would hide where the next one starts.
Outcome runOurs(const bench::Recording& rec, std::vector<size_t>* boundaries) {
    Outcome o;
    _rfbServerInitMsg sim;
    sim.framebufferWidth = rec.width;
    sim.framebufferHeight = rec.height;
    sim.format = _rfbPixelFormat::read(rec.pixelFormat);
    FrameBuffer fb("bench", sim);
    BenchHost host;
    host.fb = &fb;
    FrameBufferUpdater up(&host);
    host.root = &up;
    host.updater = &up;
    const uint8_t* src = rec.stream.data();
    const size_t n = rec.stream.size();
    size_t pos = 0;
    if (boundaries) boundaries->push_back(0);
    std::unique_ptr<Feeder> feeder;
    if (viaSocket && !boundaries) feeder = std::make_unique<Feeder>(rec.stream);
    const auto t0 = Clock::now();
    while (pos < n) {
        const int32_t got = up.receiveWith(
            [&](uint8_t* buf, size_t max) -> long {
                if (feeder) return long(::recv(feeder->fds[0], buf, max, 0));
                size_t k = std::min(max, n - pos);
                if (boundaries) {
                    const int32_t missing = up.expectedLength() - up.buffered();
                    k = std::min(k, size_t(missing > 0 ? missing : 1));
                }
                std::memcpy(buf, src + pos, k);
                return long(k);
            },
            nullptr);
        if (got <= 0 || up.state() == DataConsumer::kStateFailed || up.needToWaitForUserInput()) break;
        pos += size_t(got);
        ++o.reads;
        if (boundaries && up.state() == FrameBufferUpdater::kMessageType && up.buffered() == 0 && pos < n)
            boundaries->push_back(pos);
    }
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    o.pixels = host.pixels;
    o.error = host.error;
    if (o.error.empty() && pos != n) o.error = "stopped early";
    o.screen.assign(fb.buffer(), fb.buffer() + fb.bufferLength());
    return o;
}

void quiet(const char*, ...) {}

// libvncclient reading the same messages from memory through its playback path (each
// message preceded by a zero time stamp, so it never sleeps).
Outcome runLibvnc(const bench::Recording& rec, std::vector<uint8_t>& playback) {
    Outcome o;
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    rfbClient* cl = rfbGetClient(8, 3, 4);
    std::unique_ptr<Feeder> feeder;
    rfbVNCRec* vr = nullptr;
    if (viaSocket) {
        feeder = std::make_unique<Feeder>(rec.stream);
        cl->sock = feeder->fds[0];
    } else {
        cl->serverPort = -1;
        vr = static_cast<rfbVNCRec*>(std::malloc(sizeof(rfbVNCRec)));
        vr->file = fmemopen(playback.data(), playback.size(), "rb");
        vr->tv.tv_sec = 0;
        vr->tv.tv_usec = 0;
        vr->readTimestamp = FALSE;
        vr->doNotSleep = TRUE;
        cl->vncRec = vr;
    }
    const _rfbPixelFormat pf = _rfbPixelFormat::read(rec.pixelFormat);
    cl->format.bitsPerPixel = pf.bitsPerPixel;
    cl->format.depth = pf.depth;
    cl->format.bigEndian = pf.bigEndian;
    cl->format.trueColour = pf.trueColour;
    cl->format.redMax = pf.redMax;
    cl->format.greenMax = pf.greenMax;
    cl->format.blueMax = pf.blueMax;
    cl->format.redShift = pf.redShift;
    cl->format.greenShift = pf.greenShift;
    cl->format.blueShift = pf.blueShift;
    cl->si.framebufferWidth = rec.width;
    cl->si.framebufferHeight = rec.height;
    cl->si.format = cl->format;
    cl->width = rec.width;
    cl->height = rec.height;
    const size_t bytes = size_t(rec.width) * rec.height * (pf.bitsPerPixel / 8);
    cl->frameBuffer = static_cast<uint8_t*>(std::calloc(bytes, 1));
    const auto t0 = Clock::now();
    while (HandleRFBServerMessage(cl)) {
    }
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (vr && !std::feof(vr->file) && std::ftell(vr->file) != long(playback.size())) o.error = "stopped early";
    o.screen.assign(cl->frameBuffer, cl->frameBuffer + bytes);
    if (vr) std::fclose(vr->file);
    std::free(cl->frameBuffer);
    cl->sock = RFB_INVALID_SOCKET;  // the feeder closes it
    rfbClientCleanup(cl);           // frees the playback record
    return o;
}

std::vector<uint8_t> playbackOf(const bench::Recording& rec, const std::vector<size_t>& boundaries) {
    std::vector<uint8_t> out;
    out.reserve(rec.stream.size() + boundaries.size() * sizeof(timeval));
    for (size_t i = 0; i < boundaries.size(); ++i) {
        const size_t end = i + 1 < boundaries.size() ? boundaries[i + 1] : rec.stream.size();
        out.insert(out.end(), sizeof(timeval), 0);
        out.insert(out.end(), rec.stream.begin() + long(boundaries[i]), rec.stream.begin() + long(end));
    }
    return out;
}

// Pixels that differ (the unused top byte of 32-bit pixels ignored).
long differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int bytesPerPixel) {
    if (a.size() != b.size()) return -1;
    long bad = 0;
    for (size_t i = 0; i < a.size(); i += size_t(bytesPerPixel)) {
        const int n = bytesPerPixel == 4 ? 3 : bytesPerPixel;
        if (std::memcmp(&a[i], &b[i], size_t(n)) != 0) ++bad;
    }
    return bad;
}

std::string kindOf(const bench::Recording& rec) {
    bool jpeg = false;
    for (int32_t e : rec.encodings) jpeg |= e >= -32 && e <= -23;
    switch (rec.encodings.empty() ? -1 : rec.encodings[0]) {
        case 0: return "Raw";
        case 5: return "Hextile";
        case 6: return "Zlib";
        case 16: return "ZRLE";
        case 7: return jpeg ? "Tight JPEG" : "Tight lossless";
        default: return "other";
    }
}

double targetRatio(const std::string& kind) { return kind == "Hextile" ? 1.5 : 1.0; }
// Zlib and ZRLE against inflate alone on the same bytes.
constexpr double kInflateTarget = 0.9;

// The compressed bytes of a Zlib or ZRLE recording's rectangles in stream order (one zlib
// stream for the connection); empty when the stream holds a message or an encoding that
// is not expected there.
std::vector<uint8_t> zlibPayloads(const bench::Recording& rec) {
    const std::vector<uint8_t>& s = rec.stream;
    const size_t bpp = rec.pixelFormat[0] / 8;
    std::vector<uint8_t> out;
    size_t p = 0;
    auto has = [&](size_t k) { return k <= s.size() && p <= s.size() - k; };
    auto u16 = [&](size_t at) { return size_t(s[at]) << 8 | s[at + 1]; };
    auto u32 = [&](size_t at) { return size_t(s[at]) << 24 | size_t(s[at + 1]) << 16 | size_t(s[at + 2]) << 8 | s[at + 3]; };
    while (p < s.size()) {
        switch (s[p]) {
            case 0: {  // FramebufferUpdate
                if (!has(4)) return {};
                const size_t rects = u16(p + 2);
                p += 4;
                for (size_t i = 0; i < rects; ++i) {
                    if (!has(12)) return {};
                    const size_t w = u16(p + 4), h = u16(p + 6);
                    const auto enc = int32_t(uint32_t(u32(p + 8)));
                    p += 12;
                    if (enc == -224) break;  // LastRect
                    size_t len = 0;
                    if (enc == 6 || enc == 16) {
                        if (!has(4)) return {};
                        len = u32(p);
                        p += 4;
                        if (!has(len)) return {};
                        out.insert(out.end(), s.begin() + long(p), s.begin() + long(p + len));
                    } else if (enc == 0) {
                        len = w * h * bpp;
                    } else if (enc == 1) {
                        len = 4;
                    } else if (enc != -223) {  // DesktopSize carries nothing
                        return {};
                    }
                    if (!has(len)) return {};
                    p += len;
                }
                break;
            }
            case 1:  // SetColourMapEntries
                if (!has(6)) return {};
                p += 6 + 6 * u16(p + 4);
                break;
            case 2: p += 1; break;  // Bell
            case 3:                 // ServerCutText
                if (!has(8)) return {};
                p += 8 + u32(p + 4);
                break;
            default: return {};
        }
    }
    return out;
}

// The best time of inflating `z` as one stream into a scratch buffer that stays in the
// cache, as raw deflate data past its two-byte header (no checksum: a decoder need not
// compute one); < 0 when it is not a zlib stream.
double inflateSeconds(const std::vector<uint8_t>& z, double minSeconds) {
    if (z.size() < 2 || (z[0] & 0x0F) != Z_DEFLATED || ((z[0] << 8) | z[1]) % 31 != 0 || (z[1] & 0x20)) return -1;
    std::vector<uint8_t> out(128 * 1024);
    double best = 1e9, total = 0;
    for (int i = 0; i < 3 || total < minSeconds; ++i) {
        z_stream zs{};
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return -1;
        const auto t0 = Clock::now();
        zs.next_in = const_cast<Bytef*>(z.data() + 2);
        zs.avail_in = uInt(z.size() - 2);
        int r = Z_OK;
        while (zs.avail_in > 0 && r == Z_OK) {
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            r = inflate(&zs, Z_SYNC_FLUSH);
        }
        const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
        inflateEnd(&zs);
        if (r != Z_OK && r != Z_STREAM_END && !(r == Z_BUF_ERROR && zs.avail_in == 0)) return -1;
        best = std::min(best, sec);
        total += sec;
    }
    return best;
}

// memcpy of `bytes` from one fresh buffer to another, as the recordings stream from memory.
double memcpyMBps(size_t bytes, double minSeconds) {
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    double best = 1e9, total = 0;
    for (int i = 0; i < 3 || total < minSeconds; ++i) {
        const auto t0 = Clock::now();
        std::memcpy(b.data(), a.data(), bytes);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::min(best, s);
        total += s;
        a[size_t(i) % bytes] = b[size_t(i) * 7 % bytes];
    }
    return double(bytes) / best / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays with the process, so that runs after the first find their buffers
    // already mapped, as a running session does (both decoders alike).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, -1);
    if (argc > 1 && std::string(argv[1]) == "--socket") {
        viaSocket = true;
        --argc;
        ++argv;
    }
    const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::path(QUENLO_BENCH_DIR) / "data";
    const double minSeconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    std::printf("decoding from %s\n", viaSocket ? "a TCP connection on 127.0.0.1" : "memory");
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(dir))
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".rfbrec") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "decode_bench: no recordings (*.rfbrec) in %s; make them with bench/record.sh\n", dir.c_str());
        return 1;
    }
    // "reads" is how many reads our byte consumer made (each a recv() on a real socket).
    std::printf("%-28s %-15s %9s %9s %9s %12s %12s %7s %7s  %s\n", "recording", "encoding", "MB", "Mpixels", "kreads",
                "quenlo MP/s", "libvnc MP/s", "ratio", "target", "same screen");
    int missed = 0;
    for (const auto& f : files) {
        bench::Recording rec;
        std::string why;
        if (!rec.load(f.string(), why)) {
            std::printf("%-28s %s\n", f.filename().c_str(), why.c_str());
            continue;
        }
        const std::string kind = kindOf(rec);
        std::vector<size_t> boundaries;
        Outcome first = runOurs(rec, &boundaries);
        if (!first.error.empty()) {
            std::printf("%-28s %-15s our decoder failed: %s\n", f.filename().c_str(), kind.c_str(), first.error.c_str());
            continue;
        }
        std::vector<uint8_t> playback = playbackOf(rec, boundaries);
        double ours = 1e9, theirs = 1e9, spentOurs = 0, spentTheirs = 0;
        Outcome lib;
        uint64_t reads = 0;
        for (int i = 0; i < 3 || spentOurs < minSeconds; ++i) {
            Outcome o = runOurs(rec, nullptr);
            reads = o.reads;
            ours = std::min(ours, o.seconds);
            spentOurs += o.seconds;
        }
        for (int i = 0; i < 3 || spentTheirs < minSeconds; ++i) {
            lib = runLibvnc(rec, playback);
            theirs = std::min(theirs, lib.seconds);
            spentTheirs += lib.seconds;
        }
        const double mp = double(first.pixels) / 1e6;
        const double ratio = theirs / ours;
        const long diff = differences(first.screen, lib.screen, rec.pixelFormat[0] / 8);
        const double target = targetRatio(kind);
        if (ratio < target) ++missed;
        std::string same = "yes";
        if (diff != 0) {
            same = std::to_string(diff);
            same += " pixels differ";
            if (!lib.error.empty()) {
                same += " (libvncclient: ";
                same += lib.error;
                same += ")";
            }
        }
        std::printf("%-28s %-15s %9.1f %9.1f %9.1f %12.1f %12.1f %7.2f %7.2f  %s\n", f.filename().c_str(), kind.c_str(),
                    double(rec.stream.size()) / 1e6, mp, double(reads) / 1e3, mp / ours, mp / theirs, ratio, target, same.c_str());
        if (kind == "Zlib" || kind == "ZRLE") {
            const std::vector<uint8_t> z = zlibPayloads(rec);
            const double inflating = z.empty() ? -1 : inflateSeconds(z, minSeconds);
            if (inflating <= 0) {
                std::printf("%-28s %-15s inflate alone: the compressed bytes could not be taken apart\n", "", "");
            } else {
                const double ofInflate = inflating / ours;
                if (ofInflate < kInflateTarget) ++missed;
                std::printf("%-28s %-15s inflate alone on the same %.1f MB: %.1f MP/s; quenlo at %.2f of it (target %.2f)\n",
                            "", "", double(z.size()) / 1e6, mp / inflating, ofInflate, kInflateTarget);
            }
        }
        if (kind == "Raw") {
            // Raw against one memcpy of the same number of bytes, buffer to buffer.
            const double memcpySpeed = memcpyMBps(rec.stream.size(), minSeconds);
            const double rawMBps = double(rec.stream.size()) / ours / 1e6;
            std::printf("%-28s %-15s Raw: %.0f MB/s of stream, memcpy of as many bytes %.0f MB/s (%.0f%%)\n", "", "",
                        rawMBps, memcpySpeed, 100 * rawMBps / memcpySpeed);
        }
    }
    std::printf("%d figure(s) below their target\n", missed);
    return 0;
}
