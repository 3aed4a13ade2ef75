#include "ui/main_dlg.h"

#include <QKeyEvent>
#include <QLocale>
#include <QSystemTrayIcon>

#include "api/envelope.h"
#include "vocabulary/vocabulary.h"
#include "forwarding/api_link.h"
#include "forwarding/engine_binding.h"
#include "forwarding/port_table.h"
#include "services/ini_file.h"
#include "services/logger.h"
#include "services/process_helpers.h"
#include "services/settings.h"
#include "toolkit/list_view.h"
#include "toolkit/message_box.h"
#include "toolkit/toast.h"
#include "toolkit/translator.h"
#include "toolkit/tray_icon.h"
#include "toolkit/widgets.h"
#include "ui/list_adapters.h"
#include "ui/login_dlg.h"
#include "ui/port_forward_list.h"
#include "ui/setting_dlg.h"
#include "ui/tip_dlg.h"
#include "ui/update_dlg.h"
#include "ui/username_dlg.h"
#include "api/endpoints.h"
#include "ui/view_util.h"

namespace tarvel::ui {
namespace {

constexpr const char* kChinese = "简体中文";
constexpr const char* kEnglish = "English";

const char* const kPickerPanels[] = {"name_country_list_wnd", "name_state_list_wnd", "name_city_list_wnd",
                                     "name_type_list_wnd"};
const char* const kPickerLists[] = {"name_country_list", "name_state_list", "name_city_list", "name_type_list"};

bool NameIn(const QString& name, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (name == QLatin1String(names[i])) return true;
    }
    return false;
}

}  // namespace

CMainDlg::CMainDlg() : CHostWnd(QStringLiteral("LAYOUT:XML_MAINWND")) {}

CMainDlg::~CMainDlg() {
    if (model_ && model_->MainView() == this) model_->SetMainView(nullptr);
    if (model_ && login_ && model_->LoginView() == login_) model_->SetLoginView(nullptr);
}

void CMainDlg::WriteLog(int code, const std::string& text) {
    services::log::WriteCode(code, text, __FILE__, __LINE__);
}

void CMainDlg::OnMainNotify(core::MainNotify code, int extra) {
    PostMessage(vocabulary::Number(vocabulary::WindowMessage::kMainNotify), vocabulary::Number(code), extra);
}

void CMainDlg::RequestShow() { PostMessage(vocabulary::Number(vocabulary::WindowMessage::kShowRequest)); }

void CMainDlg::OnInit() {
    model_ = Model();
    if (!model_) {
        TARVEL_LOG(services::log::kError, "the main window has no model");
        return;
    }
    model_->SetMainView(this);
    const unsigned handle = static_cast<unsigned>(winId());
    services::CIniFile(false, "config.dat").WriteUInt("LOGIN", "H", handle != 0 ? handle : 1);

    forwardingModel_ = std::make_unique<forwarding::CModelForwarding<core::CModel>>(model_);
    forwarding::SessionCallbacks callbacks;
    callbacks.selectedProxyRecord = [this]() -> std::string {
        auto* list = FindChildByName2<toolkit::CListView>(QStringLiteral("name_proxy_list"));
        if (!list || !proxyAdapter_) return {};
        return proxyAdapter_->RecordText(list->GetSel());
    };
    callbacks.showRemainingIps = [this](const std::string& text) { SetControlText("name_ips_value", Widen(text)); };
    callbacks.refreshTodayList = [this] {
        if (todayAdapter_) todayAdapter_->Refresh();
    };
    callbacks.closeBindMenu = [this] {
        if (bindMenu_) bindMenu_->Close();
    };
    callbacks.rebuildApiLink = [this] { RebuildApiLink(); };
    session_ = std::make_unique<forwarding::CForwardingSession>(*forwardingModel_, std::move(callbacks));

    // The language list drops down as a window of its own over the caption and whatever lies
    // under it (a native child window, so the desktop knows where it is).
    if (auto* languages = FindChildByName(QStringLiteral("name_language_wnd"))) {
        languages->setAttribute(Qt::WA_DontCreateNativeAncestors);
        languages->setAttribute(Qt::WA_NativeWindow);
    }
    languageAdapter_ = std::make_shared<CEnglishChinese>(*this);
    if (auto* list = FindChildByName2<toolkit::CListView>(QStringLiteral("name_language_list"))) {
        list->SetAdapter(languageAdapter_);
    }
    ApplySavedLanguage();

    if (auto* tray = FindTrayIcon(kTrayIconId)) {
        tray->SetTip(Widen(model_->AppName() + ":" + services::Version()));
        tray->Show();
    }
    model_->SetVersion(services::Version());
    WriteLog(-1, services::Version());
    model_->Request(core::RequestKind::kVersionCheck, {});
    model_->Request(core::RequestKind::kPublicIp, {});
    model_->FirstFreePort();  // the port table takes the model's range

    CreateOwnedViews();
    FindAndAttach();
    // Keys typed before the login window shows go nowhere (not into the filters behind it).
    setFocusPolicy(Qt::ClickFocus);
    setFocus();
    SetControlText("name_number_big", QStringLiteral("number <= 200"));
    ShowLocalApiPortInExamples();
    SetShadow(true);
    RebuildApiLink();
    HandleCommand(QStringLiteral("name_proxy_list_btn"));

    OnMessage(vocabulary::Number(vocabulary::WindowMessage::kMainNotify), [this](qintptr code, qintptr) {
        HandleNotify(static_cast<core::MainNotify>(code));
    });
    OnMessage(vocabulary::Number(vocabulary::WindowMessage::kShowRequest), [this](qintptr, qintptr) {
        TARVEL_LOG(services::log::kInfo, "window shown at the request of another copy");
        ShowWindow();
        RestoreAndRaise();
    });
    OnAnyCommand([this](toolkit::CControl* control) {
        if (control) HandleCommand(control->Name());
    });
    OnMenuCommand([this](int id) { HandleMenuCommand(id); });
    OnMouseDown([this](toolkit::CControl* hit, const QPoint&) { HandleMouseDown(hit); });
    OnTimer([this](int id) {
        if (id == kExitTimerId) {
            KillTimer(kExitTimerId);
            CloseApplication();
        }
    });
}

