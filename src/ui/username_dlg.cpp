#include "ui/username_dlg.h"

#include "vocabulary/vocabulary.h"
#include "api/endpoints.h"
#include "ui/view_util.h"

namespace tarvel::ui {

CUserNameDlg::CUserNameDlg() : CHostWnd(QStringLiteral("LAYOUT:page_username")) {}

void CUserNameDlg::OnInit() {
    OnCommand(QStringLiteral("name_Recharge_link"),
              [] { OpenLink(api::PricingLink()); });
    OnCommand(QStringLiteral("name_help_center_link"), [] { OpenLink(api::GuideLink()); });
    OnCommand(QStringLiteral("name_log_out"), [this] {
        if (logOut_) logOut_();
    });
}

void CUserNameDlg::SetAccountId(const std::string& id) {
    if (auto* text = FindChildByName(QStringLiteral("name_username_id"))) text->SetText(QStringLiteral("ID:") + Widen(id));
    if (auto* link = FindChildByName(QStringLiteral("name_Recharge_link"))) link->SetAttribute("show", "1");
    for (const char* badge : {"name_real_auth_btn_user", "name_real_auth_btn_yes"}) {
        if (auto* control = FindChildByName(QString::fromLatin1(badge))) control->SetAttribute("show", "0");
    }
}

}  // namespace tarvel::ui
