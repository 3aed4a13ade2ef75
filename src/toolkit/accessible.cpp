/*
 * Presents the toolkit's controls to assistive technologies through Qt's accessibility framework.
 * Once the factory is installed, Qt asks it for an interface when it needs one for a widget, and
 * each CControl gets a CControlAccessible that computes role, name, state and actions from the
 * control at the time of the query. Nothing is cached, so the Notify functions only tell listeners
 * that something changed, and the listeners then ask again. Actions go back into the control
 * through Click, the same route mouse and keyboard take.
 */
#include "toolkit/accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include "toolkit/control.h"
#include "toolkit/host_window.h"
#include "toolkit/translator.h"
#include "toolkit/widgets.h"

namespace tarvel::toolkit {
namespace {

// Texts the toolkit itself adds (names of icon-only buttons, the message box's buttons) live in
// this context of both tables; a window's own context wins.
const QString kCommonContext = QStringLiteral("common");

// A result equal to the source text counts as no entry in the control's own context, and the
// common one is tried. A window entry that translates a text to itself therefore also falls
// through to the common table.
QString TrLabel(const CControl* control, const QString& text) {
    auto& manager = CTranslatorManager::Instance();
    const QString own = manager.Tr(control->Context(), text);
    if (own != text) return own;
    return manager.Tr(kCommonContext, text);
}

// The shown texts of the text controls below a control, in layout order.
QString HeldTexts(const CControl* control) {
    QStringList parts;
    for (CControl* child : ChildrenOfType<CControl>(control)) {
        if (child->Kind() != EControlKind::Text || child->isHidden()) continue;
        // A text control that is also a command sink counts as a window of its own, so its text is
        // not borrowed for the name of the control around it.
        if (dynamic_cast<ICommandSink*>(child)) continue;
        const QString text = child->GetText().simplified();
        if (!text.isEmpty()) parts << text;
    }
    return parts.join(QStringLiteral(" "));
}

// The nearest text control placed before an edit among its siblings (its label).
QString SiblingLabel(const CControl* control) {
    const QWidget* parent = control->parentWidget();
    if (!parent) return {};
    QString label;
    for (QObject* object : parent->children()) {
        // Stopping at the control itself leaves the last non-blank text before it. With children
        // "Name", edit, "Phone", edit, the first edit gets "Name" and the second "Phone".
        if (object == control) break;
        auto* sibling = dynamic_cast<CControl*>(object);
        if (sibling && sibling->Kind() == EControlKind::Text && !sibling->GetText().trimmed().isEmpty()) {
            label = sibling->GetText().simplified();
        }
    }
    return label;
}

// A host window's title: the first text of its caption, else the texts it holds, else its title.
QString WindowName(const CControl* window) {
    // Blank caption texts are passed over, and a caption without any usable text does not end the
    // search: the next caption is tried before the fallbacks.
    for (CControl* child : ChildrenOfType<CControl>(window)) {
        if (child->Kind() != EControlKind::Caption) continue;
        for (CControl* text : ChildrenOfType<CControl>(child)) {
            if (text->Kind() == EControlKind::Text && !text->GetText().trimmed().isEmpty()) return text->GetText().simplified();
        }
    }
    const QString held = HeldTexts(window);
    return held.isEmpty() ? window->windowTitle() : held;
}

// Being a command sink is what marks a host window here; the control's kind plays no part in it.
bool IsHostWindow(const CControl* control) { return dynamic_cast<const ICommandSink*>(control) != nullptr; }

// Decides in three stages: an explicit "alert" or "dialog" role attribute wins, then the host
// window rules, then the kind. Any other value of the attribute is ignored. state() and
// IsActionable build on the result, so a change here also alters the modal flag and which menu
// items can be pressed.
QAccessible::Role RoleOf(const CControl* control) {
    const QString role = control->GetAttribute(QStringLiteral("role"));
    if (role == QLatin1String("alert")) return QAccessible::AlertMessage;
    if (role == QLatin1String("dialog")) return QAccessible::Dialog;
    if (IsHostWindow(control)) {
        if (control->windowType() == Qt::Popup) return QAccessible::PopupMenu;
        // Only a top-level sink without a parent is a main window; one that is owned by another
        // widget falls through to Dialog even when it is a window of its own.
        if (control->isWindow() && !control->parentWidget()) return QAccessible::Window;
        return QAccessible::Dialog;  // pages, cards and modal dialogs over the main window
    }
    switch (control->Kind()) {
        case EControlKind::Text: return QAccessible::StaticText;
        case EControlKind::Image: return QAccessible::Graphic;
        case EControlKind::Button: return QAccessible::Button;
        case EControlKind::Link: return QAccessible::Link;
        case EControlKind::Check: return QAccessible::CheckBox;
        case EControlKind::Radio: return QAccessible::RadioButton;
        case EControlKind::Progress: return QAccessible::ProgressBar;
        case EControlKind::Tab: return QAccessible::PageTabList;
        case EControlKind::Page: return QAccessible::PropertyPage;
        case EControlKind::MenuItem:
            // An entry marked as hosting wraps other controls, so it is reported as a group, and
            // through IsActionable it loses its press action as well.
            return control->GetAttribute(QStringLiteral("hosting")) == QLatin1String("1") ? QAccessible::Grouping
                                                                                          : QAccessible::MenuItem;
        default: return QAccessible::Grouping;  // panels; the edit and list wrappers around Qt's own
    }
}

// These are the kinds CControl treats as clickable, except that a menu item counts only while its
// role is MenuItem. Keep the two lists in step, or an action is offered that the control does not
// answer to.
bool IsActionable(const CControl* control) {
    switch (control->Kind()) {
        case EControlKind::Button:
        case EControlKind::Link:
        case EControlKind::Check:
        case EControlKind::Radio: return true;
        case EControlKind::MenuItem: return RoleOf(control) == QAccessible::MenuItem;
        default: return false;
    }
}

// Holds a plain pointer to the control and reads it at each query, so answers follow the current
// text, check and visibility without any update call.
class CControlAccessible : public QAccessibleWidget {
public:
    explicit CControlAccessible(CControl* control) : QAccessibleWidget(control), control_(control) {}

