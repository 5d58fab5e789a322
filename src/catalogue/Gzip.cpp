#include "catalogue/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace ql {

std::optional<Bytes> gzipDeflate(const Bytes& input) {
    if (input.empty()) return input;
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    constexpr size_t kStep = 16384;
    Bytes out(kStep);
    size_t offset = 0;
    const uint8_t* next = input.data();
    size_t left = input.size();
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0 && left > 0) {
            uInt chunk = uInt(std::min<size_t>(left, UINT_MAX));
            zs.next_in = const_cast<Bytes::value_type*>(next);
            zs.avail_in = chunk;
            next += chunk;
            left -= chunk;
        }
        if (offset == out.size()) out.resize(out.size() + kStep);
        zs.next_out = out.data() + offset;
        zs.avail_out = uInt(std::min<size_t>(out.size() - offset, UINT_MAX));
        size_t before = zs.avail_out;
        rc = deflate(&zs, left > 0 ? Z_NO_FLUSH : Z_FINISH);
        if (rc == Z_STREAM_ERROR) {
            deflateEnd(&zs);
            return std::nullopt;
        }
        offset += before - zs.avail_out;
    }
    deflateEnd(&zs);
    out.resize(offset);
    return out;
}

std::optional<Bytes> gzipInflate(const Bytes& input, size_t maxOutput) {
    if (input.empty()) return input;
    if (input.size() > UINT_MAX) return std::nullopt;
    z_stream zs{};
    zs.next_in = const_cast<Bytes::value_type*>(input.data());
    zs.avail_in = uInt(input.size());
    if (inflateInit2(&zs, 47) != Z_OK) return std::nullopt;
    const bool gzipMember = input.size() >= 2 && input[0] == 0x1f && input[1] == 0x8b;

    // Start at one and a half times the input and grow by half the input (at least a
    // little, so tiny inputs still make progress), never beyond the cap.
    size_t step = std::max<size_t>(input.size() / 2, 1024);
    Bytes out(std::min(input.size() + input.size() / 2, maxOutput));
    size_t offset = 0;
    for (;;) {
        if (offset == out.size()) {
            if (out.size() >= maxOutput) break;  // would exceed the cap
            out.resize(std::min(out.size() + step, maxOutput));
        }
        zs.next_out = out.data() + offset;
        zs.avail_out = uInt(std::min<size_t>(out.size() - offset, UINT_MAX));
        size_t before = zs.avail_out;
        size_t inBefore = zs.avail_in;
        int rc = inflate(&zs, Z_SYNC_FLUSH);
        offset += before - zs.avail_out;
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) {
                if (inflateEnd(&zs) != Z_OK) return std::nullopt;
                out.resize(offset);
                return out;
            }
            // A gzip file may hold several members one after the other (what `cat a.gz
            // b.gz` makes); their contents follow each other. Anything else after the end
            // of the stream is not part of it: the input is refused.
            const uint8_t* rest = zs.next_in;
            if (!gzipMember || zs.avail_in < 2 || rest[0] != 0x1f || rest[1] != 0x8b) break;
            if (inflateReset(&zs) != Z_OK) break;
            continue;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;  // data, memory or stream error
        bool progressed = zs.avail_out != before || zs.avail_in != inBefore;
        if (!progressed && zs.avail_out != 0) break;  // input ended before the stream did
    }
    inflateEnd(&zs);
    return std::nullopt;
}

}  // namespace ql
