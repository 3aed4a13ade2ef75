/*
 * Builds pop-up menus from XML resources and runs them with mouse and keyboard. LoadMenu turns the
 * item tree into hidden pop-up windows, one per level, and TrackPopup then refreshes their texts,
 * sizes them and shows the top one. Items and levels handle no menu logic themselves: hovers,
 * clicks and keys go back to CMenu, which opens or hides levels and finally sends the chosen id to
 * the owner. The levels are kept in build order with the top one first, through QPointers, because
 * once they are parented to the owner's window they can be destroyed along with it.
 */
#include "toolkit/menu.h"

#include <QApplication>
#include <algorithm>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include "toolkit/host_window.h"
#include "toolkit/layout_loader.h"
#include "toolkit/list_view.h"
#include "toolkit/resources.h"
#include "toolkit/translator.h"

namespace tarvel::toolkit {

// One item of a level: hover highlight, its text, an arrow when it opens sub-items.
class CMenuItem : public CControl {
public:
    // The paddings are tied to the width allowances in BuildLevel and FitToTexts: 14 + 12 pixels
    // here against the 40 added to a plain item's text.
    CMenuItem(CMenu* menu, QWidget* parent) : CControl(EControlKind::MenuItem, parent), menu_(menu) {
        padding_ = QMargins(14, 0, 12, 0);
    }
    // Set by BuildLevel for an item with sub-items. CMenu keeps the level in levels_ and deletes
    // it; the item only points to it.
    CMenuPopup* submenu = nullptr;
    // True when the item holds controls instead of a command. Such an item draws no highlight,
    // takes no focus, is skipped by the arrow keys and ignores clicks.
    bool hosting = false;
    bool Checkable() const { return GetAttribute(QStringLiteral("checkable")) == QLatin1String("1"); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The highlight also stays while the item's sub-level is open, so the path to that level
        // remains visible after the pointer has moved into it.
        if (!hosting && (hover_ || hasFocus() || (submenu && IsSubmenuOpen()))) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 5, 5);
            p.fillPath(shape, QColor(0xEE, 0xF2, 0xFF));
        }
        if (Checkable()) {
            // A check item: a box at the left, ticked while checked (attribute "checked").
            const QRectF box(10, height() / 2.0 - 7, 14, 14);
            p.setPen(QPen(QColor(0x8A, 0x94, 0xA6), 1.2));
            p.setBrush(IsChecked() ? QColor(0x39, 0x62, 0xFE) : QColor(Qt::white));
            p.drawRoundedRect(box, 3, 3);
            if (IsChecked()) {
                QPainterPath tick;
                tick.moveTo(box.left() + 3, box.center().y());
                tick.lineTo(box.left() + 6, box.bottom() - 3.5);
                tick.lineTo(box.right() - 3, box.top() + 3.5);
                p.strokePath(tick, QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            }
        }
        if (!shownText_.isEmpty()) {
            p.setFont(font());
            p.setPen((hover_ || hasFocus()) && !hosting ? QColor(0x39, 0x62, 0xFE) : QColor(0x16, 0x24, 0x43));
            p.drawText(ContentRect(), Qt::AlignVCenter | Qt::AlignLeft, shownText_);
        }
        if (submenu) {
            const QPointF c(width() - 14, height() / 2.0);
            QPainterPath arrow;
            arrow.moveTo(c + QPointF(-2, -4));
            arrow.lineTo(c + QPointF(2, 0));
            arrow.lineTo(c + QPointF(-2, 4));
            p.strokePath(arrow, QPen(QColor(0x8A, 0x94, 0xA6), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        }
    }
    void enterEvent(QEnterEvent* event) override {
        CControl::enterEvent(event);
        menu_->ItemHovered(this);
    }
    void OnClicked() override { menu_->ItemClicked(this); }

private:
    bool IsSubmenuOpen() const;
    CMenu* menu_;
};

class CMenuPopup : public CControl, public ICommandSink {
public:
    CMenuPopup(CMenu* menu, int depth) : CControl(EControlKind::Panel), menu_(menu), depth_(depth) {
        // Qt::Popup makes each level a window of its own that closes on outside presses. The
        // translucent background is needed for the rounded corners, since paintEvent fills only
        // the rounded shape.
        setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
        setAttribute(Qt::WA_TranslucentBackground);
        padding_ = QMargins(1, 6, 1, 6);
    }
    int Depth() const { return depth_; }
    void DispatchCommand(CControl*) override {}  // items report through the menu
    CMenuItem* opener = nullptr;                 // the item of the level above that opens this one

protected:
    // Keys that no item took: arrows, Escape, first letters (see CMenu::HandleKey).
    void keyPressEvent(QKeyEvent* event) override {
        if (!menu_->HandleKey(this, event)) CControl::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.fillPath(shape, Qt::white);
        p.strokePath(shape, QPen(QColor(0xDD, 0xE2, 0xEC), 1));
    }
    // The pop-up level under the pointer receives every press while the menu is open: one
    // outside it and outside the other levels closes the whole menu.
    void mousePressEvent(QMouseEvent* event) override {
        // The test uses the global position because a press over another open level can arrive
        // here too, and that must not count as a press outside the menu.
        if (!menu_->ContainsScreenPoint(event->globalPosition().toPoint())) {
            menu_->Close();
            return;
        }
        CControl::mousePressEvent(event);
    }

private:
    // Not owned. CMenu deletes its remaining levels in its destructor, so they do not outlive this
    // pointer.
    CMenu* menu_;
    int depth_;
};

// Defined after CMenuPopup because isVisible needs the complete type.
bool CMenuItem::IsSubmenuOpen() const { return submenu && submenu->isVisible(); }

CMenu::CMenu() = default;

// Deletes the last built levels first, so a sub-level goes before the level it may be parented to.
// A level already destroyed with its parent window reads as null here and is not deleted twice.
CMenu::~CMenu() {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
        if (*it) delete it->data();
    }
}

// The resource is parsed into a local node before the old levels are dropped, so a failed load
// leaves the previous menu usable.
bool CMenu::LoadMenu(const QString& id) {
    CXmlNode root;
    if (!LoadXmlResource(id, root)) return false;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
        if (*it) delete it->data();
    }
    levels_.clear();
    context_ = root.Attr(QStringLiteral("trCtx"));
    itemHeight_ = root.IntAttr(QStringLiteral("itemHeight"), 26);
    minWidth_ = root.IntAttr(QStringLiteral("minWidth"), 0);
    maxWidth_ = root.IntAttr(QStringLiteral("maxWidth"), 10000);
    BuildLevel(root, 0);
    return true;
}

