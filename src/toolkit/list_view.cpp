/*
 * Shows rows by painting one reusable control again and again instead of keeping a widget per row.
 * The Qt view asks CModel for the row count and CDelegate for size and painting; the delegate
 * calls PaintRow, which lets the adapter fill the shared item and draws its picture at the row.
 * The count is a copy taken at reload, so adapter changes need NotifyDataSetChanged to show up.
 * Clicks, keys and right clicks travel from the Qt view to the adapter or the subscribed handlers.
 * PaintRow and RowText fill the same item, so its contents last only until the next row is filled.
 */
#include "toolkit/list_view.h"

#include <algorithm>
#include <QItemSelection>

#include <QAbstractListModel>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "toolkit/accessible.h"
#include "toolkit/layout_loader.h"
#include "toolkit/resources.h"
#include "toolkit/widgets.h"

namespace tarvel::toolkit {

void CListAdapterBase::NotifyDataSetChanged() {
    std::erase_if(lists_, [](const QPointer<CListView>& list) { return list.isNull(); });
    // The loop runs over a copy, so a list that changes adapter during its reload cannot
    // invalidate it; the null check covers lists destroyed meanwhile.
    const auto lists = lists_;
    for (const auto& list : lists) {
        if (list) list->NotifyDataSetChanged();
    }
}

// A flat model holding nothing but the row count; texts are fetched from the adapter when Qt asks
// for them.
class CListView::CModel : public QAbstractListModel {
public:
    // Owned by the list view, like every other part of it.
    explicit CModel(CListView* list) : QAbstractListModel(list), list_(list) {}
    // Rows have no children, so a valid parent has 0 rows.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : count_; }
    // Rows are painted from the template; assistive technologies read their texts.
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || !list_->adapter_) return {};
        if (role == Qt::AccessibleTextRole) return list_->RowText(index.row());
        if (role == Qt::ToolTipRole || role == Qt::AccessibleDescriptionRole) {
            const QString tip = list_->adapter_->RowTip(index.row());
            return tip.isEmpty() ? QVariant() : QVariant(tip);
        }
        return {};
    }
    void Reload() {
        beginResetModel();
        // A negative count is taken as 0. The reset around this line makes the view forget its
        // selection and current row, which is why NotifyDataSetChanged saves them first.
        count_ = list_->adapter_ ? std::max(0, list_->adapter_->GetCount()) : 0;
        endResetModel();
    }

private:
    CListView* list_;
    int count_ = 0;
};

class CListView::CDelegate : public QStyledItemDelegate {
public:
    explicit CDelegate(CListView* list) : QStyledItemDelegate(list), list_(list) {}
    // Every row has the same height, which the uniform item sizes set in the constructor rely on.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {list_->view_->viewport()->width(), list_->itemHeight_};
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        list_->PaintRow(painter, option.rect, index.row(), option.state & QStyle::State_MouseOver,
                        option.state & QStyle::State_Selected);
        if ((option.state & QStyle::State_HasFocus) && list_->view_->hasFocus()) {
            // Where the keyboard is: a ring around the current row.
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(QColor(0x39, 0x62, 0xFE), 1.5));
            // The 1.5 wide pen reaches 0.75 to each side of its path, so moving the path in by 1
            // keeps the ring inside the row.
            painter->drawRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), 4, 4);
            painter->restore();
        }
    }

private:
    CListView* list_;
};

namespace {

// The list's viewport forwards right clicks to the list's context-menu handlers; from the
// keyboard (the Menu key, Shift+F10) the menu opens for the current row, and Enter activates it
// as a click does.
class CListWidget : public QListView {
public:
    CListWidget(std::function<void(int row, const QPoint& global)> onContext, std::function<bool(QKeyEvent*, int row)> onKey,
                QWidget* parent)
        : QListView(parent), onContext_(std::move(onContext)), onKey_(std::move(onKey)) {}

protected:
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (event->reason() == QContextMenuEvent::Keyboard) {
            OpenForCurrent();
            return;
        }
        // A right click below the last row reports row -1, and the handlers still run.
        const QModelIndex index = indexAt(event->pos());
        onContext_(index.isValid() ? index.row() : -1, event->globalPos());
    }
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if (key == Qt::Key_Menu || (key == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)) {
            OpenForCurrent();
            return;
        }
        // The list sees the key first; what it does not take, such as the arrows, goes on to Qt's
        // own navigation.
        if (currentIndex().isValid() && onKey_(event, currentIndex().row())) return;
        QListView::keyPressEvent(event);
    }

