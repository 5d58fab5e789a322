/*
 * Turns the views' drawing calls into device-pixel calls for a backend, and holds the text layout
 * and the image cache they rely on. Text goes from drawText through layoutTextLines and
 * truncateText, which ask the one installed measurer for widths, so drawing, wrapping and sizing
 * agree. Shapes are moved and scaled by the current state, snapped to whole pixels, tested against
 * the clip and handed to the dev* methods; the defaults here build rounded rectangles, outlines
 * and ellipses out of devFillRect. save and restore must pair, as must a successful beginLayer and
 * its endLayer, since both put back a whole saved state. The image cache is guarded by a mutex;
 * the measurer slot has no lock.
 */
#include "platform/ui/Graphics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

#include "platform/Paths.h"
#include "platform/ui/PixelView.h"
#include "platform/ui/TextUtil.h"

namespace ql {

// Alpha is blended like the colour channels, and t is not clamped: a t outside 0 to 1 gives
// channels beyond the two ends.
Color lerp(const Color& a, const Color& b, double t) {
    return {lerp(a.r, b.r, t), lerp(a.g, b.g, t), lerp(a.b, b.b, t), lerp(a.a, b.a, t)};
}

// ---- text ---------------------------------------------------------------------------

namespace {
// Without a renderer: every code point is 0.55 em wide, lines are 1.2 em high.
class EstimateMeasurer : public TextMeasurer {
public:
    // Bold counts 0.6 em a code point. Ten regular code points at size 17 give ceil(93.5) = 94
    // points.
    double width(const std::string& s, const Font& f) override {
        return std::ceil(double(utf8CodePointCount(s)) * f.size * (f.bold ? 0.6 : 0.55));
    }
    double lineHeight(const Font& f) override { return std::ceil(f.size * 1.2); }
};
// The estimate is put in on first use, so the slot holds a measurer even when no renderer was ever
// installed.
std::shared_ptr<TextMeasurer>& measurerSlot() {
    static std::shared_ptr<TextMeasurer> m = std::make_shared<EstimateMeasurer>();
    return m;
}

const char* kEllipsis = "\xE2\x80\xA6";
}  // namespace

// The reference points at whatever the slot owns now; do not keep it across setTextMeasurer, which
// may destroy that measurer.
TextMeasurer& textMeasurer() { return *measurerSlot(); }
// Null goes back to the estimate instead of emptying the slot, which textMeasurer dereferences
// unchecked.
void setTextMeasurer(std::shared_ptr<TextMeasurer> m) {
    measurerSlot() = m ? std::move(m) : std::make_shared<EstimateMeasurer>();
}

// Nothing is wrapped here: the width is that of the widest line between line feeds. An empty text
// is still one line high, and "a\n" counts two lines, as the part after the last line feed counts
// even when empty.
Size textSize(const std::string& s, const Font& f) {
    auto& m = textMeasurer();
    double w = 0;
    int lines = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = s.find('\n', start);
        w = std::max(w, m.width(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start), f));
        ++lines;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return {w, lines * m.lineHeight(f)};
}

// The modes that do not truncate get the text back whole even when it is too wide; the caller has
// to clip it.
std::string truncateText(const std::string& s, const Font& f, double maxWidth, LineBreakMode mode) {
    auto& m = textMeasurer();
    if (m.width(s, f) <= maxWidth || mode == LineBreakMode::Clip || mode == LineBreakMode::WordWrap ||
        mode == LineBreakMode::CharWrap)
        return s;
    std::size_t n = utf8CodePointCount(s);
    // Builds the text with `keep` code points left of the original n. In the middle mode an odd
    // one goes to the head: keep 5 gives 3 in front and 2 behind the ellipsis. Counting code
    // points, not bytes, keeps a UTF-8 sequence from being split.
    auto candidate = [&](std::size_t keep) {
        if (mode == LineBreakMode::TruncateHead) return kEllipsis + utf8Suffix(s, n - keep);
        if (mode == LineBreakMode::TruncateMiddle) {
            std::size_t head = (keep + 1) / 2, tail = keep - head;
            return utf8Prefix(s, head) + kEllipsis + utf8Suffix(s, n - tail);
        }
        return utf8Prefix(s, keep) + kEllipsis;
    };
    // Longest prefix (or suffix, or both halves) that fits together with the ellipsis,
    // found by bisection: a text of any length costs a few dozen measurements.
    std::size_t lo = 0, hi = n;  // keep = lo fits (or is 0); keep = hi does not
    while (hi - lo > 1) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (m.width(candidate(mid), f) <= maxWidth)
            lo = mid;
        else
            hi = mid;
    }
    // Not even one code point fits beside the ellipsis. It is returned alone without being
    // measured, so the result can still be wider than maxWidth.
    if (lo == 0) return kEllipsis;
    return candidate(lo);
}

