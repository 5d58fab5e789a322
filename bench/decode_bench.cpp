// Decodes each recorded server stream (see record.sh) with our readers and with
// libvncclient, on the same bytes in the same run, and prints megapixels per second for
// both and their ratio per recording. Also checks that both end with the same screen.
// Zlib and ZRLE are also set against zlib's inflate alone on the rectangles' compressed
// bytes, and Raw against one memcpy of as many bytes: the floors for any decoder of them.
//
// Every figure is thread CPU time (CLOCK_THREAD_CPUTIME_ID), so that other work on a busy
// machine does not count. Each recording is timed in repeats that take every contender
// in turn (the order turning round from one repeat to the next); each figure is printed
// as the median [min, max] of the repeats, each ratio from the timings of one repeat.
//
//   decode_bench [--socket] [--repeats N] [--only TEXT] [DATA_DIR] [MIN_SECONDS]
// --socket feeds both decoders through a TCP connection on 127.0.0.1 instead of memory, so
// that the cost of each decoder's reads shows. --repeats: at least 5 (the default) for
// figures to quote. --only: recordings whose file name holds TEXT. DATA_DIR defaults to
// bench/data; MIN_SECONDS (default 0.2) is the least CPU time of one timing, for which a
// short recording is decoded several times over.
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <rfb/rfbclient.h>
#include <zlib.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingFile.h"
#include "session/rfb/FrameBufferUpdater.h"

namespace {

using namespace ql;

// CPU time of the calling thread: what a decoder costs, whatever else the machine runs.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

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
    const double t0 = cpuSeconds();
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
    o.seconds = cpuSeconds() - t0;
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
    const double t0 = cpuSeconds();
    while (HandleRFBServerMessage(cl)) {
    }
    o.seconds = cpuSeconds() - t0;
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
// Zlib and ZRLE against inflate alone on the same bytes, Raw against memcpy.
constexpr double kInflateTarget = 0.9;
constexpr double kMemcpyTarget = 0.8;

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

// Inflates `z` as one stream into a 128 KB scratch buffer that stays in the cache, as raw
// deflate data past its two-byte header (no checksum: a decoder need not compute one).
// Returns the thread CPU seconds, or < 0 when it is not a zlib stream.
double inflateOnce(const std::vector<uint8_t>& z, std::vector<uint8_t>& out) {
    if (z.size() < 2 || (z[0] & 0x0F) != Z_DEFLATED || ((z[0] << 8) | z[1]) % 31 != 0 || (z[1] & 0x20)) return -1;
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return -1;
    const double t0 = cpuSeconds();
    zs.next_in = const_cast<Bytef*>(z.data() + 2);
    zs.avail_in = uInt(z.size() - 2);
    int r = Z_OK;
    while (zs.avail_in > 0 && r == Z_OK) {
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        r = inflate(&zs, Z_SYNC_FLUSH);
    }
    const double sec = cpuSeconds() - t0;
    inflateEnd(&zs);
    if (r != Z_OK && r != Z_STREAM_END && !(r == Z_BUF_ERROR && zs.avail_in == 0)) return -1;
    return sec;
}

// One memcpy of `a` into `b` (two buffers as large as the recording's stream).
double memcpyOnce(std::vector<uint8_t>& a, std::vector<uint8_t>& b, int round) {
    const double t0 = cpuSeconds();
    std::memcpy(b.data(), a.data(), a.size());
    const double s = cpuSeconds() - t0;
    a[size_t(round) % a.size()] = b[size_t(round) * 7 % b.size()];  // keeps the copy from being optimised away
    return s;
}

// Repeats `once` (which returns CPU seconds of one pass, < 0 on failure) until at least
// `minSeconds` of CPU time went into it; returns the seconds of one pass on average.
template <class F>
double timed(F&& once, double minSeconds) {
    double total = 0;
    int passes = 0;
    do {
        const double s = once();
        if (s < 0) return -1;
        total += s;
        ++passes;
    } while (total < minSeconds);
    return total / passes;
}

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.min = v.front();
    s.max = v.back();
    return s;
}

