/*
 * Fills the sign-in card from the saved login, keeps the keyboard inside it, and hands the typed
 * credentials to the owner's handler. OnInit looks the controls up first; one the layout lacks
 * stays null, and the methods work around it. SignIn marks the button as busy, and ShowSignedIn,
 * ShowSignInFailed and ShowExpired each put its "Login" text back. FocusChain gives showEvent and
 * focusNextPrevChild the same keyboard order.
 */
#include "ui/login_dlg.h"

#include <QKeyEvent>

#include "toolkit/widgets.h"
#include "vocabulary/vocabulary.h"
#include "services/credentials.h"
#include "services/logger.h"
#include "api/endpoints.h"
#include "ui/control_binding.h"
#include "ui/view_util.h"

namespace tarvel::ui {

CLoginDlg::CLoginDlg() : CHostWnd(QStringLiteral("LAYOUT:dlg_login")) {}

void CLoginDlg::OnInit() {
    if (auto model = Model()) appName_ = model->AppName();
    user_ = BindControl(*this, "name_login_username");
    password_ = BindControl(*this, "name_login_password");
    remember_ = BindControl(*this, "name_login_remember_password");
    button_ = BindControl(*this, "name_login_btn");
    error_ = BindControl(*this, "name_error_info");
    const services::SavedLogin saved = services::LoadLogin();
    if (user_) user_->SetText(Widen(saved.email));
    // The address is filled in either way, but the password only when the user had asked to be
    // remembered.
    if (saved.remember && password_) password_->SetText(Widen(saved.password));
    if (remember_) remember_->SetCheck(saved.remember);
    if (auto* signUp = BindControl(*this, "name_link_sign_up")) signUp->SetAttribute("href", Widen(api::SignUpLink()));
    if (auto* forgot = BindControl(*this, "name_link_findpass")) {
        forgot->SetAttribute("href", Widen(api::ForgotPasswordLink()));
    }

    // Tab focus without click focus: a mouse press on the check box or the button leaves the caret
    // in the field being edited. Edits keep their own policy.
    for (toolkit::CControl* control : FocusChain()) {
        if (control->Kind() != toolkit::EControlKind::Edit) control->setFocusPolicy(Qt::TabFocus);
    }
    OnCommand(QStringLiteral("name_login_btn"), [this] { SignIn(); });
    OnCommand(QStringLiteral("name_login_close"), [this] {
        if (onClose_) onClose_();
    });
    // A press of the mouse counts as the user having read the error, so the text under the fields
    // is cleared.
    OnMouseDown([this](toolkit::CControl*, const QPoint&) {
        if (error_) error_->SetText(QString());
    });
}

std::vector<toolkit::CControl*> CLoginDlg::FocusChain() const {
    std::vector<toolkit::CControl*> chain;
    for (toolkit::CControl* control : {user_, password_, remember_, button_}) {
        if (control) chain.push_back(control);
    }
    return chain;
}

// An edit control wraps a line edit, which is what must get the focus for typing to arrive. Its
// text is selected so that typing replaces it. Null is accepted and does nothing.
void CLoginDlg::FocusControl(toolkit::CControl* control) {
    if (auto* edit = dynamic_cast<toolkit::CEdit*>(control)) {
        edit->LineEdit()->setFocus(Qt::TabFocusReason);
        edit->LineEdit()->selectAll();
    } else if (control) {
        control->setFocus(Qt::TabFocusReason);
    }
}

void CLoginDlg::showEvent(QShowEvent* event) {
    CHostWnd::showEvent(event);
    // A remembered address leaves the password to type (the remembered password, if any, is
    // selected and replaced by typing).
    const auto chain = FocusChain();
    // With fewer than two controls there is no second one to choose, and chain[1] below would be
    // out of range.
    if (chain.size() < 2) return;
    FocusControl(chain[0]->GetText().isEmpty() ? chain[0] : chain[1]);
}

bool CLoginDlg::focusNextPrevChild(bool next) {
    // Hiding the card moves the focus on through here: then it leaves the card.
    if (isHidden()) return CHostWnd::focusNextPrevChild(next);
    const auto chain = FocusChain();
    if (chain.empty()) return false;
    const QWidget* focused = focusWidget();
    int current = -1;
    for (size_t i = 0; i < chain.size(); ++i) {
        // The focus usually sits on the line edit inside an edit control, so a descendant counts
        // as its chain member.
        if (focused && (focused == chain[i] || chain[i]->isAncestorOf(focused))) current = static_cast<int>(i);
    }
    const int count = static_cast<int>(chain.size());
    // Adding count - 1 steps back without going negative. With four controls, Shift+Tab on the
    // first gives (0 + 3) % 4 = 3, the last, and Tab on the last gives (3 + 1) % 4 = 0. Focus
    // outside the chain starts at the first.
    const int target = current < 0 ? 0 : (current + (next ? 1 : count - 1)) % count;
    FocusControl(chain[static_cast<size_t>(target)]);
    return true;
}

void CLoginDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        SignIn();
        return;
    }
    CHostWnd::keyPressEvent(event);
}

void CLoginDlg::SetButtonText(const QString& text) {
    if (button_) button_->SetText(text);
}

void CLoginDlg::SignIn() {
    if (!password_ || !user_) return;
    const QString password = password_->GetText();
    if (password.isEmpty()) return;
    const QString email = user_->GetText();
    if (email.isEmpty()) return;
    if (!onSignIn_) return;
    onSignIn_(Narrow(email), Narrow(password), remember_ && remember_->IsChecked());
    SetButtonText(QStringLiteral("Signing in..."));
}

void CLoginDlg::ShowSignedIn() {
    SetButtonText(QStringLiteral("Login"));
    HideWindow();
}

void CLoginDlg::ShowExpired(const std::string& email) {
    // Set before the window shows, because showEvent looks at this text to choose between the
    // address and the password. An empty e-mail keeps what the field already holds.
    if (user_ && !email.empty()) user_->SetText(Widen(email));
    SetButtonText(QStringLiteral("Login"));
    ShowWindow();
    raise();
    // After showing: the focus goes to the password, and the reason stays until the user acts.
    if (error_) error_->SetText(QStringLiteral("your sign-in expired; sign in again"));
    TARVEL_LOG(services::log::kInfo, "login window shown: the sign-in of " + Narrow(user_ ? user_->GetText() : QString()) +
                                         " expired (\"" + Narrow(error_ ? error_->GetText() : QString()) + "\")");
}

void CLoginDlg::ShowSignInFailed(const std::string& message) {
    // The service's refusal, or what kept the sign-in from an answer (the model logs it).
    if (error_) error_->SetText(Widen(message));
    SetButtonText(QStringLiteral("Login"));
}

}  // namespace tarvel::ui
