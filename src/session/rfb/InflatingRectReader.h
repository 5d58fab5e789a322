// Base of the readers whose rectangle data is a 32-bit length and that many bytes of one
// connection-long zlib stream (Zlib, ZRLE). It checks the length against the most the
// rectangle can inflate to and hands the compressed bytes on in runs of at most
// kMaxChunk; the subclass inflates each run.
#pragma once

#include <cstdint>

#include "session/rfb/RectReader.h"
#include "session/rfb/RectReaderInflater.h"

namespace ql {

class InflatingRectReader : public RectReader {
public:
    using RectReader::RectReader;
    // Compressed data is taken in runs of at most this many bytes.
    static constexpr uint32_t kMaxChunk = 1024 * 1024;

    RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) override;
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;

protected:
    // Readies the subclass for a new rectangle's data; returns the most bytes it can
    // inflate to.
    virtual uint64_t startRect() = 0;
    // True once the rectangle needs no more inflated bytes.
    virtual bool rectDone() const = 0;
    // Inflates one run of compressed bytes (`last`: the rectangle's final run); false
    // after a stream error.
    virtual bool inflateChunk(const uint8_t* b, size_t n, bool last) = 0;

    RectReaderInflater stream_;

private:
    void expectChunk();

    uint32_t remaining_ = 0;  // compressed bytes still to come
};

}  // namespace ql
