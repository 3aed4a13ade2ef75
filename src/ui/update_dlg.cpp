#include "ui/update_dlg.h"

#include <QRegularExpression>

#include "ui/control_binding.h"

namespace tarvel::ui {
namespace {

QString FromWide(const std::wstring& text) { return QString::fromStdWString(text); }

// The update reports its steps and failures in English, with a number, path or code filled in:
// each form, as the language tables hold it, and how to find its parts in a report.
struct StatusForm {
    const char* pattern;
    const char* source;
};
constexpr StatusForm kStatusForms[] = {
    {"^State: Querying (.*)$", "State: Querying %1"},
    {"^State: Updating  (.*)$", "State: Updating  %1"},
    {"^Extracting (.*)$", "Extracting %1"},
    {"^Verifying file\\.\\.\\.$", "Verifying file..."},
    {"^(.*) Md5 file verification error$", "%1 Md5 file verification error"},
    {"^Failed to parse data$", "Failed to parse data"},
    {"^Failed to get local file$", "Failed to get local file"},
    {"^File write failed:(.*)$", "File write failed:%1"},
    {"^Refused unsafe file path: (.*)$", "Refused unsafe file path: %1"},
    {"^Refused unsafe zip item: (.*)$", "Refused unsafe zip item: %1"},
    {"^create dir fail:(.*)$", "create dir fail:%1"},
    {"^Whether the file is occupied:(.*)  error code:(.*)$", "Whether the file is occupied:%1  error code:%2"},
};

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

QString CUpdateDlg::StatusInLanguage(const std::wstring& report) const {
    const QString text = FromWide(report);
    for (const StatusForm& form : kStatusForms) {
        const QRegularExpressionMatch found = QRegularExpression(QString::fromLatin1(form.pattern)).match(text);
        if (!found.hasMatch()) continue;
        const QString shown = Tr(QString::fromLatin1(form.source));
        // One pass for both parts, so a path that holds "%2" is not filled in again.
        switch (found.lastCapturedIndex()) {
            case 0: return shown;
            case 1: return shown.arg(found.captured(1));
            default: return shown.arg(found.captured(1), found.captured(2));
        }
    }
    return text;  // the service's own words (a download's failure) stay as they came
}

void CUpdateDlg::SetStatusText(const std::wstring& text) {
    if (status_) status_->SetText(StatusInLanguage(text));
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
