// Skins: named ways to draw a control's background or image, from the skin table
// ("values:skin"). States: 0 normal, 1 hover, 2 pressed or checked, 3 disabled; a skin with
// fewer states draws its last one for the higher states.
//   <rect  name=".." fill="c0|c1|c2" border="c0|c1|c2" borderWidth="1" radius="6" shadow="15"/>
//   <icon  name=".." src="image name" color="c0|c1|c2" bg="c0|c1|c2" radius="4" size="w,h"/>
//   <image name=".." src="image name"/>
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QSize>
#include <QString>
#include <map>
#include <memory>
#include <vector>

#include "toolkit/svg_image.h"
#include "toolkit/xml_node.h"

namespace tarvel::toolkit {

class CSkin {
public:
    explicit CSkin(const CXmlNode& node);
    const QString& Name() const { return name_; }
    int States() const { return states_; }
    // Preferred size (icons and images), empty for backgrounds.
    QSize NaturalSize() const;
    void Draw(QPainter& painter, const QRectF& rect, int state) const;

private:
    QColor Pick(const std::vector<QColor>& colors, int state) const;

    QString name_;
    QString kind_;
    int states_ = 1;
    std::vector<QColor> fill_;
    std::vector<QColor> iconColor_;
    std::vector<QColor> border_;
    double borderWidth_ = 1.0;
    double radius_ = 0;
    int shadow_ = 0;
    QSize size_;
    std::shared_ptr<CSvgImage> image_;
};

class CSkinTable {
public:
    static CSkinTable& Instance();
    void Load(const CXmlNode& table);
    // Lookup ignores case; nullptr when unknown.
    const CSkin* Find(const QString& name) const;
    std::vector<QString> Names() const;

private:
    std::map<QString, std::unique_ptr<CSkin>> skins_;  // lower-case names
};

}  // namespace tarvel::toolkit
