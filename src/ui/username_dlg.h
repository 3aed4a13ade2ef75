// The account card dropped under the caption's user name: the account id, links to the web site
// and "Log out".
#pragma once

#include <functional>
#include <string>

#include "toolkit/host_window.h"

namespace tarvel::ui {

class CUserNameDlg : public toolkit::CHostWnd {
public:
    CUserNameDlg();
    // "ID:" + id; only the recharge link stays visible of the three controls at its place.
    void SetAccountId(const std::string& id);
    // "Log out" was clicked (the main window signs out and restarts).
    void SetLogOutCallback(std::function<void()> logOut) { logOut_ = std::move(logOut); }

protected:
    void OnInit() override;

private:
    std::function<void()> logOut_;
    // Looked up once: the id line, the recharge link and the two identity badges at its place.
    toolkit::CControl *id_ = nullptr, *recharge_ = nullptr, *badges_[2] = {};
};

}  // namespace tarvel::ui
