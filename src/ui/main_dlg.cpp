/*
 * Runs the main window: it binds the layout's controls, creates the login window and the pages,
 * and turns clicks, menu commands and typed text into requests to the client flow and its session.
 * The flow reports back through the Show methods, RefreshList and EndRun, while notifications for
 * the flow are posted as window messages and handed over by handlers set in OnInit. OnInit depends
 * on its order: model, controls, flow, then owned views and adapters. Between calls, listBusy_
 * bars a second list request, accountRefreshAsked_ marks a refresh the user wanted, and regions_
 * keeps the picked region.
 */
#include "ui/main_dlg.h"

#include <QKeyEvent>
#include <QLocale>
#include <QSystemTrayIcon>

#include "api/endpoints.h"
#include "api/envelope.h"
#include "core/bind_choice.h"
#include "core/client_config.h"
#include "core/service_params.h"
#include "forwarding/api_link.h"
#include "forwarding/engine_binding.h"
#include "forwarding/port_table.h"
#include "services/logger.h"
#include "services/process_helpers.h"
#include "services/settings.h"
#include "toolkit/list_view.h"
#include "toolkit/menu.h"
#include "toolkit/message_box.h"
#include "toolkit/toast.h"
#include "toolkit/translator.h"
#include "toolkit/tray_icon.h"
#include "toolkit/widgets.h"
#include "ui/control_binding.h"
#include "ui/list_adapters.h"
#include "ui/login_dlg.h"
#include "ui/port_forward_list.h"
#include "ui/setting_dlg.h"
#include "ui/system_proxy_switch.h"
#include "ui/tip_dlg.h"
#include "ui/update_dlg.h"
#include "ui/username_dlg.h"
#include "ui/view_util.h"

