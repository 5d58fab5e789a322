#include "platform/sdl/SdlGraphics.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifdef QUENLO_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

#include "platform/SysLog.h"
#include "platform/Utf8.h"

namespace ql::sdl {

FontCache::~FontCache() {
    if (TTF_WasInit()) {
        for (auto& [k, f] : fonts_)
            if (f.font) TTF_CloseFont(f.font);
        for (auto& [k, f] : fallbacks_)
            if (f.font) TTF_CloseFont(f.font);
    }
    for (auto& [path, f] : files_)
        if (f.data) munmap(const_cast<void*>(f.data), f.size);
}

std::string FontCache::fallbackFile(char32_t c) {
    auto known = fallbackFiles_.find(c);
    if (known != fallbackFiles_.end()) return known->second;
    std::string file;
#ifdef QUENLO_HAVE_FONTCONFIG
    // fontconfig is asked only now, the first time a character needs it (its default
    // configuration, which the display's start may have finished with: FcInit makes it
    // again; nothing of it is kept between calls).
    FcConfig* config = nullptr;
    if (FcInit()) {
        FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
        FcCharSet* want = FcCharSetCreate();
        FcCharSetAddChar(want, FcChar32(c));
        FcPatternAddCharSet(pat, FC_CHARSET, want);
        FcConfigSubstitute(config, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult res;
        FcFontSet* set = FcFontSort(config, pat, FcFalse, nullptr, &res);
        for (int i = 0; set && i < set->nfont && file.empty(); ++i) {
            FcPattern* font = set->fonts[i];
            FcCharSet* has = nullptr;
            FcBool scalable = FcFalse, color = FcFalse;
            FcChar8* path = nullptr;
            if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch || !FcCharSetHasChar(has, FcChar32(c)))
                continue;
            // Outline fonts only: SDL_ttf scales those to any size (colour bitmap fonts
            // come in one size).
            if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) continue;
            if (FcPatternGetBool(font, FC_COLOR, 0, &color) == FcResultMatch && color) continue;
            if (FcPatternGetString(font, FC_FILE, 0, &path) == FcResultMatch && path)
                file = reinterpret_cast<const char*>(path);
        }
        if (set) FcFontSetDestroy(set);
        FcCharSetDestroy(want);
        FcPatternDestroy(pat);
    }
#endif
    if (file == regular_ || file == bold_) file.clear();
    fallbackFiles_[c] = file;
    return file;
}

TTF_Font* FontCache::fallbackFont(const std::string& file, const Font& f) {
    int px = std::clamp(int(std::lround(f.size)), 1, 400);
    auto key = std::make_tuple(file, px, f.bold);
    auto it = fallbacks_.find(key);
    if (it != fallbacks_.end()) {
        it->second.lastUse = ++uses_;
        return it->second.font;
    }
    if (fallbacks_.size() >= kMaxOpen) {
        auto oldest = std::min_element(fallbacks_.begin(), fallbacks_.end(),
                                       [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
        if (oldest->second.font && TTF_WasInit()) TTF_CloseFont(oldest->second.font);
        fallbacks_.erase(oldest);
    }
    TTF_Font* font = TTF_OpenFont(file.c_str(), px);
    if (font && f.bold) TTF_SetFontStyle(font, TTF_STYLE_BOLD);
    if (!font) sysLog(LogLevel::Error, std::string("font: cannot open ") + file + ": " + TTF_GetError());
    fallbacks_[key] = {font, ++uses_};
    return font;
}

std::vector<FontCache::Run> FontCache::runs(const std::string& utf8, const Font& f) {
    TTF_Font* main = get(f);
    std::vector<Run> out;
    if (!main) return out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t start = i;
        char32_t c = decodeUtf8(utf8, i);
        if (i <= start) i = start + 1;
        TTF_Font* font = main;
        // Control characters and the ones the main font has stay with it.
        if (c >= 0x20 && !TTF_GlyphIsProvided32(main, Uint32(c))) {
            std::string file = fallbackFile(c);
            if (!file.empty())
                if (TTF_Font* other = fallbackFont(file, f)) font = other;
        }
        // (A fallback font may have been closed since an earlier run: runs are made anew
        // for each text and used at once.)
        if (out.empty() || out.back().font != font) out.push_back({font, ""});
        out.back().utf8.append(utf8, start, i - start);
    }
    return out;
}

const FontCache::File& FontCache::file(const std::string& path) {
    auto it = files_.find(path);
    if (it != files_.end()) return it->second;
    File f;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (off_t(1) << 30)) {
        void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) f = {p, size_t(st.st_size)};
    }
    if (fd >= 0) close(fd);
    return files_[path] = f;
}