// Each paragraph between line feeds is wrapped on its own, or taken as one line when maxLines is 1
// or there is no width to wrap to. Collecting stops once there is one line more than maxLines:
// that extra line is the sign that text was cut, and it is removed at the end. A maxLines of 0
// sets no limit.
std::vector<std::string> layoutTextLines(const std::string& s, const Font& f, double maxWidth, int maxLines,
                                         LineBreakMode mode) {
    auto& m = textMeasurer();
    std::vector<std::string> out;
    bool wraps = maxLines != 1;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = s.find('\n', start);
        std::string para = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!wraps || maxWidth <= 0) {
            out.push_back(para);
        } else {
            // Greedy word wrap; a word longer than the line is broken by code points.
            std::string line;
            std::size_t i = 0;
            // The bound includes para.size(), so a trailing space yields one last empty word and
            // stays on the line. Spaces at the start of a line vanish instead: an empty word
            // leaves `line` empty, and the next word is then added without a space.
            while (i <= para.size()) {
                std::size_t sp = para.find(' ', i);
                std::string word = para.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
                std::string cand = line.empty() ? word : line + " " + word;
                // An empty line takes the word whatever its width; otherwise a word that is too
                // long would be pushed to the next line for ever.
                if (m.width(cand, f) <= maxWidth || line.empty()) {
                    if (line.empty() && m.width(word, f) > maxWidth && mode != LineBreakMode::Clip) {
                        // The longest prefix that fits (at least one code point), by bisection.
                        std::size_t n = utf8CodePointCount(word), k = 1, over = n + 1;
                        // k is the length to cut at and over is known, or taken, to be too long. k
                        // starts at 1 unmeasured, so each cut removes something from the word and
                        // the loop moves on even when a single code point is too wide.
                        while (over - k > 1) {
                            std::size_t mid = k + (over - k) / 2;
                            if (m.width(utf8Prefix(word, mid), f) <= maxWidth)
                                k = mid;
                            else
                                over = mid;
                        }
                        out.push_back(utf8Prefix(word, k));
                        if (maxLines > 0 && int(out.size()) > maxLines) break;
                        std::string rest = utf8Suffix(word, k);
                        // The paragraph becomes what is still to be laid out: the rest of the word
                        // and everything from the space after it. With room for 4 code points, a
                        // word of 10 puts out 4, then 4, and the last 2 share a line with the
                        // following words.
                        para = rest + (sp == std::string::npos ? "" : para.substr(sp));
                        i = 0;
                        continue;
                    }
                    line = cand;
                } else {
                    // The word starts the next line (and is broken there if it is longer).
                    out.push_back(line);
                    // i stays where it is, so the same word is looked at again, now with an empty
                    // line.
                    line.clear();
                    if (maxLines > 0 && int(out.size()) > maxLines) break;
                    continue;
                }
                if (sp == std::string::npos) break;
                i = sp + 1;
            }
            out.push_back(line);
        }
        // Lines past the last one shown only need to show that there is more.
        if (nl == std::string::npos || (maxLines > 0 && int(out.size()) > maxLines)) break;
        start = nl + 1;
    }
    if (maxLines > 0 && int(out.size()) > maxLines) {
        out.resize(maxLines);
        // The cut line gets its ellipsis at the tail in all three truncating modes, because the
        // missing text follows it.
        if (mode == LineBreakMode::TruncateTail || mode == LineBreakMode::TruncateMiddle ||
            mode == LineBreakMode::TruncateHead) {
            std::string& last = out.back();
            last = truncateText(last + kEllipsis + kEllipsis, f, maxWidth, LineBreakMode::TruncateTail);
        }
    }
    // Lines that were never wrapped, or whose long words were left whole, can still be too wide.
    // truncateText returns lines that fit unchanged, as it does in the modes that do not truncate.
    if (maxLines == 1 || mode != LineBreakMode::WordWrap) {
        for (auto& l : out) l = truncateText(l, f, maxWidth, mode);
    }
    return out;
}