// Creates the window of one level and its items, calling itself for items that have sub-items.
// Width is the largest need of any item, held between the menu's minimum and maximum; height is
// the sum of the item heights plus 6 pixels above and below.
CMenuPopup* CMenu::BuildLevel(const CXmlNode& node, int depth) {
    auto* level = new CMenuPopup(this, depth);
    level->setFont(DefaultFont());
    level->SetContext(context_);
    // Stored before the recursion below, so the root gets index 0 and a level always precedes its
    // sub-levels. TrackPopup and the reverse loops rely on that order.
    levels_.emplace_back(level);
    const QFontMetrics fm(level->font());
    const QString itemTag = QStringLiteral("item");
    std::vector<CMenuItem*> items;
    int width = minWidth_;
    for (const CXmlNode& child : node.children) {
        if (child.tag.compare(itemTag, Qt::CaseInsensitive) != 0) continue;
        auto* item = new CMenuItem(this, level);
        item->SetContext(context_);
        item->SetAttribute(QStringLiteral("id"), child.Attr(QStringLiteral("id")));
        // The text attribute wins. The element's own text counts only when it has no child
        // elements, so whitespace around nested tags does not become a label.
        const QString text = child.Attr(QStringLiteral("text"),
                                        child.children.empty() ? child.text.trimmed() : QString());
        if (!text.isEmpty()) item->SetText(text);
        if (child.Attr(QStringLiteral("check")) == QLatin1String("1")) {
            item->SetAttribute(QStringLiteral("checkable"), QStringLiteral("1"));
            item->SetAttribute(QStringLiteral("padding"), QStringLiteral("32,0,12,0"));
        }
        item->setFixedHeight(child.IntAttr(QStringLiteral("height"), itemHeight_));
        // A single nested item is enough to make this a sub-menu. Other child elements beside it
        // are then passed over, as BuildLevel reads item tags only.
        bool hasSubItems = false;
        for (const CXmlNode& grandchild : child.children) {
            if (grandchild.tag.compare(itemTag, Qt::CaseInsensitive) == 0) hasSubItems = true;
        }
        if (hasSubItems) {
            item->submenu = BuildLevel(child, depth + 1);
            item->submenu->opener = item;
            item->SetAttribute(QStringLiteral("submenu"), QStringLiteral("1"));
            if (!text.isEmpty()) item->submenu->SetAttribute(QStringLiteral("label"), text);
            // The text is measured in translation, as it will be shown. The extra 56 pixels cover
            // the padding and the arrow at the right.
            width = std::max(width, fm.horizontalAdvance(CTranslatorManager::Instance().Tr(context_, text)) + 56);
        } else if (!child.children.empty()) {
            item->hosting = true;
            item->SetAttribute(QStringLiteral("hosting"), QStringLiteral("1"));
            item->setFocusPolicy(Qt::NoFocus);
            item->SetAttribute(QStringLiteral("padding"), QStringLiteral("0"));  // hosted controls place themselves
            BuildChildren(child, item, context_, nullptr);
            for (const CXmlNode& hosted : child.children) {
                // Only a control with an explicit size as its third value widens the level: one at
                // x 10 with a width of 200 asks for 210.
                const SPos pos = SPos::Parse(hosted.Attr(QStringLiteral("pos")));
                if (pos.count >= 3 && pos.kind[2] == SPos::Size) width = std::max(width, pos.value[0] + pos.value[2]);
            }
        } else {
            width = std::max(width, fm.horizontalAdvance(CTranslatorManager::Instance().Tr(context_, text)) +
                                        (item->Checkable() ? 60 : 40));
        }
        items.push_back(item);
    }
    // The maximum is applied last, so it wins over a larger minimum. The 2 pixels are the
    // one-pixel border at each side: a need of 150 gives a level 152 wide with items of 150.
    width = std::min(width, maxWidth_) + 2;
    int y = 6;
    for (CMenuItem* item : items) {
        // A position, not a bare geometry: the level lays its items out again when it resizes.
        item->SetAttribute(QStringLiteral("pos"), QStringLiteral("1,%1,@%2,@%3").arg(y).arg(width - 2).arg(item->height()));
        y += item->height();
    }
    // Four items of 26 pixels run from y 6 to 110, which makes the level 116 high.
    level->resize(width, y + 6);
    level->LayoutChildren();
    return level;
}

