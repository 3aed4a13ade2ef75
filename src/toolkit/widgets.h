// Controls that wrap a Qt widget: edits, tab controls, scroll views.
#pragma once

#include <QLineEdit>
#include <QScrollArea>
#include <functional>
#include <vector>

#include "toolkit/control.h"

namespace tarvel::toolkit {

// edit / richedit: cueText, password="1", passwordChar, readOnly, number="1", maxLength, inset.
// Its text is the user's text and is never translated.
class CEdit : public CControl {
public:
    explicit CEdit(QWidget* parent = nullptr);
    bool SetAttribute(const QString& name, const QString& value) override;
    void SetText(const QString& text) override;
    QString GetText() const override;
    void ReapplyTexts() override;
    // Change notification: called with the new text on every change, typed or set.
    void SubscribeChange(std::function<void(const QString&)> handler);
    QLineEdit* LineEdit() const { return line_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void UpdateStyle();
    // The inner edit is what assistive technologies reach: its label as name, cue as description.
    void UpdateAccessibleTexts();
    QLineEdit* line_;
    QString cueRaw_;
    QMargins inset_{8, 0, 8, 0};
    std::vector<std::function<void(const QString&)>> handlers_;
};

// tabctrl: its "page" children; one page shows at a time ("curSel").
class CTabCtrl : public CControl {
public:
    explicit CTabCtrl(QWidget* parent = nullptr);
    bool SetAttribute(const QString& name, const QString& value) override;
    bool SetCurSel(int index);
    int GetCurSel() const { return current_; }
    int PageCount() const;
    CControl* Page(int index) const;
    // Called by the loader once the pages exist.
    void PagesBuilt();

private:
    int current_ = 0;
};

// scrollview: children sit on an inner panel of "viewSize" that scrolls vertically.
class CScrollView : public CControl {
public:
    explicit CScrollView(QWidget* parent = nullptr);
    bool SetAttribute(const QString& name, const QString& value) override;
    QWidget* ChildContainer() override { return inner_; }
    CControl* Inner() const { return inner_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QScrollArea* area_;
    CControl* inner_;
    QSize viewSize_{-1, -1};
};

// Style sheet of our slim scroll bars, shared by list and scroll views.
QString ScrollBarStyle();

}  // namespace tarvel::toolkit