namespace tarvel::ui {
namespace {

// These helpers accept null, so a control that the layout lacks turns an update into nothing
// instead of a crash.
void SetControlText(toolkit::CControl* control, const QString& text) {
    if (control) control->SetText(text);
}

// A missing control reads as an empty box, which is what the link and the list request then get
// for it.
QString ControlText(const toolkit::CControl* control) { return control ? control->GetText() : QString(); }

void ShowControl(toolkit::CControl* control, bool shown) {
    if (control) control->SetAttribute("show", shown ? "1" : "0");
}

// A null hit matches nothing. The test matters because the arrays may hold null for controls that
// were not found, and a press on no control would otherwise equal one of those.
template <class T, size_t N>
bool OneOf(const toolkit::CControl* hit, T* const (&controls)[N]) {
    for (T* control : controls) {
        if (hit && control == hit) return true;
    }
    return false;
}

}  // namespace

CMainDlg::CMainDlg() : CHostWnd(QStringLiteral("LAYOUT:XML_MAINWND")) {}

// The model keeps plain pointers to this window as its views. They are cleared only while they
// still name this window, so a view registered later is left in place.
CMainDlg::~CMainDlg() {
    if (model_ && model_->MainView() == this) model_->SetMainView(nullptr);
    if (model_ && model_->LoginView() == this) model_->SetLoginView(nullptr);
}

void CMainDlg::WriteLog(int code, const std::string& text) {
    services::log::WriteCode(code, text, __FILE__, __LINE__);
}

// Posts the code instead of calling the flow here; the handler set in OnInit turns the number back
// into the enum and passes it on. The extra value travels along, but that handler does not read
// it.
void CMainDlg::OnMainNotify(core::MainNotify code, int extra) {
    PostMessage(vocabulary::Number(vocabulary::WindowMessage::kMainNotify), vocabulary::Number(code), extra);
}

// Works as OnMainNotify does, under its own message number. The text argument is dropped, because
// the message carries only numbers.
void CMainDlg::OnLoginNotify(core::LoginNotify code, const std::string&, int extra) {
    PostMessage(vocabulary::Number(vocabulary::WindowMessage::kLoginNotify), vocabulary::Number(code), extra);
}

void CMainDlg::RequestShow() { PostMessage(vocabulary::Number(vocabulary::WindowMessage::kShowRequest)); }

void CMainDlg::BindControls() {
    c_.ipsValue = BindControl(*this, "name_ips_value");
    c_.localIp = BindControl(*this, "name_loacl_ip");
    c_.numberBig = BindControl(*this, "name_number_big");
    c_.shadow = BindControl(*this, "name_shadow_bg");
    c_.typeWnd = BindControl(*this, "name_type_wnd");
    c_.typeText = BindControl(*this, "name_type_text");
    c_.apiUrl = BindControl(*this, "name_api_url_edit");
    c_.apiNum = BindControl(*this, "name_api_num_edit");
    c_.zip = BindControl(*this, "name_mid_zip_edit");
    c_.captionUser = BindControl(*this, "name_caption_username");
    c_.languageWnd = BindControl(*this, "name_language_wnd");
    c_.languageText = BindControl(*this, "name_language_text");
    c_.languageBtn = BindControl(*this, "name_language_btn");
    // The order is fixed: country, state and city are 0, 1 and 2, the same numbers that
    // OnSearchChanged and SelectRegion use as indexes. Panels and lists add the data type as 3.
    const char* const regionTexts[] = {"name_country_text", "name_state_text", "name_city_text"};
    const char* const panels[] = {"name_country_list_wnd", "name_state_list_wnd", "name_city_list_wnd",
                                  "name_type_list_wnd"};
    const char* const lists[] = {"name_country_list", "name_state_list", "name_city_list", "name_type_list"};
    // The order matches the page numbers of ShowPage, which uses the page as an index into these
    // buttons.
    const char* const pages[] = {"name_proxy_list_btn", "name_today_list_btn", "name_api_btn"};
    for (size_t i = 0; i < 3; ++i) c_.regionText[i] = BindControl(*this, regionTexts[i]);
    for (size_t i = 0; i < 4; ++i) c_.pickerPanel[i] = BindControl(*this, panels[i]);
    for (size_t i = 0; i < 4; ++i) c_.pickerList[i] = BindControl<toolkit::CListView>(*this, lists[i]);
    for (size_t i = 0; i < 3; ++i) c_.pageButton[i] = BindControl(*this, pages[i]);
    const char* const listButtons[] = {"name_start_proxy_btn", "name_ProxyList_Refresh_btn", "name_TodayList_Refresh_btn"};
    for (size_t i = 0; i < 3; ++i) {
        c_.listButtons[i] = BindControl(*this, listButtons[i]);
        // Read once, before a request can change it: ShowListBusy overwrites the text with
        // "Loading..." and needs the layout's own wording to put back.
        if (c_.listButtons[i]) c_.listButtonTexts[i] = c_.listButtons[i]->GetRawText();
    }
    c_.listTab = BindControl<toolkit::CTabCtrl>(*this, "name_main_list_tab");
    c_.proxyList = BindControl<toolkit::CListView>(*this, "name_proxy_list");
    c_.todayList = BindControl<toolkit::CListView>(*this, "name_today_list");
    c_.languageList = BindControl<toolkit::CListView>(*this, "name_language_list");
    // Pressing one of these parts opens the account page. The first also stands in for the whole
    // group when the account button is used from the keyboard.
    const char* const account[] = {"name_caption_username", "name_caption_username_icon", "name_caption_sanjiao"};
    const char* const language[] = {"name_language_btn", "name_language_icon", "name_language_text",
                                    "name_language_sanjiao"};
    for (size_t i = 0; i < 3; ++i) c_.accountHits[i] = BindControl(*this, account[i]);
    for (size_t i = 0; i < 4; ++i) c_.languageHits[i] = BindControl(*this, language[i]);
}

void CMainDlg::OnInit() {
    model_ = Model();
    // Without a model nothing else is set up: no controls are bound and no flow is created.
    if (!model_) {
        TARVEL_LOG(services::log::kError, "the main window has no model");
        return;
    }
    BindControls();
    // Registered before the flow starts, so that the model already knows which views to tell when
    // the first requests are answered.
    model_->SetMainView(this);
    model_->SetLoginView(this);
    core::config::SaveWindowHandle(static_cast<unsigned>(winId()));

    forwarding::SessionCallbacks callbacks;
    // Looks the adapter up when called, not now: proxyAdapter_ is created later, in
    // AttachHandlers. Until then the answer is an empty record.
    callbacks.selectedProxyRecord = [this]() -> std::string {
        if (!c_.proxyList || !proxyAdapter_) return {};
        return proxyAdapter_->RecordText(c_.proxyList->GetSel());
    };
    callbacks.showRemainingIps = [this](const std::string& text) {
        SetControlText(c_.ipsValue, Widen(text));
        // The account's answer came: a refresh the user asked for says what it found (a failed
        // one is told as a failure).
        if (!accountRefreshAsked_) return;
        accountRefreshAsked_ = false;
        ShowToast(Tr(QStringLiteral("Account refreshed: %1 IPs remaining")).arg(Widen(text)));
    };
    callbacks.rebuildApiLink = [this] { RebuildApiLink(); };
    callbacks.refreshTodayList = [this] {
        if (todayAdapter_) todayAdapter_->Refresh();
    };
    // Lets the session close the port menu, which this window keeps in bindMenu_ for that purpose.
    callbacks.closeBindMenu = [this] {
        if (bindMenu_) bindMenu_->Close();
    };
    core::FlowOptions options;
    options.installsUpdates = true;
    options.version = services::Version();
    flow_ = std::make_unique<core::CClientFlow>(model_, *this, std::move(callbacks), options);

    // The language list drops down as a window of its own over the caption and whatever lies
    // under it (a native child window, so the desktop knows where it is).
    if (c_.languageWnd) {
        c_.languageWnd->setAttribute(Qt::WA_DontCreateNativeAncestors);
        c_.languageWnd->setAttribute(Qt::WA_NativeWindow);
    }
    languageAdapter_ = std::make_shared<CEnglishChinese>(*this);
    if (c_.languageList) c_.languageList->SetAdapter(languageAdapter_);
    // Comes before the owned views and the list adapters are created, so language_ is settled by
    // the time rows and country names are made from it.
    ApplySavedLanguage();

    if (auto* tray = FindTrayIcon(kTrayIconId)) {
        tray->SetTip(Widen(model_->AppName() + ":" + services::Version()));
        // The system proxy item names the port in use, checked, each time the menu opens.
        tray->SetBeforeMenu([this](toolkit::CMenu& menu) {
            auto* item = menu.ItemById(vocabulary::Number(MenuCommand::kSystemProxy));
            if (!item || !model_) return;
            const std::string port = model_->SystemProxyPort();
            // The port is remembered while the system proxy is on, so that switching it on again
            // from the tray can return to the same one. An empty port means off and does not
            // overwrite the memory.
            if (!port.empty()) lastSystemProxyPort_ = port;
            item->SetText(SystemProxyItemText(port));
            item->SetCheck(!port.empty());
        });
        tray->Show();
    }
    WriteLog(-1, services::Version());
    // The owned views and the list adapters do not exist yet at this point. That is why the
    // methods the flow calls test login_, the pages and the adapters for null.
    flow_->Start();
    model_->FirstFreePort();  // the port table takes the model's range

    CreateOwnedViews();
    AttachHandlers();
    // Keys typed before the login window shows go nowhere (not into the filters behind it).
    setFocusPolicy(Qt::ClickFocus);
    setFocus();
    SetControlText(c_.numberBig, QStringLiteral("number <= 200"));
    ShowLocalApiPortInExamples();
    // The window starts covered; ReturnToLogin takes the shadow away when it brings up the login
    // window.
    SetShadow(true);
    RebuildApiLink();
    ShowPage(0);

    OnMessage(vocabulary::Number(vocabulary::WindowMessage::kMainNotify), [this](qintptr code, qintptr) {
        flow_->OnMainNotify(static_cast<core::MainNotify>(code));
    });
    OnMessage(vocabulary::Number(vocabulary::WindowMessage::kLoginNotify), [this](qintptr code, qintptr) {
        flow_->OnLoginNotify(static_cast<core::LoginNotify>(code));
    });
    // The window may be hidden in the tray as well as minimised, so it is first shown and then
    // restored and raised.
    OnMessage(vocabulary::Number(vocabulary::WindowMessage::kShowRequest), [this](qintptr, qintptr) {
        TARVEL_LOG(services::log::kInfo, "window shown at the request of another copy");
        ShowWindow();
        RestoreAndRaise();
    });
    OnMenuCommand([this](int id) { HandleMenuCommand(static_cast<MenuCommand>(id)); });
    OnMouseDown([this](toolkit::CControl* hit, const QPoint&) { HandleMouseDown(hit); });
    // The timer that TrayExit starts. If the sign-out has not ended the program by the time it
    // fires, the program closes here; killing the timer first keeps it from firing again.
    OnTimer([this](int id) {
        if (id == kExitTimerId) {
            KillTimer(kExitTimerId);
            CloseApplication();
        }
    });
}

// Each view is created once and hidden at once, and later openings show the same window again.
// They are children of the main window, so their positions are in its coordinates.
void CMainDlg::CreateOwnedViews() {
    accountPage_ = new CUserNameDlg();
    accountPage_->Create(this);
    accountPage_->HideWindow();
    // "Log out": the answer (or its absence) restarts the program on a fresh login window.
    accountPage_->SetLogOutCallback([this] { flow_->SignOut(core::AfterSignOut::kRestart); });

    portPage_ = new CPortForwardList();
    portPage_->Create(this);
    portPage_->HideWindow();
    // OpenPopupPage puts the shadow up, and closing the page has to take it down again or the main
    // window would stay covered.
    portPage_->SetCloseCallback([this] { SetShadow(false); });

    settingPage_ = new CSettingDlg();
    settingPage_->Create(this);
    settingPage_->HideWindow();
    settingPage_->SetCloseCallback([this] { SetShadow(false); });

    login_ = new CLoginDlg();
    login_->Create(this);
    login_->HideWindow();
    // Over the client area inside the window margins, the area the shadow overlay covers.
    login_->move(c_.shadow ? c_.shadow->WindowRect().topLeft() : QPoint(0, 0));
    login_->SetCloseCallback([this] { CloseApplication(); });
    login_->SetSignInHandler([this](const std::string& email, const std::string& password, bool remember) {
        flow_->SignIn(email, password, remember);
    });

    model_->Request(core::RequestKind::kSiteConfig, {});
}

void CMainDlg::AttachHandlers() {
    ShowControl(c_.typeWnd, false);
    const core::RegionLevel levels[] = {core::RegionLevel::kCountry, core::RegionLevel::kState,
                                        core::RegionLevel::kCity};
    const char* const regionTexts[] = {"name_country_text", "name_state_text", "name_city_text"};
    // Each handler keeps its own copy of the level, since the loop has moved on by the time text
    // is typed. The names follow the order of levels.
    for (size_t i = 0; i < 3; ++i) {
        OnChange(QString::fromLatin1(regionTexts[i]),
                 [this, level = levels[i]](const QString& text) { OnSearchChanged(level, text); });
    }
    OnChange(QStringLiteral("name_mid_type_edit"), [this](const QString&) { RebuildApiLink(); });
    OnChange(QStringLiteral("name_api_num_edit"), [this](const QString& text) {
        // When the clamp gives a number, it is written back before the link is rebuilt, because
        // RebuildApiLink reads the box and not the text passed in here. No value means the typed
        // text stands.
        if (auto clamped = forwarding::ClampApiNumber(Narrow(text), Session().RemainingIps())) {
            SetControlText(c_.apiNum, Widen(*clamped));
        }
        RebuildApiLink();
    });

    countryAdapter_ = std::make_shared<CCountry>(*this);
    stateAdapter_ = std::make_shared<CState>(*this);
    cityAdapter_ = std::make_shared<CCity>(*this);
    typeAdapter_ = std::make_shared<CDataTypeAdapter>(*this);
    proxyAdapter_ = std::make_shared<CProxyList>(*this);
    todayAdapter_ = std::make_shared<CTodayList>(*this);
    // Pairs each list with its adapter. The window holds the adapters as well, so the refresh
    // methods can use them even where the layout has no list to show them.
    const std::pair<toolkit::CListView*, std::shared_ptr<toolkit::IListAdapter>> lists[] = {
        {c_.pickerList[0], countryAdapter_}, {c_.pickerList[1], stateAdapter_}, {c_.pickerList[2], cityAdapter_},
        {c_.pickerList[3], typeAdapter_},    {c_.proxyList, proxyAdapter_},     {c_.todayList, todayAdapter_}};
    for (const auto& [list, adapter] : lists) {
        if (list) list->SetAdapter(adapter);
    }
    if (c_.todayList) c_.todayList->SetSel(0);
    if (c_.proxyList) {
        c_.proxyList->SubscribeContextMenu([this](int row, const QPoint& global) {
            // The bind menu stays closed until the session calls its list ready, which the start
            // button below sets.
            if (Session().ListReady()) ShowBindMenu(row, global);
        });
    }

    // Layout names mapped to what their click does. The lambdas read the pages and controls
    // through this when they run, not when the table is built, and OnCommand receives the handlers
    // before the table goes away.
    const std::pair<const char*, std::function<void()>> commands[] = {
        {"name_caption_close", [this] { CloseApplication(); }},
        {"name_caption_min", [this] { MinimizeToTray(); }},
        {"name_main_Recharge_btn", [] { OpenLink(api::PricingLink()); }},
        {"name_check_local_ip", [this] { flow_->Ask(core::RequestKind::kPublicIp); }},
        {"name_proxy_list_btn", [this] { ShowPage(0); }},
        {"name_today_list_btn", [this] { ShowPage(1); }},
        {"name_api_btn", [this] { ShowPage(2); }},
        {"name_country_btn", [this] { Toggle(c_.pickerPanel[0]); }},
        {"name_state_btn", [this] { Toggle(c_.pickerPanel[1]); }},
        {"name_city_btn", [this] { Toggle(c_.pickerPanel[2]); }},
        {"name_type_btn", [this] { Toggle(c_.pickerPanel[3]); }},
        {"name_language_btn", [this] { Toggle(c_.languageWnd); }},
        {"name_settings_btn", [this] { OpenPopupPage(settingPage_, [this] { settingPage_->Refresh(); }); }},
        {"name_ProxyList_PortForwardList_btn", [this] { OpenPopupPage(portPage_, [this] { portPage_->Refresh(); }); }},
        {"name_TodayList_PortForwardList_btn", [this] { OpenPopupPage(portPage_, [this] { portPage_->Refresh(); }); }},
        {"name_API_PortForwardList_btn", [this] { OpenPopupPage(portPage_, [this] { portPage_->Refresh(); }); }},
        {"name_start_proxy_btn",
         [this] {
             // Set before the request and not with the answer, so the bind menu is allowed from
             // the first press of the start button on. The Refresh buttons only load.
             Session().SetListReady(true);
             LoadProxyList();
         }},
        {"name_ProxyList_Refresh_btn", [this] { LoadProxyList(); }},
        {"name_TodayList_Refresh_btn", [this] { LoadProxyList(); }},
        {"name_api_copy_btn",
         [this] {
             if (!toolkit::SetClipboardText(ControlText(c_.apiUrl))) {
                 TARVEL_LOG(services::log::kWarn, "复制到剪切板失败，请重新复制~");
             }
         }},
        {"name_caption_refresh_btn",
         [this] {
             // Set before asking, so that an answer which comes at once is still announced as the
             // user's own refresh. Account answers without this flag update the number silently.
             accountRefreshAsked_ = true;
             flow_->Ask(core::RequestKind::kAccountInfo);
         }},
        {"name_caption_account_btn", [this] { HandleMouseDown(c_.accountHits[0]); }},  // Enter or Space on it
    };
    for (const auto& [name, handler] : commands) OnCommand(QString::fromLatin1(name), handler);
}

// isVisibleTo asks whether the control would show if this window did, so the toggle goes by the
// control's own state even while the main window is hidden.
void CMainDlg::Toggle(toolkit::CControl* control) {
    if (control) ShowControl(control, !control->isVisibleTo(this));
}

// Takes 0 for the proxy list, 1 for today's list and 2 for the API page; other values would index
// past pageButton. The data type filter belongs to page 2 alone, and the link and today's list are
// brought up to date when their page opens.
void CMainDlg::ShowPage(int page) {
    ShowControl(c_.typeWnd, page == 2);
    if (page == 2) RebuildApiLink();
    if (c_.listTab) c_.listTab->SetCurSel(page);
    if (auto* radio = c_.pageButton[page]) radio->SetCheck(true);
    if (page == 1 && todayAdapter_) todayAdapter_->Refresh();
}

// A saved value of -1 means that no choice was stored. The desktop's locale then decides: "zh_CN"
// gives 1, Chinese, and "de_DE" gives 0, English. The result is applied but not stored, so a later
// start follows the desktop again until the user picks a language.
void CMainDlg::ApplySavedLanguage() {
    int saved = core::config::SavedLanguage();
    if (saved == -1) {
        // Nothing saved yet: the desktop's language decides.
        const QString desktop = QLocale::system().name();
        saved = desktop.startsWith(QLatin1String("zh")) ? 1 : 0;
        TARVEL_LOG(services::log::kInfo, "no language saved; the desktop's language " + Narrow(desktop) + " gives " +
                                             (saved == 1 ? toolkit::kChineseLabel : toolkit::kEnglishLabel));
    }
    toolkit::ELanguage applied = toolkit::ELanguage::English;
    SetControlText(c_.languageText, toolkit::ApplySavedLanguage(saved, this, &applied));
    // Taken from what the toolkit reports as applied, not from the saved number, so language_
    // matches the language on screen.
    language_ = applied == toolkit::ELanguage::Chinese ? 1 : 0;
}

void CMainDlg::SwitchLanguage(const QString& entry) {
    const toolkit::SLanguageSwitch chosen = toolkit::SwitchLanguage(entry, this);
    // An entry the toolkit does not know leaves language_ as it was, and that earlier value is
    // what gets saved below.
    if (chosen.known) language_ = chosen.saveValue;
    SetControlText(c_.languageText, entry);
    ShowControl(c_.languageWnd, false);
    if (!core::config::SaveLanguage(language_)) {
        ShowToast(Tr(QStringLiteral("The setting could not be saved to config.dat")));
    }
    // The owned windows follow at once rather than when their texts are next set.
    for (toolkit::CHostWnd* view : std::initializer_list<toolkit::CHostWnd*>{accountPage_, portPage_, settingPage_, login_}) {
        if (view) view->ReapplyAllTexts();
    }
    // Rows show the country name and status in the chosen language.
    if (proxyAdapter_) proxyAdapter_->Refresh();
    if (todayAdapter_) todayAdapter_->Refresh();
}

// The flow's face.

void CMainDlg::ShowLogin() { ReturnToLogin(); }

// With an update handler set, the manifest goes to it and the login window is not opened here.
// Without one, the update is passed over and the user goes straight to the login.
void CMainDlg::ShowUpdate(const std::string& manifest) {
    if (updateHandler_) {
        updateHandler_(manifest);
    } else {
        ReturnToLogin();
    }
}

// The failure may be null, and it may carry no code. The toast appears in either case; the log
// line needs both.
void CMainDlg::ShowUpdateCheckFailed(const core::ServiceFailure* failure) {
    ShowToast(Tr(QStringLiteral("The update check failed")));
    // The kind, the service's code and its message: never a whole answer.
    if (failure && failure->code) WriteLog(vocabulary::Number(*failure->code), failure->LogText());
}

void CMainDlg::ShowFailure(const core::ServiceFailure& failure) {
    // Ends the busy state that LoadProxyList began. Without this, a failed request would leave
    // listBusy_ set and the Refresh buttons dead. It stands before the early return, as does the
    // account flag.
    if (failure.code == core::MainNotify::kDatacenterListFailed) ShowListBusy(false);
    if (failure.code == core::MainNotify::kAccountInfoFailed) accountRefreshAsked_ = false;  // the failure says it
    // The proxy accounts' failure shows too: nothing binds until they arrive (they are asked again).
    if (!failure.code) return;
    ShowToast(FailureText(failure));
    WriteLog(vocabulary::Number(*failure.code), failure.LogText());
}

// Tries the most telling text first. No refusal means that no answer was had, so the network is
// named; a refusal shows the service's own message; a refusal with no message falls back to its
// code, so code 17 reads "The service refused the request (code 17)".
QString CMainDlg::FailureText(const core::ServiceFailure& failure) const {
    if (!failure.refused()) return Tr(QStringLiteral("The service cannot be reached. Check the network and try again."));
    if (!failure.message.empty()) return Widen(failure.message);
    return Tr(QStringLiteral("The service refused the request (code %1)")).arg(Widen(failure.serviceCode));
}

void CMainDlg::ShowSignInFailed(const core::ServiceFailure& failure) {
    if (login_) login_->ShowSignInFailed(failure.message);
}

void CMainDlg::ShowSignedIn(const core::SignedInAccount& account) {
    TARVEL_LOG(services::log::kInfo, "signed in, account id " + account.accountId);
    if (login_) login_->ShowSignedIn();
    if (accountPage_) accountPage_->SetAccountId(account.accountId);
    SetControlText(c_.captionUser, Widen(account.email));
}

void CMainDlg::ShowRestoreOutcomes(const std::vector<forwarding::RestoreOutcome>& outcomes) {
    for (const auto& outcome : outcomes) {
        // Only forwards that did not start are told, one toast for each; the other outcomes pass
        // without a word.
        if (outcome.state != forwarding::RestoreOutcome::State::kNotStarted) continue;
        ShowToast("saved forward " + outcome.Listen() + " not restored: " + forwarding::RelayFailureText(outcome.result));
    }
}

void CMainDlg::ShowNotice(const std::string& text) { ShowToast(text); }

void CMainDlg::ShowPublicIp(const std::string& ip) { SetControlText(c_.localIp, Widen(ip)); }

// The country list and the proxy list are refreshed here. State and city lists need no case of
// their own, since OnSearchChanged notifies them itself after filtering.
void CMainDlg::RefreshList(core::ListKind kind) {
    if (kind == core::ListKind::kCountries && countryAdapter_) countryAdapter_->NotifyDataSetChanged();
    if (kind == core::ListKind::kProxies) {
        ShowListBusy(false);
        if (proxyAdapter_) proxyAdapter_->Refresh();
    }
}

// Has two outcomes. While the flow is signing in again by itself, a toast is enough and the screen
// stays as it is. Otherwise the reason of a failed attempt is told, whatever is open is closed,
// and the login window returns with the account's address.
void CMainDlg::ShowSessionExpired(const core::SessionExpiry& expiry) {
    // A refresh the user asked for ended with the session: the expiry is its answer, and the
    // account's answer after the next sign-in is no refresh of theirs.
    accountRefreshAsked_ = false;
    if (expiry.signingInAgain) {
        ShowToast(Tr(QStringLiteral("Your sign-in expired; signing in again")));
        return;
    }
    if (expiry.againFailed) ShowToast(FailureText(*expiry.againFailed));
    // The login window over everything else, the relays still running behind it.
    HideDropDowns();
    if (bindMenu_) bindMenu_->Close();
    for (toolkit::CHostWnd* page : std::initializer_list<toolkit::CHostWnd*>{portPage_, settingPage_}) {
        if (page) page->HideWindow();
    }
    // The pages hidden above may have left their shadow up, because hiding them from here does not
    // go through their close callbacks.
    SetShadow(false);
    if (login_) {
        login_->ShowExpired(expiry.email);
        TARVEL_LOG(services::log::kInfo, "login window shown: the sign-in expired");
    }
}

// The message is shown only for the two endings listed, a sign-in elsewhere or a refused place. A
// restart value is passed to the new run; without one the program simply closes.
void CMainDlg::EndRun(const core::RunEnd& end) {
    if (end.reason == core::EndReason::kSignedInElsewhere || end.reason == core::EndReason::kPlaceRefused) {
        ShowToast(end.message);
    }
    if (end.restart) {
        services::Restart(*end.restart);
    } else {
        CloseApplication();
    }
}

void CMainDlg::OnUpdateResult(core::UpdateResult result) { flow_->OnUpdateResult(result); }

void CMainDlg::HandleMenuCommand(MenuCommand command) {
    switch (command) {
        case MenuCommand::kConnect:
            // No port row was chosen, so the session picks the port itself.
            BindSelected(std::nullopt);
            break;
        case MenuCommand::kTrayExit:
            TrayExit();
            break;
        case MenuCommand::kShowWindow:
            ShowWindow();
            RestoreAndRaise();
            break;
        case MenuCommand::kSystemProxy:
            ToggleSystemProxyFromTray();
            break;
    }
}

// Switches off when a port is in use and on otherwise. For switching on, the last port is taken if
// it is still bound, else the first table entry that is in use and has an address. If 21105 was
// last but is no longer bound, and 21102 is the first one bound, 21102 is used.
void CMainDlg::ToggleSystemProxyFromTray() {
    if (!model_) return;
    if (const std::string inUse = model_->SystemProxyPort(); !inUse.empty()) {
        lastSystemProxyPort_ = inUse;
        // An empty port is how the system proxy is switched off.
        return SwitchSystemProxy(this, {});
    }
    std::string port = model_->IsBoundPort(lastSystemProxyPort_) ? lastSystemProxyPort_ : std::string();
    for (const auto& e : model_->SnapshotPortTable()) {
        // Stops at once when the remembered port was good, so the table is searched only if it was
        // not.
        if (!port.empty()) break;
        if (e.state == forwarding::kStateUsed && !e.bindIp.empty()) port = e.port;
    }
    if (port.empty()) return ShowToast(toolkit::CTranslatorManager::Instance().Tr(QStringLiteral("common"),
                                                                                   QStringLiteral("Bind a port first")));
    lastSystemProxyPort_ = port;
    SwitchSystemProxy(this, port);
}

// Decides what a press closes before the control's own command acts. The account parts open the
// account page and return early; a press anywhere else hides it. A null hit, meaning no control
// under the mouse, closes all the drop-downs.
void CMainDlg::HandleMouseDown(toolkit::CControl* hit) {
    if (OneOf(hit, c_.accountHits)) {
        if (accountPage_) {
            accountPage_->move(kAccountPageOrigin);  // a child window: main window coordinates
            accountPage_->ShowWindow();
            accountPage_->raise();
        }
        return;
    }
    if (accountPage_) accountPage_->HideWindow();
    // A press inside an open picker must not close it, or the row under the mouse would vanish
    // before it could be chosen.
    if (!OneOf(hit, c_.pickerPanel) && !OneOf(hit, c_.pickerList)) {
        for (toolkit::CControl* panel : c_.pickerPanel) ShowControl(panel, false);
    }
    // A press on the language parts only moves the list and leaves it open or closed, so that the
    // button's command can toggle it from its true state. With the button at 300, the position
    // becomes "264,34,@139,@92".
    if (OneOf(hit, c_.languageHits)) {
        if (c_.languageBtn && c_.languageWnd) {
            // The button's left edge in window coordinates: the list drops down under it.
            c_.languageWnd->SetAttribute("pos",
                                         QStringLiteral("%1,34,@139,@92").arg(c_.languageBtn->WindowRect().left() - 36));
        }
    } else if (!hit || (hit != c_.languageWnd && hit != c_.languageList)) {
        ShowControl(c_.languageWnd, false);
    }
}

void CMainDlg::ShowLocalApiPortInExamples() {
    // The API page's sample links name the port the local API really listens on.
    const QString sample = QStringLiteral("http://127.0.0.1:21100/");
    const QString port = Widen(model_->LocalApiPort());
    // Without a port the samples keep the layout's text.
    if (port.isEmpty()) return;
    for (toolkit::CControl* text : toolkit::ChildrenOfType<toolkit::CControl>(this)) {
        // Checks the start of the text so that only the sample links change. With the API on port
        // 21105, ":21100/" in them becomes ":21105/" and the path after it stays.
        if (text->Kind() == toolkit::EControlKind::Text && text->GetRawText().startsWith(sample)) {
            text->SetText(QString(text->GetRawText()).replace(QStringLiteral(":21100/"), QLatin1Char(':') + port + QLatin1Char('/')));
        }
    }
}

void CMainDlg::HideDropDowns() {
    if (accountPage_) accountPage_->HideWindow();
    for (toolkit::CControl* panel : c_.pickerPanel) ShowControl(panel, false);
    ShowControl(c_.languageWnd, false);
}

// Qt sends this event both when the window gains activation and when it loses it; the
// isActiveWindow test picks out the loss.
void CMainDlg::changeEvent(QEvent* event) {
    // The drop-downs close when the user turns to another window.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) HideDropDowns();
    CHostWnd::changeEvent(event);
}

// Escape and F5 stop here and are not passed to the base class. F5 loads the list whichever page
// is in front.
void CMainDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        HideDropDowns();
        return;
    }
    if (event->key() == Qt::Key_F5) {  // as the list's Refresh button
        LoadProxyList();
        return;
    }
    CHostWnd::keyPressEvent(event);
}

