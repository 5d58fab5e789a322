// Colours, fonts, text measuring, images, pixel sources and the drawing context that the
// views draw into. The renderer (src/platform/sdl) supplies the real context, the text
// measurer and the image loader; without them the model uses plain estimates, so it can
// be tested with no display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace ql {

struct Color {
    double r = 0, g = 0, b = 0, a = 0;
    constexpr Color() = default;
    constexpr Color(double r_, double g_, double b_, double a_ = 1) : r(r_), g(g_), b(b_), a(a_) {}
    bool operator==(const Color&) const = default;
    bool isClear() const { return a <= 0; }
    Color withAlpha(double alpha) const { return {r, g, b, alpha}; }
    static Color white(double w, double alpha = 1) { return {w, w, w, alpha}; }
    static Color rgb255(int r, int g, int b, double alpha = 1) { return {r / 255.0, g / 255.0, b / 255.0, alpha}; }

    static constexpr Color clear() { return {0, 0, 0, 0}; }
    static constexpr Color black() { return {0, 0, 0, 1}; }
    static constexpr Color whiteColor() { return {1, 1, 1, 1}; }
    static constexpr Color gray() { return {0.5, 0.5, 0.5, 1}; }
    static constexpr Color lightGray() { return {2.0 / 3, 2.0 / 3, 2.0 / 3, 1}; }
    static constexpr Color darkGray() { return {1.0 / 3, 1.0 / 3, 1.0 / 3, 1}; }
    static constexpr Color red() { return {1, 0, 0, 1}; }
    static constexpr Color green() { return {0, 1, 0, 1}; }
    static constexpr Color blue() { return {0, 0, 1, 1}; }
    // The interface's accent (buttons, selected tab, switch on).
    static constexpr Color tint() { return {0.0, 0.478, 1.0, 1}; }
    static constexpr Color groupBackground() { return {0.937, 0.937, 0.957, 1}; }
    static constexpr Color separator() { return {0.78, 0.78, 0.8, 1}; }
};
Color lerp(const Color& a, const Color& b, double t);

struct Font {
    double size = 17;
    bool bold = false;
    bool operator==(const Font&) const = default;
    static Font systemFont(double size) { return {size, false}; }
    static Font boldSystemFont(double size) { return {size, true}; }
};

enum class TextAlignment { Left, Center, Right };
enum class LineBreakMode { WordWrap, CharWrap, Clip, TruncateHead, TruncateTail, TruncateMiddle };

// Measures text in points. Main thread only.
class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    virtual double width(const std::string& utf8, const Font& font) = 0;
    virtual double lineHeight(const Font& font) = 0;
};
// The measurer in use: the renderer's once installed, else an estimate.
TextMeasurer& textMeasurer();
void setTextMeasurer(std::shared_ptr<TextMeasurer> m);
Size textSize(const std::string& utf8, const Font& font);
// Breaks text into lines no wider than maxWidth (at most maxLines when > 0; the last line
// is then truncated with an ellipsis when mode asks for it). Line feeds always break.
std::vector<std::string> layoutTextLines(const std::string& utf8, const Font& font, double maxWidth, int maxLines,
                                         LineBreakMode mode);
// The text cut to fit maxWidth with an ellipsis at the tail (or as it stands when it fits).
std::string truncateText(const std::string& utf8, const Font& font, double maxWidth, LineBreakMode mode);

// Pixels are 32-bit 0xAARRGGBB, not premultiplied, row-major without padding.
class Image {
public:
    Image(int pixelWidth, int pixelHeight, double scale = 1.0);
    Image(int pixelWidth, int pixelHeight, std::vector<uint32_t> pixels, double scale = 1.0);

    // An image of the resources' images folder (name with or without ".png"); a name's
    // "@2x" file is preferred. Null when there is none or no loader is installed.
    static std::shared_ptr<Image> named(const std::string& name);
    // Installs the decoder of image files (the renderer does); the cache is cleared.
    using Loader = std::function<std::shared_ptr<Image>(const std::string& path)>;
    static void setLoader(Loader loader);
    static void clearCache();

    int pixelWidth() const { return w_; }
    int pixelHeight() const { return h_; }
    double scale() const { return scale_; }
    Size size() const { return {w_ / scale_, h_ / scale_}; }
    const std::vector<uint32_t>& pixels() const { return px_; }
    std::vector<uint32_t>& mutablePixels() { return px_; }
    uint32_t pixel(int x, int y) const { return px_[size_t(y) * w_ + x]; }
    const std::string& name() const { return name_; }
    void setName(const std::string& n) { name_ = n; }
    // Changes when the pixels are changed through touch(); the renderer re-uploads.
    uint64_t id() const { return id_; }
    uint64_t version() const { return version_; }
    void touch() { ++version_; }

private:
    int w_, h_;
    double scale_;
    std::vector<uint32_t> px_;
    std::string name_;
    uint64_t id_;
    uint64_t version_ = 0;
};
using ImageRef = std::shared_ptr<Image>;

// Pixels that a view shows and that change by rectangles: the remote screen. The owner
// writes its pixels on any thread; reads happen on the main thread while rendering.
class PixelSource {
public:
    virtual ~PixelSource() = default;
    virtual int pixelWidth() const = 0;
    virtual int pixelHeight() const = 0;
    // Copies the rect (already inside the source) as 0xFFRRGGBB pixels into dst, whose rows
    // are dstStride pixels apart.
    virtual void readPixels(int x, int y, int w, int h, uint32_t* dst, int dstStride) const = 0;
    // The pixels themselves, when the source keeps them as 32-bit words 0x??RRGGBB (the top
    // byte unused) in rows `stride` words apart: the renderer then copies straight from
    // them. Null when it does not (readPixels converts).
    virtual const uint32_t* directPixels(int& stride) const {
        (void)stride;
        return nullptr;
    }
};

