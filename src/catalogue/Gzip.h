// gzip compression of byte strings, used for the mailed server list.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/Value.h"

namespace ql {

// Largest output gzipInflate produces unless the caller asks for another cap. A server
// list is a few kilobytes; anything far beyond that is refused rather than allocated.
inline constexpr size_t kGzipInflateDefaultLimit = 64u * 1024 * 1024;

// gzip-wrapped deflate at the default level. An empty input comes back unchanged;
// nullopt when the compressor cannot start.
std::optional<Bytes> gzipDeflate(const Bytes& input);

// Decompresses a complete gzip or zlib stream (the header is detected). An empty input
// comes back unchanged; nullopt for anything that is not one whole valid stream, and for
// a stream whose output would exceed `maxOutput` bytes.
std::optional<Bytes> gzipInflate(const Bytes& input, size_t maxOutput = kGzipInflateDefaultLimit);

}  // namespace ql
