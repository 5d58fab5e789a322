/*
 * Checks that a scroll view's tiles cover the visible part of the content and that pixels are read
 * correctly from the frame buffer behind them. The grid tests build a ScrollView over a blank
 * frame buffer, let it appear, then pan or resize it and call updateScreenViews() before looking
 * at the tiles again. A shared helper works out which 512-unit cells must be filled and compares
 * them with the tiles that are not parked. The pixel test needs no view and reads through
 * FrameBufferSource directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "screen/ScrollView.h"

namespace ql {
namespace {

// The format is 32 bits a pixel, little-endian true colour, with red at bit 16, green at 8 and
// blue at 0. Sizes must fit in 16 bits, as the server message holds them so.
std::shared_ptr<FrameBuffer> makeFrameBuffer(int w, int h) {
    _rfbServerInitMsg sim;
    sim.framebufferWidth = uint16_t(w);
    sim.framebufferHeight = uint16_t(h);
    sim.format = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
    return std::make_shared<FrameBuffer>("grid", sim);
}

// Every cell of the content that the visible area touches has exactly one tile.
void expectCovered(const screen::ScrollView& sv, const std::string& what) {
    std::map<std::pair<int, int>, int> tiles;
    for (const auto& t : sv.screenViews())
        if (!t->isParked()) ++tiles[{t->row(), t->col()}];
    // A failure here leaves only this helper; the calling test goes on with its next step.
    for (const auto& [cell, n] : tiles) ASSERT_EQ(n, 1) << what << ": two tiles on one cell";
    Rect visible(sv.contentOffset(), sv.bounds().size);
    Rect content(0, 0, sv.contentSize().width, sv.contentSize().height);
    Rect need = visible.intersection(content);
    if (need.isEmpty()) return;
    // The far edge is exclusive: a maxX of 1024 ends at column 1, while 1025 needs column 2 as
    // well.
    int c0 = int(need.minX() / 512), c1 = int(std::ceil(need.maxX() / 512)) - 1;
    int r0 = int(need.minY() / 512), r1 = int(std::ceil(need.maxY() / 512)) - 1;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) EXPECT_EQ(tiles.count({r, c}), 1u) << what << ": hole at row " << r << " col " << c;
}

TEST(TileGrid, CoversTheVisibleAreaWhateverTheWindowSize) {
    struct Case {
        Size window;
        int fbW, fbH;
    };
    const Case cases[] = {
        {{320, 240}, 800, 600},     {{1024, 768}, 800, 600},   {{1920, 1080}, 3840, 2160},
        {{3840, 2160}, 3840, 2160}, {{7680, 4320}, 7680, 4320}, {{5000, 700}, 16384, 1000},
    };
    for (const auto& c : cases) {
        std::string what = std::to_string(int(c.window.width)) + "x" + std::to_string(int(c.window.height));
        auto sv = std::make_shared<screen::ScrollView>(Rect(0, 0, c.window.width, c.window.height), nullptr, nullptr,
                                                       makeFrameBuffer(c.fbW, c.fbH));
        sv->viewWillAppear();
        expectCovered(*sv, what + " at the origin");
        // Pan across the content in odd steps.
        for (double x = 0, y = 0; x < c.fbW && y < c.fbH; x += 700, y += 333) {
            sv->setCorrectedContentOffset(Point(x, y), false, false);
            sv->updateScreenViews();
            expectCovered(*sv, what + " panned");
        }
    }
}

TEST(TileGrid, GrowsWhenTheWindowGrows) {
    auto sv = std::make_shared<screen::ScrollView>(Rect(0, 0, 640, 480), nullptr, nullptr, makeFrameBuffer(6000, 4000));
    sv->viewWillAppear();
    size_t before = sv->screenViews().size();
    sv->setFrame(Rect(0, 0, 5120, 3000));
    sv->updateScreenViews();
    EXPECT_GT(sv->screenViews().size(), before);
    // The grid's side must stay odd after growing too.
    EXPECT_EQ(sv->matrixSize() % 2, 1);
    expectCovered(*sv, "after growing");
}

TEST(TileGrid, SmallContentGetsOneTile) {
    auto sv = std::make_shared<screen::ScrollView>(Rect(0, 0, 400, 300), nullptr, nullptr, makeFrameBuffer(300, 200));
    sv->viewWillAppear();
    int shown = 0;
    for (const auto& t : sv->screenViews())
        if (!t->isParked() && !t->isHidden()) {
            ++shown;
            // The tile's source is cut to the content, not a full 512 by 512 cell.
            EXPECT_EQ(t->sourceCell(), Rect(0, 0, 300, 200));
        }
    EXPECT_EQ(shown, 1);
}

TEST(TileGrid, TilesShowTheFrameBufferPixels) {
    auto fb = makeFrameBuffer(600, 520);
    for (int y = 0; y < 520; ++y)
        for (int x = 0; x < 600; ++x) {
            // x above the low 12 bits and y within them give each pixel its own value, all inside
            // 24 bits.
            uint32_t v = uint32_t(x) << 12 | uint32_t(y);
            std::memcpy(fb->buffer() + (size_t(y) * 600 + size_t(x)) * 4, &v, 4);
        }
    FrameBufferSource src(fb);
    uint32_t px[4];
    src.readPixels(598, 518, 2, 2, px, 2);
    EXPECT_EQ(px[0], 0xFF000000u | ((598u << 12 | 518u) & 0xFFFFFFu));
    EXPECT_EQ(px[3], 0xFF000000u | ((599u << 12 | 519u) & 0xFFFFFFu));
    // Out of the frame buffer (after a shrink) reads black instead of past the end.
    src.readPixels(599, 519, 2, 2, px, 2);
    // px[1] is (600, 519), past the right edge, and px[2] is (599, 520), below the last row.
    EXPECT_EQ(px[1], 0xFF000000u);
    EXPECT_EQ(px[2], 0xFF000000u);
}

}  // namespace
}  // namespace ql