void CMainDlg::LoadProxyList() {
    // One list request at a time. The flag is cleared by RefreshList when the proxies arrive and
    // by ShowFailure when the request fails.
    if (listBusy_) return;
    // Must come before the request: if the answer came at once, marking the list busy afterwards
    // would leave the buttons on "Loading..." with nothing left to reset them.
    ShowListBusy(true);
    flow_->Ask(core::RequestKind::kDatacenterList,
               core::DatacenterListParams(regions_.Picked().countryCode, Narrow(ControlText(c_.zip))));
}

void CMainDlg::ShowListBusy(bool busy) {
    listBusy_ = busy;
    for (size_t i = 0; i < std::size(c_.listButtons); ++i) {
        // The layout's own text comes back when the list is there.
        if (c_.listButtons[i]) c_.listButtons[i]->SetText(busy ? QStringLiteral("Loading...") : c_.listButtonTexts[i]);
    }
}

// Makes the link anew from what the boxes show and the region picked, so anything that changes one
// of those calls it. It does nothing until the flow exists, because the session is needed for the
// base address.
void CMainDlg::RebuildApiLink() {
    if (!flow_) return;
    const auto host = core::ApiLinkHost(Session().ApiLinkBase(), model_->LocalApiAddress(), model_->LocalIp());
    // With no host to put into a link, the box shows the reason in its place.
    if (!host) {
        SetControlText(c_.apiUrl, Tr(QStringLiteral("No network address to offer; set TARVEL_LOCAL_IP")));
        return;
    }
    core::LinkTexts texts;
    texts.num = Narrow(ControlText(c_.apiNum));
    texts.ip = Narrow(ControlText(c_.zip));
    texts.country = Narrow(ControlText(c_.regionText[0]));
    texts.state = Narrow(ControlText(c_.regionText[1]));
    texts.city = Narrow(ControlText(c_.regionText[2]));
    texts.type = Narrow(ControlText(c_.typeText));
    SetControlText(c_.apiUrl, Widen(forwarding::BuildApiLink(core::ApiLinkInputsFor(*host, texts, regions_.Picked()))));
}

