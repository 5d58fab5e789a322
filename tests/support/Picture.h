// A binary PPM (P6, maxval 255) read into memory: the fixed test picture every VNC test
// peer shows (Peer::get("PICTURE")), to compare decoded frame buffers against.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ql::test {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3 bytes, rows top to bottom

    bool empty() const { return rgb.empty(); }
    // 0xRRGGBB at (x, y); the caller keeps x and y inside the picture.
    uint32_t at(int x, int y) const {
        size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2];
    }

    // An empty picture when the file is missing or not a P6 PPM with maxval 255.
    static Picture load(const std::string& path) {
        Picture p;
        std::ifstream in(path, std::ios::binary);
        std::string magic;
        int maxval = 0;
        if (!(in >> magic >> p.width >> p.height >> maxval) || magic != "P6" || maxval != 255 ||
            p.width <= 0 || p.height <= 0 || p.width > 16384 || p.height > 16384)
            return {};
        in.get();  // the single whitespace after maxval
        p.rgb.resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 3);
        if (!in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size())))
            return {};
        return p;
    }
};

}  // namespace ql::test
