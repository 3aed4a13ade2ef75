// Controls built from layout elements. Every control is a CControl (a QWidget): found by name
// across all levels, positioned by its "pos" in its parent, drawn from its skin and colours,
// showing its text through the translator in its window's context.
#pragma once

#include <QColor>
#include <QFont>
#include <QMargins>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <vector>

#include "toolkit/xml_node.h"

namespace tarvel::toolkit {

class CSkin;

enum class EControlKind {
    Panel,     // window, div, root
    Text,      // text
    Image,     // img, icon
    Button,    // imgbtn, button
    Link,      // link: opens its "href" when clicked
    Check,     // check
    Radio,     // radio: one checked among its siblings
    Progress,  // progress
    Caption,   // caption: dragging it moves the window
    Edit,      // edit, richedit (CEdit)
    Tab,       // tabctrl (CTabCtrl)
    Page,      // page of a tab control
    List,      // listview (CListView)
    Scroll,    // scrollview (CScrollView)
    MenuItem,  // item of a pop-up menu
};

// Where a control sits in its parent: "x,y,@w,@h"; a negative x or y counts from the right or
// bottom edge, "|n" from the centre; a third and fourth value without "@" are the right and
// bottom edges (negative: from the far edge). Without a size the control takes its "size"
// attribute or the size of its content.
struct SPos {
    enum Kind { Start, End, Center, Size };
    int count = 0;
    int value[4] = {0, 0, 0, 0};
    Kind kind[4] = {Start, Start, Start, Start};
    static SPos Parse(const QString& text);
};

class CControl : public QWidget {
public:
    explicit CControl(EControlKind kind, QWidget* parent = nullptr);

    EControlKind Kind() const { return kind_; }
    QString Name() const { return objectName(); }
    int Id() const { return id_; }

    // Applies a layout element's attributes (its style class first, then its own).
    void ApplyAttributes(const CXmlNode& node);
    // One attribute by name and text value ("show" "0"/"1", "href", "pos", "skin", "colorText",
    // "text", "enable", "checked", "tip", ...). False for an attribute the control does not know.
    virtual bool SetAttribute(const QString& name, const QString& value);
    // The last value set for an attribute (layout or SetAttribute), empty when never set.
    QString GetAttribute(const QString& name) const;

    // Text as the code or the layout gives it; shown through the translator.
    virtual void SetText(const QString& text);
    // The text as shown (translated).
    virtual QString GetText() const;
    QString GetRawText() const { return rawText_; }
    void SetContext(const QString& context) { context_ = context; }
    const QString& Context() const { return context_; }
    // Re-reads this control's texts through the current translator.
    virtual void ReapplyTexts();

    void SetCheck(bool checked);
    bool IsChecked() const { return checked_; }
    void SetSkin(const QString& name);
    void SetValue(int value);
    int Value() const { return value_; }
    void SetUserData(qintptr data) { userData_ = data; }
    qintptr UserData() const { return userData_; }
    void SetTextColor(const QColor& color);
    // The colour of the text in its normal state (what SetTextColor or the layout's colorText set).
    QColor NormalTextColor() const { return textColors_[0]; }

    // Depth-first in layout order, through every level below this control.
    CControl* FindChildByName(const QString& name) const;
    CControl* FindChildById(int id) const;
    template <class T>
    T* FindChildByName2(const QString& name) const {
        return dynamic_cast<T*>(FindChildByName(name));
    }

    // This control's rectangle in the coordinates of its window (host window or menu level).
    QRect WindowRect() const;

    // Positions every child control from its "pos"; called on resize and after a child's
    // content changed.
    void LayoutChildren();
    virtual QSize ContentSize() const;
    const SPos& Pos() const { return pos_; }
    // The widget that receives the children of this control's layout element.
    virtual QWidget* ChildContainer() { return this; }
    // Draw state forced on an item of a list (0 normal, 1 hover, 2 selected; -1: from the mouse).
    void SetItemState(int state);

    // Raises this control's command (as a click does).
    void Click();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // A clickable control that has the keyboard focus: Space (and Enter for buttons) clicks it.
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

    int State() const;
    QColor TextColor() const;
    QRect ContentRect() const { return rect().marginsRemoved(padding_); }
    void DrawBackground(QPainter& painter);
    void DrawText(QPainter& painter, const QRect& rect, const QString& text);
    bool IsClickable() const;
    // Tells an automatic-layout parent that this control's size may have changed.
    void ContentChanged();
    // A text cut short with "…" shows the whole of it as its tooltip.
    void UpdateElidedTip();
    virtual void OnClicked();

    EControlKind kind_;
    int id_ = 0;
    QString context_;
    QString rawText_;
    QString shownText_;
    QString tipRaw_;
    std::map<QString, QString> attrs_;  // lower-case names
    SPos pos_;
    QSize fixedSize_{-1, -1};
    QMargins padding_;
    const CSkin* skin_ = nullptr;
    QColor bkColor_;
    QColor borderColor_;
    int radius_ = 0;
    QColor textColors_[4];  // normal, hover, pressed/checked, disabled
    int align_ = Qt::AlignLeft | Qt::AlignVCenter;
    bool multiLine_ = false;
    bool elide_ = false;
    bool hboxLayout_ = false;
    int spacing_ = 0;
    int extendLeft_ = 0;
    int maxWidth_ = -1;
    bool checked_ = false;
    int value_ = 0;
    int rangeMin_ = 0;
    int rangeMax_ = 100;
    bool showPercent_ = false;
    qintptr userData_ = 0;
    int itemState_ = -1;
    bool hover_ = false;
    bool pressed_ = false;
    bool dragging_ = false;
    QPoint dragOffset_;
};

// The control's nearest window (host window or menu level) that receives its commands.
class ICommandSink {
public:
    virtual ~ICommandSink() = default;
    virtual void DispatchCommand(CControl* control) = 0;
};

// Widgets of one control class below root (our classes carry no meta-object, so Qt's
// findChildren cannot tell them apart).
template <class T>
std::vector<T*> ChildrenOfType(const QObject* root, bool recursive = true) {
    std::vector<T*> found;
    const auto options = recursive ? Qt::FindChildrenRecursively : Qt::FindDirectChildrenOnly;
    for (QWidget* widget : root->findChildren<QWidget*>(QString(), options)) {
        if (T* t = dynamic_cast<T*>(widget)) found.push_back(t);
    }
    return found;
}

// Opens a link in the default browser. Tests and the headless mode may replace the opener.
void OpenUrl(const QString& url);
void SetUrlOpener(std::function<void(const QString&)> opener);
// Puts Unicode text on the clipboard; false when there is no clipboard.
bool SetClipboardText(const QString& text);

}  // namespace tarvel::toolkit
