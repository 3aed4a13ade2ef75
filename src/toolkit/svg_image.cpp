/*
 * Parses SVG text into an XML tree and draws it by walking that tree on each Render. Load must
 * succeed first: it keeps the tree, works out the view box and natural size, and sets valid_,
 * without which Render does nothing. Render maps view box units onto the target and starts Draw at
 * the root; Draw passes inherited style down by value, turns each shape into a QPainterPath, and
 * lets Paint resolve the fill and stroke colours. Path data and point lists are read through the
 * same NumberScanner.
 */
#include "toolkit/svg_image.h"

#include <QPen>
#include <QPolygonF>
#include <QRegularExpression>

namespace tarvel::toolkit {
namespace {

// A trailing "px" is removed, so "12px" reads as 12. Text that is still no plain number, such as
// "50%", gives the fallback.
double Num(const CXmlNode& n, const char* name, double fallback = 0) {
    bool ok = false;
    QString text = n.Attr(QLatin1String(name)).trimmed();
    if (text.endsWith(QLatin1String("px"))) text.chop(2);
    const double v = text.toDouble(&ok);
    return ok ? v : fallback;
}

// Numbers in path data and point lists: separators are blanks or commas, a sign or a second
// decimal point also starts a new number.
class NumberScanner {
public:
    explicit NumberScanner(const QString& s) : s_(s) {}
    void SkipSeparators() {
        while (i_ < s_.size() && (s_[i_].isSpace() || s_[i_] == QLatin1Char(','))) ++i_;
    }
    // Looks only at the first character after the separators, so a true result does not promise
    // that Next will succeed: a lone "-" passes here and fails there.
    bool AtNumber() {
        SkipSeparators();
        if (i_ >= s_.size()) return false;
        const QChar c = s_[i_];
        return c.isDigit() || c == QLatin1Char('-') || c == QLatin1Char('+') || c == QLatin1Char('.');
    }
    // Takes the longest run that can still be one number and leaves the rest for the next call:
    // "1.5.5-2" gives 1.5, then .5, then -2. On failure the position may already have moved on.
    bool Next(double& out) {
        if (!AtNumber()) return false;
        const int start = i_;
        if (s_[i_] == QLatin1Char('-') || s_[i_] == QLatin1Char('+')) ++i_;
        bool dot = false;
        while (i_ < s_.size()) {
            const QChar c = s_[i_];
            if (c.isDigit()) {
                ++i_;
            } else if (c == QLatin1Char('.') && !dot) {
                dot = true;
                ++i_;
            } else if ((c == QLatin1Char('e') || c == QLatin1Char('E')) && i_ + 1 < s_.size()) {
                ++i_;
                // The sign of an exponent is taken here, since it would otherwise end the number:
                // "1e-3" is read as one value, 0.001.
                if (s_[i_] == QLatin1Char('-') || s_[i_] == QLatin1Char('+')) ++i_;
            } else {
                break;
            }
        }
        bool ok = false;
        out = s_.mid(start, i_ - start).toDouble(&ok);
        return ok;
    }
    bool AtEnd() {
        SkipSeparators();
        return i_ >= s_.size();
    }
    // Has no bounds check of its own; call it only after AtEnd has returned false.
    QChar Take() { return s_[i_++]; }

private:
    // A reference, not a copy: the scanned string must outlive the scanner.
    const QString& s_;
    int i_ = 0;
};

// Reading stops at the first incomplete pair, so "0,0 10,0 5" gives two points.
QPolygonF Points(const QString& text) {
    QPolygonF poly;
    NumberScanner scan(text);
    double x = 0;
    double y = 0;
    while (scan.Next(x) && scan.Next(y)) poly << QPointF(x, y);
    return poly;
}

// An invalid colour means "do not paint"; it is returned for an empty text, "none" and unknown
// colours.
QColor Paint(const QString& paintText, const QColor& current, double opacity) {
    const QString s = paintText.trimmed();
    if (s.isEmpty() || s == QLatin1String("none")) return {};
    QColor c = s == QLatin1String("currentColor") ? current : QColor::fromString(s);
    if (!c.isValid()) return {};
    // Multiplies the alpha instead of replacing it, so a half transparent current colour at
    // opacity 0.5 ends at about 0.25.
    c.setAlphaF(c.alphaF() * opacity);
    return c;
}

}  // namespace

// Walks the data one command at a time. cur is the current point, start the beginning of the
// subpath, lastCtrl the latest control point and prev the command just carried out. On false, path
// still holds the segments added before the error, so the caller should discard it.
bool ParsePathData(const QString& data, QPainterPath& path) {
    NumberScanner scan(data);
    QPointF cur;
    QPointF start;
    QPointF lastCtrl;
    QChar cmd;
    QChar prev;
    while (!scan.AtEnd()) {
        // A letter starts a new command, while numbers straight after a finished line or curve
        // repeat it: "L1 1 2 2" draws two lines. Data that begins with a number is rejected.
        if (!scan.AtNumber()) {
            cmd = scan.Take();
        } else if (cmd.isNull()) {
            return false;
        }
        const bool rel = cmd.isLower();
        // Relative commands add to cur and absolute ones to (0, 0), so the cases below share one
        // formula. A leading "m" counts from (0, 0) because cur starts there.
        const QPointF base = rel ? cur : QPointF();
        double a[6];
        auto read = [&](int n) {
            for (int k = 0; k < n; ++k) {
                if (!scan.Next(a[k])) return false;
            }
            return true;
        };
        switch (cmd.toUpper().unicode()) {
            case 'M':
                if (!read(2)) return false;
                cur = base + QPointF(a[0], a[1]);
                path.moveTo(cur);
                start = cur;
                cmd = rel ? QLatin1Char('l') : QLatin1Char('L');  // further pairs are lines
                break;
            case 'L':
                if (!read(2)) return false;
                cur = base + QPointF(a[0], a[1]);
                path.lineTo(cur);
                break;
            case 'H':
                if (!read(1)) return false;
                cur.setX(rel ? cur.x() + a[0] : a[0]);
                path.lineTo(cur);
                break;
            case 'V':
                if (!read(1)) return false;
                cur.setY(rel ? cur.y() + a[0] : a[0]);
                path.lineTo(cur);
                break;
            case 'C':
                if (!read(6)) return false;
                // The second control point is kept because a following S mirrors it.
                lastCtrl = base + QPointF(a[2], a[3]);
                path.cubicTo(base + QPointF(a[0], a[1]), lastCtrl, base + QPointF(a[4], a[5]));
                cur = base + QPointF(a[4], a[5]);
                break;
            case 'S': {
                if (!read(4)) return false;
                const QChar p = prev.toUpper();
                // Mirrors the previous control point through cur for a smooth join: cur (10, 10)
                // and lastCtrl (8, 6) give (12, 14). Without a preceding C or S the control point
                // is cur itself. This must run before lastCtrl is overwritten below.
                const QPointF c1 = (p == QLatin1Char('C') || p == QLatin1Char('S')) ? 2 * cur - lastCtrl : cur;
                lastCtrl = base + QPointF(a[0], a[1]);
                path.cubicTo(c1, lastCtrl, base + QPointF(a[2], a[3]));
                cur = base + QPointF(a[2], a[3]);
                break;
            }
            case 'Q':
                if (!read(4)) return false;
                lastCtrl = base + QPointF(a[0], a[1]);
                path.quadTo(lastCtrl, base + QPointF(a[2], a[3]));
                cur = base + QPointF(a[2], a[3]);
                break;
            case 'T': {
                if (!read(2)) return false;
                const QChar p = prev.toUpper();
                // The mirrored point is stored as well, so a run of T commands keeps mirroring
                // from one curve to the next.
                lastCtrl = (p == QLatin1Char('Q') || p == QLatin1Char('T')) ? 2 * cur - lastCtrl : cur;
                path.quadTo(lastCtrl, base + QPointF(a[0], a[1]));
                cur = base + QPointF(a[0], a[1]);
                break;
            }
            case 'Z':
                path.closeSubpath();
                // Later relative commands count from the start of the closed subpath: after "M5 5
                // h10 v10 z", "m1 1" moves to (6, 6).
                cur = start;
                break;
            default:
                return false;
        }
        prev = cmd;
    }
    return true;
}

bool CSvgImage::Load(const QByteArray& data) {
    // Cleared first, so that a failed load leaves an image that Render skips.
    valid_ = false;
    if (!ParseXml(data, root_) || root_.tag != QLatin1String("svg")) return false;
    const QStringList vb = root_.Attr(QStringLiteral("viewBox")).split(QRegularExpression(QStringLiteral("[\\s,]+")),
                                                                      Qt::SkipEmptyParts);
    const double w = Num(root_, "width");
    const double h = Num(root_, "height");
    if (vb.size() == 4) {
        viewBox_ = QRectF(vb[0].toDouble(), vb[1].toDouble(), vb[2].toDouble(), vb[3].toDouble());
    } else {
        // Without a view box of four numbers, the drawing area is width by height from the origin.
        viewBox_ = QRectF(0, 0, w, h);
    }
    // Both attributes must be positive to count; a width alone leaves the view box size as the
    // natural size.
    size_ = (w > 0 && h > 0) ? QSizeF(w, h) : viewBox_.size();
    // An empty view box is refused because Render divides by its width and height.
    valid_ = !viewBox_.isEmpty();
    return valid_;
}

void CSvgImage::Render(QPainter& painter, const QRectF& target, const QColor& current) const {
    if (!valid_ || target.isEmpty()) return;
    // The smaller ratio lets the whole view box fit: 24x24 in a 48x30 target gives min(2, 1.25) =
    // 1.25, so it is drawn 30x30.
    const double scale = std::min(target.width() / viewBox_.width(), target.height() / viewBox_.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Painter transforms reach the points in reverse order: the view box centre moves to the
    // origin, is scaled there, and then moves to the target centre. Swapping the steps would shift
    // the image.
    painter.translate(target.center());
    painter.scale(scale, scale);
    painter.translate(-viewBox_.center());
    Draw(painter, root_, Style(), current);
    painter.restore();
}

// style is a copy, so what a node changes reaches its children but not its siblings or parent.
void CSvgImage::Draw(QPainter& painter, const CXmlNode& node, Style style, const QColor& current) const {
    if (node.HasAttr(QStringLiteral("fill"))) style.fill = node.Attr(QStringLiteral("fill"));
    if (node.HasAttr(QStringLiteral("stroke"))) style.stroke = node.Attr(QStringLiteral("stroke"));
    if (node.HasAttr(QStringLiteral("stroke-width"))) style.strokeWidth = Num(node, "stroke-width", 1);
    // Opacity multiplies down the tree while the other properties replace the inherited value: 0.5
    // on a group and 0.5 on its child give 0.25. It is applied to each shape's colour, not to the
    // group as one picture.
    if (node.HasAttr(QStringLiteral("opacity"))) style.opacity *= Num(node, "opacity", 1);
    if (node.HasAttr(QStringLiteral("fill-opacity"))) style.fillOpacity = Num(node, "fill-opacity", 1);
    if (node.HasAttr(QStringLiteral("stroke-opacity"))) style.strokeOpacity = Num(node, "stroke-opacity", 1);
    const QString cap = node.Attr(QStringLiteral("stroke-linecap"));
    if (cap == QLatin1String("round")) style.cap = Qt::RoundCap;
    if (cap == QLatin1String("square")) style.cap = Qt::SquareCap;
    const QString join = node.Attr(QStringLiteral("stroke-linejoin"));
    if (join == QLatin1String("round")) style.join = Qt::RoundJoin;
    if (join == QLatin1String("bevel")) style.join = Qt::BevelJoin;

    QPainterPath path;
    // Set for line and polyline, which are stroked but not filled.
    bool open = false;
    const QString& tag = node.tag;
    if (tag == QLatin1String("svg") || tag == QLatin1String("g")) {
        for (const CXmlNode& child : node.children) Draw(painter, child, style, current);
        return;
    } else if (tag == QLatin1String("rect")) {
        // Each radius defaults to the other, so rx="4" alone rounds with 4 by 4; with neither, the
        // corners are square.
        const double rx = Num(node, "rx", Num(node, "ry"));
        path.addRoundedRect(QRectF(Num(node, "x"), Num(node, "y"), Num(node, "width"), Num(node, "height")), rx,
                            Num(node, "ry", rx));
    } else if (tag == QLatin1String("circle")) {
        const double r = Num(node, "r");
        path.addEllipse(QPointF(Num(node, "cx"), Num(node, "cy")), r, r);
    } else if (tag == QLatin1String("ellipse")) {
        path.addEllipse(QPointF(Num(node, "cx"), Num(node, "cy")), Num(node, "rx"), Num(node, "ry"));
    } else if (tag == QLatin1String("line")) {
        path.moveTo(Num(node, "x1"), Num(node, "y1"));
        path.lineTo(Num(node, "x2"), Num(node, "y2"));
        open = true;
    } else if (tag == QLatin1String("polyline") || tag == QLatin1String("polygon")) {
        path.addPolygon(Points(node.Attr(QStringLiteral("points"))));
        if (tag == QLatin1String("polygon")) path.closeSubpath();
        open = tag == QLatin1String("polyline");
    } else if (tag == QLatin1String("path")) {
        // Bad path data drops the whole shape, including the part already parsed.
        if (!ParsePathData(node.Attr(QStringLiteral("d")), path)) return;
    } else {
        // Unknown elements are skipped together with their children.
        return;
    }
    const QColor fill = Paint(style.fill, current, style.opacity * style.fillOpacity);
    // The fill comes before the stroke, so the inner half of the outline stays visible on top of
    // it.
    if (fill.isValid() && !open) painter.fillPath(path, fill);
    const QColor stroke = Paint(style.stroke, current, style.opacity * style.strokeOpacity);
    if (stroke.isValid() && style.strokeWidth > 0) {
        QPen pen(stroke, style.strokeWidth, Qt::SolidLine, style.cap, style.join);
        painter.strokePath(path, pen);
    }
}

}  // namespace tarvel::toolkit
