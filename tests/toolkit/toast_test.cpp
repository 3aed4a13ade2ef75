// Toasts: the 800-pixel cut, the position over the main window and the 3-second life.
#include <gtest/gtest.h>

#include <QPointer>

#include "support/fake_clock.h"
#include "toolkit/host_window.h"
#include "toolkit/resources.h"
#include "toolkit/toast.h"
#include "toolkit_test_util.h"

namespace tarvel::toolkit {
namespace {

// Checks the text cut on its own first, then real toasts over a shown main window. The fixture
// replaces the toast clock with a fake one, so a toast's age is set by Advance and not by the
// speed of the machine. The toasts' timers still run in real time, which is why moving the clock
// has to be followed by running the event loop.
TEST(Toast, CutKeepsShortTextsAndCutsAtTheFirstPrefixWiderThanTheLimit) {
    QFont font = DefaultFont();
    font.setPixelSize(12);
    const QFontMetrics fm(font);
    int width = 0;
    EXPECT_EQ(CutToastText(QStringLiteral("code 156"), fm, 800, &width), QStringLiteral("code 156"));
    EXPECT_EQ(width, fm.horizontalAdvance(QStringLiteral("code 156")));

    const QString longLatin = QStringLiteral("The account signed in elsewhere; ").repeated(12);
    const QString longChinese = QStringLiteral("您的账号已在其他地方登录，请重新登录。").repeated(10);
    for (const QString& text : {longLatin, longChinese}) {
        // Guards the premise: with a narrower font the text might fit, and the checks below would
        // then be about an uncut text.
        ASSERT_GT(fm.horizontalAdvance(text), 800);
        const QString cut = CutToastText(text, fm, 800, &width);
        // The reported width is the limit, although the cut text is slightly wider: it keeps the
        // character that crosses 800, and only without that character does it fit.
        EXPECT_EQ(width, 800);
        EXPECT_TRUE(text.startsWith(cut));
        EXPECT_GT(fm.horizontalAdvance(cut), 800);
        EXPECT_LE(fm.horizontalAdvance(cut.left(cut.size() - 1)), 800);
    }
    // A text only its whole length makes too wide: all but its last character.
    const QString edge = QStringLiteral("x").repeated(1000);
    QString justOver;
    // Finds the shortest run of x wider than 50 pixels. If an x took 6 pixels, 8 of them would
    // measure 48 and 9 would measure 54, so justOver would have 9 characters and the expected cut
    // 8.
    for (int n = 1; n <= edge.size(); ++n) {
        if (fm.horizontalAdvance(edge.left(n)) > 50) {
            justOver = edge.left(n);
            break;
        }
    }
    EXPECT_EQ(CutToastText(justOver, fm, 50, &width), justOver.left(justOver.size() - 1));
}

class ToastTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before a toast can exist. TearDown puts the system clock back before the members are
        // destroyed, and main, declared after clock, goes before it.
        SetToastClock(clock);
        ASSERT_TRUE(main.Create());
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    }
    void TearDown() override { SetToastClock(common::SystemClock()); }

    // Moves the toast clock and lets the toasts' timers look at it.
    void Advance(std::chrono::milliseconds step) {
        clock.Advance(step);
        // The clock alone fires nothing; three tick lengths of real time give the timers a chance
        // to see the new time.
        QTest::qWait(3 * kToastTickMs);
    }

    tarvel::testing::CFakeClock clock;
    CHostWnd main{QStringLiteral("LAYOUT:XML_MAINWND")};
};

TEST_F(ToastTest, EmptyTextShowsNothing) {
    EXPECT_EQ(ShowToast(&main, QString()), nullptr);
    EXPECT_EQ(ToastLayout(), QStringLiteral("layout:dlg_anim_tip"));
}

TEST_F(ToastTest, WideTextIsCutAndPlacedByTheWidthRule) {
    const QString text = QStringLiteral("The service could not be reached, please try again later. ").repeated(10);
    CHostWnd* toast = ShowToast(&main, text);
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->parentWidget(), &main);
    EXPECT_TRUE(toast->isVisible());
    CControl* tip = toast->FindChildByName(QStringLiteral("txt_tip"));
    ASSERT_NE(tip, nullptr);
    int width = 0;
    // Measured with the tip's own font, so the expectation holds whichever font the layout gives
    // it.
    const QString expected = CutToastText(text, QFontMetrics(tip->font()), kToastMaxWidth, &width);
    EXPECT_EQ(tip->GetText(), expected);
    EXPECT_LT(expected.size(), text.size());
    EXPECT_EQ(width, 800);
    EXPECT_EQ(tip->width(), 800);
    EXPECT_EQ(toast->height(), 32);
    // For an 800-pixel toast x is (1020 - 800) / 2 + 14 = 124 and y is 660 - 137 = 523.
    EXPECT_EQ(toast->pos(), QPoint((1020 - 800) / 2 + 14, 660 - 137));
    EXPECT_TRUE(toast->HasTimer(kToastTimerId));
}

TEST_F(ToastTest, EachToastGoesThreeSecondsAfterItsOwnStart) {
    using std::chrono::milliseconds;
    // A toast is destroyed when its life ends; QPointer turns null then, where a plain pointer
    // would dangle.
    QPointer<CHostWnd> first = ShowToast(&main, QStringLiteral("first failure"));
    Advance(milliseconds(400));
    QPointer<CHostWnd> second = ShowToast(&main, QStringLiteral("second failure"));
    ASSERT_TRUE(first && second);
    // Same text width rule, same place for texts of equal width.
    EXPECT_EQ(first->y(), second->y());
    // With a life of 3000 ms the first toast is now 2999 ms old and the second 2599. One more
    // millisecond ends the first; the second then needs another 400, taken below as 399 and 1.
    Advance(milliseconds(kToastLifeMs - 400 - 1));
    EXPECT_FALSE(first.isNull());  // one millisecond short of its life
    Advance(milliseconds(1));
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 2000);
    EXPECT_FALSE(second.isNull());  // started 400 ms later, still there
    Advance(milliseconds(399));
    EXPECT_FALSE(second.isNull());
    Advance(milliseconds(1));
    QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 2000);
}

}  // namespace
}  // namespace tarvel::toolkit
