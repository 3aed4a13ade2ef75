/*
 * Implements the widget behind the toolkit's controls, whose painting, measuring and clicking
 * follow its EControlKind. Attributes arrive as strings, those of a style class first and the
 * node's own after them, and SetAttribute turns them into fields. A change of text or size goes up
 * through ContentChanged to the parent, whose LayoutChildren then places everything below it.
 * Mouse and keyboard presses both end in Click, which updates the control's own state before it
 * hands the command to the nearest enclosing ICommandSink.
 */
#include "toolkit/control.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>
#include <QWindow>

#include "toolkit/accessible.h"
#include "toolkit/resources.h"
#include "toolkit/skin.h"
#include "toolkit/translator.h"

namespace tarvel::toolkit {
namespace {

// Holds the process-wide opener in a function-local static, so it is ready at first use whatever
// the order of static initialisation. The reference returned lets SetUrlOpener replace it.
std::function<void(const QString&)>& UrlOpener() {
    static std::function<void(const QString&)> opener = [](const QString& url) {
        QDesktopServices::openUrl(QUrl(url));
    };
    return opener;
}

// One number sets all sides, two set horizontal and vertical, four set left, top, right and
// bottom: "8,4" gives 8, 4, 8, 4. Any other count gives zero margins, and a part that is not a
// number counts as 0.
QMargins ParseMargins(const QString& text) {
    const QStringList p = text.split(QLatin1Char(','));
    if (p.size() == 1) {
        const int v = p[0].toInt();
        return {v, v, v, v};
    }
    if (p.size() == 4) return {p[0].toInt(), p[1].toInt(), p[2].toInt(), p[3].toInt()};
    if (p.size() == 2) return {p[0].toInt(), p[1].toInt(), p[0].toInt(), p[1].toInt()};
    return {};
}

// Only "0" and blank text are false; the word "false" counts as true.
bool Truthy(const QString& v) { return v.trimmed() != QLatin1String("0") && !v.trimmed().isEmpty(); }

// Turns one position value into a coordinate within an area. With start 10, length 200 and value
// 20, End gives 190, Center 130 and Start 30. A Size value in this place is treated like Start.
int Coord(SPos::Kind kind, int value, int start, int length) {
    switch (kind) {
        case SPos::End: return start + length - value;
        case SPos::Center: return start + length / 2 + value;
        default: return start + value;
    }
}

const QColor kDefaultText(0x16, 0x24, 0x43);

// The search begins with the widget itself, so a control that is a sink finds itself.
QWidget* CommandSinkOf(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (dynamic_cast<ICommandSink*>(w)) return w;
    }
    return nullptr;
}

}  // namespace

// Reads up to four values with an optional prefix: "@" for a size, "|" for an offset from the
// centre, "-" for a distance from the far edge. "10,-40,@120,@30" is a 120 by 30 box, 10 from the
// left, with its top 40 above the bottom. The prefix is cut off before the number is read, so
// "|-50" means 50 before the centre. Empty parts are dropped, which moves later values forward:
// "10,,20" has two values, not three.
SPos SPos::Parse(const QString& text) {
    SPos pos;
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size() && i < 4; ++i) {
        QString p = parts[i].trimmed();
        Kind kind = Start;
        if (p.startsWith(QLatin1Char('@'))) {
            kind = Size;
            p = p.mid(1);
        } else if (p.startsWith(QLatin1Char('|'))) {
            kind = Center;
            p = p.mid(1);
        } else if (p.startsWith(QLatin1Char('-'))) {
            kind = End;
            p = p.mid(1);
        }
        pos.kind[i] = kind;
        pos.value[i] = p.toInt();
        pos.count = i + 1;
    }
    return pos;
}