    QAccessible::Role role() const override { return RoleOf(control_); }

    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Name: return AccessibleName(control_);
            case QAccessible::Description: return AccessibleDescription(control_);
            case QAccessible::Value:
                // The number is the raw value with a percent sign, not scaled to the range: 50 in
                // a range of 0 to 200 is read as "50%".
                if (control_->Kind() == EControlKind::Progress) return QString::number(control_->Value()) + QLatin1Char('%');
                return {};
            default: return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        const EControlKind kind = control_->Kind();
        if (kind == EControlKind::Check || kind == EControlKind::Radio) {
            s.checkable = true;
            s.checked = control_->IsChecked();
        }
        if (kind == EControlKind::MenuItem && control_->GetAttribute(QStringLiteral("submenu")) == QLatin1String("1")) {
            s.hasPopup = true;
        }
        if (kind == EControlKind::MenuItem && control_->GetAttribute(QStringLiteral("checkable")) == QLatin1String("1")) {
            s.checkable = true;  // a check menu item on the accessibility bus
            s.checked = control_->IsChecked();
        }
        // A dialog that is not a window lies inside another window as a plain child widget, so
        // nothing but this flag tells listeners that it is modal.
        if (RoleOf(control_) == QAccessible::Dialog && !control_->isWindow()) s.modal = true;
        return s;
    }

    QStringList actionNames() const override {
        if (!IsActionable(control_)) return QAccessibleWidget::actionNames();
        QStringList names{pressAction()};
        // A check box offers toggle besides press; doAction treats both the same.
        if (control_->Kind() == EControlKind::Check) names << toggleAction();
        return names;
    }