private:
    // Opens the menu for the current row, at most once per 300 ms: after an opening at 0 ms, a
    // second event at 120 ms is ignored and one at 300 ms opens it again.
    void OpenForCurrent() {
        const QModelIndex index = currentIndex();
        if (!index.isValid()) return;
        // The Menu key arrives as a key and, from some platforms, as a context-menu event too.
        if (lastOpen_.isValid() && lastOpen_.elapsed() < 300) return;
        lastOpen_.start();
        // A selection of several rows that holds the current one is what the menu acts on.
        if (!selectionModel()->isSelected(index)) selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        scrollTo(index);
        // Measured after scrollTo, so the row is in view. A row at left 0, top 60 and height 30
        // puts the menu at (80, 74) in the viewport.
        const QRect r = visualRect(index);
        onContext_(index.row(), viewport()->mapToGlobal(QPoint(r.left() + 80, r.center().y())));
    }
    std::function<void(int, const QPoint&)> onContext_;
    std::function<bool(QKeyEvent*, int)> onKey_;
    QElapsedTimer lastOpen_;
};

}  // namespace

CListView::CListView(QWidget* parent) : CControl(EControlKind::List, parent) {
    view_ = new CListWidget(
        [this](int row, const QPoint& global) {
            // Copied so that a handler may subscribe another one while the loop runs.
            const auto handlers = contextHandlers_;
            for (const auto& handler : handlers) handler(row, global);
        },
        [this](QKeyEvent* event, int row) { return RowKey(event, row); },
        this);
    model_ = new CModel(this);
    view_->setModel(model_);
    view_->setItemDelegate(new CDelegate(this));
    view_->setUniformItemSizes(true);
    view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setMouseTracking(true);
    // Hover tracking makes Qt repaint rows as the pointer moves, which the hover colour in
    // PaintRow depends on.
    view_->viewport()->setAttribute(Qt::WA_Hover);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The outline is switched off because CDelegate draws its own focus ring.
    view_->setStyleSheet(QStringLiteral("QListView{background:transparent;outline:0;}") + ScrollBarStyle());
    view_->viewport()->setAutoFillBackground(false);
    view_->verticalScrollBar()->setSingleStep(12);
    QObject::connect(view_, &QListView::clicked, view_, [this](const QModelIndex& index) {
        if (adapter_ && index.isValid()) adapter_->OnItemClick(index.row());
    });
}

CListView::~CListView() {
    // The template item belongs to no window; drop it before the view goes.
    item_.reset();
}

