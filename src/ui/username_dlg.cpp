/*
 * Looks up the card's controls and wires its clicks in OnInit, then fills the card in
 * SetAccountId. Control pointers start null and are tested before use, so an id set before OnInit
 * is dropped, not kept for later.
 */
#include "ui/username_dlg.h"

#include "vocabulary/vocabulary.h"
#include "api/endpoints.h"
#include "ui/control_binding.h"
#include "ui/view_util.h"

namespace tarvel::ui {

CUserNameDlg::CUserNameDlg() : CHostWnd(QStringLiteral("LAYOUT:page_username")) {}

void CUserNameDlg::OnInit() {
    id_ = BindControl(*this, "name_username_id");
    recharge_ = BindControl(*this, "name_Recharge_link");
    badges_[0] = BindControl(*this, "name_real_auth_btn_user");
    badges_[1] = BindControl(*this, "name_real_auth_btn_yes");
    OnCommand(QStringLiteral("name_Recharge_link"),
              [] { OpenLink(api::PricingLink()); });
    OnCommand(QStringLiteral("name_help_center_link"), [] { OpenLink(api::GuideLink()); });
    OnCommand(QStringLiteral("name_log_out"), [this] {
        // Tested at click time, so the callback may be set after OnInit.
        if (logOut_) logOut_();
    });
}

void CUserNameDlg::SetAccountId(const std::string& id) {
    if (id_) id_->SetText(QStringLiteral("ID:") + Widen(id));
    if (recharge_) recharge_->SetAttribute("show", "1");
    for (toolkit::CControl* badge : badges_) {
        if (badge) badge->SetAttribute("show", "0");
    }
}

}  // namespace tarvel::ui
