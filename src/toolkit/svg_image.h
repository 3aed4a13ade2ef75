// Draws our own flat artwork: the SVG subset the images under resources/image use
// (svg, g, rect, circle, ellipse, line, polyline, polygon, path with M L H V C S Q T Z;
// fill, stroke, stroke-width, linecaps and joins, opacity). "currentColor" takes a colour
// given at drawing time, so one image serves every state of a button.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

#include "toolkit/xml_node.h"

namespace tarvel::toolkit {

class CSvgImage {
public:
    bool Load(const QByteArray& data);
    bool IsValid() const { return valid_; }
    // Natural size: the width and height attributes, else the view box.
    QSizeF Size() const { return size_; }
    // Scales the view box into target, keeping the aspect ratio, centred.
    void Render(QPainter& painter, const QRectF& target, const QColor& current = Qt::black) const;

private:
    struct Style {
        QString fill = QStringLiteral("#000000");
        QString stroke = QStringLiteral("none");
        double strokeWidth = 1.0;
        double opacity = 1.0;
        double fillOpacity = 1.0;
        double strokeOpacity = 1.0;
        Qt::PenCapStyle cap = Qt::FlatCap;
        Qt::PenJoinStyle join = Qt::MiterJoin;
    };
    void Draw(QPainter& painter, const CXmlNode& node, Style style, const QColor& current) const;

    CXmlNode root_;
    QRectF viewBox_;
    QSizeF size_;
    bool valid_ = false;
};

// Parses path data; false when it holds a command outside the subset.
bool ParsePathData(const QString& data, QPainterPath& path);

}  // namespace tarvel::toolkit