std::string show(const Spread& s, const char* fmt) {
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, fmt, s.median);
    std::snprintf(b, sizeof b, fmt, s.min);
    std::snprintf(c, sizeof c, fmt, s.max);
    return std::string(a) + " [" + b + ", " + c + "]";
}

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    double one = 0, five = 0;
    f >> one >> five;
    char b[96];
    std::snprintf(b, sizeof b, "load average %.1f (1 min), %.1f (5 min) on %u cores", one, five,
                  std::thread::hardware_concurrency());
    return b;
}

struct Verdict {
    std::string recording, comparison;
    Spread ratio;
    double target = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays with the process, so that runs after the first find their buffers
    // already mapped, as a running session does (both decoders alike).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, -1);
    int repeats = 5;
    std::string only;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--socket") {
            viaSocket = true;
        } else if (a == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr,
                         "usage: decode_bench [--socket] [--repeats N] [--only TEXT] [DATA_DIR] [MIN_SECONDS]\n");
            return 2;
        } else {
            args.push_back(a);
        }
    }
    const std::filesystem::path dir =
        !args.empty() ? std::filesystem::path(args[0]) : std::filesystem::path(QUENLO_BENCH_DIR) / "data";
    const double minSeconds = args.size() > 1 ? std::atof(args[1].c_str()) : 0.2;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(dir))
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".rfbrec" && e.path().filename().string().find(only) != std::string::npos)
                files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "decode_bench: no recordings (*.rfbrec) in %s; make them with bench/record.sh\n", dir.c_str());
        return 1;
    }
    std::printf("decoding from %s; thread CPU time, %d alternating repeats of at least %.2f s each, "
                "median [min, max]\n",
                viaSocket ? "a TCP connection on 127.0.0.1" : "memory", repeats, minSeconds);
    std::printf("at the start: %s\n", loadAverage().c_str());
    std::fflush(stdout);
    std::vector<Verdict> verdicts;
    for (const auto& f : files) {
        bench::Recording rec;
        std::string why;
        if (!rec.load(f.string(), why)) {
            std::printf("%s: %s\n", f.filename().c_str(), why.c_str());
            continue;
        }
        const std::string kind = kindOf(rec);
        const std::string name = f.filename().string();
        std::vector<size_t> boundaries;
        Outcome first = runOurs(rec, &boundaries);
        if (!first.error.empty()) {
            std::printf("%s (%s): our decoder failed: %s\n", name.c_str(), kind.c_str(), first.error.c_str());
            continue;
        }
        std::vector<uint8_t> playback = playbackOf(rec, boundaries);
        const double mp = double(first.pixels) / 1e6;
        const bool zlibFloor = kind == "Zlib" || kind == "ZRLE";
        const bool memcpyFloor = kind == "Raw";
        std::vector<uint8_t> z = zlibFloor ? zlibPayloads(rec) : std::vector<uint8_t>{};
        std::vector<uint8_t> scratch(zlibFloor ? 128 * 1024 : 0);
        std::vector<uint8_t> copyFrom(memcpyFloor ? rec.stream.size() : 0, 1), copyTo(copyFrom.size(), 2);
        bool floorFailed = zlibFloor && z.empty();

        // One repeat times each contender once; the order turns round from one repeat to
        // the next, so that neither always runs on a warmer cache or a quieter machine.
        std::vector<double> oursMPs, theirsMPs, floorRate, vsTheirs, vsFloor;
        Outcome lib;
        uint64_t reads = 0;
        for (int rep = 0; rep < repeats; ++rep) {
            double ours = 0, theirs = 0, floor = -1;
            auto runOursTimed = [&] {
                ours = timed(
                    [&] {
                        Outcome o = runOurs(rec, nullptr);
                        reads = o.reads;
                        return o.error.empty() ? o.seconds : -1.0;
                    },
                    minSeconds);
            };
            auto runTheirsTimed = [&] {
                theirs = timed(
                    [&] {
                        lib = runLibvnc(rec, playback);
                        return lib.seconds;
                    },
                    minSeconds);
            };
            auto runFloorTimed = [&] {
                if (zlibFloor && !floorFailed) floor = timed([&] { return inflateOnce(z, scratch); }, minSeconds);
                if (memcpyFloor) floor = timed([&] { return memcpyOnce(copyFrom, copyTo, rep); }, minSeconds);
                if (zlibFloor && floor < 0) floorFailed = true;
            };
            if (rep % 2 == 0) {
                runOursTimed();
                runTheirsTimed();
                runFloorTimed();
            } else {
                runFloorTimed();
                runTheirsTimed();
                runOursTimed();
            }
            if (ours <= 0 || theirs <= 0) break;
            oursMPs.push_back(mp / ours);
            theirsMPs.push_back(mp / theirs);
            vsTheirs.push_back(theirs / ours);
            if (floor > 0) {
                // Raw is set against memcpy in bytes per second: the stream's bytes through
                // our decoder against as many bytes through one memcpy.
                floorRate.push_back(memcpyFloor ? double(rec.stream.size()) / floor / 1e6 : mp / floor);
                vsFloor.push_back(floor / ours);
            }
        }
        if (oursMPs.empty()) {
            std::printf("%s (%s): a timed run failed\n", name.c_str(), kind.c_str());
            continue;
        }
        const long diff = differences(first.screen, lib.screen, rec.pixelFormat[0] / 8);
        std::string same = "same screen";
        if (diff != 0) {
            same = std::to_string(diff) + " pixels differ";
            if (!lib.error.empty()) same += " (libvncclient: " + lib.error + ")";
        }
        std::printf("%s (%s): %.1f MB, %.1f Mpixels, %.1f k reads, %s\n", name.c_str(), kind.c_str(),
                    double(rec.stream.size()) / 1e6, mp, double(reads) / 1e3, same.c_str());
        std::printf("  %-34s %s MP/s\n", "quenlo", show(spreadOf(oursMPs), "%.1f").c_str());
        std::printf("  %-34s %s MP/s\n", "libvncclient", show(spreadOf(theirsMPs), "%.1f").c_str());
        const Spread r = spreadOf(vsTheirs);
        std::printf("  %-34s %s (target %.2f)\n", "quenlo / libvncclient", show(r, "%.2f").c_str(), targetRatio(kind));
        verdicts.push_back({name, "quenlo / libvncclient", r, targetRatio(kind)});
        if (zlibFloor && floorFailed) {
            std::printf("  inflate alone: the compressed bytes could not be taken apart\n");
        } else if (zlibFloor) {
            char what[64];
            std::snprintf(what, sizeof what, "inflate alone (%.1f MB)", double(z.size()) / 1e6);
            std::printf("  %-34s %s MP/s\n", what, show(spreadOf(floorRate), "%.1f").c_str());
            const Spread q = spreadOf(vsFloor);
            std::printf("  %-34s %s (target %.2f)\n", "quenlo / inflate alone", show(q, "%.2f").c_str(), kInflateTarget);
            verdicts.push_back({name, "quenlo / inflate alone", q, kInflateTarget});
        } else if (memcpyFloor) {
            std::vector<double> rawMBps;
            for (double v : oursMPs) rawMBps.push_back(v / mp * double(rec.stream.size()) / 1e6);
            std::printf("  %-34s %s MB/s of stream\n", "quenlo", show(spreadOf(rawMBps), "%.0f").c_str());
            std::printf("  %-34s %s MB/s\n", "memcpy of as many bytes", show(spreadOf(floorRate), "%.0f").c_str());
            const Spread q = spreadOf(vsFloor);
            std::printf("  %-34s %s (target %.2f)\n", "quenlo / memcpy", show(q, "%.2f").c_str(), kMemcpyTarget);
            verdicts.push_back({name, "quenlo / memcpy", q, kMemcpyTarget});
        }
        std::fflush(stdout);
    }
    std::printf("at the end: %s\n\n", loadAverage().c_str());
    std::printf("%-28s %-24s %-26s %7s\n", "recording", "speed ratio", "median [min, max]", "target");
    int missed = 0;
    for (const Verdict& v : verdicts) {
        const bool met = v.ratio.median >= v.target;
        missed += met ? 0 : 1;
        std::printf("%-28s %-24s %-26s %7.2f%s\n", v.recording.c_str(), v.comparison.c_str(), show(v.ratio, "%.2f").c_str(),
                    v.target, met ? "" : "  below");
    }
    std::printf("%d figure(s) below their target (by the median)\n", missed);
    return 0;
}