TTF_Font* FontCache::get(const Font& f) {
    int px = std::clamp(int(std::lround(f.size)), 1, 400);
    auto key = std::make_pair(px, f.bold);
    auto it = fonts_.find(key);
    if (it != fonts_.end()) {
        it->second.lastUse = ++uses_;
        return it->second.font;
    }
    if (fonts_.size() >= kMaxOpen) {
        auto oldest = std::min_element(fonts_.begin(), fonts_.end(),
                                       [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
        if (oldest->second.font && TTF_WasInit()) TTF_CloseFont(oldest->second.font);
        fonts_.erase(oldest);
    }
    const std::string& path = f.bold && !bold_.empty() ? bold_ : regular_;
    TTF_Font* font = nullptr;
    if (!path.empty()) {
        const File& mapped = file(path);
        font = mapped.data ? TTF_OpenFontRW(SDL_RWFromConstMem(mapped.data, int(mapped.size)), 1, px)
                           : TTF_OpenFont(path.c_str(), px);
    }
    if (font && f.bold && bold_.empty()) TTF_SetFontStyle(font, TTF_STYLE_BOLD);
    if (!font && !path.empty()) sysLog(LogLevel::Error, std::string("font: cannot open ") + path + ": " + TTF_GetError());
    fonts_[key] = {font, ++uses_};
    return font;
}

double TtfMeasurer::width(const std::string& utf8, const Font& font) {
    if (utf8.empty()) return 0;
    auto runs = fonts_->runs(utf8, font);
    int w = 0;
    bool ok = !runs.empty();
    for (const auto& r : runs) {
        int rw = 0, rh = 0;
        if (!r.font || TTF_SizeUTF8(r.font, r.utf8.c_str(), &rw, &rh) != 0) ok = false;
        w += rw;
    }
    if (!ok) return std::ceil(utf8.size() * font.size * 0.55);
    // Sizes were asked at a whole pixel size; scale back to the fractional one.
    double px = std::max(1.0, double(std::lround(font.size)));
    return w * font.size / px;
}

double TtfMeasurer::lineHeight(const Font& font) {
    TTF_Font* f = fonts_->get(font);
    if (!f) return std::ceil(font.size * 1.2);
    double px = std::max(1.0, double(std::lround(font.size)));
    return TTF_FontLineSkip(f) * font.size / px;
}

TextureCache::~TextureCache() {
    for (auto& [k, e] : text_) SDL_DestroyTexture(e.tex);
    for (auto& [k, e] : images_) SDL_DestroyTexture(e.tex);
    for (auto& [k, e] : pixels_) SDL_DestroyTexture(e.tex);
}

SDL_Texture* TextureCache::text(const std::string& utf8, const Font& f, int& w, int& h) {
    std::string key = std::to_string(std::lround(f.size)) + (f.bold ? "b:" : "r:") + utf8;
    auto it = text_.find(key);
    if (it != text_.end()) {
        it->second.lastUse = frame_;
        w = it->second.w;
        h = it->second.h;
        return it->second.tex;
    }
    auto runs = fonts_->runs(utf8, f);
    if (runs.empty()) return nullptr;
    SDL_Surface* s = nullptr;
    if (runs.size() == 1) {
        s = TTF_RenderUTF8_Blended(runs[0].font, utf8.c_str(), SDL_Color{255, 255, 255, 255});
    } else {
        // Each run in its font, side by side on the main font's baseline, within the main
        // font's line (a taller glyph of another font is cut, never moves the line).
        TTF_Font* main = fonts_->get(f);
        int ascent = main ? TTF_FontAscent(main) : 0;
        int height = main ? TTF_FontHeight(main) : 0;
        std::vector<std::pair<SDL_Surface*, int>> parts;  // surface, top
        int width = 0;
        for (const auto& r : runs) {
            SDL_Surface* p = TTF_RenderUTF8_Blended(r.font, r.utf8.c_str(), SDL_Color{255, 255, 255, 255});
            if (!p) continue;
            parts.emplace_back(p, ascent - TTF_FontAscent(r.font));
            width += p->w;
            height = std::max(height, main ? 0 : p->h);
        }
        if (!parts.empty() && width > 0 && height > 0) {
            s = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
            int x = 0;
            for (auto& [p, y] : parts) {
                if (s) {
                    SDL_SetSurfaceBlendMode(p, SDL_BLENDMODE_NONE);
                    SDL_Rect to{x, y, p->w, p->h};
                    SDL_BlitSurface(p, nullptr, s, &to);
                }
                x += p->w;
                SDL_FreeSurface(p);
            }
        }
    }
    if (!s) return nullptr;
    SDL_Texture* t = SDL_CreateTextureFromSurface(ren_, s);
    Entry e;
    e.tex = t;
    e.w = s->w;
    e.h = s->h;
    e.lastUse = frame_;
    SDL_FreeSurface(s);
    if (!t) return nullptr;
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    text_[key] = e;
    textBytes_ += size_t(e.w) * size_t(e.h) * 4;
    w = e.w;
    h = e.h;
    return t;
}

SDL_Texture* TextureCache::image(const Image& img) {
    auto& e = images_[img.id()];
    e.lastUse = frame_;
    if (e.tex && e.version == img.version() + 1) return e.tex;
    if (e.tex && (e.w != img.pixelWidth() || e.h != img.pixelHeight())) {
        SDL_DestroyTexture(e.tex);
        e.tex = nullptr;
    }
    if (!e.tex) {
        e.tex = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, img.pixelWidth(), img.pixelHeight());
        if (!e.tex) return nullptr;
        SDL_SetTextureBlendMode(e.tex, SDL_BLENDMODE_BLEND);
        e.w = img.pixelWidth();
        e.h = img.pixelHeight();
    }
    SDL_UpdateTexture(e.tex, nullptr, img.pixels().data(), img.pixelWidth() * 4);
    e.version = img.version() + 1;
    return e.tex;
}

TextureCache::Entry& TextureCache::pixelEntry(const PixelView& v) {
    auto& e = pixels_[v.surfaceId()];
    e.lastFullUse = fullFrame_;
    if (!e.tracked) {
        e.view = const_cast<PixelView&>(v).weak_from_this();
        e.tracked = !e.view.expired();
    }
    return e;
}

void TextureCache::queuePixels(const PixelView& v, const std::vector<PixelRect>& rects, bool all) {
    auto& e = pixelEntry(v);
    e.lastUse = frame_;
    if (all || e.queued.size() + rects.size() > PixelView::kMaxDirtyRects) {
        e.queuedAll = true;
        e.queued.clear();
    }
    if (!e.queuedAll) e.queued.insert(e.queued.end(), rects.begin(), rects.end());
}

SDL_Texture* TextureCache::pixels(PixelView& v, const Rect& want, SDL_Rect& texSrc, bool takeChanges, PixelRect* held) {
    auto src = v.source();
    if (!src) return nullptr;
    int sw = src->pixelWidth(), sh = src->pixelHeight();
    if (sw <= 0 || sh <= 0 || sw > 16384 || sh > 16384) return nullptr;
    // The whole source pixels that the wanted rectangle touches.
    Rect wi = want.integral();
    PixelRect region = PixelRect{int(wi.x()), int(wi.y()), int(wi.width()), int(wi.height())}.clippedTo(sw, sh);
    if (region.empty()) return nullptr;
    auto& e = pixelEntry(v);
    e.lastUse = frame_;
    bool all = e.queuedAll;
    std::vector<PixelRect> dirty;
    dirty.swap(e.queued);
    e.queuedAll = false;
    if (takeChanges) {
        bool more = false;
        auto taken = v.takeDirtyRects(more);
        all = all || more;
        dirty.insert(dirty.end(), taken.begin(), taken.end());
    }
    if (e.tex && (e.w != region.w || e.h != region.h)) {
        SDL_DestroyTexture(e.tex);
        e.tex = nullptr;
    }
    if (!e.tex) {
        // The pad byte of the frame buffer's words is no alpha: the texture ignores it.
        e.tex = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STATIC, region.w, region.h);
        if (!e.tex) return nullptr;
        e.w = region.w;
        e.h = region.h;
        all = true;
    }
    // Pixels outside the old region were never kept: a moved region loads all of it.
    if (e.x != region.x || e.y != region.y) all = true;
    e.x = region.x;
    e.y = region.y;
    if (all) dirty.assign(1, region);
    for (auto& d : dirty) {
        // Cut to the region, in texture coordinates.
        PixelRect c = d.clippedTo(sw, sh);
        d = PixelRect{c.x - region.x, c.y - region.y, c.w, c.h}.clippedTo(region.w, region.h);
    }
    dirty.erase(std::remove_if(dirty.begin(), dirty.end(), [](const PixelRect& r) { return r.empty(); }), dirty.end());
    mergePixelRects(dirty);
    int stride = 0;
    const uint32_t* direct = src->directPixels(stride);
    for (auto& c : dirty) {
        SDL_Rect r{c.x, c.y, c.w, c.h};
        if (direct) {
            SDL_UpdateTexture(e.tex, &r, direct + size_t(region.y + c.y) * size_t(stride) + size_t(region.x + c.x),
                              stride * 4);
            continue;
        }
        staging_.assign(size_t(c.w) * c.h, 0xFF000000u);
        src->readPixels(region.x + c.x, region.y + c.y, c.w, c.h, staging_.data(), c.w);
        SDL_UpdateTexture(e.tex, &r, staging_.data(), c.w * 4);
    }
    SDL_SetTextureScaleMode(e.tex, v.smoothScaling() ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    // The texture holds exactly the whole source pixels the wanted rectangle touches.
    texSrc = SDL_Rect{0, 0, region.w, region.h};
    if (held) *held = region;
    return e.tex;
}

void TextureCache::endFrame(bool fullFrame) {
    ++frame_;
    if (fullFrame) ++fullFrame_;
    auto purge = [&](auto& map, auto stale) {
        for (auto it = map.begin(); it != map.end();) {
            if (stale(it->second) || (it->second.tracked && it->second.view.expired())) {
                if (it->second.tex) SDL_DestroyTexture(it->second.tex);
                it = map.erase(it);
            } else {
                ++it;
            }
        }
    };
    if (text_.size() > 512 || textBytes_ > kTextBudgetBytes) {
        purge(text_, [&](const Entry& e) { return frame_ - e.lastUse > 2; });
        textBytes_ = 0;
        for (auto& [k, e] : text_) textBytes_ += size_t(e.w) * size_t(e.h) * 4;
    }
    purge(images_, [&](const Entry& e) { return frame_ - e.lastUse > 600; });
    // Partial frames draw only what changed: a pixel view's texture is kept until frames
    // that drew everything have gone by without it.
    purge(pixels_, [&](const Entry& e) { return fullFrame_ - e.lastFullUse > 120; });
}

static Uint8 c8(double v) { return Uint8(std::clamp(std::lround(v * 255), 0L, 255L)); }

// A rectangle the context gave in whole pixels (pixelAligned), as SDL's.
static SDL_Rect wholePixels(const Rect& r) {
    Rect p = pixelAligned(r);
    auto i = [](double v) { return int(std::clamp(v, -1e9, 1e9)); };
    return SDL_Rect{i(p.x()), i(p.y()), i(p.width()), i(p.height())};
}

// dst = src * a + dst * (1 - a) for each colour byte, a in 0..255, rounded as a division by
// 255; the result is opaque.
static void blendRows(uint32_t* dst, int dstStride, const uint32_t* src, int srcStride, int w, int h, unsigned a) {
    const unsigned na = 255 - a;
    for (int y = 0; y < h; ++y, dst += dstStride, src += srcStride) {
        int x = 0;
#if defined(__SSE2__)
        const __m128i va = _mm_set1_epi16(short(a)), vna = _mm_set1_epi16(short(na)), half = _mm_set1_epi16(128);
        const __m128i zero = _mm_setzero_si128(), opaque = _mm_set1_epi32(int(0xFF000000u));
        auto mix = [&](__m128i s, __m128i d) {
            __m128i t = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(s, va), _mm_mullo_epi16(d, vna)), half);
            return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
        };
        for (; x + 4 <= w; x += 4) {
            __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + x));
            __m128i lo = mix(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero));
            __m128i hi = mix(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_or_si128(_mm_packus_epi16(lo, hi), opaque));
        }