CControl::CControl(EControlKind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
    if (kind == EControlKind::Button || kind == EControlKind::Radio) align_ = Qt::AlignCenter;
    // Only a default: a colortext attribute overwrites the same slot.
    if (kind == EControlKind::Link) textColors_[0] = QColor(0x39, 0x62, 0xFE);
    if (IsClickable()) setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover, IsClickable());
    // Every control a user can press is reached with Tab (a click leaves the focus where it is).
    if (IsClickable()) setFocusPolicy(Qt::TabFocus);
}

bool CControl::IsClickable() const {
    switch (kind_) {
        case EControlKind::Button:
        case EControlKind::Link:
        case EControlKind::Check:
        case EControlKind::Radio:
        case EControlKind::MenuItem: return true;
        default: return false;
    }
}

void CControl::ApplyAttributes(const CXmlNode& node) {
    // The style goes first so that the node's own attributes overwrite it. The style's "name" is
    // skipped because it names the style and would otherwise become the control's object name.
    if (const CXmlNode* style = StyleClass(node.Attr(QStringLiteral("class")))) {
        for (const auto& [key, value] : style->attrs) {
            if (key != QLatin1String("name")) SetAttribute(key, value);
        }
    }
    for (const auto& [key, value] : node.attrs) {
        if (key != QLatin1String("class")) SetAttribute(key, value);
    }
    // Text between the tags counts only for a node without children and without a text attribute,
    // so the attribute wins when both are given.
    if (!node.HasAttr(QStringLiteral("text")) && node.children.empty() && !node.text.isEmpty()) SetText(node.text);
}

// Returns the string as it was last set, not the live state: after a click on a check box
// "checked" still has its old value, and IsChecked is the one to ask. Names are lowercased here as
// in SetAttribute, so case does not matter.
QString CControl::GetAttribute(const QString& name) const {
    const auto it = attrs_.find(name.toLower());
    return it == attrs_.end() ? QString() : it->second;
}

