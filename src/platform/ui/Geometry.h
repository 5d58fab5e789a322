// Points, sizes, rectangles, edge insets and affine transforms of the UI model.
// Coordinates are in points (double); y grows downwards.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

namespace ql {

struct Point {
    double x = 0, y = 0;
    constexpr Point() = default;
    constexpr Point(double x_, double y_) : x(x_), y(y_) {}
    bool operator==(const Point&) const = default;
    Point operator+(const Point& o) const { return {x + o.x, y + o.y}; }
    Point operator-(const Point& o) const { return {x - o.x, y - o.y}; }
    Point operator*(double f) const { return {x * f, y * f}; }
};

struct Size {
    double width = 0, height = 0;
    constexpr Size() = default;
    constexpr Size(double w, double h) : width(w), height(h) {}
    bool operator==(const Size&) const = default;
};

struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

struct Rect {
    Point origin;
    Size size;
    constexpr Rect() = default;
    constexpr Rect(double x, double y, double w, double h) : origin(x, y), size(w, h) {}
    constexpr Rect(Point o, Size s) : origin(o), size(s) {}
    bool operator==(const Rect&) const = default;

    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    double minX() const { return std::min(origin.x, origin.x + size.width); }
    double minY() const { return std::min(origin.y, origin.y + size.height); }
    double maxX() const { return std::max(origin.x, origin.x + size.width); }
    double maxY() const { return std::max(origin.y, origin.y + size.height); }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    Point center() const { return {midX(), midY()}; }
    bool isEmpty() const { return !(size.width > 0 && size.height > 0); }

    // Half-open containment: the right and bottom edges are outside.
    bool contains(const Point& p) const {
        return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    bool contains(const Rect& r) const {
        return r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() && r.maxY() <= maxY();
    }
    bool intersects(const Rect& r) const { return !intersection(r).isEmpty(); }
    // The common part; an empty rect at the origin when there is none.
    Rect intersection(const Rect& r) const;
    // The smallest rect holding both; an empty operand is ignored.
    Rect unionWith(const Rect& r) const;
    Rect offsetBy(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width, size.height}; }
    Rect insetBy(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy}; }
    Rect inset(const EdgeInsets& e) const {
        return {origin.x + e.left, origin.y + e.top, size.width - e.left - e.right, size.height - e.top - e.bottom};
    }
    // Normalised (non-negative size), rounded outwards to whole points.
    Rect integral() const;
    std::string toString() const;
};

// The whole pixels that a rectangle in device pixels stands for: each edge goes to the
// nearest pixel boundary (a half downwards), x0 = round(x) and x1 = round(x + w), the width
// being what lies between (never rounded on its own), so that rectangles that meet still
// meet, with neither a gap nor an overlap. Drawing (fills, images, the remote screen's
// tiles), clipping (to a view, to a band of the window) and the count of the pixels an
// opaque view covers all go through it: every pixel counted as covered is painted, whatever
// a renderer would make of a rectangle between pixels. Normalised; empty when nothing is
// left of it.
Rect pixelAligned(const Rect& r);
// The pixel boundary an edge at v goes to by that rule: round(v), a half downwards. A pixel
// whose middle lies exactly on an edge belongs to what begins there.
double pixelEdge(double v);
// A point where something of whole pixels starts (a text's top left corner), by that rule.
inline Point pixelAligned(const Point& p) { return {pixelEdge(p.x), pixelEdge(p.y)}; }
// The same for a fill, which may be thinner than a pixel (a hairline): where it would come
// to nothing, it keeps the row or column of pixels that holds its middle.
Rect pixelAlignedFill(const Rect& r);

inline Rect operator*(const Rect& r, double f) { return {r.origin.x * f, r.origin.y * f, r.size.width * f, r.size.height * f}; }

// x' = a*x + c*y + tx ; y' = b*x + d*y + ty
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool operator==(const AffineTransform&) const = default;

    static AffineTransform identity() { return {}; }
    static AffineTransform makeTranslation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static AffineTransform makeScale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform makeRotation(double radians) {
        double cs = std::cos(radians), sn = std::sin(radians);
        return {cs, sn, -sn, cs, 0, 0};
    }
    bool isIdentity() const { return *this == AffineTransform{}; }
    // this followed by t.
    AffineTransform concat(const AffineTransform& t) const {
        return {a * t.a + b * t.c, a * t.b + b * t.d, c * t.a + d * t.c, c * t.b + d * t.d,
                tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
    }
    // The transform made by applying a scale (or translation) before this one, as the
    // platform's "scale" and "translate" helpers do.
    AffineTransform scaled(double sx, double sy) const { return makeScale(sx, sy).concat(*this); }
    AffineTransform translated(double x, double y) const { return makeTranslation(x, y).concat(*this); }
    AffineTransform rotated(double r) const { return makeRotation(r).concat(*this); }
    AffineTransform inverted() const;
    Point apply(const Point& p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // The bounding box of the transformed rect.
    Rect apply(const Rect& r) const;
};

// Linear blend used by the renderer's interpolation.
inline double lerp(double a, double b, double t) { return a + (b - a) * t; }
Rect lerp(const Rect& a, const Rect& b, double t);
AffineTransform lerp(const AffineTransform& a, const AffineTransform& b, double t);

}  // namespace ql