// Searches the levels in build order, so the first match wins when a name occurs twice.
CControl* CMenu::FindChildByName(const QString& name) const {
    for (const auto& level : levels_) {
        if (!level) continue;
        if (CControl* found = level->FindChildByName(name)) return found;
    }
    return nullptr;
}

// With duplicate ids the first item in build order is returned, the top level being searched
// before its sub-levels.
CControl* CMenu::ItemById(int id) const {
    for (const auto& level : levels_) {
        if (!level) continue;
        for (auto* item : ChildrenOfType<CMenuItem>(level, false)) {
            if (item->Id() == id) return item;
        }
    }
    return nullptr;
}

// Moves a window back when it would cross the right or bottom edge. In an area from 0 to 1919, a
// width of 200 at x 1800 would reach 2000, so x becomes 1719. A window larger than the area is
// pinned to its left or top. A point on no screen is measured against the primary one.
static QPoint KeepOnScreen(QPoint pos, const QSize& size) {
    QScreen* screen = QGuiApplication::screenAt(pos);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return pos;
    const QRect area = screen->availableGeometry();
    if (pos.x() + size.width() > area.right()) pos.setX(std::max(area.left(), area.right() - size.width()));
    if (pos.y() + size.height() > area.bottom()) pos.setY(std::max(area.top(), area.bottom() - size.height()));
    return pos;
}