bool CControl::SetAttribute(const QString& rawName, const QString& value) {
    const QString name = rawName.toLower();
    // Stored before the name is examined, so a name that no branch knows still returns false but
    // stays readable. The accessibility code reads "cuetext" and "submenu" this way.
    attrs_[name] = value;
    if (name == QLatin1String("name")) {
        setObjectName(value);
    } else if (name == QLatin1String("id")) {
        id_ = value.toInt();
    } else if (name == QLatin1String("pos")) {
        pos_ = SPos::Parse(value);
        // A new position can only be applied by the parent, since it is measured against the
        // parent's area.
        if (auto* parent = dynamic_cast<CControl*>(parentWidget())) parent->LayoutChildren();
    } else if (name == QLatin1String("size")) {
        const QStringList p = value.split(QLatin1Char(','));
        if (p.size() == 2) fixedSize_ = QSize(p[0].toInt(), p[1].toInt());
        ContentChanged();
    } else if (name == QLatin1String("show") || name == QLatin1String("visible")) {
        setHidden(!Truthy(value));
        // A control that has just been shown goes above its overlapping siblings. isHidden is
        // asked rather than isVisible, because a control in a window that is not open yet is not
        // visible although nobody hid it.
        if (!isHidden()) raise();
        ContentChanged();
    } else if (name == QLatin1String("enable")) {
        setEnabled(Truthy(value));
    } else if (name == QLatin1String("skin")) {
        SetSkin(value);
    } else if (name == QLatin1String("colorbkgnd")) {
        bkColor_ = ParseColor(value);
    } else if (name == QLatin1String("colorborder")) {
        borderColor_ = ParseColor(value);
    } else if (name == QLatin1String("radius")) {
        radius_ = value.toInt();
    } else if (name == QLatin1String("colortext")) {
        // The slots match the numbers State() returns: 0 normal, 1 hover, 2 pushed or checked, 3
        // disabled.
        textColors_[0] = ParseColor(value);
    } else if (name == QLatin1String("colortexthover")) {
        textColors_[1] = ParseColor(value);
    } else if (name == QLatin1String("colortextpush") || name == QLatin1String("colortextchecked")) {
        // Pushed and checked share a slot because State() gives 2 for both; whichever attribute
        // comes last wins.
        textColors_[2] = ParseColor(value);
    } else if (name == QLatin1String("colortextdisable")) {
        textColors_[3] = ParseColor(value);
    } else if (name == QLatin1String("font")) {
        setFont(ParseFont(value, font()));
        ContentChanged();
    } else if (name == QLatin1String("align")) {
        const int h = value == QLatin1String("center") ? Qt::AlignHCenter
                      : value == QLatin1String("right") ? Qt::AlignRight
                                                        : Qt::AlignLeft;
        // Only the horizontal bits are replaced, so align and valign can come in either order.
        align_ = (align_ & Qt::AlignVertical_Mask) | h;
    } else if (name == QLatin1String("valign")) {
        const int v = value == QLatin1String("top") ? Qt::AlignTop
                      : value == QLatin1String("bottom") ? Qt::AlignBottom
                                                         : Qt::AlignVCenter;
        align_ = (align_ & Qt::AlignHorizontal_Mask) | v;
    } else if (name == QLatin1String("multilines")) {
        multiLine_ = Truthy(value);
        // Switching to several lines also moves the text to the top, so a valign applied before
        // this is lost and one applied after it holds.
        if (multiLine_) align_ = (align_ & Qt::AlignHorizontal_Mask) | Qt::AlignTop;
    } else if (name == QLatin1String("dotted")) {
        elide_ = Truthy(value);
    } else if (name == QLatin1String("padding") || name == QLatin1String("margin")) {
        padding_ = ParseMargins(value);
        LayoutChildren();
    } else if (name == QLatin1String("layout")) {
        hboxLayout_ = value == QLatin1String("hbox");
    } else if (name == QLatin1String("spacing")) {
        spacing_ = value.toInt();
    } else if (name == QLatin1String("extend_left")) {
        extendLeft_ = value.toInt();
    } else if (name == QLatin1String("maxwidth")) {
        maxWidth_ = value.toInt();
    } else if (name == QLatin1String("text")) {
        SetText(value);
    } else if (name == QLatin1String("tip")) {
        tipRaw_ = value;
        setToolTip(CTranslatorManager::Instance().Tr(context_, value));
    } else if (name == QLatin1String("checked")) {
        SetCheck(Truthy(value));
    } else if (name == QLatin1String("value")) {
        // Clamped at once against the range known so far, so min and max have to come first. With
        // a range of 0 to 100, a value of 500 is kept as 100 even if max becomes 1000 afterwards.
        SetValue(value.toInt());
    } else if (name == QLatin1String("min")) {
        rangeMin_ = value.toInt();
    } else if (name == QLatin1String("max")) {
        rangeMax_ = value.toInt();
    } else if (name == QLatin1String("showpercent")) {
        showPercent_ = Truthy(value);
    } else if (name == QLatin1String("cursor")) {
        setCursor(value == QLatin1String("hand") ? Qt::PointingHandCursor : Qt::ArrowCursor);
    } else if (name == QLatin1String("href") || name == QLatin1String("label") || name == QLatin1String("role")) {
        // kept in attrs_: a click on a link opens its href; label and role are what assistive
        // technologies are told (accessible.h)
    } else {
        return false;
    }
    update();
    return true;
}

// The untranslated text is kept beside the shown one so that ReapplyTexts can translate it again.
// The shown text must be stored before ContentChanged, which measures it, and the tip is updated
// last because it depends on the width the layout has given.
void CControl::SetText(const QString& text) {
    rawText_ = text;
    shownText_ = CTranslatorManager::Instance().Tr(context_, text);
    update();
    ContentChanged();
    UpdateElidedTip();
    NotifyAccessibleName(this);
}

