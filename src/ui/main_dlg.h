// The application window: remaining IPs, local addresses, the three list pages with their pickers,
// the caption with the signed-in user and the language choice, and the tray icon. It creates and
// owns every other view, receives the model's notifications for the main view, and drives start-up,
// sign-in completion, binding (through its forwarding session), sign-out, restarts and exit.
#pragma once

#include <QPoint>
#include <QPointer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/model.h"
#include "core/view.h"
#include "forwarding/forwarding_model.h"
#include "forwarding/forwarding_session.h"
#include "toolkit/host_window.h"
#include "toolkit/menu.h"

namespace tarvel::ui {

class CUserNameDlg;
class CPortForwardList;
class CSettingDlg;
class CLoginDlg;
class CProxyTodayList;
class CCountryStateCity;
class CDataTypeAdapter;
class CEnglishChinese;
class CMenuUsedPort;

class CMainDlg : public toolkit::CHostWnd, public core::IView {
public:
    // Timer that ends the window when the sign-out of the tray "Exit" does not answer.
    static constexpr int kExitTimerId = 1200;
    static constexpr int kExitTimerMs = 3000;
    static constexpr int kTrayIconId = 110;
    // Where the account page drops down, in main window coordinates (under the caption user name).
    static constexpr QPoint kAccountPageOrigin{724, 60};

    CMainDlg();
    ~CMainDlg() override;

    // Worker threads: posts the code to this window.
    void OnMainNotify(core::MainNotify code, int extra) override;
    // Any thread: the window is shown, restored and raised.
    void RequestShow();

    // The program's own log lines: text + "  code:" + code, level ERROR.
    static void WriteLog(int code, const std::string& text);

    // Operations shared by the views.
    void OpenPopupPage(toolkit::CHostWnd* page, const std::function<void()>& refresh);
    void ReturnToLogin();
    void CloseApplication();
    void ShowToast(const std::string& text);
    void ShowToast(const QString& text);

    // Called by the adapters.
    int Language() const { return language_; }
    forwarding::CForwardingSession& Session() { return *session_; }
    void SelectRegion(int kind, const core::RegionRecord& region);
    void SelectDataType(const QString& type);
    void SwitchLanguage(const QString& entry);
    void ShowBindMenu(int row, const QPoint& globalPos);
    // Binds the selected proxy from the bind menu: "Connect" (no row: the first free port) or
    // row portRow of its port list. A proxy already bound is not bound again; a port another
    // program uses is refused; a port bound to another proxy is replaced only when the user
    // agrees. A toast says what came of it.
    void BindSelected(std::optional<size_t> portRow);
    toolkit::CMenu* BindMenu() const { return bindMenu_.get(); }

    // The update dialog takes over notification 25; without it an offered update is skipped and
    // the login window shown. Its result: 0 installed (restart), 1 nothing to do, 2 closed.
    void SetUpdateDescriptionHandler(std::function<void(const std::string& description)> handler) {
        updateHandler_ = std::move(handler);
    }
    // Also CUpdateDlg::kResultCheckFailed: the login window comes with a toast saying so.
    void OnUpdateResult(int result);

    // Owned views, for the process entry and tests.
    CLoginDlg* LoginWindow() const { return login_; }
    CUserNameDlg* AccountPage() const { return accountPage_; }
    CPortForwardList* PortForwardPage() const { return portPage_; }
    CSettingDlg* SettingPage() const { return settingPage_; }
    // The page of the last tip shown by ReturnToLogin (-1: none yet).
    int LastTipPage() const { return lastTipPage_; }

protected:
    void OnInit() override;
    // Escape closes the drop-down lists and the account page.
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void CreateOwnedViews();
    void FindAndAttach();
    void ApplySavedLanguage();
    void HandleNotify(core::MainNotify code);
    void HandleCommand(const QString& name);
    void HandleMenuCommand(int id);
    void HandleMouseDown(toolkit::CControl* hit);
    void HideDropDowns();
    void ShowLocalApiPortInExamples();
    void OnSignedIn();
    void LoadProxyList();
    void RebuildApiLink();
    void OnPickerChanged(int kind, const QString& text);
    void ToastAndLog(core::MainNotify code, core::RequestKind kind);
    // Why a request of kind failed: the service's message when its stored answer is a refusal,
    // otherwise (no answer came) that the service could not be reached.
    QString FailureText(core::RequestKind kind);
    void ReportBind(const std::string& ip, const std::string& country);
    // A request the user started: the stored answer of its kind is kept to tell a new answer from
    // none when it fails.
    void Ask(core::RequestKind kind, const core::ParamMap& params);
    void SetShadow(bool shown);
    void SetControlText(const char* name, const QString& text);
    void ShowControl(const char* name, bool shown);
    void ToggleControl(const char* name);
    void MinimizeToTray();
    void TrayExit();
    QString ControlText(const char* name) const;

    std::shared_ptr<core::CModel> model_;
    std::unique_ptr<forwarding::CModelForwarding<core::CModel>> forwardingModel_;
    std::unique_ptr<forwarding::CForwardingSession> session_;

    CUserNameDlg* accountPage_ = nullptr;
    CPortForwardList* portPage_ = nullptr;
    CSettingDlg* settingPage_ = nullptr;
    CLoginDlg* login_ = nullptr;

    std::shared_ptr<CProxyTodayList> proxyAdapter_, todayAdapter_;
    std::shared_ptr<CCountryStateCity> countryAdapter_, stateAdapter_, cityAdapter_;
    std::shared_ptr<CDataTypeAdapter> typeAdapter_;
    std::shared_ptr<CEnglishChinese> languageAdapter_;
    std::shared_ptr<CMenuUsedPort> menuPortAdapter_;
    std::unique_ptr<toolkit::CMenu> bindMenu_;

    int language_ = 0;
    std::string countryCode_, countryName_, stateName_, cityName_;
    bool restartAfterSignOut_ = true;
    int lastTipPage_ = -1;
    std::function<void(const std::string&)> updateHandler_;
    std::map<core::RequestKind, std::string> askedWith_;
};

}  // namespace tarvel::ui
