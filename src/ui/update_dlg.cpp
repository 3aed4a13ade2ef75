#include "ui/update_dlg.h"

#include "ui/control_binding.h"

namespace tarvel::ui {
namespace {

QString FromWide(const std::wstring& text) { return QString::fromStdWString(text); }

void SetControlText(toolkit::CControl* control, const std::wstring& text) {
    if (control) control->SetText(FromWide(text));
}

}  // namespace

CUpdateDlg::CUpdateDlg(const std::string& programFolder)
    : toolkit::CHostWnd(QStringLiteral("LAYOUT:dlg_update")), presenter_(programFolder) {
    // Posted, not sent: the update thread never waits for this window, so the window can end the
    // presenter (which stops and joins the update thread) while an update runs.
    presenter_.SetSendMessage([this](int message) { PostMessage(static_cast<unsigned>(message)); });
}

CUpdateDlg::~CUpdateDlg() {
    // An update still running must not reach a window that is gone; its callbacks then do nothing.
    presenter_.SetSendMessage(nullptr);
}

void CUpdateDlg::OnInit() {
    version_ = BindControl(*this, "name_update_version");
    text1_ = BindControl(*this, "name_text1");
    text2_ = BindControl(*this, "name_text2");
    status_ = BindControl(*this, "txt_login_infro");
    progress_ = BindControl(*this, "autodown_process");
    for (int message : {vocabulary::Number(vocabulary::WindowMessage::kUpdateVersion), vocabulary::Number(vocabulary::WindowMessage::kUpdateStatus), vocabulary::Number(vocabulary::WindowMessage::kUpdateShow), vocabulary::Number(vocabulary::WindowMessage::kUpdateProgress),
                        vocabulary::Number(vocabulary::WindowMessage::kUpdateResult)}) {
        OnMessage(static_cast<unsigned>(message),
                  [this, message](qintptr, qintptr) { presenter_.HandleMessage(message, *this); });
    }
    OnCommand(QStringLiteral("name_update_close"), [this] { presenter_.OnCloseClicked(); });
    BindControl(*this, "name_update_later");
    OnCommand(QStringLiteral("name_update_later"), [this] {
        HideWindow();
        presenter_.OnLaterClicked();
    });
}

core::UpdateResult CUpdateDlg::ResultOf(int value) {
    switch (value) {
        case update::kOwnerInstalled:
            return core::UpdateResult::kInstalled;
        case update::kOwnerNothingToUpdate:
            return core::UpdateResult::kNothingToUpdate;
        case update::kOwnerClosed:
            return core::UpdateResult::kClosed;
        case update::kOwnerLater:
            return core::UpdateResult::kLater;
        default:
            return core::UpdateResult::kCheckFailed;
    }
}

void CUpdateDlg::StartUpdate(const std::string& manifestText) { presenter_.StartUpdate(manifestText); }

void CUpdateDlg::SetVersionTexts(const std::wstring& version, const std::wstring& text1, const std::wstring& text2) {
    SetControlText(version_, version);
    SetControlText(text1_, text1);
    SetControlText(text2_, text2);
}

void CUpdateDlg::SetStatusText(const std::wstring& text) {
    SetControlText(status_, text);
    // The update shows its window before it reports any progress: a status while the window is
    // still hidden is the failure that ended the check.
    if (isHidden() && owner_) owner_(kResultCheckFailed);
}

void CUpdateDlg::ShowWindow() {
    // Centred in its owner, as the pop-up pages are.
    if (QWidget* owner = parentWidget(); owner && !isWindow()) {
        move((owner->width() - width()) / 2, (owner->height() - height()) / 2);
    }
    toolkit::CHostWnd::ShowWindow();
}

void CUpdateDlg::SetProgress(int percent) {
    if (progress_) progress_->SetValue(percent);
}

}  // namespace tarvel::ui