// Starts from the current width, so a level can grow but never shrinks. The allowances 56, 60 and
// 40 must match those in BuildLevel.
void CMenu::FitToTexts(CMenuPopup* level) {
    const QFontMetrics fm(level->font());
    const auto items = ChildrenOfType<CMenuItem>(level, false);
    int width = level->width() - 2;
    for (CMenuItem* item : items) {
        if (item->hosting) continue;
        const QString shown = CTranslatorManager::Instance().Tr(context_, item->GetText());
        width = std::max(width, fm.horizontalAdvance(shown) + (item->submenu ? 56 : item->Checkable() ? 60 : 40));
    }
    width = std::min(width, maxWidth_) + 2;
    if (width <= level->width()) return;
    // Hosting items were left out of the measuring but are stretched as well, so that all items of
    // the level keep the same width. Their y and height stay as they were.
    for (CMenuItem* item : items) {
        item->SetAttribute(QStringLiteral("pos"),
                           QStringLiteral("1,%1,@%2,@%3").arg(item->y()).arg(width - 2).arg(item->height()));
    }
    level->resize(width, level->height());
    level->LayoutChildren();
}

// The order matters: texts are refreshed first, then the widths, and only then is the position
// worked out, because KeepOnScreen needs the final size. Without a loaded menu nothing happens.
void CMenu::TrackPopup(const QPoint& globalPos, CHostWnd* owner) {
    if (levels_.empty() || !levels_[0]) return;
    owner_ = owner;
    CMenuPopup* top = levels_[0];
    // The flags are passed again because setParent alone would turn the pop-up into an ordinary
    // child widget. From here on the owner's window also owns the level.
    if (owner && top->parentWidget() != owner->window()) {
        top->setParent(owner->window(), top->windowFlags());
    }
    // Sub-levels are refreshed now too, since OpenSubmenu shows them without measuring again.
    for (const auto& level : levels_) {
        if (!level) continue;
        for (CControl* control : ChildrenOfType<CControl>(level)) control->ReapplyTexts();
        FitToTexts(level);
    }
    top->move(KeepOnScreen(globalPos, top->size()));
    // No item is current when the menu opens: the first arrow picks one.
    if (QWidget* focused = top->focusWidget()) focused->clearFocus();
    top->show();
}

// The items of a level that the keyboard can reach: shown, enabled, not merely hosting controls.
static std::vector<CMenuItem*> KeyItems(CMenuPopup* level) {
    std::vector<CMenuItem*> items;
    for (auto* item : ChildrenOfType<CMenuItem>(level, false)) {
        if (!item->isHidden() && item->isEnabled() && !item->hosting) items.push_back(item);
    }
    return items;
}

// Puts the keyboard on a level: its first item, or the first list it hosts.
static void FocusFirst(CMenuPopup* level) {
    const auto items = KeyItems(level);
    if (!items.empty()) {
        items.front()->setFocus(Qt::TabFocusReason);
        return;
    }
    // Only the first list gets the focus. A row that is already current is kept; otherwise row 0
    // is selected so the arrow keys have a starting point.
    for (auto* list : ChildrenOfType<CListView>(level)) {
        QListView* view = list->View();
        view->setFocus(Qt::TabFocusReason);
        if (!view->currentIndex().isValid() && list->GetCount() > 0) list->SetSel(0);
        return;
    }
}