// Runs for each change in a region box, whether typed or set by code. It opens the level's picker,
// empties the lower boxes that no longer fit, filters the model's regions and redraws the picker.
// A new country text, for example, can clear both the state and the city.
void CMainDlg::OnSearchChanged(core::RegionLevel level, const QString& text) {
    // The level doubles as the index of its panel and its adapter, so the enum has to keep
    // country, state and city at 0, 1 and 2.
    const auto index = static_cast<size_t>(level);
    ShowControl(c_.pickerPanel[index], true);
    const core::RegionSearch search =
        regions_.OnSearchChanged(level, Narrow(text), Narrow(ControlText(c_.regionText[0])), Narrow(ControlText(c_.regionText[1])));
    // Emptying a box below sends its own change: only a box that shows something is emptied.
    if (search.clearState && !ControlText(c_.regionText[1]).isEmpty()) SetControlText(c_.regionText[1], QString());
    if (search.clearCity && !ControlText(c_.regionText[2]).isEmpty()) SetControlText(c_.regionText[2], QString());
    // Placed after the lower boxes are emptied, because their changes come through this method too
    // and set filters of their own.
    model_->FilterRegions(search.kind, search.country, search.state, search.city);
    const std::shared_ptr<CCountryStateCity> adapters[] = {countryAdapter_, stateAdapter_, cityAdapter_};
    if (adapters[index]) adapters[index]->NotifyDataSetChanged();
    RebuildApiLink();
}

