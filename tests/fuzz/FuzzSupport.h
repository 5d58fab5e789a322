// What the fuzz targets share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "session/rfb/DataConsumer.h"

namespace ql::fuzz {

// Hands `stream` to the consumer at most `piece` bytes per read, as a socket might deliver
// it, until it is used up or the consumer fails.
inline void feedInPieces(DataConsumer& consumer, const uint8_t* stream, size_t n, size_t piece) {
    size_t pos = 0;
    while (pos < n && consumer.state() != DataConsumer::kStateFailed) {
        const size_t give = std::min(piece, n - pos);
        int32_t got = consumer.receiveWith(
            [&](uint8_t* buf, size_t max) -> long {
                size_t k = std::min(max, give);
                std::memcpy(buf, stream + pos, k);
                return long(k);
            },
            nullptr);
        if (got <= 0) break;
        pos += size_t(got);
    }
}

}  // namespace ql::fuzz
