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

// Decompresses a complete gzip or zlib stream (the header is detected); a gzip input may
// hold several whole members, whose contents are joined. An empty input comes back
// unchanged; nullopt for anything else: a damaged or truncated stream, bytes after its
// end that are not a further gzip member, and output that would exceed `maxOutput`.
std::optional<Bytes> gzipInflate(const Bytes& input, size_t maxOutput = kGzipInflateDefaultLimit);

}  // namespace ql
