// The sign-in window: an overlay over the main window with the e-mail address, the password and
// "Remember password"; it hands the sign-in to its owner (which asks the client flow) and shows
// what the flow tells: the failure's message, or the sign-in done.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "toolkit/host_window.h"

namespace tarvel::ui {

class CLoginDlg : public toolkit::CHostWnd {
public:
    using SignInHandler = std::function<void(const std::string& email, const std::string& password, bool remember)>;

    CLoginDlg();
    // The close button.
    void SetCloseCallback(std::function<void()> callback) { onClose_ = std::move(callback); }
    // "Login" with both fields filled.
    void SetSignInHandler(SignInHandler handler) { onSignIn_ = std::move(handler); }

    // "Login" pressed: nothing when a field is empty.
    void SignIn();
    // What the flow tells: the sign-in failed (message shown under the fields), or it is done
    // (the window hides).
    void ShowSignInFailed(const std::string& message);
    void ShowSignedIn();
    // The session expired: the window shows again with the account's e-mail filled in and the
    // reason under the fields.
    void ShowExpired(const std::string& email);

protected:
    void OnInit() override;
    // The keyboard stays on the card: focus goes to the first field to fill when it shows, Tab
    // and Shift+Tab cycle e-mail, password, "Remember password" and "Login", Enter signs in.
    void showEvent(QShowEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void SetButtonText(const QString& text);
    // The card's controls in keyboard order (missing ones left out).
    std::vector<toolkit::CControl*> FocusChain() const;
    static void FocusControl(toolkit::CControl* control);

    std::string appName_;
    std::function<void()> onClose_;
    SignInHandler onSignIn_;
    // The card's controls, looked up once.
    toolkit::CControl *user_ = nullptr, *password_ = nullptr, *remember_ = nullptr, *button_ = nullptr,
                      *error_ = nullptr;
};

}  // namespace tarvel::ui