void CMainDlg::CreateOwnedViews() {
    accountPage_ = new CUserNameDlg();
    accountPage_->Create(this);
    accountPage_->HideWindow();

    portPage_ = new CPortForwardList();
    portPage_->Create(this);
    portPage_->HideWindow();
    portPage_->SetCloseCallback([this] { SetShadow(false); });

    settingPage_ = new CSettingDlg();
    settingPage_->Create(this);
    settingPage_->HideWindow();
    settingPage_->SetCloseCallback([this] { SetShadow(false); });

    login_ = new CLoginDlg();
    login_->Create(this);
    login_->HideWindow();
    // Over the client area inside the window margins, the area the shadow overlay covers.
    const auto* shadow = FindChildByName(QStringLiteral("name_shadow_bg"));
    login_->move(shadow ? shadow->WindowRect().topLeft() : QPoint(0, 0));
    login_->SetResultCallback([this](int result) {
        if (result == CLoginDlg::kClosed) CloseApplication();
        if (result == CLoginDlg::kSignedIn) OnSignedIn();
    });

    model_->Request(core::RequestKind::kSiteConfig, {});
}

void CMainDlg::FindAndAttach() {
    ShowControl("name_type_wnd", false);
    OnChange(QStringLiteral("name_country_text"), [this](const QString& t) { OnPickerChanged(0, t); });
    OnChange(QStringLiteral("name_state_text"), [this](const QString& t) { OnPickerChanged(1, t); });
    OnChange(QStringLiteral("name_city_text"), [this](const QString& t) { OnPickerChanged(2, t); });
    OnChange(QStringLiteral("name_mid_type_edit"), [this](const QString&) { RebuildApiLink(); });
    OnChange(QStringLiteral("name_mid_zip_edit"), [](const QString&) {});
    OnChange(QStringLiteral("name_api_num_edit"), [this](const QString& text) {
        if (auto clamped = forwarding::ClampApiNumber(Narrow(text), session_->RemainingIps())) {
            SetControlText("name_api_num_edit", Widen(*clamped));
        }
        RebuildApiLink();
    });

    countryAdapter_ = std::make_shared<CCountry>(*this);
    stateAdapter_ = std::make_shared<CState>(*this);
    cityAdapter_ = std::make_shared<CCity>(*this);
    typeAdapter_ = std::make_shared<CDataTypeAdapter>(*this);
    proxyAdapter_ = std::make_shared<CProxyList>(*this);
    todayAdapter_ = std::make_shared<CTodayList>(*this);
    const std::pair<const char*, std::shared_ptr<toolkit::IListAdapter>> lists[] = {
        {"name_country_list", countryAdapter_}, {"name_state_list", stateAdapter_},
        {"name_city_list", cityAdapter_},       {"name_type_list", typeAdapter_},
        {"name_proxy_list", proxyAdapter_},     {"name_today_list", todayAdapter_}};
    for (const auto& [name, adapter] : lists) {
        if (auto* list = FindChildByName2<toolkit::CListView>(QString::fromLatin1(name))) list->SetAdapter(adapter);
    }
    if (auto* today = FindChildByName2<toolkit::CListView>(QStringLiteral("name_today_list"))) today->SetSel(0);
    if (auto* proxies = FindChildByName2<toolkit::CListView>(QStringLiteral("name_proxy_list"))) {
        proxies->SubscribeContextMenu([this](int row, const QPoint& global) {
            if (session_->ListReady()) ShowBindMenu(row, global);
        });
    }
}