void CMainDlg::SelectRegion(int kind, const core::RegionRecord& region) {
    const auto level = static_cast<core::RegionLevel>(kind);
    // Recorded before the boxes change, since changed text comes back through OnSearchChanged,
    // which consults regions_.
    regions_.Pick(level, region);
    SetControlText(c_.regionText[0], Widen(region.name));
    // A pick fills its own box and those above it. A state (kind 1) sets country and state and
    // leaves the city box alone; a city (kind 2) sets all three.
    if (kind >= 1) SetControlText(c_.regionText[1], Widen(region.state));
    if (kind >= 2) SetControlText(c_.regionText[2], Widen(region.city));
    // Closing waits until the texts are set, because each change to a region box opens its picker
    // again in OnSearchChanged.
    for (int i = 0; i <= kind; ++i) ShowControl(c_.pickerPanel[i], false);
    RebuildApiLink();
}

void CMainDlg::SelectDataType(const QString& type) {
    SetControlText(c_.typeText, type);
    ShowControl(c_.pickerPanel[3], false);
    RebuildApiLink();
}

void CMainDlg::ShowBindMenu(int row, const QPoint& globalPos) {
    const std::string rangeText = Session().OpenBindMenu();
    // The row under the mouse becomes the selection, because BindSelected later reads the
    // selection and not this row. A negative row, a click beside the rows, keeps the current one.
    if (row >= 0 && c_.proxyList) c_.proxyList->SetSel(row, false);
    // Held as a member so that the menu can be closed from the session's callback and from
    // BindSelected. A new menu replaces the one before it.
    bindMenu_ = std::make_unique<toolkit::CMenu>();
    if (!bindMenu_->LoadMenu(QStringLiteral("smenu:menu_bind_port"))) return;
    menuPortAdapter_ = std::make_shared<CMenuUsedPort>(*this);
    const BindMenuControls controls = FindBindMenuControls(*bindMenu_, vocabulary::Number(MenuCommand::kConnect));
    if (controls.portList) controls.portList->SetAdapter(menuPortAdapter_);
    if (controls.rangeText) controls.rangeText->SetText(PortMenuTitle(rangeText));
    bindMenu_->TrackPopup(globalPos, this);
}