// While a single-line text with elision does not fit, the tip shows the whole text in place of the
// control's own tip. A text 130 pixels wide in a content area of 100 gets it; once the area grows
// to 150 the own tip, or none, returns.
void CControl::UpdateElidedTip() {
    if (!elide_ || multiLine_) return;
    const QString own = tipRaw_.isEmpty() ? QString() : CTranslatorManager::Instance().Tr(context_, tipRaw_);
    const bool cut = QFontMetrics(font()).horizontalAdvance(shownText_) > ContentRect().width();
    setToolTip(cut ? shownText_ : own);
}

QString CControl::GetText() const { return shownText_; }

// Translates from the raw strings again. Starting from the shown text would look up words that are
// already translated.
void CControl::ReapplyTexts() {
    shownText_ = CTranslatorManager::Instance().Tr(context_, rawText_);
    if (!tipRaw_.isEmpty()) setToolTip(CTranslatorManager::Instance().Tr(context_, tipRaw_));
    update();
    ContentChanged();
    UpdateElidedTip();
}

void CControl::SetCheck(bool checked) {
    // Radio buttons under the same parent form a group, and checking one clears the others.
    // Unchecking selects no replacement, so a group can end up with none checked.
    if (checked && kind_ == EControlKind::Radio && parentWidget()) {
        for (QObject* sibling : parentWidget()->children()) {
            auto* radio = dynamic_cast<CControl*>(sibling);
            if (radio && radio != this && radio->kind_ == EControlKind::Radio && radio->checked_) {
                radio->checked_ = false;
                radio->update();
            }
        }
    }
    // Compared before the new value is stored, so clicking a radio button that is already checked
    // sends no state event. The event itself has to wait until the value is stored, since
    // listeners read it back.
    const bool changed = checked_ != checked;
    checked_ = checked;
    update();
    if (changed) NotifyAccessibleState(this);
}

void CControl::SetSkin(const QString& name) {
    skin_ = CSkinTable::Instance().Find(name);
    // Written here as well, so that a direct call leaves GetAttribute("skin") in agreement with
    // the skin in use.
    attrs_[QStringLiteral("skin")] = name;
    update();
    ContentChanged();
}

void CControl::SetValue(int value) {
    // std::clamp is undefined when the lower bound exceeds the upper one. The inner max prevents
    // that: a minimum of 50 with a maximum of 10 pins the value to 50.
    value_ = std::clamp(value, rangeMin_, std::max(rangeMin_, rangeMax_));
    update();
}

void CControl::SetTextColor(const QColor& color) {
    textColors_[0] = color;
    update();
}

// A value of 0 or more replaces everything State() would work out, even for a disabled control,
// and a negative one gives that back. TextColor uses the number as an index into the colour slots,
// so it has to stay within 0 to 3.
void CControl::SetItemState(int state) {
    itemState_ = state;
}

// Pre-order walk through every widget below parent, stopping at other windows: owned host
// windows are children of their owner, but their controls belong to them.
static CControl* FindIn(const QObject* parent, const std::function<bool(const CControl*)>& match) {
    for (QObject* child : parent->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget || widget->isWindow() || dynamic_cast<ICommandSink*>(widget)) continue;
        auto* control = dynamic_cast<CControl*>(widget);
        if (control && match(control)) return control;
        if (CControl* found = FindIn(widget, match)) return found;
    }
    return nullptr;
}

// Gives null when nothing matches. With duplicate names the first in pre-order wins, and the
// control itself is not tested.
CControl* CControl::FindChildByName(const QString& name) const {
    return FindIn(this, [&](const CControl* c) { return c->objectName() == name; });
}

CControl* CControl::FindChildById(int id) const {
    return FindIn(this, [&](const CControl* c) { return c->id_ == id; });
}

