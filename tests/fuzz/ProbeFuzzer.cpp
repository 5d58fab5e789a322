// libFuzzer target over the VNC probe's reading of a server's greeting, security types and
// Apple parameters. Input: byte 0 is the piece size of the second run; the rest is what the
// server sends. Every input runs twice, in one piece and in small pieces: both must end
// with the same results and exactly one report at most.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/VNCProbe.h"

namespace {

using namespace ql;

struct Report : VNCProbeDelegate {
    int reports = 0;
    void probeDidComplete(VNCProbe&) override { ++reports; }
};

struct Outcome {
    int reports, state, osType;
    bool ok, vnc, dh, lion;
    std::string version;
    bool operator==(const Outcome& o) const {
        return reports == o.reports && state == o.state && osType == o.osType && ok == o.ok && vnc == o.vnc &&
               dh == o.dh && lion == o.lion && version == o.version;
    }
};

Outcome run(const uint8_t* data, size_t size, size_t piece) {
    Report r;
    VNCProbe p;
    p.setDelegate(&r);
    for (size_t off = 0; off < size; off += piece) p.receiveBytes(data + off, std::min(piece, size - off));
    return {r.reports, p.rfbHandshakeState(), p.osType(), p.didSucceed(), p.supportsVNCAuthentication(),
            p.supportsDHAuthentication(), p.isLion(), p.vncVersion()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t piece = size_t(data[0] % 16) + 1;
    ++data, --size;
    Outcome whole = run(data, size, size ? size : 1);
    Outcome pieces = run(data, size, piece);
    if (whole.reports > 1 || !(whole == pieces)) std::abort();
    return 0;
}