bool CListView::SetAttribute(const QString& rawName, const QString& value) {
    const QString name = rawName.toLower();
    if (name == QLatin1String("itemheight")) {
        // Text that is not a number reads as 0 and so gives a height of 1; "28" gives 28.
        itemHeight_ = std::max(1, value.toInt());
    } else if (name == QLatin1String("colorhover") || name == QLatin1String("colorselected")) {
        (name == QLatin1String("colorhover") ? hoverColor_ : selectedColor_) = ParseColor(value);
    } else if (name == QLatin1String("vscrollbar") || name == QLatin1String("sbskin")) {
        // Only the exact value "0" hides the bar; any other value shows it when needed.
        view_->setVerticalScrollBarPolicy(value == QLatin1String("0") ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    } else if (name == QLatin1String("label")) {
        // The base class handles the label first, since the view's accessible name is then derived
        // from this control.
        CControl::SetAttribute(rawName, value);
        view_->setAccessibleName(AccessibleName(this));
        return true;
    } else {
        return CControl::SetAttribute(rawName, value);
    }
    attrs_[name] = value;
    return true;
}

void CListView::SetTemplate(const CXmlNode& node) {
    // The list keeps its own copy of the node, as the item is built later, on first use.
    template_ = std::make_unique<CXmlNode>(node);
    if (node.HasAttr(QStringLiteral("itemHeight"))) SetAttribute(QStringLiteral("itemHeight"), node.Attr(QStringLiteral("itemHeight")));
    for (const char* key : {"colorHover", "colorSelected"}) {
        if (node.HasAttr(QLatin1String(key))) SetAttribute(QLatin1String(key), node.Attr(QLatin1String(key)));
    }
    // An item built from the earlier template is dropped; ItemTemplate builds the next one on
    // demand.
    item_.reset();
}

// Builds the item on first use and keeps it. The list owns it, and SetTemplate and ReapplyTexts
// destroy it, so callers must not hold on to the pointer.
CControl* CListView::ItemTemplate() {
    if (!item_) {
        // A list without a template gets an empty panel, so the result is not null.
        CXmlNode empty;
        empty.tag = QStringLiteral("template");
        item_ = BuildItemFromTemplate(template_ ? *template_ : empty, context_);
        item_->setFont(font());
    }
    return item_.get();
}

void CListView::PaintRow(QPainter* painter, const QRect& rect, int row, bool hover, bool selected) {
    if (!adapter_) return;
    CControl* item = ItemTemplate();
    // Rows share one size, so the layout is normally redone only after the list's width or row
    // height changes.
    if (item->size() != rect.size()) {
        item->resize(rect.size());
        item->LayoutChildren();
    }
    // The row number and state are set before GetView, so the adapter can read them while filling
    // the item.
    item->SetUserData(row);
    item->SetItemState(selected ? 2 : hover ? 1 : 0);
    adapter_->GetView(row, item);
    // A selected row without a valid selected colour falls back to the hover colour while hovered,
    // and otherwise gets no fill.
    const QColor back = selected && selectedColor_.isValid() ? selectedColor_ : hover ? hoverColor_ : QColor();
    if (back.isValid()) painter->fillRect(rect, back);
    // Drawn through a pixmap: rendering a widget straight into the painter of the view being
    // painted loses parts of the item.
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Sized in device pixels to stay sharp: a 300 by 30 row at a ratio of 1.5 needs 450 by 45.
    QPixmap pixmap(rect.size() * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, so the row colour filled above shows
    // through.
    item->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    painter->drawPixmap(rect.topLeft(), pixmap);
}

void CListView::SetAdapter(std::shared_ptr<IListAdapter> adapter) {
    if (auto* base = dynamic_cast<CListAdapterBase*>(adapter_.get())) {
        // Unregistering before registering keeps one entry per list, even when the same adapter is
        // set twice. The casts yield null for an empty pointer, so clearing the adapter works too.
        std::erase_if(base->lists_, [this](const QPointer<CListView>& l) { return l == this; });
    }
    adapter_ = std::move(adapter);
    if (auto* base = dynamic_cast<CListAdapterBase*>(adapter_.get())) base->lists_.emplace_back(this);
    NotifyDataSetChanged();
}

void CListView::NotifyDataSetChanged() {
    // Both values are read before the reload wipes them. Rows are remembered by position, so after
    // an insertion the selection stays on the same row number, not on the same data.
    const int sel = GetSel();
    const int current = view_->currentIndex().isValid() ? view_->currentIndex().row() : -1;
    if (view_->selectionMode() == QAbstractItemView::ExtendedSelection) {
        const std::vector<int> rows = GetSelRows();
        model_->Reload();
        // Every selected row that still exists stays selected, the current row current.
        QItemSelection kept;
        for (const int row : rows) {
            // With rows 1, 4 and 7 selected and 5 rows left, 1 and 4 stay selected.
            if (row < model_->rowCount()) kept.select(model_->index(row), model_->index(row));
        }
        view_->selectionModel()->select(kept, QItemSelectionModel::ClearAndSelect);
        if (current >= 0 && current < model_->rowCount())
            view_->selectionModel()->setCurrentIndex(model_->index(current), QItemSelectionModel::NoUpdate);
        view_->viewport()->update();
        return;
    }
    model_->Reload();
    // The selection and the keyboard's current row survive a reload while their rows exist.
    if (current >= 0 && current < model_->rowCount() && current != sel) {
        // NoUpdate moves the keyboard row without selecting it: with nothing selected and row 3
        // current, row 3 stays current and unselected.
        view_->selectionModel()->setCurrentIndex(model_->index(current), QItemSelectionModel::NoUpdate);
    }
    if (sel >= 0 && sel < model_->rowCount()) SetSel(sel, false);
    view_->viewport()->update();
}

// Returning true means the key is used up; false lets CListWidget pass it to Qt.
bool CListView::RowKey(QKeyEvent* event, int row) {
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Selected first, so the adapter finds the same state as after a mouse click.
        SetSel(row);
        if (adapter_) adapter_->OnItemClick(row);
        return true;
    }
    if (event->matches(QKeySequence::Copy)) {
        const QString text = adapter_ ? adapter_->CopyText(row) : QString();
        if (!text.isEmpty()) SetClipboardText(text);
        // Taken even when there is nothing to copy, which keeps Qt's own copy handling from
        // running.
        return true;
    }
    // Without a subscriber the Delete key is left to Qt.
    if (key == Qt::Key_Delete && !deleteHandlers_.empty()) {
        const auto handlers = deleteHandlers_;
        for (const auto& handler : handlers) handler(row);
        return true;
    }
    return false;
}

QString CListView::RowText(int row) {
    if (!adapter_ || row < 0 || row >= model_->rowCount()) return {};
    CControl* item = ItemTemplate();
    item->SetUserData(row);
    adapter_->GetView(row, item);
    QStringList parts;
    for (CControl* child : ChildrenOfType<CControl>(item)) {
        // isHidden() tells whether the child itself was hidden; isVisible() would be false for all
        // children, as the item is not on screen.
        if (child->Kind() != EControlKind::Text || child->isHidden()) continue;
        const QString text = child->GetText().simplified();
        if (!text.isEmpty()) parts << text;
    }
    // Texts "web", "" and " port  80 " are read as "web, port 80".
    return parts.join(QStringLiteral(", "));
}

void CListView::showEvent(QShowEvent* event) {
    CControl::showEvent(event);
    view_->setAccessibleName(AccessibleName(this));
}

int CListView::GetCount() const { return model_->rowCount(); }

// An index out of range, such as -1, clears both the selection and the current row.
void CListView::SetSel(int index, bool scrollTo) {
    if (index < 0 || index >= model_->rowCount()) {
        view_->clearSelection();
        view_->setCurrentIndex(QModelIndex());
        return;
    }
    const QModelIndex idx = model_->index(index);
    view_->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect);
    if (scrollTo) view_->scrollTo(idx);
}