// Returns true when the key is used up; on false the level passes it to CControl. The index is -1
// while no reachable item has the focus.
bool CMenu::HandleKey(CMenuPopup* level, QKeyEvent* event) {
    const auto items = KeyItems(level);
    auto* focused = dynamic_cast<CMenuItem*>(level->focusWidget());
    const auto at = std::find(items.begin(), items.end(), focused);
    const int index = at == items.end() ? -1 : int(at - items.begin());
    const int count = int(items.size());
    switch (event->key()) {
        case Qt::Key_Down:
        case Qt::Key_Up: {
            if (count == 0) return false;
            const bool down = event->key() == Qt::Key_Down;
            // Moves with wrap-around. With 4 items, Up from index 0 gives (0 + 3) % 4 = 3 and Down
            // from 3 gives 0. With no current item, Down picks the first and Up the last.
            const int next = index < 0 ? (down ? 0 : count - 1) : (index + (down ? 1 : count - 1)) % count;
            items[next]->setFocus(Qt::TabFocusReason);
            return true;
        }
        case Qt::Key_Home:
        case Qt::Key_End:
            if (count == 0) return false;
            items[event->key() == Qt::Key_Home ? 0 : count - 1]->setFocus(Qt::TabFocusReason);
            return true;
        case Qt::Key_Right:
            if (focused && focused->submenu) {
                OpenSubmenu(focused);
                FocusFirst(focused->submenu);
                return true;
            }
            return false;
        case Qt::Key_Left:
        case Qt::Key_Escape:
            // A sub-level closes alone and hands the focus back to the item that opened it, so the
            // arrows go on from there. At the top level Left is not taken.
            if (level->Depth() > 0) {
                level->hide();
                if (level->opener) level->opener->setFocus(Qt::TabFocusReason);
                return true;
            }
            if (event->key() == Qt::Key_Escape) {
                Close();
                return true;
            }
            return false;
        default: break;
    }
    // A first letter moves to the next item whose text starts with it.
    const QString typed = event->text().trimmed();
    if (typed.size() != 1 || !typed.at(0).isLetterOrNumber() || count == 0) return false;
    for (int step = 1; step <= count; ++step) {
        // Starts after the current item and ends on it. With 4 items and index 2 the order is 3,
        // 0, 1, 2; with index -1 it is 0, 1, 2, 3.
        CMenuItem* item = items[(std::max(index, -1) + step + count) % count];
        if (item->GetText().trimmed().startsWith(typed, Qt::CaseInsensitive)) {
            item->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    // A letter or digit without a match still counts as taken.
    return true;
}

// The casts hold because BuildLevel creates each item as a CMenuItem with its level as parent.
void CMenu::OpenSubmenu(CControl* control) {
    auto* item = static_cast<CMenuItem*>(control);
    if (!item->submenu) return;
    auto* level = static_cast<CMenuPopup*>(item->parentWidget());
    // Done on first opening: the sub-level becomes a child window of the level it opens from, with
    // its pop-up flags kept.
    if (item->submenu->parentWidget() != level) item->submenu->setParent(level, item->submenu->windowFlags());
    if (item->submenu->isVisible()) return;
    // Raising the window by 6 pixels cancels the space above its first item, which so lines up
    // with the opener unless the screen edge shifts the window.
    const QPoint at = item->mapToGlobal(QPoint(item->width() + 2, -6));
    item->submenu->move(KeepOnScreen(at, item->submenu->size()));
    item->submenu->show();
}

void CMenu::ItemHovered(CControl* control) {
    auto* item = static_cast<CMenuItem*>(control);
    auto* level = static_cast<CMenuPopup*>(item->parentWidget());
    // Close sub-levels opened from other items of this level.
    for (auto* sibling : ChildrenOfType<CMenuItem>(level, false)) {
        if (sibling != item && sibling->submenu && sibling->submenu->isVisible()) sibling->submenu->hide();
    }
    // The pointer and the keyboard share one current item.
    if (!item->hosting) item->setFocus(Qt::MouseFocusReason);
    OpenSubmenu(item);
}

void CMenu::ItemClicked(CControl* control) {
    auto* item = static_cast<CMenuItem*>(control);
    if (item->submenu) {
        OpenSubmenu(item);
        if (item->hasFocus()) FocusFirst(item->submenu);  // opened from the keyboard
        return;
    }
    if (item->hosting) return;  // an item holding controls (a list, a text) has no command
    // The id and the owner are taken before closing, and the command goes out last, so its handler
    // runs with the menu already hidden. The QPointer covers an owner that disappears meanwhile;
    // without an owner the menu just closes.
    const int id = item->Id();
    QPointer<CHostWnd> owner = owner_;
    Close();
    if (owner) owner->DispatchMenuCommand(id);
}

// Hides the levels, later built ones first, without deleting them, so TrackPopup can show the menu
// again without another LoadMenu.
void CMenu::Close() {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
        if (*it) (*it)->hide();
    }
}

bool CMenu::ContainsScreenPoint(const QPoint& global) const {
    for (const auto& level : levels_) {
        // The levels are windows, so geometry() is already in screen coordinates and needs no
        // mapping.
        if (level && level->isVisible() && level->geometry().contains(global)) return true;
    }
    return false;
}

bool CMenu::IsOpen() const { return !levels_.empty() && levels_[0] && levels_[0]->isVisible(); }

// The index follows build order, not depth: if the first sub-menu has a sub-menu of its own, that
// one is 2 and the second sub-menu of the top level is 3.
QWidget* CMenu::LevelWidget(int level) const {
    if (level < 0 || level >= int(levels_.size())) return nullptr;
    return levels_[level];
}

}  // namespace tarvel::toolkit
