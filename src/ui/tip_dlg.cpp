#include "ui/tip_dlg.h"

#include "toolkit/widgets.h"

namespace tarvel::ui {

CTipDlg::CTipDlg(int page) : CDialog(QStringLiteral("LAYOUT:dlg_tip")), page_(page) {}

void CTipDlg::OnInit() {
    if (auto* tab = FindChildByName2<toolkit::CTabCtrl>(QStringLiteral("name_tip_tab"))) tab->SetCurSel(page_);
    OnCommand(QStringLiteral("name_tip_close"), [this] { EndDialog(toolkit::kIdCancel); });
    OnCommand(QStringLiteral("name_tip_btn"), [this] { EndDialog(toolkit::kIdOk); });
}

}  // namespace tarvel::ui
