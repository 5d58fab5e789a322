// A recorded server-to-client RFB stream: what a server sent after ServerInit (and the
// desktop name), with the frame-buffer size, the client pixel format that was asked for,
// and the encodings. Written by rfb_record, read by decode_bench.
//
// Layout: "QLRFBREC", width (u16), height (u16), pixel format (16 bytes, RFB wire form),
// encoding count (u16) and the encodings (i32 each), then the stream; all big-endian.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ql::bench {

struct Recording {
    uint16_t width = 0, height = 0;
    uint8_t pixelFormat[16] = {};
    std::vector<int32_t> encodings;
    std::vector<uint8_t> stream;

    static constexpr char kMagic[9] = "QLRFBREC";

    std::vector<uint8_t> header() const {
        std::vector<uint8_t> h(kMagic, kMagic + 8);
        auto u16 = [&](uint32_t v) { h.push_back(uint8_t(v >> 8)); h.push_back(uint8_t(v)); };
        u16(width);
        u16(height);
        h.insert(h.end(), pixelFormat, pixelFormat + 16);
        u16(uint32_t(encodings.size()));
        for (int32_t e : encodings) {
            u16(uint32_t(e) >> 16);
            u16(uint32_t(e) & 0xFFFF);
        }
        return h;
    }

    // Reads a whole recording; false with `why` when the file is not one.
    bool load(const std::string& path, std::string& why) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) {
            why = "cannot open";
            return false;
        }
        // Read in one go into memory of the file's size (recordings run to hundreds of MB).
        std::vector<uint8_t> all;
        if (std::fseek(f, 0, SEEK_END) == 0) {
            const long size = std::ftell(f);
            if (size > 0) all.reserve(size_t(size));
            std::rewind(f);
        }
        uint8_t buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + n);
        std::fclose(f);
        if (all.size() < 30 || std::string(all.begin(), all.begin() + 8) != kMagic) {
            why = "not a recording";
            return false;
        }
        size_t p = 8;
        auto u16 = [&]() { uint16_t v = uint16_t(all[p] << 8 | all[p + 1]); p += 2; return v; };
        width = u16();
        height = u16();
        std::copy(all.begin() + long(p), all.begin() + long(p) + 16, pixelFormat);
        p += 16;
        const uint16_t count = u16();
        if (all.size() < p + 4u * count) {
            why = "truncated header";
            return false;
        }
        encodings.clear();
        for (int i = 0; i < count; ++i) {
            uint32_t hi = u16(), lo = u16();
            encodings.push_back(int32_t(hi << 16 | lo));
        }
        stream.assign(all.begin() + long(p), all.end());
        return true;
    }
};

}  // namespace ql::bench