void CMainDlg::ApplySavedLanguage() {
    int id = services::CIniFile(false, "config.dat").ReadInt("ChineseAndEnglish", "id", -1);
    if (id == -1) {
        // Nothing saved yet: the desktop's language decides.
        const QString desktop = QLocale::system().name();
        id = desktop.startsWith(QLatin1String("zh")) ? 1 : 0;
        TARVEL_LOG(services::log::kInfo, "no language saved; the desktop's language " + Narrow(desktop) + " gives " +
                                             (id == 1 ? kChinese : kEnglish));
    }
    if (id == 1) {
        language_ = 1;
        SetControlText("name_language_text", QString::fromUtf8(kChinese));
        toolkit::ApplyLanguage(toolkit::ELanguage::Chinese, this);
    } else {
        SetControlText("name_language_text", QString::fromUtf8(kEnglish));
        toolkit::ApplyLanguage(toolkit::ELanguage::English, this);
        language_ = 0;
    }
}

void CMainDlg::SwitchLanguage(const QString& entry) {
    int save = language_;
    if (entry.compare(QString::fromUtf8(kChinese), Qt::CaseInsensitive) == 0) {
        language_ = 1;
        toolkit::ApplyLanguage(toolkit::ELanguage::Chinese, this);
        save = 1;
    } else if (entry.compare(QString::fromUtf8(kEnglish), Qt::CaseInsensitive) == 0) {
        language_ = 0;
        toolkit::ApplyLanguage(toolkit::ELanguage::English, this);
        save = 0;
    }
    SetControlText("name_language_text", entry);
    ShowControl("name_language_wnd", false);
    if (!SaveConfigNumber("ChineseAndEnglish", "id", save)) {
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

void CMainDlg::HandleNotify(core::MainNotify code) {
    using n = core::MainNotify;
    if (session_ && session_->OnMainNotify(code)) {
        if (code == n::kAccountInfoFailed) ToastAndLog(code, core::RequestKind::kAccountInfo);
        return;
    }
    switch (code) {
        case n::kCountriesOk:
            if (countryAdapter_) countryAdapter_->NotifyDataSetChanged();
            break;
        case n::kCountriesFailed:
            ToastAndLog(code, core::RequestKind::kCountryList);
            break;
        case n::kPublicIpOk:
            SetControlText("name_loacl_ip", Widen(model_->GetValue(core::RequestKind::kPublicIp, core::ValueMode::kTopField, "ip")));
            break;
        case n::kPublicIpFailed:
            ToastAndLog(code, core::RequestKind::kPublicIp);
            break;
        case n::kLocalApiListFailed:
            ToastAndLog(code, core::RequestKind::kLocalApiList);
            break;
        case n::kExtractFailed:
            ToastAndLog(code, core::RequestKind::kExtract);
            break;
        case n::kSignedInElsewhere:
        case n::kPlaceRefused: {
            const std::string message = model_->GetValue(core::RequestKind::kHeartbeat, core::ValueMode::kTopField, "msg");
            ShowToast(message);
            WriteLog(vocabulary::Number(code), message);
            services::Restart(false, code == n::kSignedInElsewhere ? 1 : 2);
            break;
        }
        case n::kSignedOut:
            if (restartAfterSignOut_) {
                services::Restart(true, 0);
            } else {
                CloseApplication();
            }
            break;
        case n::kVersionOk:
            if (model_->GetValue(core::RequestKind::kVersionCheck, core::ValueMode::kDataField, "update_type") == "0") {
                ReturnToLogin();
            } else {
                model_->Request(core::RequestKind::kUpdateDescription, {});
            }
            break;
        case n::kVersionFailed:
            ReturnToLogin();
            ShowToast(Tr(QStringLiteral("The update check failed")));
            WriteLog(vocabulary::Number(code), model_->GetValue(core::RequestKind::kVersionCheck, core::ValueMode::kWholeText, ""));
            break;
        case n::kUpdateDescriptionOk:
            if (updateHandler_) {
                updateHandler_(model_->GetValue(core::RequestKind::kUpdateDescription, core::ValueMode::kWholeText, ""));
            } else {
                ReturnToLogin();
            }
            break;
        case n::kUpdateDescriptionFailed:
            ReturnToLogin();
            ShowToast(Tr(QStringLiteral("The update check failed")));
            WriteLog(vocabulary::Number(code), model_->GetValue(core::RequestKind::kUpdateDescription, core::ValueMode::kWholeText, ""));
            break;
        case n::kSiteConfigOk:
            api::SetSiteHost(model_->GetValue(core::RequestKind::kSiteConfig, core::ValueMode::kDataField, "frontend_domain"));
            break;
        case n::kDatacenterListOk:
            if (proxyAdapter_) proxyAdapter_->Refresh();
            break;
        case n::kDatacenterListFailed:
            ToastAndLog(code, core::RequestKind::kDatacenterList);
            break;
        case n::kNotice:  // a file not saved, a damaged file set aside (the model logged it)
            for (const std::string& text : model_->TakeNotices()) ShowToast(text);
            break;
        case n::kForwardsRestored:
            for (const auto& outcome : model_->RestoreOutcomes()) {
                if (outcome.state != forwarding::RestoreOutcome::State::kNotStarted) continue;
                ShowToast("saved forward " + outcome.Listen() + " not restored: " +
                          forwarding::RelayFailureText(outcome.result));
            }
            break;
        default:
            break;
    }
}

void CMainDlg::ToastAndLog(core::MainNotify code, core::RequestKind kind) {
    ShowToast(FailureText(kind));
    WriteLog(vocabulary::Number(code), model_->GetValue(kind, core::ValueMode::kWholeText, ""));
}

QString CMainDlg::FailureText(core::RequestKind kind) {
    // A failure whose stored answer is a success (or none), or the one stored when the window
    // asked, got no answer this time.
    const std::string answer = model_->GetValue(kind, core::ValueMode::kWholeText, "");
    const auto asked = askedWith_.find(kind);
    const bool unchanged = asked != askedWith_.end() && asked->second == answer;
    if (answer.empty() || api::IsSuccess(answer) || unchanged) {
        return Tr(QStringLiteral("The service cannot be reached. Check the network and try again."));
    }
    const std::string message = model_->GetValue(kind, core::ValueMode::kTopField, "msg");
    if (!message.empty()) return Widen(message);
    return Tr(QStringLiteral("The service refused the request (code %1)")).arg(Widen(api::AnswerCode(answer)));
}

void CMainDlg::OnUpdateResult(int result) {
    if (result == 0) services::Restart(true, 0);
    if (result == 1) ReturnToLogin();
    if (result == 2) CloseApplication();
    if (result == CUpdateDlg::kResultCheckFailed) {
        ReturnToLogin();
        ShowToast(Tr(QStringLiteral("The update check failed")));
    }
}

void CMainDlg::HandleCommand(const QString& name) {
    auto is = [&name](const char* n) { return name == QLatin1String(n); };
    if (is("name_caption_close")) {
        CloseApplication();
    } else if (is("name_caption_min")) {
        MinimizeToTray();
    } else if (is("name_main_Recharge_btn")) {
        OpenLink(api::PricingLink());
    } else if (is("name_check_local_ip")) {
        Ask(core::RequestKind::kPublicIp, {});
    } else if (is("name_proxy_list_btn") || is("name_today_list_btn") || is("name_api_btn")) {
        const int page = is("name_proxy_list_btn") ? 0 : is("name_today_list_btn") ? 1 : 2;
        ShowControl("name_type_wnd", page == 2);
        if (page == 2) RebuildApiLink();
        if (auto* tab = FindChildByName2<toolkit::CTabCtrl>(QStringLiteral("name_main_list_tab"))) tab->SetCurSel(page);
        if (auto* radio = FindChildByName(name)) radio->SetCheck(true);
        if (page == 1 && todayAdapter_) todayAdapter_->Refresh();
    } else if (is("name_country_btn")) {
        ToggleControl("name_country_list_wnd");
    } else if (is("name_state_btn")) {
        ToggleControl("name_state_list_wnd");
    } else if (is("name_city_btn")) {
        ToggleControl("name_city_list_wnd");
    } else if (is("name_type_btn")) {
        ToggleControl("name_type_list_wnd");
    } else if (is("name_language_btn")) {
        ToggleControl("name_language_wnd");
    } else if (is("name_settings_btn")) {
        OpenPopupPage(settingPage_, [this] { settingPage_->Refresh(); });
    } else if (is("name_ProxyList_PortForwardList_btn") || is("name_TodayList_PortForwardList_btn") ||
               is("name_API_PortForwardList_btn")) {
        OpenPopupPage(portPage_, [this] { portPage_->Refresh(); });
    } else if (is("name_start_proxy_btn")) {
        session_->SetListReady(true);
        LoadProxyList();
    } else if (is("name_ProxyList_Refresh_btn") || is("name_TodayList_Refresh_btn")) {
        LoadProxyList();
    } else if (is("name_api_copy_btn")) {
        if (!toolkit::SetClipboardText(ControlText("name_api_url_edit"))) {
            TARVEL_LOG(services::log::kWarn, "复制到剪切板失败，请重新复制~");
        }
    } else if (is("name_caption_refresh_btn")) {
        Ask(core::RequestKind::kAccountInfo, {});
    }
}

void CMainDlg::HandleMenuCommand(int id) {
    if (id == 1) BindSelected(std::nullopt);
    if (id == 6) TrayExit();
    if (id == 7) {
        ShowWindow();
        RestoreAndRaise();
    }
}

void CMainDlg::HandleMouseDown(toolkit::CControl* hit) {
    const QString name = hit ? hit->Name() : QString();
    if (name == QLatin1String("name_caption_username_icon") || name == QLatin1String("name_caption_username") ||
        name == QLatin1String("name_caption_sanjiao")) {
        if (accountPage_) {
            accountPage_->move(kAccountPageOrigin);  // a child window: main window coordinates
            accountPage_->ShowWindow();
            accountPage_->raise();
        }
        return;
    }
    if (accountPage_) accountPage_->HideWindow();
    if (!NameIn(name, kPickerPanels, 4) && !NameIn(name, kPickerLists, 4)) {
        for (const char* panel : kPickerPanels) ShowControl(panel, false);
    }
    const bool languageButton = name == QLatin1String("name_language_btn") ||
                                name == QLatin1String("name_language_icon") ||
                                name == QLatin1String("name_language_text") ||
                                name == QLatin1String("name_language_sanjiao");
    if (languageButton) {
        if (auto* button = FindChildByName(QStringLiteral("name_language_btn")); button) {
            if (auto* panel = FindChildByName(QStringLiteral("name_language_wnd"))) {
                // The button's left edge in window coordinates: the list drops down under it.
                panel->SetAttribute("pos", QStringLiteral("%1,34,@139,@92").arg(button->WindowRect().left() - 36));
            }
        }
    } else if (name != QLatin1String("name_language_wnd") && name != QLatin1String("name_language_list")) {
        ShowControl("name_language_wnd", false);
    }
}

void CMainDlg::ShowLocalApiPortInExamples() {
    // The API page's sample links name the port the local API really listens on.
    const QString sample = QStringLiteral("http://127.0.0.1:21100/");
    const QString port = Widen(model_->LocalApiPort());
    if (port.isEmpty()) return;
    for (toolkit::CControl* text : toolkit::ChildrenOfType<toolkit::CControl>(this)) {
        if (text->Kind() == toolkit::EControlKind::Text && text->GetRawText().startsWith(sample)) {
            text->SetText(QString(text->GetRawText()).replace(QStringLiteral(":21100/"), QLatin1Char(':') + port + QLatin1Char('/')));
        }
    }
}

void CMainDlg::HideDropDowns() {
    if (accountPage_) accountPage_->HideWindow();
    for (const char* panel : kPickerPanels) ShowControl(panel, false);
    ShowControl("name_language_wnd", false);
}

void CMainDlg::changeEvent(QEvent* event) {
    // The drop-downs close when the user turns to another window.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) HideDropDowns();
    CHostWnd::changeEvent(event);
}

void CMainDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        HideDropDowns();
        return;
    }
    CHostWnd::keyPressEvent(event);
}