// The size a control asks for, used by LayoutChildren wherever the position does not fix it. A row
// adds up its visible children: padding 10 on both sides, widths 50 and 30 and spacing 8 give 108.
// Without text, skin or fixed size the result can be an invalid QSize of -1 by -1.
QSize CControl::ContentSize() const {
    QSize size;
    if (hboxLayout_) {
        int w = padding_.left() + padding_.right();
        int h = 0;
        bool first = true;
        for (QObject* child : children()) {
            auto* c = dynamic_cast<CControl*>(child);
            // isHidden is false for a child whose window has not been opened yet, so a row can be
            // measured before it is shown.
            if (!c || c->isHidden()) continue;
            const QSize s = c->fixedSize_.width() >= 0 ? c->fixedSize_ : c->ContentSize();
            w += s.width() + c->extendLeft_ + (first ? 0 : spacing_);
            h = std::max(h, s.height());
            first = false;
        }
        size = QSize(w, h + padding_.top() + padding_.bottom());
    } else if (kind_ == EControlKind::Image) {
        // An image has no content but its skin, so without one it has no size of its own.
        size = skin_ ? skin_->NaturalSize() : QSize();
    } else if (!shownText_.isEmpty() || kind_ == EControlKind::Check) {
        const QFontMetrics fm(font());
        int w = fm.horizontalAdvance(shownText_);
        int h = fm.height();
        if (multiLine_) {
            // The 10000 stands in for "no limit": lines wrap at maxWidth_ when it is set, and the
            // height is left free to grow.
            const QRect r = fm.boundingRect(QRect(0, 0, maxWidth_ > 0 ? maxWidth_ : 10000, 10000),
                                            Qt::TextWordWrap, shownText_);
            w = r.width();
            h = r.height();
        }
        // The same 22 pixels by which paintEvent shifts the label to clear the box; the two must
        // change together or the text is cut.
        if (kind_ == EControlKind::Check) w += 22;
        w += padding_.left() + padding_.right();
        h += padding_.top() + padding_.bottom();
        size = QSize(w, h);
    }
    if (fixedSize_.width() >= 0) size.setWidth(fixedSize_.width());
    if (fixedSize_.height() >= 0) size.setHeight(fixedSize_.height());
    // Applied last, so it caps a fixed width as well as a measured one.
    if (maxWidth_ > 0 && size.width() > maxWidth_) size.setWidth(maxWidth_);
    return size;
}

// Coordinates are relative to the nearest enclosing sink, not to the screen. A sink itself, or a
// control without one, is reported at 0,0.
QRect CControl::WindowRect() const {
    QWidget* window = CommandSinkOf(const_cast<CControl*>(this));
    if (!window || window == this) return QRect(QPoint(0, 0), size());
    return QRect(mapTo(window, QPoint(0, 0)), size());
}

// Places the children from the top down, either in a row or by their positions, and descends into
// each. When the children live in a separate container, its whole rectangle is used and this
// control's content area is not.
void CControl::LayoutChildren() {
    QWidget* container = ChildContainer();
    const QRect area = container == this ? ContentRect() : container->rect();
    int x = area.left();
    bool first = true;
    for (QObject* object : container->children()) {
        auto* child = dynamic_cast<CControl*>(object);
        // Owned windows inside this one place themselves.
        if (!child || child->isWindow() || dynamic_cast<ICommandSink*>(child)) continue;
        if (hboxLayout_) {
            if (child->isHidden()) continue;
            const QSize s = child->ContentSize();
            // The gap goes before every child but the first, and extendLeft_ is added to it. After
            // a 50 pixel child at 0, with spacing 8 and an extendLeft_ of 4, the next one starts
            // at 62.
            x += child->extendLeft_ + (first ? 0 : spacing_);
            child->setGeometry(x, area.top() + (area.height() - s.height()) / 2, s.width(), s.height());
            child->LayoutChildren();
            x += s.width();
            first = false;
            continue;
        }
        const SPos& p = child->pos_;
        // With fewer than two numbers there is no corner to place, so the child fills the area.
        if (p.count < 2) {
            child->setGeometry(area);
            // Called explicitly because setGeometry causes no resize event when the size stays the
            // same, yet something inside the child may have changed.
            child->LayoutChildren();
            continue;
        }
        const int left = Coord(p.kind[0], p.value[0], area.left(), area.width());
        const int top = Coord(p.kind[1], p.value[1], area.top(), area.height());
        QSize s;
        // The last two numbers are either sizes or the opposite edges. In an area 400 wide
        // starting at 0, left "10" with right "-10" gives edges at 10 and 390, so a width of 380.
        // With three numbers the third is not used and the content decides the size.
        if (p.count >= 4) {
            const int w = p.kind[2] == SPos::Size ? p.value[2]
                                                  : Coord(p.kind[2], p.value[2], area.left(), area.width()) - left;
            const int h = p.kind[3] == SPos::Size ? p.value[3]
                                                  : Coord(p.kind[3], p.value[3], area.top(), area.height()) - top;
            s = QSize(w, h);
        } else {
            s = child->ContentSize();
        }
        // Opposite edges can cross in a small area, and ContentSize can be invalid, so negative
        // sizes are raised to 0.
        child->setGeometry(left, top, std::max(0, s.width()), std::max(0, s.height()));
        child->LayoutChildren();
    }
}