// Binds the selected proxy to a port: the given row of the port menu, or one the session picks
// when portRow is empty. ChooseBind first tells whether the bind can go ahead, must be refused or
// needs the user's consent; the session then does the work and ReportBind tells the result.
void CMainDlg::BindSelected(std::optional<size_t> portRow) {
    const ProxyRecord* proxy = c_.proxyList && proxyAdapter_ ? proxyAdapter_->RecordAt(c_.proxyList->GetSel()) : nullptr;
    if (!proxy || !todayAdapter_ || Session().ApiBatch()) {
        // Nothing to bind: the session skips it as before.
        portRow ? Session().ChoosePortFromList(*portRow) : Session().ConnectSelected(false);
        return;
    }
    const auto ipAt = proxy->find("ip");
    // Address and country are taken out of the record here, since the record is only pointed to
    // and both are needed again after the question and after the bind.
    const std::string ip = ipAt == proxy->end() ? std::string() : ipAt->second;
    const std::string country = core::ProxyCountry(*proxy, language_);
    const core::BindChoice choice =
        core::ChooseBind(*proxy, todayAdapter_->AllRecords(), portRow.has_value(), [&]() -> std::optional<core::PortRowState> {
            const uint16_t first = model_->FirstPort();
            const auto scan = forwarding::ScanPorts(first, forwarding::RangeEnd(first, model_->PortCount()));
            // The row counts from 0 in the order of the scan, so row 2 is the third port. The scan
            // is made anew at this moment, and a row beyond its end gives no port.
            if (*portRow >= scan.size()) return std::nullopt;
            const auto [port, free] = *std::next(scan.begin(), static_cast<long>(*portRow));
            return core::PortRowState{port, free};
        });
    using Kind = core::BindChoice::Kind;
    switch (choice.kind) {
        case Kind::kNoSuchRow:
            return;
        case Kind::kAlreadyBound:
            if (bindMenu_) bindMenu_->Close();
            ShowToast(Tr(QStringLiteral("%1 is already bound to %2")).arg(Widen(ip), Widen(choice.where)));
            return;
        case Kind::kPortInUse:
            if (bindMenu_) bindMenu_->Close();
            ShowToast(Tr(QStringLiteral("Port %1 is in use by another program")).arg(choice.port));
            return;
        case Kind::kAskReplace: {
            if (bindMenu_) bindMenu_->Close();
            // Both proxies by address and country; Enter keeps the binding there is.
            const QString question = Tr(QStringLiteral("Port %1 already forwards to %2 (%3). Replace it with %4 (%5)?"))
                                         .arg(QString::number(choice.port), Widen(choice.boundTo),
                                              Widen(core::ProxyCountry(choice.boundRecord, language_)), Widen(ip),
                                              Widen(country));
            // Only an explicit Yes goes on to the bind; No, or closing the box in another way,
            // keeps the present binding.
            if (toolkit::MessageBox(this, question, Tr(QStringLiteral("Replace binding")),
                                    toolkit::kMbYesNo | toolkit::kMbIconQuestion | toolkit::kMbDefaultNo) !=
                toolkit::kIdYes) {
                return;
            }
            break;
        }
        case Kind::kBind:
            break;
    }
    portRow ? Session().ChoosePortFromList(*portRow) : Session().ConnectSelected(false);
    ReportBind(ip, country);
}

