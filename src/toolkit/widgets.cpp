/*
 * Wraps Qt widgets as layout controls: an edit around a QLineEdit, a tab control that shows one of
 * its page children, and a scroll view around a QScrollArea. Layout attributes arrive as name and
 * value text; each class handles its own names and passes the rest to CControl. Some values take
 * effect later: a tab's chosen page waits for PagesBuilt, and a scroll view's content size is
 * worked out again on every resize. Text changes travel from the inner line edit to the subscribed
 * handlers.
 */
#include "toolkit/widgets.h"

#include <QEvent>
#include <QIntValidator>
#include <QProxyStyle>
#include <QRegularExpressionValidator>
#include <QScrollBar>

#include "toolkit/accessible.h"
#include "toolkit/resources.h"
#include "toolkit/translator.h"

namespace tarvel::toolkit {

// Zero-height add-line and sub-line parts remove the arrow buttons, and the zero-height horizontal
// bar hides that bar. The 28-pixel minimum keeps the handle large enough to grab when the content
// is very long.
QString ScrollBarStyle() {
    return QStringLiteral(
        "QScrollBar:vertical{background:transparent;width:8px;margin:2px 1px 2px 1px;}"
        "QScrollBar::handle:vertical{background:#C9D0DD;border-radius:3px;min-height:28px;}"
        "QScrollBar::handle:vertical:hover{background:#A9B3C6;}"
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
        "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}"
        "QScrollBar:horizontal{height:0;}");
}

namespace {

// The application's style, except that password edits mask with a chosen character.
class CMaskStyle : public QProxyStyle {
public:
    explicit CMaskStyle(QChar mask) : mask_(mask) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return mask_.unicode();
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

private:
    QChar mask_;
};

}  // namespace

CEdit::CEdit(QWidget* parent) : CControl(EControlKind::Edit, parent), line_(new QLineEdit(this)) {
    line_->setFrame(false);
    // Keyboard focus goes to the inner line edit and not to this control, so its focus events are
    // caught through a filter to drive the frame's state.
    line_->installEventFilter(this);
    QObject::connect(line_, &QLineEdit::textChanged, line_, [this](const QString& text) {
        // Copy: a handler may add handlers or change the text again.
        const auto handlers = handlers_;
        for (const auto& handler : handlers) handler(text);
    });
    UpdateStyle();
}

void CEdit::UpdateStyle() {
    const QColor c = TextColor();
    line_->setStyleSheet(QStringLiteral("QLineEdit{background:transparent;border:none;color:%1;"
                                        "selection-background-color:#3962FE;}"
                                        "QLineEdit:disabled{color:#9AA3B5;}")
                             .arg(c.name()));
}

bool CEdit::SetAttribute(const QString& rawName, const QString& value) {
    const QString name = rawName.toLower();
    if (name == QLatin1String("cuetext")) {
        cueRaw_ = value;
        line_->setPlaceholderText(CTranslatorManager::Instance().Tr(context_, value));
    } else if (name == QLatin1String("password")) {
        line_->setEchoMode(value == QLatin1String("1") ? QLineEdit::Password : QLineEdit::Normal);
    } else if (name == QLatin1String("passwordchar")) {
        line_->setEchoMode(QLineEdit::Password);
        // An empty value still turns masking on, with the style's own mask character.
        if (!value.isEmpty()) {
            // The mask comes from the style: one that answers with the layout's character.
            auto* style = new CMaskStyle(value.at(0));
            // QWidget::setStyle does not take ownership; the line edit as parent deletes the style
            // with itself.
            style->setParent(line_);
            line_->setStyle(style);
        }
    } else if (name == QLatin1String("readonly")) {
        line_->setReadOnly(value == QLatin1String("1"));
    } else if (name == QLatin1String("number")) {
        if (value == QLatin1String("1")) {
            // The pattern accepts an empty field and digits of any length, so long numbers and
            // leading zeros can be typed, but no sign or space.
            line_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), line_));
        }
    } else if (name == QLatin1String("maxlength")) {
        line_->setMaxLength(value.toInt());
    } else if (name == QLatin1String("inset")) {
        const QStringList p = value.split(QLatin1Char(','));
        // Order is left, top, right, bottom; a value without exactly four parts keeps the former
        // inset. With "8,0,8,0" a 200x30 control gives the line edit 184x30, starting at x 8.
        if (p.size() == 4) inset_ = QMargins(p[0].toInt(), p[1].toInt(), p[2].toInt(), p[3].toInt());
        line_->setGeometry(rect().marginsRemoved(inset_));
    } else if (name == QLatin1String("font")) {
        // The base class must take the font first, because the line edit then copies the result
        // from font().
        CControl::SetAttribute(rawName, value);
        line_->setFont(font());
        return true;
    } else if (name == QLatin1String("text")) {
        SetText(value);
    } else if (name == QLatin1String("enable")) {
        CControl::SetAttribute(rawName, value);
        line_->setEnabled(isEnabled());
        return true;
    } else {
        // The base class stores the colour before UpdateStyle reads it back through TextColor();
        // the other order would put the old colour in the style sheet.
        const bool known = CControl::SetAttribute(rawName, value);
        if (name.startsWith(QLatin1String("colortext"))) UpdateStyle();
        return known;
    }
    attrs_[name] = value;
    return true;
}

