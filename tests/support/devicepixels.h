// Pictures at a fractional device pixel ratio: where Qt puts a widget's
// pixels, and whether an outlined rectangle there is crisp.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace testsupport {

// The device pixels Qt gives a widget: each logical edge scaled and rounded.
inline QRect devicePixels(const QRect& logical, qreal ratio)
{
    const auto scaled = [ratio](int v) { return qRound(v * ratio); };
    return QRect(QPoint(scaled(logical.left()), scaled(logical.top())),
                 QPoint(scaled(logical.right() + 1) - 1, scaled(logical.bottom() + 1) - 1));
}

// What is wrong along the edges of device rectangle d: its outermost `width`
// pixels must all be the outline (black), the ring just inside them one of the
// fills, the ring just outside the background. A blended edge shows as another
// colour, a lost edge as fill or background, a gap inside the outline as
// background.
inline QStringList edgeFaults(const QImage& img, const QRect& d, const std::vector<QColor>& fills,
                              const QColor& background, int width = 1)
{
    QStringList wrong;
    auto check = [&](int x, int y, const std::vector<QColor>& allowed, const char* where) {
        const QColor seen = img.pixelColor(x, y);
        if (std::find(allowed.begin(), allowed.end(), seen) == allowed.end())
            wrong << QString("%1 (%2,%3) is %4").arg(where).arg(x).arg(y).arg(seen.name());
    };
    const std::vector<QColor> outline = {Qt::black};
    const std::vector<QColor> outside = {background};
    const QRect inner = d.adjusted(width, width, -width, -width);
    for (int x = d.left(); x <= d.right(); ++x) {
        for (int i = 0; i < width; ++i) {
            check(x, d.top() + i, outline, "top edge");
            check(x, d.bottom() - i, outline, "bottom edge");
        }
        if (x >= inner.left() && x <= inner.right()) {
            check(x, inner.top(), fills, "inside top");
            check(x, inner.bottom(), fills, "inside bottom");
        }
        check(x, d.top() - 1, outside, "above");
        check(x, d.bottom() + 1, outside, "below");
    }
    for (int y = d.top(); y <= d.bottom(); ++y) {
        for (int i = 0; i < width; ++i) {
            check(d.left() + i, y, outline, "left edge");
            check(d.right() - i, y, outline, "right edge");
        }
        if (y >= inner.top() && y <= inner.bottom()) {
            check(inner.left(), y, fills, "inside left");
            check(inner.right(), y, fills, "inside right");
        }
        check(d.left() - 1, y, outside, "left of it");
        check(d.right() + 1, y, outside, "right of it");
    }
    return wrong;
}

// How far the picture in device rectangle d differs from its own mirror
// images, left to right and top to bottom: the largest step in any channel.
// A circle on whole device pixels blends both sides alike; half a pixel off,
// one side is a shade darker.
inline int mirrorDifference(const QImage& img, const QRect& d)
{
    int worst = 0;
    for (int y = d.top(); y <= d.bottom(); ++y)
        for (int x = d.left(); x <= d.right(); ++x) {
            const QColor a = img.pixelColor(x, y);
            const int mx = d.left() + d.right() - x;
            const int my = d.top() + d.bottom() - y;
            for (const QColor& b : {img.pixelColor(mx, y), img.pixelColor(x, my)})
                worst = std::max({worst, std::abs(a.red() - b.red()),
                                  std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
        }
    return worst;
}

} // namespace testsupport
