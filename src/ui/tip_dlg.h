// The modal tip box with fixed messages on the pages of its tab control: 0 quota used up, 1 the
// account was signed in elsewhere, 2 use from abroad only.
#pragma once

#include "toolkit/host_window.h"

namespace tarvel::ui {

class CTipDlg : public toolkit::CDialog {
public:
    explicit CTipDlg(int page);
    int Page() const { return page_; }

protected:
    void OnInit() override;

private:
    int page_;
};

}  // namespace tarvel::ui