void CMainDlg::OnSignedIn() {
    TARVEL_LOG(services::log::kInfo, "signed in, account id " + model_->GetValue(core::RequestKind::kLogin, core::ValueMode::kDataField, "id"));
    if (accountPage_) accountPage_->SetAccountId(model_->GetValue(core::RequestKind::kLogin, core::ValueMode::kDataField, "id"));
    SetControlText("name_caption_username", Widen(model_->GetValue(core::RequestKind::kLogin, core::ValueMode::kDataField, "email")));
    session_->OnSignedIn();
}

void CMainDlg::Ask(core::RequestKind kind, const core::ParamMap& params) {
    askedWith_[kind] = model_->GetValue(kind, core::ValueMode::kWholeText, "");
    model_->Request(kind, params);
}

void CMainDlg::LoadProxyList() {
    Ask(core::RequestKind::kDatacenterList, {{"status", "1"},
                                            {"country_code", countryCode_},
                                            {"product_type", "25"},
                                            {"size", "0"},
                                            {"ip", Narrow(ControlText("name_mid_zip_edit"))}});
}

void CMainDlg::RebuildApiLink() {
    if (!session_) return;
    forwarding::ApiLinkInputs in;
    in.host = session_->ApiLinkBase().empty() ? model_->LocalApiAddress() : session_->ApiLinkBase();
    if (session_->ApiLinkBase().empty() && model_->LocalIp().empty()) {
        // No adapter with a default route: a link without a host would lead nowhere.
        SetControlText("name_api_url_edit", Tr(QStringLiteral("No network address to offer; set TARVEL_LOCAL_IP")));
        return;
    }
    in.num = Narrow(ControlText("name_api_num_edit"));
    in.ip = Narrow(ControlText("name_mid_zip_edit"));
    in.countryShown = Narrow(ControlText("name_country_text"));
    in.countryCode = countryCode_;
    in.stateShown = Narrow(ControlText("name_state_text"));
    in.stateValue = stateName_;
    in.cityShown = Narrow(ControlText("name_city_text"));
    in.cityValue = cityName_;
    in.type = Narrow(ControlText("name_type_text"));
    SetControlText("name_api_url_edit", Widen(forwarding::BuildApiLink(in)));
}

