/*
 * Turns a tree of layout elements into a tree of controls. BuildControl makes one control and
 * passes its children to BuildChildren, which calls BuildControl for each of them, so the two
 * recurse down the layout and inner levels are laid out before outer ones. BuildItemFromTemplate
 * enters the same recursion without a window, for the item a list paints its rows from.
 */
#include "toolkit/layout_loader.h"

#include <map>

#include "services/logger.h"
#include "toolkit/host_window.h"
#include "toolkit/list_view.h"
#include "toolkit/resources.h"
#include "toolkit/widgets.h"

namespace tarvel::toolkit {
namespace {

// Keys must be lower case, because BuildControl looks them up with the lowered tag. Elements with
// a class of their own, such as edit or listview, are picked before this table is asked.
const std::map<QString, EControlKind>& Kinds() {
    static const std::map<QString, EControlKind> kinds = {
        {QStringLiteral("window"), EControlKind::Panel},  {QStringLiteral("div"), EControlKind::Panel},
        {QStringLiteral("text"), EControlKind::Text},     {QStringLiteral("static"), EControlKind::Text},
        {QStringLiteral("img"), EControlKind::Image},     {QStringLiteral("icon"), EControlKind::Image},
        {QStringLiteral("imgbtn"), EControlKind::Button}, {QStringLiteral("button"), EControlKind::Button},
        {QStringLiteral("link"), EControlKind::Link},     {QStringLiteral("check"), EControlKind::Check},
        {QStringLiteral("radio"), EControlKind::Radio},   {QStringLiteral("progress"), EControlKind::Progress},
        {QStringLiteral("caption"), EControlKind::Caption}, {QStringLiteral("page"), EControlKind::Page},
        {QStringLiteral("scrolltext"), EControlKind::Text},
    };
    return kinds;
}

}  // namespace

CControl* BuildControl(const CXmlNode& node, CControl* parent, const QString& context, CHostWnd* host) {
    const QString tag = node.tag.toLower();
    QWidget* container = parent ? parent->ChildContainer() : nullptr;
    // A tray icon belongs to the window, not to the control tree; without a host, as in a list
    // item, it is dropped.
    if (tag == QLatin1String("shellnotifyicon")) {
        if (host) host->AddTrayIcon(node);
        return nullptr;
    }
    if (tag == QLatin1String("template")) return nullptr;  // read by its list
    CControl* control = nullptr;
    if (tag == QLatin1String("edit") || tag == QLatin1String("richedit")) {
        control = new CEdit(container);
    } else if (tag == QLatin1String("tabctrl")) {
        control = new CTabCtrl(container);
    } else if (tag == QLatin1String("listview") || tag == QLatin1String("listbox")) {
        auto* list = new CListView(container);
        control = list;
        list->SetContext(context);
        if (const CXmlNode* tmpl = node.Child(QStringLiteral("template"))) list->SetTemplate(*tmpl);
    } else if (tag == QLatin1String("scrollview")) {
        control = new CScrollView(container);
    } else {
        const auto it = Kinds().find(tag);
        if (it == Kinds().end()) {
            TARVEL_LOG(services::log::kWarn, ("unknown layout element <" + tag + ">, built as a panel").toStdString());
        }
        // An unknown tag still gets a panel, so the children below it are built and not lost.
        control = new CControl(it == Kinds().end() ? EControlKind::Panel : it->second, container);
    }
    control->SetContext(context);
    // Only a control without a parent needs the default font; Qt hands a widget's font down to its
    // children.
    if (!parent) control->setFont(DefaultFont());
    control->ApplyAttributes(node);
    if (!node.children.empty()) BuildChildren(node, control, context, host);
    if (auto* tab = dynamic_cast<CTabCtrl*>(control)) tab->PagesBuilt();
    return control;
}

void BuildChildren(const CXmlNode& node, CControl* parent, const QString& context, CHostWnd* host) {
    for (const CXmlNode& child : node.children) BuildControl(child, parent, context, host);
    parent->LayoutChildren();
    // Some parents keep their children in another control; that one holds the new children, so it
    // needs a layout pass too.
    if (auto* inner = dynamic_cast<CControl*>(parent->ChildContainer()); inner && inner != parent) {
        inner->LayoutChildren();
    }
}

std::unique_ptr<CControl> BuildItemFromTemplate(const CXmlNode& tmpl, const QString& context) {
    auto item = std::make_unique<CControl>(EControlKind::Panel);
    item->setAttribute(Qt::WA_DontShowOnScreen);
    item->SetContext(context);
    item->setFont(DefaultFont());
    for (const auto& [key, value] : tmpl.attrs) {
        const QString k = key.toLower();
        // These three describe the list, not the item; CListView::SetTemplate reads them.
        if (k != QLatin1String("itemheight") && k != QLatin1String("colorhover") && k != QLatin1String("colorselected")) {
            item->SetAttribute(key, value);
        }
    }
    BuildChildren(tmpl, item.get(), context, nullptr);
    return item;
}

}  // namespace tarvel::toolkit