#endif
        for (; x < w; ++x) {
            uint32_t sp = src[x], dp = dst[x], out = 0xFF000000u;
            for (int shift = 0; shift < 24; shift += 8) {
                unsigned t = ((sp >> shift) & 0xFF) * a + ((dp >> shift) & 0xFF) * na + 128;
                out |= ((t + (t >> 8)) >> 8) << shift;
            }
            dst[x] = out;
        }
    }
}

void SdlContext::applyClip() {
    Rect c = st_.clip.integral();
    SDL_Rect r{int(c.x()), int(c.y()), std::max(0, int(c.width())), std::max(0, int(c.height()))};
    SDL_RenderSetClipRect(ren_, &r);
}

void SdlContext::devFillRect(const Rect& r, const Color& c) {
    // Solid colours replace what is under them: no blending.
    SDL_SetRenderDrawBlendMode(ren_, c.a >= 1 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(ren_, c8(c.r), c8(c.g), c8(c.b), c8(c.a));
    // (Whole pixels: the software renderer would cut each of x, y, width and height of a
    // rectangle between pixels on its own, losing its last column or row.)
    SDL_Rect ir = wholePixels(r);
    SDL_RenderSetClipRect(ren_, nullptr);
    SDL_RenderFillRect(ren_, &ir);
}

void SdlContext::devDrawLine(const Point& a, const Point& b, double w, const Color& c) {
    applyClip();
    SDL_Color col{c8(c.r), c8(c.g), c8(c.b), c8(c.a)};
    double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
    if (len <= 0) return;
    // A thick line is a quad of two triangles.
    double nx = -dy / len * w / 2, ny = dx / len * w / 2;
    SDL_Vertex v[4] = {{{float(a.x + nx), float(a.y + ny)}, col, {0, 0}},
                       {{float(a.x - nx), float(a.y - ny)}, col, {0, 0}},
                       {{float(b.x + nx), float(b.y + ny)}, col, {0, 0}},
                       {{float(b.x - nx), float(b.y - ny)}, col, {0, 0}}};
    int idx[6] = {0, 1, 2, 1, 3, 2};
    SDL_RenderGeometry(ren_, nullptr, v, 4, idx, 6);
}

void SdlContext::devDrawTextLine(const std::string& utf8, const Point& topLeft, const Font& f, const Color& c) {
    devDrawStretchedTextLine(utf8, topLeft, f, 1, c);
}

void SdlContext::devDrawStretchedTextLine(const std::string& utf8, const Point& topLeft, const Font& f, double stretch,
                                          const Color& c) {
    int w = 0, h = 0;
    SDL_Texture* t = cache_.text(utf8, f, w, h);
    if (!t) return;
    applyClip();
    SDL_SetTextureColorMod(t, c8(c.r), c8(c.g), c8(c.b));
    SDL_SetTextureAlphaMod(t, c8(c.a));
    double k = f.size / std::max(1.0, double(std::lround(f.size))) * stretch;
    // (On a whole pixel, by the rule fills follow: a half goes down.)
    SDL_FRect dst{float(pixelEdge(topLeft.x)), float(pixelEdge(topLeft.y)), float(w * k), float(h * k)};
    SDL_RenderCopyF(ren_, t, nullptr, &dst);
}

void SdlContext::devDrawImage(const Image& img, const Rect& r, double alpha) {
    SDL_Texture* t = cache_.image(img);
    if (!t) return;
    applyClip();
    SDL_SetTextureAlphaMod(t, c8(alpha));
    SDL_Rect dst = wholePixels(r);
    SDL_RenderCopy(ren_, t, nullptr, &dst);
}

namespace {
// The source pixel that the middle of each of the n device pixels from `first` on shows,
// along one axis: the source's extent [s0, s0 + sw) stretched over the device's [d0, d0 + dw)
// (nearest neighbour). A middle on the edge between two source pixels shows the second, as
// a pixel whose middle lies on an edge belongs to what begins there; the results are kept
// within [lo, hi).
void sourceIndices(double s0, double sw, double d0, double dw, int first, int n, int lo, int hi, std::vector<int>& out) {
    out.resize(size_t(std::max(0, n)));
    const double k = sw / dw;
    for (int i = 0; i < n; ++i) {
        // (The sums reach the last digits of a double: a middle computed a hair before an
        // edge it lies on still counts as on it.)
        double u = s0 + (first + i + 0.5 - d0) * k;
        out[size_t(i)] = std::clamp(int(std::floor(u + 1e-7)), lo, hi - 1);
    }
}

// How far the samples of the n device pixels from `first` on may move toward the next
// source pixel along one axis (in source pixels) and still show the same ones: half the
// least room any of them has before the next edge, at most a quarter of a pixel. A sample
// on an edge has all of it.
double sampleRoom(double s0, double sw, double d0, double dw, int first, int n) {
    const double k = sw / dw;
    double room = 0.5;
    for (int i = 0; i < n; ++i) {
        double u = s0 + (first + i + 0.5 - d0) * k;
        double past = u - std::floor(u + 1e-7);
        if (past > 1e-7) room = std::min(room, 1 - past);
    }
    return room / 2;
}
}  // namespace

bool SdlContext::blitDirect(PixelView& v, const Rect& src, const Rect& dst) {
    // The software renderer's surface is written here, outside layers: each whole pixel of
    // the destination gets the source pixel under its middle, straight from the source's
    // memory where it lends it. SDL's own stretch would cut and round the source's and the
    // destination's edges each on its own, so that tiles of one picture that meet between
    // source pixels would show a column twice and drift from where the picture puts it. At
    // one source pixel to one surface pixel, rows are copied whole (a view sliding in
    // between pixels lands on the nearest, as a texture's copy would).
    if (!target_ || !layers_.empty() || SDL_GetRenderTarget(ren_)) return false;
    if (src.isEmpty() || dst.isEmpty() || !std::isfinite(dst.x()) || !std::isfinite(dst.y()) ||
        !std::isfinite(dst.width()) || !std::isfinite(dst.height()))
        return false;
    float scx = 1, scy = 1;
    SDL_RenderGetScale(ren_, &scx, &scy);
    if (scx != 1 || scy != 1) return false;
    const bool oneToOne = std::abs(src.width() - dst.width()) < 1e-9 && std::abs(src.height() - dst.height()) < 1e-9;
    // Smooth scaling mixes neighbours: only the renderer does that.
    if (v.smoothScaling() && !oneToOne) return false;
    auto source = v.source();
    if (!source) return false;
    int stride = 0;
    const uint32_t* px = source->directPixels(stride);
    const int W = source->pixelWidth(), H = source->pixelHeight();
    // The source pixels shown: those src touches.
    Rect si = src.integral();
    PixelRect s = PixelRect{int(std::clamp(si.x(), -1e9, 1e9)), int(std::clamp(si.y(), -1e9, 1e9)),
                            int(std::clamp(si.width(), 0.0, 1e9)), int(std::clamp(si.height(), 0.0, 1e9))}
                      .clippedTo(W, H);
    // The device pixels painted: the destination's whole pixels, in the clip and the surface.
    const Rect to0 = pixelAligned(dst);
    Rect c = st_.clip.integral();
    double x0 = std::max({to0.minX(), c.minX(), double(-originX_)});
    double y0 = std::max({to0.minY(), c.minY(), double(-originY_)});
    double x1 = std::min({to0.maxX(), c.maxX(), double(target_->w - originX_)});
    double y1 = std::min({to0.maxY(), c.maxY(), double(target_->h - originY_)});
    bool all = false;
    if (s.empty() || !(x1 > x0 && y1 > y0)) {
        if (!partial_) v.takeDirtyRects(all);
        return true;
    }
    const int w = int(x1 - x0), h = int(y1 - y0);
    std::vector<int>& cols = columns_;
    std::vector<int>& rows = rows_;
    sourceIndices(src.x(), src.width(), dst.x(), dst.width(), int(x0), w, s.x, s.x + s.w, cols);
    sourceIndices(src.y(), src.height(), dst.y(), dst.height(), int(y0), h, s.y, s.y + s.h, rows);
    if (!px) {
        // A source that lends no memory: the part shown is read into a scratch image.
        int c0 = *std::min_element(cols.begin(), cols.end()), c1 = *std::max_element(cols.begin(), cols.end()) + 1;
        int r0 = *std::min_element(rows.begin(), rows.end()), r1 = *std::max_element(rows.begin(), rows.end()) + 1;
        read_.assign(size_t(c1 - c0) * size_t(r1 - r0), 0xFF000000u);
        source->readPixels(c0, r0, c1 - c0, r1 - r0, read_.data(), c1 - c0);
        for (int& col : cols) col -= c0;
        for (int& row : rows) row -= r0;
        px = read_.data();
        stride = c1 - c0;
    }
    // Columns in a run one after another (one source pixel to one device pixel): whole rows.
    const bool contiguous = cols.back() - cols.front() == w - 1 &&
                            std::adjacent_find(cols.begin(), cols.end(), [](int a, int b) { return b != a + 1; }) == cols.end();
    // What the renderer queued so far goes first; these pixels then land on top of it.
    SDL_RenderFlush(ren_);
    const Uint32 format = target_->format->format;
    const bool words = (format == SDL_PIXELFORMAT_RGB888 || format == SDL_PIXELFORMAT_ARGB8888) && !SDL_MUSTLOCK(target_);
    const unsigned a = c8(st_.alpha);
    // Rows go to the surface itself, or (another pixel format) through a staging image the
    // blitter converts.
    uint32_t* out0;
    int outStride;
    if (words) {
        out0 = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(target_->pixels) + size_t(int(y0) + originY_) * size_t(target_->pitch)) +
               (int(x0) + originX_);
        outStride = target_->pitch / 4;
    } else {
        staging_.assign(size_t(w) * size_t(h), 0xFF000000u);
        out0 = staging_.data();
        outStride = w;
    }
    const bool mix = words && a < 255;
    if (mix) gathered_.resize(size_t(w));
    for (int i = 0; i < h; ++i) {
        uint32_t* out = out0 + size_t(i) * size_t(outStride);
        const uint32_t* from = px + size_t(rows[size_t(i)]) * size_t(stride);
        if (!mix && i > 0 && rows[size_t(i)] == rows[size_t(i) - 1]) {
            std::copy_n(out - outStride, w, out);  // the same source row again (enlarged)
            continue;
        }
        const uint32_t* row;
        if (contiguous) {
            row = from + cols.front();
        } else {
            uint32_t* g = mix ? gathered_.data() : out;
            for (int j = 0; j < w; ++j) g[j] = from[cols[size_t(j)]];
            row = g;
        }
        if (mix) {
            blendRows(out, outStride, row, w, w, 1, a);
        } else {
            // Opaque: the pad byte of the source's words is no alpha.
            for (int j = 0; j < w; ++j) out[j] = row[j] | 0xFF000000u;
        }
    }
    if (!words) {
        SDL_Surface* from = SDL_CreateRGBSurfaceWithFormatFrom(staging_.data(), w, h, 32, w * 4, SDL_PIXELFORMAT_ARGB8888);
        if (!from) return false;
        if (a < 255) {
            SDL_SetSurfaceBlendMode(from, SDL_BLENDMODE_BLEND);
            SDL_SetSurfaceAlphaMod(from, Uint8(a));
        } else {
            SDL_SetSurfaceBlendMode(from, SDL_BLENDMODE_NONE);
        }
        // (The renderer's own clip on the surface is put back afterwards: it does not know of
        // this copy.)
        SDL_Rect rendererClip;
        SDL_GetClipRect(target_, &rendererClip);
        SDL_SetClipRect(target_, nullptr);
        SDL_Rect to{int(x0) + originX_, int(y0) + originY_, w, h};
        SDL_BlitSurface(from, nullptr, target_, &to);
        SDL_SetClipRect(target_, &rendererClip);
        SDL_FreeSurface(from);
    }
    // The copy reads the source as it is now: changes taken so far are shown.
    if (!partial_) v.takeDirtyRects(all);
    return true;
}

