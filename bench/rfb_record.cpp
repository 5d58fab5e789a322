// Records what an RFB server sends after ServerInit, for the decoder benchmark.
//
//   rfb_record HOST PORT ENCODINGS SECONDS OUT
//
// ENCODINGS is a comma-separated list (e.g. 7,-251,-27). Speaks RFB 3.3 to 3.8 with
// security type None, asks for the client's 32-bit format, requests a full update and then
// incremental updates every 30 ms for SECONDS, waits until the server has been quiet for a
// second (so the stream ends between messages) and writes the recording.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "RecordingFile.h"

namespace {

using Clock = std::chrono::steady_clock;
// The single connection, opened by main before it calls a helper. readExact, read32 and sendAll
// all work on it, so none of them takes a socket argument.
int fd = -1;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "rfb_record: %s\n", why.c_str());
    std::exit(1);
}

// One recv may bring fewer bytes than asked for, so this loops until all n are in. End of stream
// or an error ends the process, so callers check nothing; n == 0 returns at once, as for an empty
// desktop name.
void readExact(uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) die("connection closed during the handshake");
        p += r;
        n -= size_t(r);
    }
}
// RFB numbers are big-endian: the bytes 0, 0, 1, 2 give 258. The casts keep a first byte of 128 or
// more from being shifted into the sign bit of an int.
uint32_t read32() {
    uint8_t b[4];
    readExact(b, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
// send may take only part of the buffer, hence the offset. MSG_NOSIGNAL turns a closed peer into
// an error return, so that die can report it instead of SIGPIPE ending the process.
void sendAll(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (w <= 0) die("send failed");
        off += size_t(w);
    }
}
void put16(std::vector<uint8_t>& b, uint32_t v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }

// Message type 3, the incremental flag, then x, y, width and height, big-endian: 10 bytes in all.
// A width of 1920 goes out as 7, 128.
std::vector<uint8_t> updateRequest(bool incremental, int w, int h) {
    std::vector<uint8_t> m{3, uint8_t(incremental ? 1 : 0)};
    put16(m, 0);
    put16(m, 0);
    put16(m, uint32_t(w));
    put16(m, uint32_t(h));
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: rfb_record HOST PORT ENCODINGS SECONDS OUT\n");
        return 2;
    }
    ql::bench::Recording rec;
    {
        std::stringstream ss(argv[3]);
        std::string item;
        while (std::getline(ss, item, ',')) rec.encodings.push_back(int32_t(std::stol(item)));
    }
    const double seconds = std::atof(argv[4]);

    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::atoi(argv[2])));
    // inet_pton takes numeric IPv4 addresses only, so HOST cannot be a name.
    if (::inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) die("bad address");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect");
    int one = 1;
    // Update requests are tiny; without this the kernel may hold one back until earlier data is
    // acknowledged, which would upset the pacing of the requests.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    uint8_t version[12];
    readExact(version, 12);
    if (std::memcmp(version, "RFB 003.", 8) != 0) die("not an RFB server");
    const int minor = std::atoi(std::string(reinterpret_cast<char*>(version) + 8, 3).c_str());
    // The minor version picks the handshake: 8 and above speak 3.8, 7 speaks 3.7, and anything
    // lower, such as 5, falls back to 3.3.
    const int use = minor >= 8 ? 8 : minor >= 7 ? 7 : 3;
    char reply[13];
    std::snprintf(reply, sizeof reply, "RFB 003.00%d\n", use);
    sendAll(std::vector<uint8_t>(reply, reply + 12));
    // In 3.3 the server alone decides the security type and sends it as 32 bits. From 3.7 on it
    // sends a count and a list of one-byte types, and the client answers with its choice.
    if (use == 3) {
        if (read32() != 1) die("the server wants a login (only security type None is spoken)");
    } else {
        uint8_t n;
        readExact(&n, 1);
        if (n == 0) die("the server refused the connection");
        std::vector<uint8_t> types(n);
        readExact(types.data(), n);
        bool none = false;
        for (uint8_t t : types) none |= t == 1;
        if (!none) die("the server does not offer security type None");
        sendAll({1});
        // With type None only 3.8 sends a result word. Reading one from a 3.7 server would wait
        // for bytes it does not send at this point.
        if (use == 8 && read32() != 0) die("security failed");
    }
    sendAll({1});  // shared
    // The fixed part of ServerInit: the size in bytes 0 to 3, the server's own pixel format in 4
    // to 19 (not used, as another is set below) and the name's length in 20 to 23.
    uint8_t si[24];
    readExact(si, 24);
    rec.width = uint16_t(si[0] << 8 | si[1]);
    rec.height = uint16_t(si[2] << 8 | si[3]);
    std::vector<uint8_t> name(uint32_t(si[20]) << 24 | uint32_t(si[21]) << 16 | uint32_t(si[22]) << 8 | si[23]);
    if (name.size() > 4096) die("desktop name too long");
    // The name is not kept, but it has to be read so that the recorded stream starts exactly at
    // the first server message.
    readExact(name.data(), name.size());

    // The client's 32-bit format: little-endian, true colour, 8 bits a component.
    const uint8_t pf[16] = {32, 32, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    std::memcpy(rec.pixelFormat, pf, 16);
    std::vector<uint8_t> spf{0, 0, 0, 0};
    spf.insert(spf.end(), pf, pf + 16);
    sendAll(spf);
    std::vector<uint8_t> se{2, 0};
    put16(se, uint32_t(rec.encodings.size()));
    for (int32_t e : rec.encodings) {
        // Encodings are signed 32-bit numbers sent in two's complement, high half first: -251 is
        // 0xFFFFFF05 and goes out as 0xFFFF, 0xFF05.
        put16(se, uint32_t(e) >> 16);
        put16(se, uint32_t(e) & 0xFFFF);
    }
    sendAll(se);
    sendAll(updateRequest(false, rec.width, rec.height));

    const auto start = Clock::now();
    auto lastRequest = start, lastData = start;
    uint8_t buf[1 << 16];
    while (true) {
        const auto t = Clock::now();
        const bool requesting = t - start < std::chrono::duration<double>(seconds);
        // Both conditions are needed: if SECONDS is 5 and the last bytes come at 5.4 s, recording
        // ends just after 6.4 s. Data that keeps coming puts the end off.
        if (!requesting && t - lastData > std::chrono::seconds(1)) break;
        if (requesting && t - lastRequest > std::chrono::milliseconds(30)) {
            sendAll(updateRequest(true, rec.width, rec.height));
            lastRequest = t;
        }
        pollfd p{fd, POLLIN, 0};
        // The 10 ms limit brings the loop back to the two time checks above even when the server
        // sends nothing; recv is called only when there is something to read.
        if (::poll(&p, 1, 10) <= 0) continue;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) die("the server closed the connection");
        rec.stream.insert(rec.stream.end(), buf, buf + r);
        lastData = Clock::now();
    }
    ::close(fd);

    FILE* out = std::fopen(argv[5], "wb");
    if (!out) die(std::string("cannot write ") + argv[5]);
    const auto h = rec.header();
    std::fwrite(h.data(), 1, h.size(), out);
    std::fwrite(rec.stream.data(), 1, rec.stream.size(), out);
    std::fclose(out);
    std::printf("%s: %dx%d, %zu bytes\n", argv[5], rec.width, rec.height, rec.stream.size());
    return 0;
}