    void doAction(const QString& action) override {
        if (!IsActionable(control_) || !control_->isEnabled()) return QAccessibleWidget::doAction(action);
        // Click changes the control's state and then dispatches its command, so a screen reader's
        // press has the same effect as the mouse. Setting the check directly would leave the
        // window's handler out.
        if (action == pressAction() || action == toggleAction()) control_->Click();
    }

    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // An open pop-up (a menu and its levels) is a window of its own, which the application's
    // list of windows leaves out: it is reached as a child of the window that opened it.
    int childCount() const override { return QAccessibleWidget::childCount() + int(Popups().size()); }
    // Indices run through the widget's own children first and the open pop-ups after them. With 3
    // own children and 1 pop-up, index 3 is the pop-up and index 4 gives null.
    QAccessibleInterface* child(int index) const override {
        const int own = QAccessibleWidget::childCount();
        if (index < own) return QAccessibleWidget::child(index);
        const QList<QWidget*> popups = Popups();
        return index - own < popups.size() ? QAccessible::queryAccessibleInterface(popups[index - own]) : nullptr;
    }
    // The inverse of child(): a pop-up's index is its place in Popups() plus the number of own
    // children. The two and childCount must keep the same order, or listeners walk to the wrong
    // object.
    int indexOfChild(const QAccessibleInterface* child) const override {
        const int own = QAccessibleWidget::indexOfChild(child);
        if (own >= 0 || !child) return own;
        const int popup = int(Popups().indexOf(qobject_cast<QWidget*>(child->object())));
        return popup < 0 ? -1 : QAccessibleWidget::childCount() + popup;
    }

private:
    // Collected anew for each query, since pop-ups open and close between queries. Only direct
    // children of the control are looked at, so a submenu is listed under the menu that is its
    // parent, not under the main window.
    QList<QWidget*> Popups() const {
        QList<QWidget*> popups;
        for (QObject* object : control_->children()) {
            auto* widget = qobject_cast<QWidget*>(object);
            if (widget && widget->isWindow() && widget->windowType() == Qt::Popup && widget->isVisible()) popups << widget;
        }
        return popups;
    }
    CControl* control_;
};

// Returning null tells Qt that this factory has no interface for the object, and Qt goes on to the
// others, which leaves ordinary Qt widgets with their standard interfaces. The isWidgetType test
// is what makes the static_cast valid. Qt takes over the new interface.
QAccessibleInterface* Factory(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (auto* control = dynamic_cast<CControl*>(static_cast<QWidget*>(object))) return new CControlAccessible(control);
    return nullptr;
}

}  // namespace

void InstallAccessibility() {
    // A function-local static is initialised once, even with concurrent callers, so repeated calls
    // do not register the factory twice.
    static const bool installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    (void)installed;
}

// The first source that applies wins: the label attribute, the window's caption, a page's title,
// an edit's neighbouring text or placeholder, the control's own text, the texts held inside a
// button or menu item, and last the tip. An icon-only button with the tip "Close" is thus
// announced as "Close".
QString AccessibleName(const CControl* control) {
    if (!control) return {};
    const QString label = control->GetAttribute(QStringLiteral("label"));
    if (!label.isEmpty()) return TrLabel(control, label);
    if (IsHostWindow(control)) return WindowName(control);
    if (control->Kind() == EControlKind::Page) return TrLabel(control, control->GetAttribute(QStringLiteral("title")));
    switch (control->Kind()) {
        case EControlKind::Edit: {
            const QString sibling = SiblingLabel(control);
            if (!sibling.isEmpty()) return sibling;
            const QString cue = control->GetAttribute(QStringLiteral("cuetext"));
            return cue.isEmpty() ? control->toolTip() : TrLabel(control, cue);
        }
        // Containers stay unnamed so that they are not announced on the way to their content. A
        // label attribute still names one, because it is tested before this point.
        case EControlKind::Panel:
        case EControlKind::Caption:
        case EControlKind::Tab:
        case EControlKind::Scroll: return {};
        default: break;
    }
    const QString text = control->GetText().simplified();
    if (!text.isEmpty()) return text;
    if (control->Kind() == EControlKind::Button || control->Kind() == EControlKind::MenuItem) {
        const QString held = HeldTexts(control);
        if (!held.isEmpty()) return held;
    }
    return control->toolTip();
}

QString AccessibleDescription(const CControl* control) {
    if (!control) return {};
    if (control->Kind() == EControlKind::Edit) {
        const QString cue = control->GetAttribute(QStringLiteral("cuetext"));
        return cue.isEmpty() ? control->toolTip() : TrLabel(control, cue);
    }
    const QString tip = control->toolTip();
    // When the name itself had to come from the tip, the description stays empty so that the same
    // words are not read twice. A button with the text "OK" and the tip "Save and close" keeps the
    // tip as its description.
    return tip == AccessibleName(control) ? QString() : tip;
}

void NotifyAccessibleName(CControl* control) {
    // Without an active accessibility client the event has no receiver, so none is built.
    if (!control || !QAccessible::isActive()) return;
    QAccessibleEvent event(control, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void NotifyAccessibleState(CControl* control) {
    if (!control || !QAccessible::isActive()) return;
    QAccessible::State changed;
    // This marks which state changed, not its new value, so it is true for unchecking as well.
    // Listeners read the value through state(), which is why the control must store it before
    // calling here.
    changed.checked = true;
    QAccessibleStateChangeEvent event(control, changed);
    QAccessible::updateAccessibility(&event);
}

void AnnounceAlert(CControl* control) {
    if (!control || !QAccessible::isActive()) return;
    QAccessibleEvent event(control, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

}  // namespace tarvel::toolkit