// ---- images -------------------------------------------------------------------------

namespace {
std::atomic<uint64_t> nextImageId{1};
// Weak pointers let an image go when its last user drops it; the name then stays in the map as an
// expired entry until the image is loaded again or the cache is cleared.
struct ImageCache {
    std::mutex m;
    Image::Loader loader;
    std::map<std::string, std::weak_ptr<Image>> byName;
};
ImageCache& cache() {
    static ImageCache c;
    return c;
}
}  // namespace

// Negative sizes become 0 and a scale that is not positive becomes 1, so size() never divides by
// zero. The pixels start as 0, fully transparent. The product is taken in size_t because it could
// overflow an int.
Image::Image(int w, int h, double scale)
    : w_(std::max(0, w)), h_(std::max(0, h)), scale_(scale > 0 ? scale : 1), px_(size_t(w_) * h_, 0),
      id_(nextImageId++) {}

// A pixel vector whose length is not width times height is dropped, and the image stays
// transparent at the requested size.
Image::Image(int w, int h, std::vector<uint32_t> pixels, double scale) : Image(w, h, scale) {
    if (pixels.size() == px_.size()) px_ = std::move(pixels);
}

// Names found through the old loader are forgotten, so the next named() asks the new one. Images
// already handed out live on with their owners.
void Image::setLoader(Loader loader) {
    auto& c = cache();
    std::lock_guard<std::mutex> g(c.m);
    c.loader = std::move(loader);
    c.byName.clear();
}

void Image::clearCache() {
    auto& c = cache();
    std::lock_guard<std::mutex> g(c.m);
    c.byName.clear();
}

// The lock is held while the loader runs, so two threads do not decode the same name at once. The
// mutex is not recursive: a loader that calls named, setLoader or clearCache would lock up. A
// failed lookup is not remembered, and the next call tries the files again.
std::shared_ptr<Image> Image::named(const std::string& name) {
    if (name.empty() || name.find("..") != std::string::npos || name[0] == '/') return nullptr;
    auto& c = cache();
    std::lock_guard<std::mutex> g(c.m);
    auto it = c.byName.find(name);
    if (it != c.byName.end())
        if (auto img = it->second.lock()) return img;
    if (!c.loader) return nullptr;
    std::string base = name;
    // Only the file names use the shortened base; the cache key stays the name as given, so "a"
    // and "a.png" are separate entries.
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".png") == 0) base.resize(base.size() - 4);
    std::string dir = resourceDir() + "/images/";
    std::shared_ptr<Image> img;
    if (isRegularFile(dir + base + "@2x.png")) {
        img = c.loader(dir + base + "@2x.png");
        // Two pixels to a point: a file 40 pixels wide reports a size of 20 points.
        if (img) img->scale_ = 2;
    }
    // Also reached when the "@2x" file exists but the loader returned null for it.
    if (!img && isRegularFile(dir + base + ".png")) img = c.loader(dir + base + ".png");
    if (!img) return nullptr;
    img->name_ = name;
    c.byName[name] = img;
    return img;
}

// ---- drawing context ----------------------------------------------------------------

GraphicsContext::GraphicsContext(const Rect& deviceBounds) { st_.clip = deviceBounds; }

// The saved state covers transform, clip, opacity and text stretch, but not the occluders, groups
// or layers.
void GraphicsContext::save() { stack_.push_back(st_); }
void GraphicsContext::restore() {
    if (stack_.empty()) return;
    st_ = stack_.back();
    stack_.pop_back();
}
// The offset is in local units, so it goes through the current scale: at scale 2, translate(10, 0)
// moves by 20 device pixels. scale leaves tx and ty alone and so works about the current local
// origin.
void GraphicsContext::translate(double dx, double dy) {
    st_.tx += dx * st_.sx;
    st_.ty += dy * st_.sy;
}
void GraphicsContext::scale(double sx, double sy) {
    st_.sx *= sx;
    st_.sy *= sy;
}
void GraphicsContext::clipTo(const Rect& r) {
    // In whole pixels, as everything drawn inside it.
    st_.clip = st_.clip.intersection(pixelAligned(toDevice(r)));
}
// Clamping means nested views can only lower the opacity: 0.5 inside 0.5 gives 0.25.
void GraphicsContext::multiplyAlpha(double a) { st_.alpha *= std::clamp(a, 0.0, 1.0); }

