// Builds control trees from layout elements.
#pragma once

#include <QString>
#include <memory>

#include "toolkit/control.h"
#include "toolkit/xml_node.h"

namespace tarvel::toolkit {

class CHostWnd;

// Builds the controls of node's children into parent, in document order, then lays them out.
// host receives elements that are not controls (the tray icon); it may be nullptr.
void BuildChildren(const CXmlNode& node, CControl* parent, const QString& context, CHostWnd* host);
// One control for an element (unknown tags become panels and are logged); nullptr for
// elements that are not controls.
CControl* BuildControl(const CXmlNode& node, CControl* parent, const QString& context, CHostWnd* host);
// A list item: a panel with the template's attributes and children, owned by no window.
std::unique_ptr<CControl> BuildItemFromTemplate(const CXmlNode& tmpl, const QString& context);

}  // namespace tarvel::toolkit