void CMainDlg::OnPickerChanged(int kind, const QString& text) {
    const std::string country = Narrow(ControlText("name_country_text"));
    const std::string state = Narrow(ControlText("name_state_text"));
    if (kind == 0) {
        ShowControl("name_country_list_wnd", true);
        if (text.isEmpty()) {
            countryCode_.clear();
            countryName_.clear();
            stateName_.clear();
            cityName_.clear();
            if (!ControlText("name_state_text").isEmpty()) SetControlText("name_state_text", QString());
            if (!ControlText("name_city_text").isEmpty()) SetControlText("name_city_text", QString());
        }
        model_->FilterRegions(core::RequestKind::kSearchCountries, Narrow(text), {}, {});
        if (countryAdapter_) countryAdapter_->NotifyDataSetChanged();
    } else if (kind == 1) {
        ShowControl("name_state_list_wnd", true);
        if (text.isEmpty()) {
            stateName_.clear();
            cityName_.clear();
            if (!ControlText("name_city_text").isEmpty()) SetControlText("name_city_text", QString());
        }
        model_->FilterRegions(core::RequestKind::kSearchStates, country, Narrow(text), {});
        if (stateAdapter_) stateAdapter_->NotifyDataSetChanged();
    } else {
        ShowControl("name_city_list_wnd", true);
        if (text.isEmpty()) cityName_.clear();
        model_->FilterRegions(core::RequestKind::kSearchCities, country, state, Narrow(text));
        if (cityAdapter_) cityAdapter_->NotifyDataSetChanged();
    }
    RebuildApiLink();
}