// A negative scale mirrors, and the result is turned back to a positive size. With sx = -1 and tx
// = 100, x from 10 to 30 first gives origin 90 and width -20, then origin 70 and width 20.
Rect GraphicsContext::toDevice(const Rect& r) const {
    Rect d{r.minX() * st_.sx + st_.tx, r.minY() * st_.sy + st_.ty, r.width() * st_.sx, r.height() * st_.sy};
    return d.size.width < 0 || d.size.height < 0 ? Rect{d.minX(), d.minY(), std::abs(d.width()), std::abs(d.height())} : d;
}
Point GraphicsContext::toDevice(const Point& p) const { return {p.x * st_.sx + st_.tx, p.y * st_.sy + st_.ty}; }

namespace {
// The parts of r outside every occluder, at most `limit` of them; false when more.
bool uncovered(const Rect& r, const std::vector<GraphicsContext::Occluder>& occ, size_t from, std::vector<Rect>& out,
               size_t limit) {
    // Looks for the first occluder that touches r, splits r around it and tests the pieces only
    // against later ones, as earlier ones miss r. For r = (0, 0, 10, 10) and o = (2, 3, 4, 5), the
    // pieces are 10 x 3 above, 10 x 2 below, 2 x 5 left and 4 x 5 right: 80 of the 100 pixels.
    for (size_t i = from; i < occ.size(); ++i) {
        const Rect& o = occ[i].area;
        if (!r.intersects(o)) continue;
        // What lies outside o: the bands above and below, then left and right between them.
        double top = std::max(r.minY(), o.minY()), bottom = std::min(r.maxY(), o.maxY());
        Rect parts[4] = {{r.minX(), r.minY(), r.width(), top - r.minY()},
                         {r.minX(), bottom, r.width(), r.maxY() - bottom},
                         {r.minX(), top, std::max(0.0, o.minX() - r.minX()), bottom - top},
                         {o.maxX(), top, std::max(0.0, r.maxX() - o.maxX()), bottom - top}};
        for (const Rect& p : parts)
            if (p.width() > 0 && p.height() > 0 && !uncovered(p, occ, i + 1, out, limit)) return false;
        return true;
    }
    out.push_back(r);
    return out.size() <= limit;
}
}  // namespace

// A view has to leave the list before it paints, or its own fills would be left out in its area.
// Only the first matching entry is removed, and an unknown view changes nothing.
void GraphicsContext::occluderDrawn(const void* view) {
    for (size_t i = 0; i < occluders_.size(); ++i)
        if (occluders_[i].view == view) {
            occluders_.erase(occluders_.begin() + long(i));
            return;
        }
}

