// The adapters of the main window's lists: the proxy lists (data-centre proxies and the bound
// proxies), the country/state/city pickers, the extraction link type, the language list and the
// port list of the bind menu.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/list_view.h"
#include "toolkit/menu.h"

namespace tarvel::ui {

class CMainDlg;

using ProxyRecord = std::map<std::string, std::string>;

// "%Y-%m-%d %H:%M:%S" in local time for a decimal count of seconds since 1970; empty for any
// other text.
std::string FormatTimestamp(const std::string& seconds);
// The status column for "ip_status" in a language (1 Chinese, 0 English); nullopt for a value
// without a text.
std::optional<std::string> StatusText(const std::string& status, int language);
// Sets every cell of a proxy-list item (address, country in the language, created and expiry
// time, status) from one record; a cell whose value is missing or unknown is cleared.
void FillProxyRow(const ProxyRecord& record, int language, toolkit::CControl* item);

// Kind 0: the data-centre list (RequestKind::kDatacenterList, records one level down); kind 1: the
// saved bindings (RequestKind::kForwards). The parsed records are kept until the main window says the data
// changed (Refresh).
class CProxyTodayList : public toolkit::CListAdapterBase {
public:
    CProxyTodayList(CMainDlg& main, int kind) : main_(main), kind_(kind) {}
    int GetCount() override;
    void GetView(int position, toolkit::CControl* item) override;
    // A click selects the row only.
    void OnItemClick(int) override {}
    // Ctrl+C on a row: the proxy's address.
    QString CopyText(int position) override;
    // Drops the parsed records and redraws.
    void Refresh();
    // Record i as a one-record list text in the saved-forwards form; empty when there is none.
    std::string RecordText(int position);
    // Record i; nullptr when there is none.
    const ProxyRecord* RecordAt(int position);
    const std::vector<ProxyRecord>& AllRecords() { return Records(); }

private:
    const std::vector<ProxyRecord>& Records();

    CMainDlg& main_;
    int kind_;
    bool parsed_ = false;
    std::vector<ProxyRecord> records_;
};

class CProxyList : public CProxyTodayList {
public:
    explicit CProxyList(CMainDlg& main) : CProxyTodayList(main, 0) {}
};

class CTodayList : public CProxyTodayList {
public:
    explicit CTodayList(CMainDlg& main) : CProxyTodayList(main, 1) {}
};

// Kind 0 countries, 1 states, 2 cities: the list as the model shows it after filtering.
class CCountryStateCity : public toolkit::CListAdapterBase {
public:
    CCountryStateCity(CMainDlg& main, int kind) : main_(main), kind_(kind) {}
    int GetCount() override;
    void GetView(int position, toolkit::CControl* item) override;
    void OnItemClick(int position) override;

private:
    CMainDlg& main_;
    int kind_;
};

class CCountry : public CCountryStateCity {
public:
    explicit CCountry(CMainDlg& main) : CCountryStateCity(main, 0) {}
};
class CState : public CCountryStateCity {
public:
    explicit CState(CMainDlg& main) : CCountryStateCity(main, 1) {}
};
class CCity : public CCountryStateCity {
public:
    explicit CCity(CMainDlg& main) : CCountryStateCity(main, 2) {}
};

// "json" and "txt": the format of the extraction link.
class CDataTypeAdapter : public toolkit::CListAdapterBase {
public:
    explicit CDataTypeAdapter(CMainDlg& main) : main_(main) {}
    int GetCount() override { return 2; }
    void GetView(int position, toolkit::CControl* item) override;
    void OnItemClick(int position) override;

private:
    CMainDlg& main_;
};

// "简体中文" and "English".
class CEnglishChinese : public toolkit::CListAdapterBase {
public:
    explicit CEnglishChinese(CMainDlg& main) : main_(main) {}
    int GetCount() override { return 2; }
    void GetView(int position, toolkit::CControl* item) override;
    void OnItemClick(int position) override;

private:
    CMainDlg& main_;
};

// The ports of the range with their state, in the bind menu: the rows of the look the menu took
// when it opened, read once.
// The bind menu's range line in the window's language: the session's "Forword 30000-30060"
// becomes "Forward 30000-30060" or "转发端口 30000-30060".
QString PortMenuTitle(const std::string& sessionText);
// One row of the bind menu's port list: the session's "30000(空闲)" or "30000(已用)" with its state
// in the window's language.
QString PortMenuRow(const std::string& sessionRow);

// The bind menu's controls ("smenu:menu_bind_port"): its port list, its range line and its
// "Connect" item; each one the menu lacks is logged once, as the views log theirs.
struct BindMenuControls {
    toolkit::CListView* portList = nullptr;
    toolkit::CControl* rangeText = nullptr;
    toolkit::CControl* connect = nullptr;
};
BindMenuControls FindBindMenuControls(const toolkit::CMenu& menu, int connectId);

class CMenuUsedPort : public toolkit::CListAdapterBase {
public:
    explicit CMenuUsedPort(CMainDlg& main) : main_(main) {}
    int GetCount() override;
    void GetView(int position, toolkit::CControl* item) override;
    void OnItemClick(int position) override;

private:
    const std::vector<std::string>& Rows();

    CMainDlg& main_;
    std::optional<std::vector<std::string>> rows_;
};

}  // namespace tarvel::ui
