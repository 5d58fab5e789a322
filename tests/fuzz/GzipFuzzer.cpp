// libFuzzer target over gzip inflation, as the import of a mailed server list uses it.
// Whatever the bytes: no crash, output within the cap, and what inflates compresses and
// inflates back to itself.
#include <cstdio>
#include <cstdlib>

#include "catalogue/Gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ql;
    constexpr size_t kCap = 1 << 20;
    auto out = gzipInflate(Bytes(data, data + size), kCap);
    if (!out) return 0;
    if (out->size() > kCap) {
        std::fprintf(stderr, "inflated past the cap\n");
        std::abort();
    }
    auto packed = gzipDeflate(*out);
    auto back = packed ? gzipInflate(*packed, kCap) : std::nullopt;
    if (!back || *back != *out) {
        std::fprintf(stderr, "inflated content did not round-trip\n");
        std::abort();
    }
    return 0;
}
