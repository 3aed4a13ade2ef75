/*
 * Shows the tab page chosen at construction and ends with kIdOk or kIdCancel, so the dialog's
 * result tells which of its two buttons closed it.
 */
#include "ui/tip_dlg.h"

#include "toolkit/widgets.h"
#include "ui/control_binding.h"

namespace tarvel::ui {

CTipDlg::CTipDlg(int page) : CDialog(QStringLiteral("LAYOUT:dlg_tip")), page_(page) {}

void CTipDlg::OnInit() {
    if (auto* tab = BindControl<toolkit::CTabCtrl>(*this, "name_tip_tab")) tab->SetCurSel(page_);
    OnCommand(QStringLiteral("name_tip_close"), [this] { EndDialog(toolkit::kIdCancel); });
    OnCommand(QStringLiteral("name_tip_btn"), [this] { EndDialog(toolkit::kIdOk); });
}

}  // namespace tarvel::ui