void CControl::ContentChanged() {
    auto* parent = dynamic_cast<CControl*>(parentWidget());
    // Sinks place themselves, so a change inside one stops here and does not disturb the layout
    // around it.
    if (!parent || dynamic_cast<ICommandSink*>(this)) return;
    // With all four numbers given, the content has no influence on the control's place, so outside
    // a row no new layout is needed.
    if (parent->hboxLayout_ || pos_.count < 4) parent->LayoutChildren();
    // A row's own size is the sum of its children, so the change travels on to the row's parent,
    // and further up as long as the parents are rows.
    if (parent->hboxLayout_) parent->ContentChanged();
}

// The order of the tests is the priority: a disabled control gives 3 even when checked, and a
// checked one stays at 2 under the mouse. The result selects both the skin's state and the text
// colour.
int CControl::State() const {
    if (itemState_ >= 0) return itemState_;
    if (!isEnabled()) return 3;
    if ((kind_ == EControlKind::Check || kind_ == EControlKind::Radio) && checked_) return 2;
    if (pressed_) return 2;
    if (hover_) return 1;
    return 0;
}

// A state without a colour of its own falls back to the normal colour, and that one to the
// toolkit's default.
QColor CControl::TextColor() const {
    const int state = State();
    if (textColors_[state].isValid()) return textColors_[state];
    return textColors_[0].isValid() ? textColors_[0] : kDefaultText;
}

void CControl::DrawBackground(QPainter& painter) {
    if (bkColor_.isValid() || borderColor_.isValid()) {
        QPainterPath shape;
        // The half-pixel inset centres the one-pixel border on whole pixels; on the bare edge half
        // of it would lie outside the widget.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
        if (bkColor_.isValid()) painter.fillPath(shape, bkColor_);
        if (borderColor_.isValid()) painter.strokePath(shape, QPen(borderColor_, 1));
    }
    // A check box is left out because paintEvent draws its box and tick itself.
    if (skin_ && kind_ != EControlKind::Check) skin_->Draw(painter, rect(), State());
}

void CControl::DrawText(QPainter& painter, const QRect& area, const QString& text) {
    if (text.isEmpty()) return;
    QFont f = font();
    if (kind_ == EControlKind::Link && hover_) f.setUnderline(true);
    painter.setFont(f);
    painter.setPen(TextColor());
    int flags = align_;
    QString shown = text;
    if (multiLine_) {
        flags |= Qt::TextWordWrap;
    } else if (elide_) {
        // Cut with the same font that is drawn, underline included, to the width of the area the
        // text goes into.
        shown = QFontMetrics(f).elidedText(text, Qt::ElideRight, area.width());
    }
    painter.drawText(area, flags, shown);
}

void CControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DrawBackground(painter);
    const QRect area = ContentRect();
    switch (kind_) {
        case EControlKind::Check: {
            // The 15 pixel box and its one-pixel outline take up 16 together, hence the 16 in the
            // centring. In an area 30 high the outline starts 7 pixels down.
            const QRectF box(area.left() + 0.5, area.top() + (area.height() - 16) / 2.0 + 0.5, 15, 15);
            QPainterPath shape;
            shape.addRoundedRect(box, 4, 4);
            const QColor accent(0x39, 0x62, 0xFE);
            if (checked_) {
                painter.fillPath(shape, accent);
                QPainterPath tick;
                tick.moveTo(box.left() + 3.5, box.center().y());
                tick.lineTo(box.left() + 6.5, box.bottom() - 4);
                tick.lineTo(box.right() - 3.5, box.top() + 4.5);
                painter.strokePath(tick, QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            } else {
                painter.fillPath(shape, Qt::white);
                painter.strokePath(shape, QPen(hover_ ? accent : QColor(0xC5, 0xCB, 0xD8), 1));
            }
            DrawText(painter, area.adjusted(22, 0, 0, 0), shownText_);
            break;
        }
        case EControlKind::Progress: {
            // The 48 pixels taken off for the percentage are the gap of 8 and the text field of 40
            // used further down.
            const QRectF track(area.left(), area.center().y() - 4, area.width() - (showPercent_ ? 48 : 0), 8);
            QPainterPath t;
            t.addRoundedRect(track, 4, 4);
            painter.fillPath(t, QColor(0xE8, 0xEC, 0xF4));
            // At least 1, so that a range with equal ends does not divide by zero. With a range of
            // 0 to 200, a value of 50 fills a quarter of the track and reads "25%".
            const double span = std::max(1, rangeMax_ - rangeMin_);
            QRectF fill = track;
            fill.setWidth(track.width() * (value_ - rangeMin_) / span);
            if (fill.width() > 0) {
                QPainterPath f;
                f.addRoundedRect(fill, 4, 4);
                painter.fillPath(f, QColor(0x39, 0x62, 0xFE));
            }
            if (showPercent_) {
                painter.setPen(TextColor());
                painter.drawText(QRect(int(track.right()) + 8, area.top(), 40, area.height()),
                                 Qt::AlignVCenter | Qt::AlignRight,
                                 QString::number(int(100.0 * (value_ - rangeMin_) / span)) + QLatin1Char('%'));
            }
            break;
        }
        // These kinds draw no text here; an image has already been painted as its skin by
        // DrawBackground.
        case EControlKind::Image:
        case EControlKind::Edit:
        case EControlKind::List:
        case EControlKind::Scroll:
        case EControlKind::Tab: break;
        default: DrawText(painter, area, shownText_); break;
    }
    if (hasFocus() && IsClickable()) {
        // Where the keyboard is: an accent ring at the edge with a white one inside, so it shows
        // on light and on accent-coloured controls alike.
        QPainterPath outer, inner;
        outer.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
        inner.addRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 4, 4);
        painter.strokePath(outer, QPen(QColor(0x39, 0x62, 0xFE), 2));
        painter.strokePath(inner, QPen(QColor(0xFF, 0xFF, 0xFF, 220), 1.5));
    }
}

void CControl::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    // Space presses every clickable kind, but Enter leaves check boxes and radio buttons alone.
    // There it goes to the base class, which ignores it, so a parent can use it, for instance to
    // confirm a dialog.
    if (IsClickable() && isEnabled() && (key == Qt::Key_Space || (enter && kind_ != EControlKind::Check && kind_ != EControlKind::Radio))) {
        Click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CControl::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // Repaints so that the focus ring drawn by paintEvent appears, as focusOutEvent does to remove
    // it.
    update();
}

void CControl::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void CControl::enterEvent(QEnterEvent* event) {
    hover_ = true;
    update();
    QWidget::enterEvent(event);
}