// Tells the outcome by looking at the state the session left behind, so it has to run after the
// bind. An empty chosen port means that none was found.
void CMainDlg::ReportBind(const std::string& ip, const std::string& country) {
    const std::string port = Session().ChosenPort();
    if (port.empty()) {
        ShowToast(Tr(QStringLiteral("No free port in the range; add ports in Setting")));
        return;
    }
    for (const auto& entry : model_->SnapshotPortTable()) {
        // The entry must match in port, state and address. A port in use for some other proxy does
        // not count as success and ends in the failure toast below.
        if (entry.port == port && entry.state == "Used" && entry.bindIp == ip) {
            ShowToast(QStringLiteral("%1:%2 → %3 (%4)").arg(Widen(entry.localIp), Widen(port), Widen(ip), Widen(country)));
            return;
        }
    }
    ShowToast(Tr(QStringLiteral("The relay on port %1 could not start")).arg(Widen(port)));
}

void CMainDlg::OpenPopupPage(toolkit::CHostWnd* page, const std::function<void()>& refresh) {
    if (!page) return;
    // The shadow raises itself over its siblings, so it has to come up before the page, which is
    // then raised above it.
    SetShadow(true);
    // Owned pages are child windows: centre them in the main window's own coordinates.
    page->move((width() - page->width()) / 2, (height() - page->height()) / 2);
    page->ShowWindow();
    page->raise();
    // The keyboard goes to the page's first control (Escape closes it from anywhere inside).
    if (QWidget* first = page->FirstTabStop()) {
        first->setFocus(Qt::TabFocusReason);
    } else {
        page->setFocus();
    }
    // Runs last, when the page is already in place and has the focus.
    if (refresh) refresh();
}

