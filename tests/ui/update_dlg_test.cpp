// The update window shows centred over the main window that owns it, whatever its owner's size.
#include <gtest/gtest.h>

#include "toolkit/host_window.h"
#include "ui/update_dlg.h"

namespace tarvel::ui {
namespace {

TEST(UpdateWindow, ShowsCentredInItsOwner) {
    for (const QSize size : {QSize(), QSize(1400, 900)}) {
        toolkit::CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
        ASSERT_TRUE(main.Create());
        if (size.isValid()) main.setFixedSize(size);
        main.show();
        auto* update = new CUpdateDlg();
        ASSERT_TRUE(update->Create(&main));
        update->ShowWindow();
        EXPECT_TRUE(update->isVisible());
        EXPECT_EQ(update->pos(), QPoint((main.width() - update->width()) / 2, (main.height() - update->height()) / 2))
            << main.width() << "x" << main.height();
    }
}

}  // namespace
}  // namespace tarvel::ui
