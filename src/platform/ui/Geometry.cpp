#include "platform/ui/Geometry.h"

#include <cstdio>

namespace ql {

Rect Rect::intersection(const Rect& r) const {
    double x0 = std::max(minX(), r.minX()), y0 = std::max(minY(), r.minY());
    double x1 = std::min(maxX(), r.maxX()), y1 = std::min(maxY(), r.maxY());
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::unionWith(const Rect& r) const {
    if (r.isEmpty()) return *this;
    if (isEmpty()) return r;
    double x0 = std::min(minX(), r.minX()), y0 = std::min(minY(), r.minY());
    double x1 = std::max(maxX(), r.maxX()), y1 = std::max(maxY(), r.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::integral() const {
    double x0 = std::floor(minX()), y0 = std::floor(minY());
    double x1 = std::ceil(maxX()), y1 = std::ceil(maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

// The boundary nearest to v; a half goes down, so that the pixels between two edges are
// those whose centres lie between them (a centre on the first edge in, on the second out),
// as a graphics processor fills a rectangle between pixels.
double pixelEdge(double v) { return std::ceil(v - 0.5); }

Rect pixelAligned(const Rect& r) {
    double x0 = pixelEdge(r.minX()), y0 = pixelEdge(r.minY());
    double x1 = pixelEdge(r.maxX()), y1 = pixelEdge(r.maxY());
    if (!(x1 > x0 && y1 > y0)) return {x0, y0, 0, 0};
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect pixelAlignedFill(const Rect& r) {
    if (!(r.width() != 0 && r.height() != 0)) return pixelAligned(r);
    double x0 = pixelEdge(r.minX()), y0 = pixelEdge(r.minY());
    double x1 = pixelEdge(r.maxX()), y1 = pixelEdge(r.maxY());
    if (!(x1 > x0)) {
        x0 = std::floor((r.minX() + r.maxX()) / 2);
        x1 = x0 + 1;
    }
    if (!(y1 > y0)) {
        y0 = std::floor((r.minY() + r.maxY()) / 2);
        y1 = y0 + 1;
    }
    if (!(x1 > x0 && y1 > y0)) return {x0, y0, 0, 0};  // not a number
    return {x0, y0, x1 - x0, y1 - y0};
}

std::string Rect::toString() const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "{%g, %g, %g, %g}", origin.x, origin.y, size.width, size.height);
    return buf;
}

AffineTransform AffineTransform::inverted() const {
    double det = a * d - b * c;
    if (det == 0) return *this;
    AffineTransform r{d / det, -b / det, -c / det, a / det, 0, 0};
    r.tx = -(r.a * tx + r.c * ty);
    r.ty = -(r.b * tx + r.d * ty);
    return r;
}

Rect AffineTransform::apply(const Rect& r) const {
    Point p[4] = {apply(Point{r.minX(), r.minY()}), apply(Point{r.maxX(), r.minY()}),
                  apply(Point{r.minX(), r.maxY()}), apply(Point{r.maxX(), r.maxY()})};
    double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (auto& q : p) {
        x0 = std::min(x0, q.x);
        x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y);
        y1 = std::max(y1, q.y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect lerp(const Rect& a, const Rect& b, double t) {
    return {lerp(a.origin.x, b.origin.x, t), lerp(a.origin.y, b.origin.y, t), lerp(a.size.width, b.size.width, t),
            lerp(a.size.height, b.size.height, t)};
}

namespace {
struct Parts {
    double sx, sy, angle, tx, ty;
};
Parts decompose(const AffineTransform& m) {
    double sx = std::hypot(m.a, m.b);
    double angle = sx > 0 ? std::atan2(m.b, m.a) : 0;
    double sy = sx > 0 ? (m.a * m.d - m.b * m.c) / sx : m.d;
    return {sx, sy, angle, m.tx, m.ty};
}
}  // namespace

AffineTransform lerp(const AffineTransform& a, const AffineTransform& b, double t) {
    // Scale, rotation and translation are blended apart (the rotation the short way round),
    // so that a turning view keeps its size on the way.
    Parts p = decompose(a), q = decompose(b);
    double d = q.angle - p.angle;
    while (d > M_PI) d -= 2 * M_PI;
    while (d <= -M_PI) d += 2 * M_PI;
    double ang = p.angle + d * t, sx = lerp(p.sx, q.sx, t), sy = lerp(p.sy, q.sy, t);
    double cs = std::cos(ang), sn = std::sin(ang);
    return {sx * cs, sx * sn, -sy * sn, sy * cs, lerp(p.tx, q.tx, t), lerp(p.ty, q.ty, t)};
}

}  // namespace ql
