// The sign-in window: an overlay over the main window with the e-mail address, the password and
// "Remember password"; it asks the model to sign in and shows the service's message on failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/view.h"
#include "toolkit/host_window.h"

namespace tarvel::ui {

class CLoginDlg : public toolkit::CHostWnd, public core::IView {
public:
    // Result callback values.
    static constexpr int kClosed = 1;
    static constexpr int kSignedIn = 2;

    CLoginDlg();
    void SetResultCallback(std::function<void(int)> callback) { onResult_ = std::move(callback); }

    // Worker threads: only posts the code to this window.
    void OnLoginNotify(vocabulary::LoginNotify code, const std::string& text, int extra) override;

    // "Login" pressed: nothing when a field is empty.
    void SignIn();

protected:
    void OnInit() override;
    // The keyboard stays on the card: focus goes to the first field to fill when it shows, Tab
    // and Shift+Tab cycle e-mail, password, "Remember password" and "Login", Enter signs in.
    void showEvent(QShowEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnResult(int code);
    void SetButtonText(const QString& text);
    // The card's controls in keyboard order (missing ones left out).
    std::vector<toolkit::CControl*> FocusChain() const;
    static void FocusControl(toolkit::CControl* control);

    std::string appName_;
    std::function<void(int)> onResult_;
    // The card's controls, looked up once.
    toolkit::CControl *user_ = nullptr, *password_ = nullptr, *remember_ = nullptr, *button_ = nullptr,
                      *error_ = nullptr;
};

}  // namespace tarvel::ui
