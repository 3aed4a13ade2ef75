// Virtual list views with adapters and item templates.
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QScrollBar>
#include <set>

#include "toolkit/host_window.h"
#include "toolkit/list_view.h"
#include "toolkit_test_util.h"

namespace tarvel::toolkit {
namespace {

// Ports 30000.. with a used/free text, as the port lists show them.
class CPortAdapter : public CListAdapterBase {
public:
    explicit CPortAdapter(int count) : count_(count) {}
    int GetCount() override { return count_; }
    // The ASSERT_NE checks leave only this method when a child is missing, so the position is
    // already recorded while both texts stay unset. Position 3 gives " 30003 " and, being odd,
    // "can not be used".
    void GetView(int position, CControl* item) override {
        asked.insert(position);
        tags.push_back(item->UserData());
        CControl* port = item->FindChildByName(QStringLiteral("name_used_port"));
        CControl* state = item->FindChildByName(QStringLiteral("name_used_port_state"));
        ASSERT_NE(port, nullptr);
        ASSERT_NE(state, nullptr);
        port->SetText(QStringLiteral(" %1 ").arg(30000 + position));
        state->SetText(position % 2 ? QStringLiteral("can not be used") : QStringLiteral("can be used"));
        // Read back from the control instead of keeping the literal, so that lastState holds what
        // the control made of the text; the language test relies on this.
        lastState = state->GetText();
    }
    void OnItemClick(int position) override { clicked.push_back(position); }

    int count_;
    std::set<int> asked;
    std::vector<qintptr> tags;
    std::vector<int> clicked;
    QString lastState;
};

// Shows a real page and gives its list 1500 rows. The fixture keeps its own pointer to the adapter
// so that tests can change count_ and read what was recorded.
class ListViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(page.Create());
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        list = page.FindChildByName2<CListView>(QStringLiteral("name_used_port_list"));
        ASSERT_NE(list, nullptr);
        adapter = std::make_shared<CPortAdapter>(1500);
        list->SetAdapter(adapter);
        // Handles pending events before the test body starts, so rows painted here may already be
        // in asked and tags.
        QApplication::processEvents();
    }
    // The rectangle is in viewport coordinates: mouse events aimed with it go to the viewport, and
    // HitTestRow needs the point mapped to the list first.
    QRect RowRect(int row) const {
        return list->View()->visualRect(list->View()->model()->index(row, 0));
    }

    CHostWnd page{QStringLiteral("LAYOUT:page_setting")};
    CListView* list = nullptr;
    std::shared_ptr<CPortAdapter> adapter;
};

TEST_F(ListViewTest, AsksOnlyForTheRowsItShowsAndTagsEachItem) {
    EXPECT_EQ(list->GetCount(), 1500);
    // repaint() paints before it returns, where update() would only queue the work, so asked can
    // be checked at once.
    list->View()->viewport()->repaint();
    ASSERT_FALSE(adapter->asked.empty());
    EXPECT_EQ(*adapter->asked.begin(), 0);
    // 168 pixels of 20-pixel rows: a handful of rows, never the whole range.
    EXPECT_LT(*adapter->asked.rbegin(), 20);
    for (size_t i = 0; i < adapter->tags.size(); ++i) EXPECT_GE(adapter->tags[i], 0);

    // Forgets the rows at the top. The lowest row asked for after this can then be above 1100 only
    // if SetSel scrolled the list.
    adapter->asked.clear();
    list->SetSel(1200);
    list->View()->viewport()->repaint();
    EXPECT_TRUE(adapter->asked.count(1200));
    EXPECT_GT(*adapter->asked.begin(), 1100);
    EXPECT_EQ(list->GetSel(), 1200);
}

TEST_F(ListViewTest, ClickSelectsTheRowAndReachesTheAdapter) {
    const QRect row = RowRect(3);
    QTest::mouseClick(list->View()->viewport(), Qt::LeftButton, {}, row.center());
    EXPECT_EQ(adapter->clicked, std::vector<int>{3});
    EXPECT_EQ(list->GetSel(), 3);
    EXPECT_EQ(list->HitTestRow(list->View()->viewport()->mapTo(list, row.center())), 3);
    EXPECT_EQ(list->HitTestRow(QPoint(5, list->height() + 40)), -1);
}

TEST_F(ListViewTest, DataChangedReReadsTheCount) {
    // Row 20 exists among 100 rows but not among 10, where the last is 9, so the second shrink
    // must drop the selection to -1.
    list->SetSel(20);
    adapter->count_ = 100;
    adapter->NotifyDataSetChanged();
    EXPECT_EQ(list->GetCount(), 100);
    EXPECT_EQ(list->GetSel(), 20);  // still a row
    adapter->count_ = 10;
    adapter->NotifyDataSetChanged();
    EXPECT_EQ(list->GetCount(), 10);
    EXPECT_EQ(list->GetSel(), -1);
    adapter->count_ = 0;
    adapter->NotifyDataSetChanged();
    EXPECT_EQ(list->GetCount(), 0);
}

TEST_F(ListViewTest, ContextMenuReportsTheRowUnderThePointer) {
    std::vector<int> rows;
    list->SubscribeContextMenu([&](int row, const QPoint&) { rows.push_back(row); });
    QWidget* viewport = list->View()->viewport();
    auto send = [&](const QPoint& pos) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, viewport->mapToGlobal(pos));
        QApplication::sendEvent(viewport, &event);
    };
    send(RowRect(5).center());
    adapter->count_ = 2;
    adapter->NotifyDataSetChanged();
    // Two rows of 20 pixels end at 40, and this point lies near 110, below the last row. The
    // callback still runs, with -1 as the row.
    send(RowRect(0).center() + QPoint(0, 100));
    EXPECT_EQ(rows, (std::vector<int>{5, -1}));
}

TEST_F(ListViewTest, ScrollingPaintsRowsFurtherDown) {
    QScrollBar* bar = list->View()->verticalScrollBar();
    // The bar counts pixels, not rows: a viewport 168 high would give 30000 - 168 = 29832.
    EXPECT_EQ(bar->maximum(), 1500 * 20 - list->View()->viewport()->height());
    adapter->asked.clear();
    bar->setValue(bar->maximum());
    list->View()->viewport()->repaint();
    EXPECT_TRUE(adapter->asked.count(1499));
}

TEST_F(ListViewTest, TemplateTextsFollowTheLanguage) {
    // Looks the label up anew on each call, so the same lambda serves before and after the
    // language change.
    auto fixedText = [&] {
        QWidget* row = list->ItemTemplate()->FindChildByName(QStringLiteral("name_used_port"))->parentWidget();
        return ChildrenOfType<CControl>(row, false).front()->GetText();
    };
    EXPECT_EQ(fixedText(), QStringLiteral("port"));
    testing::CLanguageScope chinese(ELanguage::Chinese);
    page.SendMessage(kUmSetLanguage);
    list->SetSel(-1);
    // Painting calls GetView again, which refreshes lastState in the new language. Its value comes
    // from whichever row was painted last, odd or even, so either text is accepted below.
    list->View()->viewport()->repaint();
    EXPECT_EQ(fixedText(), QStringLiteral("端口"));
    // Texts an adapter sets go through the window's context too.
    EXPECT_TRUE(adapter->lastState == QStringLiteral("能被使用") || adapter->lastState == QStringLiteral("不能被使用"))
        << adapter->lastState.toStdString();
}

}  // namespace
}  // namespace tarvel::toolkit