void GraphicsContext::fillRect(const Rect& r, const Color& c) {
    if (c.a * st_.alpha <= 0) return;
    // Whole pixels first: what is left out under the occluders below is then left out in
    // whole pixels too, exactly those their own drawing paints.
    Rect d = pixelAlignedFill(toDevice(r)).intersection(st_.clip);
    if (d.isEmpty()) return;
    Color fill = c.withAlpha(c.a * st_.alpha);
    std::vector<Rect> parts;
    // Under the remote screen's tiles the black behind them would be drawn for nothing.
    if (!occluders_.empty() && layers_.empty()) {
        // Only the occluders that hide this fill: those of no group, and those of a group
        // being drawn now.
        std::vector<Occluder> hiding;
        // The list is copied and filtered only when some occluder has a group; otherwise it is
        // used in place.
        const std::vector<Occluder>* occ = &occluders_;
        if (std::any_of(occluders_.begin(), occluders_.end(), [](const Occluder& o) { return o.group; })) {
            for (const Occluder& o : occluders_)
                if (!o.group || std::find(groups_.begin(), groups_.end(), o.group) != groups_.end()) hiding.push_back(o);
            occ = &hiding;
        }
        // True with no parts means the fill is wholly hidden and nothing is drawn. With more than
        // 16 parts the split is given up and the whole rectangle is filled, which costs more but
        // looks the same once the occluders paint. The parts do not overlap, so a translucent
        // colour is blended once per pixel.
        if (!occ->empty() && uncovered(d, *occ, 0, parts, 16)) {
            for (const Rect& p : parts) devFillRect(p, fill);
            return;
        }
    }
    devFillRect(d, fill);
}
// The rectangle goes on unclipped, because the corners must be worked out from its full size;
// clipping comes later.
void GraphicsContext::fillRoundedRect(const Rect& r, double radius, const Color& c) {
    if (c.a * st_.alpha <= 0) return;
    Rect d = pixelAlignedFill(toDevice(r));
    if (!d.intersects(st_.clip)) return;
    devFillRoundedRect(d, radius * st_.sx, c.withAlpha(c.a * st_.alpha));
}
void GraphicsContext::strokeRect(const Rect& r, double w, const Color& c) {
    if (c.a * st_.alpha <= 0 || w <= 0) return;
    Rect d = pixelAlignedFill(toDevice(r));
    if (!d.insetBy(-w, -w).intersects(st_.clip)) return;
    // Whole pixels wide, so that the four sides come out alike.
    devStrokeRect(d, std::max(1.0, std::floor(w * st_.sx + 0.5)), c.withAlpha(c.a * st_.alpha));
}
void GraphicsContext::strokeRoundedRect(const Rect& r, double radius, double w, const Color& c) {
    (void)radius;
    strokeRect(r, w, c);
}
void GraphicsContext::fillEllipse(const Rect& r, const Color& c) {
    if (c.a * st_.alpha <= 0) return;
    Rect d = pixelAlignedFill(toDevice(r));
    if (d.intersects(st_.clip)) devFillEllipse(d, c.withAlpha(c.a * st_.alpha));
}
void GraphicsContext::drawLine(const Point& a, const Point& b, double w, const Color& c) {
    if (c.a * st_.alpha <= 0) return;
    devDrawLine(toDevice(a), toDevice(b), std::max(1.0, w * st_.sx), c.withAlpha(c.a * st_.alpha));
}

// Lines are broken and aligned in local points with the unscaled font, so the breaks do not change
// with the scale; only the start point and the font size are converted for the backend. When
// centred text is taller than r, y starts above it.
void GraphicsContext::drawText(const std::string& s, const Rect& r, const Font& font, const Color& c,
                               TextAlignment align, LineBreakMode mode, int maxLines, bool centerV) {
    if (s.empty() || c.a * st_.alpha <= 0 || !isVisible(r)) return;
    auto lines = layoutTextLines(s, font, r.width(), maxLines, mode);
    auto& m = textMeasurer();
    double lh = m.lineHeight(font);
    double total = lh * lines.size();
    double y = r.minY() + (centerV ? (r.height() - total) / 2 : 0);
    double stretch = st_.textStretch > 0 ? st_.textStretch : 1;
    // The stretch is divided out here and multiplied back by the backend: size 17 at scale 2 with
    // stretch 2 is rendered at 17 and shown twice as large.
    Font df{font.size * st_.sy / stretch, font.bold};
    for (auto& line : lines) {
        double w = m.width(line, font);
        double x = r.minX();
        if (align == TextAlignment::Center) x = r.minX() + (r.width() - w) / 2;
        if (align == TextAlignment::Right) x = r.maxX() - w;
        Rect lr{x, y, w, lh};
        if (isVisible(lr) && !line.empty()) {
            // The line starts on a whole pixel, by the rule the fills around it follow.
            Point at = pixelAligned(toDevice(Point{x, y}));
            if (stretch != 1)
                devDrawStretchedTextLine(line, at, df, stretch, c.withAlpha(c.a * st_.alpha));
            else
                devDrawTextLine(line, at, df, c.withAlpha(c.a * st_.alpha));
        }
        y += lh;
    }
}

// Uses pixelAligned rather than the fill rule, so an image that covers no whole pixel is not
// drawn, where a fill would keep a hairline.
void GraphicsContext::drawImage(const Image& img, const Rect& r, double alpha) {
    double a = alpha * st_.alpha;
    if (a <= 0 || img.pixelWidth() == 0 || img.pixelHeight() == 0) return;
    Rect d = pixelAligned(toDevice(r));
    if (d.intersects(st_.clip)) devDrawImage(img, d, a);
}

