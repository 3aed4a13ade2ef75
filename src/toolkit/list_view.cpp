#include "toolkit/list_view.h"

#include <QAbstractListModel>
#include <QContextMenuEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "toolkit/layout_loader.h"
#include "toolkit/resources.h"
#include "toolkit/widgets.h"

namespace tarvel::toolkit {

void CListAdapterBase::NotifyDataSetChanged() {
    std::erase_if(lists_, [](const QPointer<CListView>& list) { return list.isNull(); });
    const auto lists = lists_;
    for (const auto& list : lists) {
        if (list) list->NotifyDataSetChanged();
    }
}

class CListView::CModel : public QAbstractListModel {
public:
    // Owned by the list view, like every other part of it.
    explicit CModel(CListView* list) : QAbstractListModel(list), list_(list) {}
    int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : count_; }
    QVariant data(const QModelIndex&, int) const override { return {}; }
    void Reload() {
        beginResetModel();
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
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {list_->view_->viewport()->width(), list_->itemHeight_};
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        list_->PaintRow(painter, option.rect, index.row(), option.state & QStyle::State_MouseOver,
                        option.state & QStyle::State_Selected);
    }

private:
    CListView* list_;
};

namespace {

// The list's viewport forwards right clicks to the list's context-menu handlers.
class CListWidget : public QListView {
public:
    explicit CListWidget(std::function<void(QContextMenuEvent*)> onContext, QWidget* parent)
        : QListView(parent), onContext_(std::move(onContext)) {}

protected:
    void contextMenuEvent(QContextMenuEvent* event) override { onContext_(event); }

private:
    std::function<void(QContextMenuEvent*)> onContext_;
};

}  // namespace

CListView::CListView(QWidget* parent) : CControl(EControlKind::List, parent) {
    view_ = new CListWidget(
        [this](QContextMenuEvent* event) {
            const int row = HitTestRow(view_->viewport()->mapTo(this, event->pos()));
            const auto handlers = contextHandlers_;
            for (const auto& handler : handlers) handler(row, event->globalPos());
        },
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
    view_->viewport()->setAttribute(Qt::WA_Hover);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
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
        itemHeight_ = std::max(1, value.toInt());
    } else if (name == QLatin1String("colorhover") || name == QLatin1String("colorselected")) {
        (name == QLatin1String("colorhover") ? hoverColor_ : selectedColor_) = ParseColor(value);
    } else if (name == QLatin1String("vscrollbar") || name == QLatin1String("sbskin")) {
        view_->setVerticalScrollBarPolicy(value == QLatin1String("0") ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    } else {
        return CControl::SetAttribute(rawName, value);
    }
    attrs_[name] = value;
    return true;
}

void CListView::SetTemplate(const CXmlNode& node) {
    template_ = std::make_unique<CXmlNode>(node);
    if (node.HasAttr(QStringLiteral("itemHeight"))) SetAttribute(QStringLiteral("itemHeight"), node.Attr(QStringLiteral("itemHeight")));
    for (const char* key : {"colorHover", "colorSelected"}) {
        if (node.HasAttr(QLatin1String(key))) SetAttribute(QLatin1String(key), node.Attr(QLatin1String(key)));
    }
    item_.reset();
}

CControl* CListView::ItemTemplate() {
    if (!item_) {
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
    if (item->size() != rect.size()) {
        item->resize(rect.size());
        item->LayoutChildren();
    }
    item->SetUserData(row);
    item->SetItemState(selected ? 2 : hover ? 1 : 0);
    adapter_->GetView(row, item);
    const QColor back = selected && selectedColor_.isValid() ? selectedColor_ : hover ? hoverColor_ : QColor();
    if (back.isValid()) painter->fillRect(rect, back);
    // Drawn through a pixmap: rendering a widget straight into the painter of the view being
    // painted loses parts of the item.
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap pixmap(rect.size() * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    item->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    painter->drawPixmap(rect.topLeft(), pixmap);
}

void CListView::SetAdapter(std::shared_ptr<IListAdapter> adapter) {
    if (auto* base = dynamic_cast<CListAdapterBase*>(adapter_.get())) {
        std::erase_if(base->lists_, [this](const QPointer<CListView>& l) { return l == this; });
    }
    adapter_ = std::move(adapter);
    if (auto* base = dynamic_cast<CListAdapterBase*>(adapter_.get())) base->lists_.emplace_back(this);
    NotifyDataSetChanged();
}

void CListView::NotifyDataSetChanged() {
    const int sel = GetSel();
    model_->Reload();
    // The selection survives a reload while its row still exists.
    if (sel >= 0 && sel < model_->rowCount()) SetSel(sel, false);
    view_->viewport()->update();
}

int CListView::GetCount() const { return model_->rowCount(); }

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
    return rows.isEmpty() ? -1 : rows.first().row();
}

int CListView::HitTestRow(const QPoint& pos) const {
    if (!rect().contains(pos)) return -1;
    const QModelIndex index = view_->indexAt(view_->viewport()->mapFrom(this, pos));
    return index.isValid() ? index.row() : -1;
}

void CListView::SubscribeContextMenu(std::function<void(int, const QPoint&)> handler) {
    contextHandlers_.push_back(std::move(handler));
}

void CListView::ReapplyTexts() {
    CControl::ReapplyTexts();
    item_.reset();
    view_->viewport()->update();
}

void CListView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    view_->setGeometry(rect());
}

}  // namespace tarvel::toolkit