void SdlContext::devDrawPixels(PixelView& v, const Rect& src, const Rect& dst) {
    if (blitDirect(v, src, dst)) return;
    SDL_Rect s;
    PixelRect held;
    SDL_Texture* t = cache_.pixels(v, src, s, !partial_, &held);
    if (!t || src.isEmpty()) return;
    // The texture's pixels stretched as the source's are, clipped to the destination's whole
    // pixels: the renderer samples each pixel's middle on the picture's own geometry, so
    // views showing parts of one source (the remote screen's tiles) meet seamlessly.
    const double kx = dst.width() / src.width(), ky = dst.height() / src.height();
    Rect painted = pixelAligned(dst).intersection(st_.clip.integral());
    if (painted.isEmpty()) return;
    // The texture's rectangle on the device.
    const SDL_FRect d{float(dst.x() + (held.x - src.x()) * kx), float(dst.y() + (held.y - src.y()) * ky),
                      float(held.w * kx), float(held.h * ky)};
    SDL_Rect clip = wholePixels(painted);
    SDL_RenderSetClipRect(ren_, &clip);
    SDL_SetTextureBlendMode(t, st_.alpha < 1 ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
    if (target_) {
        // (The software renderer cuts a rectangle's edges toward zero: whole pixels, by the
        // rule, come closest.)
        SDL_SetTextureAlphaMod(t, c8(st_.alpha));
        SDL_Rect whole = wholePixels(Rect{d.x, d.y, d.w, d.h});
        SDL_RenderCopy(ren_, t, &s, &whole);
        return;
    }
    // A pixel whose middle lies on the edge between two source pixels shows the second: the
    // samples move on by part of the room they have before the next edge, so that the
    // processor's rounding cannot put such a middle on the first (at a scale of a half,
    // every pixel's middle lies on an edge).
    double bu = 0, bv = 0;
    if (!v.smoothScaling()) {
        bu = sampleRoom(src.x(), src.width(), dst.x(), dst.width(), int(painted.minX()), int(painted.width()));
        bv = sampleRoom(src.y(), src.height(), dst.y(), dst.height(), int(painted.minY()), int(painted.height()));
    }
    // The texture holds held's pixels: it begins that much further in, and ends as far
    // before the destination's far edge (texture coordinates stay within the texture, and
    // the last pixel's sample has room beyond that much).
    const float u0 = float(bu / held.w), v0 = float(bv / held.h);
    const float x1 = float(d.x + (held.w - bu) * kx), y1 = float(d.y + (held.h - bv) * ky);
    // (Geometry takes its alpha from the corners, not from the texture.)
    SDL_Color c{255, 255, 255, c8(st_.alpha)};
    SDL_Vertex q[4] = {{{d.x, d.y}, c, {u0, v0}}, {{x1, d.y}, c, {1, v0}}, {{d.x, y1}, c, {u0, 1}}, {{x1, y1}, c, {1, 1}}};
    const int idx[6] = {0, 1, 2, 1, 3, 2};
    if (SDL_RenderGeometry(ren_, t, q, 4, idx, 6) != 0) {
        SDL_SetTextureAlphaMod(t, c8(st_.alpha));
        SDL_RenderCopyF(ren_, t, &s, &d);
    }
}

SdlContext::~SdlContext() {
    for (auto& l : layers_) {
        SDL_SetRenderTarget(ren_, l.previousTarget);
        SDL_DestroyTexture(l.texture);
    }
}

bool SdlContext::devBeginLayer(const Rect& r) {
    SDL_Texture* t = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, int(r.width()), int(r.height()));
    if (!t) return false;
    SDL_Texture* prev = SDL_GetRenderTarget(ren_);
    // The layer keeps the target's scale so that its pixels match the screen's.
    float scx = 1, scy = 1;
    SDL_RenderGetScale(ren_, &scx, &scy);
    if (SDL_SetRenderTarget(ren_, t) != 0) {
        SDL_DestroyTexture(t);
        return false;
    }
    SDL_RenderSetScale(ren_, scx, scy);
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    SDL_RenderSetClipRect(ren_, nullptr);
    SDL_SetRenderDrawBlendMode(ren_, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(ren_, 0, 0, 0, 0);
    SDL_RenderClear(ren_);
    layers_.push_back({t, prev});
    return true;
}

void SdlContext::devEndLayer(const Rect& r, double radians) {
    if (layers_.empty()) return;
    Layer l = layers_.back();
    layers_.pop_back();
    float scx = 1, scy = 1;
    SDL_RenderGetScale(ren_, &scx, &scy);
    SDL_SetRenderTarget(ren_, l.previousTarget);
    SDL_RenderSetScale(ren_, scx, scy);
    applyClip();
    SDL_FRect dst{float(r.x()), float(r.y()), float(r.width()), float(r.height())};
    SDL_RenderCopyExF(ren_, l.texture, nullptr, &dst, radians * 180.0 / M_PI, nullptr, SDL_FLIP_NONE);
    SDL_DestroyTexture(l.texture);
}

}  // namespace ql::sdl