// Brings up the login window, after a tip if the program was started with a word that says how the
// last session ended. The tip is modal, so the login waits until it is closed.
void CMainDlg::ReturnToLogin() {
    const std::string word = model_ ? model_->CommandLine() : std::string();
    const core::TipPage tipPage = core::TipPageFor(word);
    if (tipPage != core::TipPage::kNone) {
        const int page = tipPage == core::TipPage::kSignedInElsewhere ? 1 : 2;  // the tip window's pages
        TARVEL_LOG(services::log::kInfo, "the last session ended (started with \"" + word + "\"): tip page " +
                                             std::to_string(page) + " shown before the login window");
        SetShadow(true);
        // A QPointer turns null if the tip is destroyed while its modal loop runs, so the check
        // after DoModal keeps deleteLater off a dead object.
        QPointer<CTipDlg> tip = new CTipDlg(page);
        tip->DoModal(this);
        if (tip) tip->deleteLater();
        TARVEL_LOG(services::log::kInfo, "tip page " + std::to_string(page) + " closed");
    }
    // The tip's shadow, or the one from OnInit, goes before the login window is raised.
    SetShadow(false);
    if (login_) {
        login_->ShowWindow();
        login_->raise();
        TARVEL_LOG(services::log::kInfo, "login window shown");
    }
}

void CMainDlg::CloseApplication() {
    // The model is shut down while the window still exists, since it may hold this window as its
    // view until the destructor clears that.
    if (model_) model_->Shutdown();
    DestroyWindow();
}

void CMainDlg::ShowToast(const std::string& text) { ShowToast(Widen(text)); }

void CMainDlg::ShowToast(const QString& text) { toolkit::ShowToast(this, text); }

// The window is hidden only if an icon exists, is shown, and the desktop offers a tray; the icon
// is then the way back.
void CMainDlg::MinimizeToTray() {
    Minimize();
    // Without a tray the window stays minimised on the task bar, so it can always come back.
    auto* tray = FindTrayIcon(kTrayIconId);
    if (tray && tray->IsVisible() && QSystemTrayIcon::isSystemTrayAvailable()) HideWindow();
}

void CMainDlg::TrayExit() {
    // Started before the sign-out is asked for, so that leaving does not depend on the service
    // answering: whichever comes first, the flow's ending or the timer, closes the program.
    SetTimer(kExitTimerId, kExitTimerMs);
    flow_->SignOut(core::AfterSignOut::kExit);
}

void CMainDlg::SetShadow(bool shown) {
    ShowControl(c_.shadow, shown);
    // Raised above its sibling windows so that it covers them; whatever should stay usable must be
    // raised after this call.
    if (shown && c_.shadow) c_.shadow->raise();
}

}  // namespace tarvel::ui