void CMainDlg::SelectRegion(int kind, const core::RegionRecord& region) {
    countryCode_ = region.code;
    countryName_ = region.name;
    stateName_ = kind >= 1 ? region.state : std::string();
    cityName_ = kind >= 2 ? region.city : std::string();
    SetControlText("name_country_text", Widen(region.name));
    if (kind >= 1) SetControlText("name_state_text", Widen(region.state));
    if (kind >= 2) SetControlText("name_city_text", Widen(region.city));
    for (int level = 0; level <= kind; ++level) ShowControl(kPickerPanels[level], false);
    RebuildApiLink();
}

void CMainDlg::SelectDataType(const QString& type) {
    SetControlText("name_type_text", type);
    ShowControl("name_type_list_wnd", false);
    RebuildApiLink();
}

void CMainDlg::ShowBindMenu(int row, const QPoint& globalPos) {
    const std::string rangeText = session_->OpenBindMenu();
    if (row >= 0) {
        if (auto* list = FindChildByName2<toolkit::CListView>(QStringLiteral("name_proxy_list"))) list->SetSel(row, false);
    }
    bindMenu_ = std::make_unique<toolkit::CMenu>();
    if (!bindMenu_->LoadMenu(QStringLiteral("smenu:menu_bind_port"))) return;
    menuPortAdapter_ = std::make_shared<CMenuUsedPort>(*this);
    if (auto* list = bindMenu_->FindChildByName2<toolkit::CListView>(QStringLiteral("name_menu_port_list"))) {
        list->SetAdapter(menuPortAdapter_);
    }
    if (auto* text = bindMenu_->FindChildByName(QStringLiteral("name_menu_text"))) text->SetText(Widen(rangeText));
    bindMenu_->TrackPopup(globalPos, this);
}

