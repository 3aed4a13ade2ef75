// The update window: the new version's badge, two lines of release text, a status line and a
// progress bar, built from layout "dlg_update". It owns the update (through CUpdatePresenter,
// which owns the update client and so cleans up after the last update when the dialog is made),
// turns the update thread's callbacks into its private messages kUpdateVersion to kUpdateResult,
// handled on the UI thread, and tells its owner the outcome: update::kOwnerInstalled (restart with
// "update"), kOwnerNothingToUpdate, or kOwnerClosed by the user.
//
// Needs tarvel_update (and tarvel_toolkit) linked.
#pragma once

#include <functional>
#include <string>

#include "core/client_flow.h"
#include "toolkit/host_window.h"
#include "update/update_presenter.h"

namespace tarvel::ui {

class CUpdateDlg : public toolkit::CHostWnd, private update::IUpdateView {
public:
    // programFolder: where to update (empty: the program's own folder).
    explicit CUpdateDlg(const std::string& programFolder = {});
    ~CUpdateDlg() override;

    // Beyond the three results of the update: the offered update could not even be checked (its
    // manifest unreadable or refused, the installed files unreadable) before anything showed.
    static constexpr int kResultCheckFailed = 3;
    // The owner callback's value as the flow takes it.
    static core::UpdateResult ResultOf(int value);

    void SetOwnerCallback(std::function<void(int)> owner) {
        owner_ = owner;
        presenter_.SetOwnerCallback(std::move(owner));
    }
    // Runs the update of the manifest text on its own thread; the window stays hidden until the
    // update finds something to install. Called by the main window on kUpdateDescriptionOk.
    void StartUpdate(const std::string& manifestText);

    update::CUpdatePresenter& Presenter() { return presenter_; }

    // Shows the window (also what the update's show message does).
    void ShowWindow() override;

protected:
    void OnInit() override;

private:
    void SetVersionTexts(const std::wstring& version, const std::wstring& text1, const std::wstring& text2) override;
    void SetStatusText(const std::wstring& text) override;
    // A report of the update in the window's language (a form the tables do not hold as it came).
    QString StatusInLanguage(const std::wstring& report) const;
    void SetProgress(int percent) override;

    update::CUpdatePresenter presenter_;
    std::function<void(int)> owner_;
    toolkit::CControl* version_ = nullptr;
    toolkit::CControl* text1_ = nullptr;
    toolkit::CControl* text2_ = nullptr;
    toolkit::CControl* status_ = nullptr;
    toolkit::CControl* progress_ = nullptr;
};

}  // namespace tarvel::ui
