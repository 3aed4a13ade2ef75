// The application window: remaining IPs, local addresses, the three list pages with their pickers,
// the caption with the signed-in user and the language choice, and the tray icon. It creates and
// owns every other view and is the window's face of the client flow: the model's notifications go
// to the flow, and the window shows what the flow tells it (toasts, pages, controls). Its controls
// are looked up once, when the window is built.
#pragma once

#include <QPoint>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/client_flow.h"
#include "core/model.h"
#include "core/region_cascade.h"
#include "core/view.h"
#include "forwarding/forwarding_session.h"
#include "toolkit/host_window.h"
#include "toolkit/menu.h"

namespace tarvel::toolkit {
class CListView;
class CTabCtrl;
}  // namespace tarvel::toolkit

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

// The commands of the bind menu ("Connect") and the tray menu, by the ids their menu files give them.
enum class MenuCommand { kConnect = 1, kTrayExit = 6, kShowWindow = 7, kSystemProxy = 8 };

class CMainDlg : public toolkit::CHostWnd, public core::IView, public core::IClientFace {
public:
    // Timer that ends the window when the sign-out of the tray "Exit" does not answer.
    static constexpr int kExitTimerId = 1200;
    static constexpr int kExitTimerMs = 3000;
    static constexpr int kTrayIconId = 110;
    // Where the account page drops down, in main window coordinates (under the caption user name).
    static constexpr QPoint kAccountPageOrigin{724, 60};

    CMainDlg();
    ~CMainDlg() override;

    // Worker threads: posts the code to this window (the window is the model's login view too:
    // the flow signs in).
    void OnMainNotify(core::MainNotify code, int extra) override;
    void OnLoginNotify(core::LoginNotify code, const std::string& text, int extra) override;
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
    forwarding::CForwardingSession& Session() { return flow_->Session(); }
    void SelectRegion(int kind, const core::RegionRecord& region);
    void SelectDataType(const QString& type);
    void SwitchLanguage(const QString& entry);
    void ShowBindMenu(int row, const QPoint& globalPos);
    // Binds the selected proxy from the bind menu: "Connect" (no row: the first free port) or
    // row portRow of its port list. A proxy already bound is not bound again; a port another
    // program uses is refused; a port bound to another proxy is replaced only when the user
    // agrees. A toast says what came of it.
    void BindSelected(std::optional<size_t> portRow);

    // The update dialog takes over kUpdateDescriptionOk; without it an offered
    // update is skipped and the login window shown.
    void SetUpdateDescriptionHandler(std::function<void(const std::string& description)> handler) {
        updateHandler_ = std::move(handler);
    }
    // How the update dialog ended; the flow decides what follows.
    void OnUpdateResult(core::UpdateResult result);

protected:
    void OnInit() override;
    // Escape closes the drop-down lists and the account page.
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The controls of the layout, looked up once.
    struct Controls {
        toolkit::CControl *ipsValue = nullptr, *localIp = nullptr, *numberBig = nullptr, *shadow = nullptr;
        toolkit::CControl *typeWnd = nullptr, *typeText = nullptr, *apiUrl = nullptr, *apiNum = nullptr;
        toolkit::CControl *zip = nullptr, *captionUser = nullptr;
        toolkit::CControl *languageWnd = nullptr, *languageText = nullptr, *languageBtn = nullptr;
        toolkit::CControl* regionText[3] = {};    // country, state, city search boxes
        toolkit::CControl* pickerPanel[4] = {};   // country, state, city, type drop-downs
        toolkit::CListView* pickerList[4] = {};   // their lists
        toolkit::CControl* pageButton[3] = {};    // proxy list, today list, API
        toolkit::CControl* listButtons[3] = {};   // Get Static List and the two Refresh buttons
        QString listButtonTexts[3];               // and their layout texts
        toolkit::CTabCtrl* listTab = nullptr;
        toolkit::CListView *proxyList = nullptr, *todayList = nullptr, *languageList = nullptr;
        toolkit::CControl* accountHits[3] = {};   // caption user name, its icon and arrow
        toolkit::CControl* languageHits[4] = {};  // language button, icon, text and arrow
    };

    void BindControls();
    void CreateOwnedViews();
    void AttachHandlers();
    void ApplySavedLanguage();
    void ShowPage(int page);
    void HandleMenuCommand(MenuCommand command);
    void HandleMouseDown(toolkit::CControl* hit);
    void HideDropDowns();
    void ShowLocalApiPortInExamples();
    // Asks for the proxy list; its buttons show that it runs until the list or its failure comes
    // (a second press meanwhile asks nothing).
    void LoadProxyList();
    void ShowListBusy(bool busy);
    void RebuildApiLink();
    void OnSearchChanged(core::RegionLevel level, const QString& text);
    // Why a request failed, for a toast: the service's message when a refusal came, otherwise
    // (no answer came) that the service could not be reached.
    QString FailureText(const core::ServiceFailure& failure) const;
    void ReportBind(const std::string& ip, const std::string& country);
    void SetShadow(bool shown);
    void Toggle(toolkit::CControl* control);
    void MinimizeToTray();
    void TrayExit();
    // The tray's system proxy item: off when a port is in use, else on with the port last used
    // (when still bound) or the first bound port.
    void ToggleSystemProxyFromTray();

    // The flow's face.
    void ShowLogin() override;
    void ShowUpdate(const std::string& manifest) override;
    void ShowUpdateCheckFailed(const core::ServiceFailure* failure) override;
    void ShowFailure(const core::ServiceFailure& failure) override;
    void ShowSignInFailed(const core::ServiceFailure& failure) override;
    void ShowSignedIn(const core::SignedInAccount& account) override;
    void ShowRestoreOutcomes(const std::vector<forwarding::RestoreOutcome>& outcomes) override;
    void ShowNotice(const std::string& text) override;
    void ShowPublicIp(const std::string& ip) override;
    void RefreshList(core::ListKind kind) override;
    void ShowSessionExpired(const core::SessionExpiry& expiry) override;
    void EndRun(const core::RunEnd& end) override;

    std::shared_ptr<core::CModel> model_;
    std::unique_ptr<core::CClientFlow> flow_;
    core::CRegionCascade regions_;
    Controls c_;

    CUserNameDlg* accountPage_ = nullptr;
    CPortForwardList* portPage_ = nullptr;
    std::string lastSystemProxyPort_;  // the port the tray switches on again
    CSettingDlg* settingPage_ = nullptr;
    CLoginDlg* login_ = nullptr;

    std::shared_ptr<CProxyTodayList> proxyAdapter_, todayAdapter_;
    std::shared_ptr<CCountryStateCity> countryAdapter_, stateAdapter_, cityAdapter_;
    std::shared_ptr<CDataTypeAdapter> typeAdapter_;
    std::shared_ptr<CEnglishChinese> languageAdapter_;
    std::shared_ptr<CMenuUsedPort> menuPortAdapter_;
    std::unique_ptr<toolkit::CMenu> bindMenu_;

    int language_ = 0;
    bool listBusy_ = false;             // a proxy list request runs
    bool accountRefreshAsked_ = false;  // the caption's refresh waits for its answer
    std::function<void(const std::string&)> updateHandler_;
};

}  // namespace tarvel::ui
