/*
 * Turns a node of the skin table into colour lists, sizes and an optional SVG image, and paints
 * them for a numeric state. The constructor reads the attributes once; Draw then picks a colour
 * from each list by state and paints shadow, fill, border and image in that order, so later layers
 * cover earlier ones. CSkinTable owns the skins under lower-case names, and Find lends out plain
 * pointers that end when a later Load replaces the same name.
 */
#include "toolkit/skin.h"

#include <QPainterPath>

#include "toolkit/resources.h"

namespace tarvel::toolkit {
namespace {

std::vector<QColor> Colors(const QString& text) {
    std::vector<QColor> colors;
    // Empty entries are dropped, so later ones move down: "a||b" gives two colours, with b at
    // index 1.
    for (const QString& part : text.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        colors.push_back(ParseColor(part, Qt::transparent));
    }
    return colors;
}

}  // namespace

CSkin::CSkin(const CXmlNode& node)
    : name_(node.Attr(QStringLiteral("name"))),
      kind_(node.tag.toLower()),
      fill_(Colors(node.Attr(QStringLiteral("fill"), node.Attr(QStringLiteral("bg"))))),
      iconColor_(Colors(node.Attr(QStringLiteral("color")))),
      border_(Colors(node.Attr(QStringLiteral("border")))),
      borderWidth_(node.Attr(QStringLiteral("borderWidth"), QStringLiteral("1")).toDouble()),
      radius_(node.Attr(QStringLiteral("radius")).toDouble()),
      shadow_(node.IntAttr(QStringLiteral("shadow"), 0)) {
    // The longest list sets the count, and the states attribute can raise it but not lower it:
    // three fills, one border and states="2" give 3.
    states_ = std::max<int>({1, int(fill_.size()), int(iconColor_.size()), int(border_.size()), node.IntAttr(QStringLiteral("states"), 1)});
    const QStringList size = node.Attr(QStringLiteral("size")).split(QLatin1Char(','));
    if (size.size() == 2) size_ = QSize(size[0].toInt(), size[1].toInt());
    const QString src = node.Attr(QStringLiteral("src"));
    if (!src.isEmpty()) {
        auto image = std::make_shared<CSvgImage>();
        if (image->Load(LoadResource(QStringLiteral("image:") + src))) image_ = image;
    }
}

QSize CSkin::NaturalSize() const {
    if (size_.isValid()) return size_;
    if (image_) return image_->Size().toSize();
    return {};
}

QColor CSkin::Pick(const std::vector<QColor>& colors, int state) const {
    if (colors.empty()) return {};
    // With two colours, state 3 uses index 1 and a negative state uses index 0.
    return colors[std::clamp(state, 0, int(colors.size()) - 1)];
}

void CSkin::Draw(QPainter& painter, const QRectF& rect, int state) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF body = rect;
    if (shadow_ > 0) {
        // A soft drop shadow in the window margin: rings of falling opacity.
        body = rect.adjusted(shadow_, shadow_, -shadow_, -shadow_);
        // The largest ring comes first and the rings overlap, so opacity builds up toward the
        // body. For shadow 15, i = 15 gives t = 0.0625 and alpha 0, while i = 1 gives t = 0.9375
        // and alpha 8.
        for (int i = shadow_; i > 0; --i) {
            const double t = 1.0 - double(i) / (shadow_ + 1);
            QPainterPath ring;
            ring.addRoundedRect(body.adjusted(-i, -i + 2, i, i + 2), radius_ + i, radius_ + i);
            painter.fillPath(ring, QColor(22, 36, 67, int(10 * t * t)));
        }
    }
    QPainterPath shape;
    shape.addRoundedRect(body, radius_, radius_);
    const QColor fill = Pick(fill_, state);
    if (fill.isValid() && fill.alpha() > 0) painter.fillPath(shape, fill);
    const QColor border = Pick(border_, state);
    if (border.isValid() && border.alpha() > 0 && borderWidth_ > 0) {
        QPainterPath inner;
        // A stroke is centred on its path, so an inset of half its width keeps it inside body.
        const double h = borderWidth_ / 2;
        inner.addRoundedRect(body.adjusted(h, h, -h, -h), std::max(0.0, radius_ - h), std::max(0.0, radius_ - h));
        painter.strokePath(inner, QPen(border, borderWidth_));
    }
    if (image_) {
        QRectF target = body;
        if (kind_ == QLatin1String("icon")) {
            const QSizeF natural = size_.isValid() ? QSizeF(size_) : image_->Size();
            QSizeF s = natural;
            // Icons shrink to fit but are not enlarged: 48x24 in a 24x24 body becomes 24x12.
            if (s.width() > body.width() || s.height() > body.height()) s.scale(body.size(), Qt::KeepAspectRatio);
            target = QRectF(QPointF(), s);
            target.moveCenter(body.center());
        }
        const QColor c = Pick(iconColor_, state);
        image_->Render(painter, target, c.isValid() ? c : QColor(Qt::black));
    }
    painter.restore();
}

CSkinTable& CSkinTable::Instance() {
    static CSkinTable table;
    return table;
}

void CSkinTable::Load(const CXmlNode& table) {
    for (const CXmlNode& node : table.children) {
        auto skin = std::make_unique<CSkin>(node);
        if (!skin->Name().isEmpty()) skins_[skin->Name().toLower()] = std::move(skin);
    }
}

const CSkin* CSkinTable::Find(const QString& name) const {
    const auto it = skins_.find(name.toLower());
    return it == skins_.end() ? nullptr : it->second.get();
}

std::vector<QString> CSkinTable::Names() const {
    std::vector<QString> names;
    // Gives the names as the table spells them, in the order of their lower-case keys.
    for (const auto& entry : skins_) names.push_back(entry.second->Name());
    return names;
}

}  // namespace tarvel::toolkit
