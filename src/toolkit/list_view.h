// Virtual list views fed by adapters. The list keeps no rows: it asks its adapter for the count
// and, for each row it paints, fills one item built from the list's <template> (controls found
// by name as anywhere else) and paints it. Only visible rows are asked for, so long lists
// (1,500 ports) scroll smoothly.
#pragma once

#include <QListView>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "toolkit/control.h"

class QKeyEvent;

namespace tarvel::toolkit {

class CListView;

class IListAdapter {
public:
    virtual ~IListAdapter() = default;
    virtual int GetCount() = 0;
    // Fills item (built from the template; its tag is already the position) for one row.
    virtual void GetView(int position, CControl* item) = 0;
    // A left click on a row (the row is selected first), or Enter on the current row.
    virtual void OnItemClick(int position) { (void)position; }
    // A row's tooltip, which assistive technologies read as its description (a failure's reason).
    virtual QString RowTip(int position) {
        (void)position;
        return {};
    }
    // What Ctrl+C on the current row copies (its address); empty: nothing.
    virtual QString CopyText(int position) {
        (void)position;
        return {};
    }
};

// Adapter base with the data-changed notification.
class CListAdapterBase : public IListAdapter {
public:
    // Every list showing this adapter re-reads its count and rows.
    void NotifyDataSetChanged();

private:
    friend class CListView;
    std::vector<QPointer<CListView>> lists_;
};

class CListView : public CControl {
public:
    explicit CListView(QWidget* parent = nullptr);
    ~CListView() override;
    bool SetAttribute(const QString& name, const QString& value) override;
    // The item template (the loader passes the <template> element).
    void SetTemplate(const CXmlNode& node);

    void SetAdapter(std::shared_ptr<IListAdapter> adapter);
    IListAdapter* Adapter() const { return adapter_.get(); }
    // Re-reads count and rows (what the adapter's notification does).
    void NotifyDataSetChanged();
    int GetCount() const;
    void SetSel(int index, bool scrollTo = true);
    int GetSel() const;
    // Several rows at once: Ctrl+click adds or takes away a row, Shift+click and Shift+arrows
    // extend from the current row, Ctrl+arrows move without selecting and Ctrl+Space selects.
    void SetMultiSelect(bool on);
    // Every selected row, ascending.
    std::vector<int> GetSelRows() const;
    // Row under a point of this control, -1 when none.
    int HitTestRow(const QPoint& pos) const;
    // Right click on the list: the row under the pointer (-1 for none) and the screen point.
    void SubscribeContextMenu(std::function<void(int row, const QPoint& global)> handler);
    // The Delete key on the current row.
    void SubscribeDelete(std::function<void(int row)> handler) { deleteHandlers_.push_back(std::move(handler)); }
    int ItemHeight() const { return itemHeight_; }
    QListView* View() const { return view_; }
    // The item used to paint rows (for tests and adapters that measure).
    CControl* ItemTemplate();

    // Static texts of the item template follow the current language.
    void ReapplyTexts() override;

    // A row's texts as assistive technologies read them (the template's texts, joined).
    QString RowText(int row);

    // Used by the row painter.
    void PaintRow(QPainter* painter, const QRect& rect, int row, bool hover, bool selected);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Enter, Ctrl+C and Delete on the current row; false for other keys.
    bool RowKey(QKeyEvent* event, int row);
    class CModel;
    class CDelegate;
    QListView* view_;
    CModel* model_;
    std::shared_ptr<IListAdapter> adapter_;
    std::unique_ptr<CXmlNode> template_;
    std::unique_ptr<CControl> item_;
    int itemHeight_ = 30;
    QColor hoverColor_;
    QColor selectedColor_;
    std::vector<std::function<void(int, const QPoint&)>> contextHandlers_;
    std::vector<std::function<void(int)>> deleteHandlers_;
};

}  // namespace tarvel::toolkit