void GraphicsContext::drawPixels(PixelView& v, const Rect& src, const Rect& dst) {
    // The backend paints the whole pixels of the destination: the pixels counted as covered
    // by a view that shows pixels (View.cpp, collectOccluders) are those. It gets the exact
    // rectangle, so that each of them shows the source pixel under its middle, wherever
    // the view's edges fall: tiles of one picture sample it as one.
    Rect d = toDevice(dst);
    if (pixelAligned(d).intersects(st_.clip) && !src.isEmpty()) devDrawPixels(v, src, d);
}

// On false the state is untouched and endLayer must not be called, as it would close an enclosing
// layer. On success the state is saved before the shift, so that endLayer can bring back the outer
// transform and clip.
bool GraphicsContext::beginLayer(const Rect& deviceRect) {
    Rect r = deviceRect.integral();
    if (r.isEmpty() || r.width() > 8192 || r.height() > 8192) return false;
    if (!devBeginLayer(r)) return false;
    layers_.push_back({r, st_});
    // Inside the layer, device coordinates start at its corner.
    st_.tx -= r.x();
    st_.ty -= r.y();
    st_.clip = {0, 0, r.width(), r.height()};
    return true;
}

void GraphicsContext::endLayer(double radians) {
    if (layers_.empty()) return;
    // Copies, not references: the entry is popped before both are used. The outer state is back in
    // place before the backend draws the layer.
    auto [r, saved] = layers_.back();
    layers_.pop_back();
    st_ = saved;
    devEndLayer(r, radians);
}

void GraphicsContext::devFillRoundedRect(const Rect& r, double radius, const Color& c) {
    // Plain rectangles plus stepped corners: good enough for panels and buttons.
    double rad = std::min({radius, r.width() / 2, r.height() / 2});
    auto fill = [&](const Rect& q) {
        Rect d = pixelAlignedFill(q).intersection(st_.clip);
        if (!d.isEmpty()) devFillRect(d, c);
    };
    if (rad < 1) {
        fill(r);
        return;
    }
    fill({r.minX(), r.minY() + rad, r.width(), r.height() - 2 * rad});
    int steps = int(std::ceil(rad));
    for (int i = 0; i < steps; ++i) {
        // Each corner row is inset to where the circle passes its middle. With radius 4, row 0 has
        // dy = 3.5 and an inset of 4 - sqrt(3.75), about 2.06; row 3 has dy = 0.5 and an inset of
        // about 0.03. The same inset serves the matching row at the bottom.
        double dy = rad - (i + 0.5);
        double inset = rad - std::sqrt(std::max(0.0, rad * rad - dy * dy));
        fill({r.minX() + inset, r.minY() + i, r.width() - 2 * inset, 1});
        fill({r.minX() + inset, r.maxY() - i - 1, r.width() - 2 * inset, 1});
    }
}

void GraphicsContext::devStrokeRect(const Rect& r, double w, const Color& c) {
    auto fill = [&](const Rect& q) {
        Rect d = pixelAlignedFill(q).intersection(st_.clip);
        if (!d.isEmpty()) devFillRect(d, c);
    };
    fill({r.minX(), r.minY(), r.width(), w});
    fill({r.minX(), r.maxY() - w, r.width(), w});
    // The upright sides leave out the top and bottom rows, so in a rectangle at least 2w high a
    // translucent colour is not laid twice on the corners.
    fill({r.minX(), r.minY() + w, w, r.height() - 2 * w});
    fill({r.maxX() - w, r.minY() + w, w, r.height() - 2 * w});
}

void GraphicsContext::devFillEllipse(const Rect& r, const Color& c) {
    double cx = r.midX(), cy = r.midY(), rx = r.width() / 2, ry = r.height() / 2;
    int rows = int(std::ceil(r.height()));
    for (int i = 0; i < rows; ++i) {
        double y = r.minY() + i + 0.5;
        // t is the row's middle as a fraction of the half height, from -1 to 1. For a circle 4
        // pixels across, row 0 has t = -0.75 and a half width of about 1.32, which rounds to the
        // two middle pixels; row 1 has t = -0.25 and about 1.94, all four.
        double t = (y - cy) / ry;
        if (std::abs(t) > 1) continue;
        double hw = rx * std::sqrt(1 - t * t);
        Rect d = pixelAlignedFill(Rect{cx - hw, r.minY() + i, 2 * hw, 1}).intersection(st_.clip);
        if (!d.isEmpty()) devFillRect(d, c);
    }
}

}  // namespace ql
