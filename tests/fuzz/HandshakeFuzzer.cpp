// libFuzzer target over the RFB handshake: greeting, security types, the VNC, hosted and
// Apple logins, failure reasons and ServerInit, with what follows handed to a recording
// consumer. Input: byte 0 picks the record (bit 0 Mac login, bit 1 the hosted provider's
// computer type, bit 2 continuous updates, bit 3 multi-monitor, bits 4-6 the effective
// quality, bit 7 a saved password), byte 1 the piece size of the second run; the rest is
// what a server sends. Every input runs twice, once in one piece and once in small
// pieces: both runs must end the same way, since segmentation must never matter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/SysLog.h"
#include "session/rfb/VNCConsumer.h"
#include "unit/rfb/FakeHandshakeHost.h"

namespace {

using namespace ql;
using ql::test::FakeHandshakeHost;
using ql::test::RecordingConsumer;

struct Run {
    FakeHandshakeHost host;
    std::unique_ptr<VNCConsumer> consumer;
    RecordingConsumer* after = nullptr;

    explicit Run(uint8_t record) {
        host.authType = record & 1;
        host.compType = record & 2 ? 5 : 0;
        host.enabled = {7, -251, -27, 6, 16, 5, 2, -239, 1100, 1, -208, -223, -224, 0};
        if (record & 4) host.enabled.push_back(1101);
        if (record & 8) host.enabled.push_back(1105);
        host.quality = (record >> 4) & 7;
        host.savePass = (record & 0x80) != 0;
        host.pass = "secret";
        host.temp = "typed";
        host.user = "user";
        host.sshUser = "hosted user";
        host.sshPass = "hosted secret";
        auto rec = std::make_unique<RecordingConsumer>(&host);
        after = rec.get();
        consumer = std::make_unique<VNCConsumer>(&host, std::move(rec));
        host.root = consumer.get();
    }

    // What must not depend on how the bytes arrived (the client's own bytes may: the Apple
    // login makes a new key pair every time).
    std::string outcome() const {
        std::string o = "state " + std::to_string(consumer->state()) + " handshake " +
                        std::to_string(consumer->handshaker()->state()) + " version " +
                        std::to_string(consumer->handshaker()->version());
        for (const auto& a : host.alerts) o += " alert " + std::to_string(a.kind) + "/" + a.title + "/" + a.text;
        for (const auto& n : host.completedNames) o += " name " + n;
        o += " flags " + std::to_string(host.leopard_) + std::to_string(host.invalidServer) +
             std::to_string(host.incorrectPassword) + std::to_string(host.wasExpectingDisconnection) +
             std::to_string(host.isLion) + " auth " + std::to_string(host.authType) + " quality " +
             std::to_string(host.quality) + " requests " + std::to_string(host.updateRequests.size()) + " after " +
             std::to_string(after->received.size());
        return o;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ql::setSysLogSink([](ql::LogLevel, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t record = data[0];
    const size_t piece = data[1] % 13 + 1;
    const uint8_t* stream = data + 2;
    const size_t n = size - 2;

    Run whole(record);
    if (n > 0) whole.consumer->receiveBytes(stream, n);

    Run pieces(record);
    fuzz::feedInPieces(*pieces.consumer, stream, n, piece);

    // A completed handshake leaves a screen the frame buffer can take.
    for (const Run* r : {&whole, &pieces}) {
        if (r->host.completedNames.empty()) continue;
        const _rfbServerInitMsg& sim = r->host.completedSim;
        const int bpp = sim.format.bitsPerPixel;
        if (bpp != 8 && bpp != 16 && bpp != 32) {
            std::fprintf(stderr, "handshake completed with %d bits per pixel\n", bpp);
            std::abort();
        }
    }
    const std::string a = whole.outcome(), b = pieces.outcome();
    if (a != b) {
        std::fprintf(stderr, "segmentation changed the result:\n  whole:  %s\n  pieces: %s\n", a.c_str(), b.c_str());
        std::abort();
    }
    return 0;
}