int CListView::GetSel() const {
    const QModelIndexList rows = view_->selectionModel() ? view_->selectionModel()->selectedIndexes() : QModelIndexList();
    // With several rows selected this is the first in Qt's order, which need not be the topmost;
    // GetSelRows sorts.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void CListView::SetMultiSelect(bool on) {
    view_->setSelectionMode(on ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

std::vector<int> CListView::GetSelRows() const {
    std::vector<int> rows;
    if (!view_->selectionModel()) return rows;
    for (const QModelIndex& index : view_->selectionModel()->selectedIndexes()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

int CListView::HitTestRow(const QPoint& pos) const {
    if (!rect().contains(pos)) return -1;
    // indexAt expects viewport coordinates, so the point is mapped from this control first.
    const QModelIndex index = view_->indexAt(view_->viewport()->mapFrom(this, pos));
    return index.isValid() ? index.row() : -1;
}

void CListView::SubscribeContextMenu(std::function<void(int, const QPoint&)> handler) {
    contextHandlers_.push_back(std::move(handler));
}

void CListView::ReapplyTexts() {
    CControl::ReapplyTexts();
    view_->setAccessibleName(AccessibleName(this));
    // The next paint or RowText call rebuilds the item, which reads its static texts anew.
    item_.reset();
    view_->viewport()->update();
}

void CListView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The view covers the whole control, and its viewport width in turn sets the row width.
    view_->setGeometry(rect());
}

}  // namespace tarvel::toolkit