namespace {

std::string Field(const ProxyRecord& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? std::string() : it->second;
}

// Two records of one proxy: the same service id, or without ids the same address and port.
bool SameProxy(const ProxyRecord& a, const ProxyRecord& b) {
    const std::string idA = Field(a, "id"), idB = Field(b, "id");
    if (!idA.empty() && !idB.empty()) return idA == idB;
    return Field(a, "ip") == Field(b, "ip") && Field(a, "port") == Field(b, "port");
}

// "listenAddr:listenPort" of the first saved binding of the proxy; empty when none.
std::string SavedListen(const std::vector<ProxyRecord>& saved, const ProxyRecord& proxy) {
    for (const ProxyRecord& record : saved) {
        if (SameProxy(record, proxy)) return Field(record, "listenAddr") + ":" + Field(record, "listenPort");
    }
    return {};
}

}  // namespace

void CMainDlg::BindSelected(std::optional<size_t> portRow) {
    auto* list = FindChildByName2<toolkit::CListView>(QStringLiteral("name_proxy_list"));
    const ProxyRecord* proxy = list && proxyAdapter_ ? proxyAdapter_->RecordAt(list->GetSel()) : nullptr;
    if (!proxy || !todayAdapter_ || session_->ApiBatch()) {
        // Nothing to bind: the session skips it as before.
        portRow ? session_->ChoosePortFromList(*portRow) : session_->ConnectSelected(false);
        return;
    }
    const std::string ip = Field(*proxy, "ip");
    std::string country = Field(*proxy, language_ == 1 ? "country_name_zh_cn" : "country_name_en");
    if (country.empty()) country = Field(*proxy, "country_name_en");
    const auto& saved = todayAdapter_->AllRecords();
    if (const std::string where = SavedListen(saved, *proxy); !where.empty()) {
        if (bindMenu_) bindMenu_->Close();
        ShowToast(Tr(QStringLiteral("%1 is already bound to %2")).arg(Widen(ip), Widen(where)));
        return;
    }
    if (!portRow) {
        session_->ConnectSelected(false);
        ReportBind(ip, country);
        return;
    }
    const uint16_t first = model_->FirstPort();
    const auto scan = forwarding::ScanPorts(first, forwarding::RangeEnd(first, model_->PortCount()));
    if (*portRow >= scan.size()) return;
    const auto [port, free] = *std::next(scan.begin(), static_cast<long>(*portRow));
    if (!free) {
        if (bindMenu_) bindMenu_->Close();
        const std::string portText = std::to_string(port);
        std::string boundTo;
        for (const ProxyRecord& record : saved) {
            if (Field(record, "listenPort") == portText && Field(record, "listenAddr") == forwarding::kLoopback) {
                boundTo = Field(record, "ip");
            }
        }
        if (boundTo.empty()) {
            ShowToast(Tr(QStringLiteral("Port %1 is in use by another program")).arg(port));
            return;
        }
        const QString question = Tr(QStringLiteral("Port %1 already forwards to %2. Replace it with %3?"))
                                     .arg(QString::number(port), Widen(boundTo), Widen(ip));
        if (toolkit::MessageBox(this, question, Tr(QStringLiteral("Replace binding")),
                                toolkit::kMbYesNo | toolkit::kMbIconQuestion) != toolkit::kIdYes) {
            return;
        }
    }
    session_->ChoosePortFromList(*portRow);
    ReportBind(ip, country);
}