// The drawing interface the views use. Calls take the view's own coordinates; the context
// keeps the current transform (translation and scale), clip and opacity and hands device
// coordinates to its backend.
class PixelView;
class GraphicsContext {
public:
    virtual ~GraphicsContext() = default;

    void save();
    void restore();
    void translate(double dx, double dy);
    void scale(double sx, double sy);
    // Intersects the clip with r (local coordinates).
    void clipTo(const Rect& r);
    void multiplyAlpha(double a);
    double alpha() const { return st_.alpha; }
    Rect clipRect() const { return st_.clip; }  // device coordinates
    Rect toDevice(const Rect& r) const;
    Point toDevice(const Point& p) const;
    double deviceScale() const { return st_.sx; }
    // True when a local rect could show anything.
    bool isVisible(const Rect& r) const { return toDevice(r).intersects(st_.clip); }

    void fillRect(const Rect& r, const Color& c);
    void fillRoundedRect(const Rect& r, double radius, const Color& c);
    void strokeRect(const Rect& r, double lineWidth, const Color& c);
    void strokeRoundedRect(const Rect& r, double radius, double lineWidth, const Color& c);
    void fillEllipse(const Rect& r, const Color& c);
    void drawLine(const Point& a, const Point& b, double lineWidth, const Color& c);
    // One or more lines laid out in r; vertically centred when centerVertically.
    void drawText(const std::string& utf8, const Rect& r, const Font& font, const Color& c,
                  TextAlignment align = TextAlignment::Left, LineBreakMode mode = LineBreakMode::TruncateTail,
                  int maxLines = 1, bool centerVertically = true);
    void drawImage(const Image& img, const Rect& r, double alpha = 1.0);
    // Text drawn from here on (until restore) is rendered `factor` times smaller than it
    // shows and stretched: a view whose scale animates draws its text at a few sizes instead
    // of a new one at every frame (a fade that grows a label eightfold).
    void stretchTextBy(double factor) { st_.textStretch *= factor; }
    // Draws src (source pixels) of a pixel view's source scaled into dst.
    void drawPixels(PixelView& v, const Rect& src, const Rect& dst);

    // Rotated content: drawing between begin and end goes to a layer covering deviceRect,
    // which end then draws rotated by `radians` about its centre. begin returns false when
    // the backend has no layers (the content is then drawn unrotated).
    bool beginLayer(const Rect& deviceRect);
    void endLayer(double radians);

    // Views still to be drawn that paint every pixel of an area (device coordinates) with
    // opaque colour: fills are left out there, as nothing of them would show. A view leaves
    // the list when its drawing starts (see renderViewTree). No effect inside a layer.
    // A see-through view is drawn as a whole at its alpha (its group): an opaque view inside
    // it hides the fills of that group that lie under it, and nothing outside the group.
    struct Occluder {
        const void* view;
        Rect area;
        const void* group = nullptr;  // its innermost see-through ancestor, if any
    };
    void setOccluders(std::vector<Occluder> o) { occluders_ = std::move(o); }
    void occluderDrawn(const void* view);
    // Drawing of a see-through view's group begins and ends (nested, in drawing order).
    void enterGroup(const void* view) { groups_.push_back(view); }
    void leaveGroup() {
        if (!groups_.empty()) groups_.pop_back();
    }

protected:
    GraphicsContext(const Rect& deviceBounds);
    // Backends: device coordinates. Fills and images come in whole pixels (pixelAligned),
    // and so do the top left corners of text lines; devFillRect's are already clipped, the
    // rest is clipped by the backend. A pixel view comes as the exact rectangle its source
    // is stretched over: the backend paints its whole pixels (pixelAligned), each with the
    // source pixel under the pixel's middle.
    virtual void devFillRect(const Rect& r, const Color& c) = 0;
    virtual void devFillRoundedRect(const Rect& r, double radius, const Color& c);
    virtual void devStrokeRect(const Rect& r, double w, const Color& c);
    virtual void devFillEllipse(const Rect& r, const Color& c);
    virtual void devDrawLine(const Point& a, const Point& b, double w, const Color& c) = 0;
    virtual void devDrawTextLine(const std::string& utf8, const Point& topLeft, const Font& deviceFont,
                                 const Color& c) = 0;
    // A line rendered at `renderFont` and shown `stretch` times as large.
    virtual void devDrawStretchedTextLine(const std::string& utf8, const Point& topLeft, const Font& renderFont,
                                          double stretch, const Color& c) {
        devDrawTextLine(utf8, topLeft, Font{renderFont.size * stretch, renderFont.bold}, c);
    }
    virtual void devDrawImage(const Image& img, const Rect& r, double alpha) = 0;
    virtual void devDrawPixels(PixelView& v, const Rect& src, const Rect& dst) = 0;
    virtual bool devBeginLayer(const Rect& deviceRect) { (void)deviceRect; return false; }
    virtual void devEndLayer(const Rect& deviceRect, double radians) { (void)deviceRect, (void)radians; }

    struct State {
        double sx = 1, sy = 1, tx = 0, ty = 0;
        double textStretch = 1;
        Rect clip;
        double alpha = 1;
    };
    State st_;
    std::vector<State> stack_;
    std::vector<std::pair<Rect, State>> layers_;
    std::vector<Occluder> occluders_;
    std::vector<const void*> groups_;
};

}  // namespace ql