void CEdit::SetText(const QString& text) {
    rawText_ = text;
    // QLineEdit::setText moves the cursor to the end and clears selection and undo history, so
    // equal text is skipped. This also ends the loop when a change handler sets the same text
    // again.
    if (line_->text() != text) line_->setText(text);
}

QString CEdit::GetText() const { return line_->text(); }

// Translates again from the raw cue and tip, not from the texts on show, so the language can be
// switched repeatedly. The edit's content is left alone.
void CEdit::ReapplyTexts() {
    if (!cueRaw_.isEmpty()) line_->setPlaceholderText(CTranslatorManager::Instance().Tr(context_, cueRaw_));
    if (!tipRaw_.isEmpty()) setToolTip(CTranslatorManager::Instance().Tr(context_, tipRaw_));
    UpdateAccessibleTexts();
}

void CEdit::UpdateAccessibleTexts() {
    line_->setAccessibleName(AccessibleName(this));
    line_->setAccessibleDescription(AccessibleDescription(this));
}

void CEdit::showEvent(QShowEvent* event) {
    CControl::showEvent(event);
    UpdateAccessibleTexts();
}

void CEdit::SubscribeChange(std::function<void(const QString&)> handler) {
    handlers_.push_back(std::move(handler));
}

void CEdit::resizeEvent(QResizeEvent* event) {
    CControl::resizeEvent(event);
    line_->setGeometry(rect().marginsRemoved(inset_));
}

bool CEdit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == line_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // The frame skin shows focus as its pressed state.
        SetItemState(event->type() == QEvent::FocusIn ? 2 : -1);
        update();
    }
    return CControl::eventFilter(watched, event);
}

CTabCtrl::CTabCtrl(QWidget* parent) : CControl(EControlKind::Tab, parent) {}

// The index is just stored, unchecked, since the pages may not exist yet while attributes are
// read; PagesBuilt applies it. Text that is not a number gives 0.
bool CTabCtrl::SetAttribute(const QString& name, const QString& value) {
    if (name.compare(QLatin1String("curSel"), Qt::CaseInsensitive) == 0) {
        attrs_[name.toLower()] = value;
        current_ = value.toInt();
        return true;
    }
    // "tabHeight" and the other strip attributes: our tab controls have no strip.
    return CControl::SetAttribute(name, value);
}

int CTabCtrl::PageCount() const {
    int n = 0;
    for (QObject* child : children()) {
        auto* page = dynamic_cast<CControl*>(child);
        if (page && page->Kind() == EControlKind::Page) ++n;
    }
    return n;
}

// Indexes count page children in child order and skip other children: with page, label, page,
// index 1 is the third child. The kind test stands before n++ so that other children do not
// advance the count.
CControl* CTabCtrl::Page(int index) const {
    int n = 0;
    for (QObject* child : children()) {
        auto* page = dynamic_cast<CControl*>(child);
        if (page && page->Kind() == EControlKind::Page && n++ == index) return page;
    }
    return nullptr;
}

// An index out of range changes neither the current page nor what is visible.
bool CTabCtrl::SetCurSel(int index) {
    if (index < 0 || index >= PageCount()) return false;
    current_ = index;
    for (int i = 0; i < PageCount(); ++i) Page(i)->setVisible(i == index);
    return true;
}

void CTabCtrl::PagesBuilt() {
    // A stored index beyond the pages, such as 5 with three pages, falls back to the first page.
    // Without pages both calls fail and nothing changes.
    if (!SetCurSel(current_)) SetCurSel(0);
}

CScrollView::CScrollView(QWidget* parent)
    : CControl(EControlKind::Scroll, parent), area_(new QScrollArea(this)), inner_(new CControl(EControlKind::Panel)) {
    area_->setFrameShape(QFrame::NoFrame);
    area_->setWidgetResizable(false);
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area_->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}") + ScrollBarStyle());
    area_->viewport()->setAutoFillBackground(false);
    // The scroll area takes ownership of the inner panel here, which is why the panel is created
    // without a parent.
    area_->setWidget(inner_);
    // QScrollArea::setWidget switches the widget's background filling on, so this has to come
    // after it to keep the panel transparent.
    inner_->setAutoFillBackground(false);
}

bool CScrollView::SetAttribute(const QString& name, const QString& value) {
    if (name.compare(QLatin1String("viewSize"), Qt::CaseInsensitive) == 0) {
        attrs_[name.toLower()] = value;
        const QStringList p = value.split(QLatin1Char(','));
        if (p.size() == 2) viewSize_ = QSize(p[0].toInt(), p[1].toInt());
        inner_->resize(viewSize_.width() < 0 ? width() : viewSize_.width(), std::max(0, viewSize_.height()));
        return true;
    }
    // No return here: the inner panel lies over the scroll area and needs the colour itself, and
    // the base class gets it as well.
    if (name.compare(QLatin1String("colorBkgnd"), Qt::CaseInsensitive) == 0) {
        inner_->SetAttribute(name, value);
    }
    return CControl::SetAttribute(name, value);
}

void CScrollView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    area_->setGeometry(rect());
    // A negative width follows the control, less 10 pixels beside the scroll bar, and the height
    // is at least the control's. For a 300x400 control, "-1,600" gives a 290x600 panel that
    // scrolls by 200, while "-1,200" gives 290x400 and nothing to scroll.
    const int w = viewSize_.width() < 0 ? width() - 10 : viewSize_.width();
    inner_->resize(w, std::max(viewSize_.height(), height()));
}

}  // namespace tarvel::toolkit