void CMainDlg::ReportBind(const std::string& ip, const std::string& country) {
    const std::string port = session_->ChosenPort();
    if (port.empty()) {
        ShowToast(Tr(QStringLiteral("No free port in the range; add ports in Setting")));
        return;
    }
    for (const auto& entry : model_->SnapshotPortTable()) {
        if (entry.port == port && entry.state == "Used" && entry.bindIp == ip) {
            ShowToast(QStringLiteral("%1:%2 → %3 (%4)").arg(Widen(entry.localIp), Widen(port), Widen(ip), Widen(country)));
            return;
        }
    }
    ShowToast(Tr(QStringLiteral("The relay on port %1 could not start")).arg(Widen(port)));
}

void CMainDlg::OpenPopupPage(toolkit::CHostWnd* page, const std::function<void()>& refresh) {
    if (!page) return;
    SetShadow(true);
    // Owned pages are child windows: centre them in the main window's own coordinates.
    page->move((width() - page->width()) / 2, (height() - page->height()) / 2);
    page->ShowWindow();
    page->raise();
    page->setFocus();  // Escape closes it
    if (refresh) refresh();
}

void CMainDlg::ReturnToLogin() {
    const std::string word = model_ ? model_->CommandLine() : std::string();
    const int page = word == "change" ? 1 : word == "change1" ? 2 : -1;
    if (page > 0) {
        TARVEL_LOG(services::log::kInfo, "the last session ended (started with \"" + word + "\"): tip page " +
                                             std::to_string(page) + " shown before the login window");
        SetShadow(true);
        lastTipPage_ = page;
        QPointer<CTipDlg> tip = new CTipDlg(page);
        tip->DoModal(this);
        if (tip) tip->deleteLater();
        TARVEL_LOG(services::log::kInfo, "tip page " + std::to_string(page) + " closed");
    }
    SetShadow(false);
    if (login_) {
        login_->ShowWindow();
        login_->raise();
        TARVEL_LOG(services::log::kInfo, "login window shown");
    }
}

void CMainDlg::CloseApplication() {
    if (model_) model_->Shutdown();
    DestroyWindow();
}

void CMainDlg::ShowToast(const std::string& text) { ShowToast(Widen(text)); }

void CMainDlg::ShowToast(const QString& text) {
    if (text.isEmpty()) return;
    TARVEL_LOG(services::log::kInfo, "toast: " + Narrow(text));
    toolkit::ShowToast(this, text);
}

void CMainDlg::MinimizeToTray() {
    Minimize();
    // Without a tray the window stays minimised on the task bar, so it can always come back.
    auto* tray = FindTrayIcon(kTrayIconId);
    if (tray && tray->IsVisible() && QSystemTrayIcon::isSystemTrayAvailable()) HideWindow();
}

void CMainDlg::TrayExit() {
    restartAfterSignOut_ = false;
    SetTimer(kExitTimerId, kExitTimerMs);
    model_->Request(core::RequestKind::kLogout, {});
}

void CMainDlg::SetShadow(bool shown) {
    ShowControl("name_shadow_bg", shown);
    if (shown) {
        if (auto* shadow = FindChildByName(QStringLiteral("name_shadow_bg"))) shadow->raise();
    }
}

void CMainDlg::SetControlText(const char* name, const QString& text) {
    if (auto* control = FindChildByName(QString::fromLatin1(name))) control->SetText(text);
}

QString CMainDlg::ControlText(const char* name) const {
    auto* control = FindChildByName(QString::fromLatin1(name));
    return control ? control->GetText() : QString();
}

void CMainDlg::ShowControl(const char* name, bool shown) {
    if (auto* control = FindChildByName(QString::fromLatin1(name))) control->SetAttribute("show", shown ? "1" : "0");
}

void CMainDlg::ToggleControl(const char* name) {
    if (auto* control = FindChildByName(QString::fromLatin1(name))) {
        control->SetAttribute("show", control->isVisibleTo(this) ? "0" : "1");
    }
}

}  // namespace tarvel::ui