void CControl::leaveEvent(QEvent* event) {
    hover_ = false;
    // Drops a press that has begun, so a release arriving later no longer counts as a click.
    pressed_ = false;
    update();
    QWidget::leaveEvent(event);
}

void CControl::mousePressEvent(QMouseEvent* event) {
    if (kind_ == EControlKind::Caption && event->button() == Qt::LeftButton) {
        QWidget* target = CommandSinkOf(this);
        // The window system is asked to move the window first, because on some platforms, Wayland
        // among them, a program cannot position its own windows. Moving by hand is left for a
        // refusal and for sinks that are embedded in another window.
        if (target && target->isWindow() && target->windowHandle() && target->windowHandle()->startSystemMove()) {
            return;
        }
        if (target) {
            dragging_ = true;
            // The distance from the sink's corner to the pointer stays fixed during the drag. A
            // press at 500,300 on a window at 450,280 stores 50,20, and a move to 520,310 then
            // puts the window at 470,290.
            dragOffset_ = event->globalPosition().toPoint() - target->pos();
        }
        return;
    }
    if (IsClickable() && event->button() == Qt::LeftButton && isEnabled()) {
        pressed_ = true;
        update();
        return;
    }
    // Controls that show a hand cursor take their presses (no window drag from them).
    if (GetAttribute(QStringLiteral("cursor")) == QLatin1String("hand")) return;
    // Ignoring the event lets Qt offer it to the parent, so a press on a plain text inside a
    // caption still reaches the caption and starts the drag.
    event->ignore();
}

void CControl::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) {
        if (QWidget* target = CommandSinkOf(this)) target->move(event->globalPosition().toPoint() - dragOffset_);
        return;
    }
    event->ignore();
}

void CControl::mouseReleaseEvent(QMouseEvent* event) {
    if (dragging_) {
        dragging_ = false;
        return;
    }
    if (pressed_) {
        // Cleared before Click, because a handler may delete the control and no member may be
        // touched after that.
        pressed_ = false;
        update();
        // Releasing outside the control cancels the press, which lets a user back out by dragging
        // away.
        if (rect().contains(event->position().toPoint())) Click();
        return;
    }
    event->ignore();
}

void CControl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutChildren();
    // Whether the text is cut depends on the new width, so the tip is checked again after each
    // resize.
    UpdateElidedTip();
}

void CControl::changeEvent(QEvent* event) {
    // State() depends on being enabled, so the colours and the skin have to be drawn again.
    if (event->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(event);
}

void CControl::OnClicked() {
    if (kind_ == EControlKind::Check) SetCheck(!checked_);
    // A radio button is only ever switched on by a click; it goes off when another in its group is
    // checked.
    if (kind_ == EControlKind::Radio) SetCheck(true);
    if (kind_ == EControlKind::Link) {
        const QString href = GetAttribute(QStringLiteral("href"));
        if (!href.isEmpty()) OpenUrl(href);
    }
}

void CControl::Click() {
    // OnClicked can run foreign code, such as the URL opener, that deletes this control. The
    // QPointer turns null in that case, and the command is then not sent.
    QPointer<CControl> self(this);
    OnClicked();
    if (!self) return;
    // Sent after OnClicked, so the handler already sees the new check state. Nothing is used after
    // the call, so the handler may delete the control.
    if (auto* sink = dynamic_cast<ICommandSink*>(CommandSinkOf(this))) sink->DispatchCommand(this);
}

void OpenUrl(const QString& url) {
    if (url.isEmpty()) return;
    // An empty function set as the opener switches opening off without an error.
    if (UrlOpener()) UrlOpener()(url);
}

// Takes effect for the whole process, and the default opener is not kept for a later return.
void SetUrlOpener(std::function<void(const QString&)> opener) { UrlOpener() = std::move(opener); }

bool SetClipboardText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(text);
    return true;
}

}  // namespace tarvel::toolkit
