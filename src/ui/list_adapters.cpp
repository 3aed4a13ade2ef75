/*
 * Feeds the main window's lists from the model and the session, and sends clicks back to the main
 * window. Proxy records are parsed on the first request and kept until Refresh, while the region
 * pickers ask the model afresh on every call, and the port rows are read once per adapter. Cells
 * are found by name in the row item, and a missing one is logged and skipped. The bind menu's
 * helpers turn the session's fixed texts into the window's language.
 */
#include "ui/list_adapters.h"

#include <time.h>

#include "api/envelope.h"
#include "vocabulary/vocabulary.h"
#include "forwarding/saved_forwards.h"
#include "ui/control_binding.h"
#include "ui/main_dlg.h"
#include "toolkit/translator.h"
#include "ui/view_util.h"

namespace tarvel::ui {
namespace {

void SetItemText(toolkit::CControl* item, const char* name, const QString& text) {
    if (auto* control = BindControlIn(*item, QStringLiteral("row of ") + item->Context(), name)) control->SetText(text);
}

}  // namespace

std::string FormatTimestamp(const std::string& seconds) {
    // At most 18 characters keeps std::stoll within 64 bits, so it cannot throw for overflow; the
    // digit check below rules out its other exception. A lone "-" has no digits and gives an empty
    // result.
    if (seconds.empty() || seconds.size() > 18) return {};
    size_t start = seconds[0] == '-' ? 1 : 0;
    if (start == seconds.size()) return {};
    for (size_t i = start; i < seconds.size(); ++i) {
        if (seconds[i] < '0' || seconds[i] > '9') return {};
    }
    const time_t value = static_cast<time_t>(std::stoll(seconds));
    struct tm local {};
    if (!localtime_r(&value, &local)) return {};
    char text[64];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

// Language 1 gives Chinese and any other number English. "0" and "2" share one Chinese text but
// differ in English.
std::optional<std::string> StatusText(const std::string& status, int language) {
    const bool chinese = language == 1;
    if (status == "1") return chinese ? "正常" : "normal";
    if (status == "2") return chinese ? "维护" : "maintained";
    if (status == "0") return chinese ? "维护" : "remove";
    return std::nullopt;
}

void FillProxyRow(const ProxyRecord& record, int language, toolkit::CControl* item) {
    auto value = [&record](const char* key) {
        const auto it = record.find(key);
        return it == record.end() ? std::string() : it->second;
    };
    // One item paints every row, so each cell is set for every record, empty when it has no value.
    const std::string status = value("ip_status");
    // Cell names do not tell the content: name_state shows the creation time, name_city the expiry
    // time and name_zip the status.
    const std::pair<const char*, std::string> cells[] = {
        {"name_proxy_ip", value("ip")},
        {"name_country", value(language == 1 ? "country_name_zh_cn" : "country_name_en")},
        {"name_state", FormatTimestamp(value("created_timestamp"))},
        {"name_city", FormatTimestamp(value("expired_timestamp"))},
        {"name_zip", StatusText(status, language).value_or(std::string())}};
    for (const auto& [name, text] : cells) SetItemText(item, name, Widen(text));
}

// The result is kept even when it is empty or there was no model, so later calls do not parse
// again until Refresh. References and pointers into the records end with the next parse.
const std::vector<ProxyRecord>& CProxyTodayList::Records() {
    if (parsed_) return records_;
    records_.clear();
    if (auto model = Model()) {
        if (kind_ == 0) {
            // The two replies differ in shape: this one holds its records one level deeper and
            // needs the nested reader.
            api::GetNestedRecordList(model->GetValue(core::RequestKind::kDatacenterList, core::ValueMode::kWholeText, ""), records_);
        } else {
            api::GetRecordList(model->GetValue(vocabulary::RequestKind::kForwards, core::ValueMode::kWholeText, ""), records_);
        }
    }
    parsed_ = true;
    return records_;
}

void CProxyTodayList::Refresh() {
    // The flag is cleared before the notification, so rows requested during it come from newly
    // parsed data.
    parsed_ = false;
    NotifyDataSetChanged();
}

int CProxyTodayList::GetCount() { return static_cast<int>(Records().size()); }

void CProxyTodayList::GetView(int position, toolkit::CControl* item) {
    const auto& records = Records();
    if (position < 0 || position >= static_cast<int>(records.size())) return;
    FillProxyRow(records[static_cast<size_t>(position)], main_.Language(), item);
}

// Gives "ip:port", or the address alone when the port is missing or empty. Without an address
// there is nothing to copy, even if a port is present.
QString CProxyTodayList::CopyText(int position) {
    const ProxyRecord* record = RecordAt(position);
    if (!record) return {};
    const auto ip = record->find("ip");
    if (ip == record->end() || ip->second.empty()) return {};
    const auto port = record->find("port");
    return Widen(port == record->end() || port->second.empty() ? ip->second : ip->second + ":" + port->second);
}

std::string CProxyTodayList::RecordText(int position) {
    const auto& records = Records();
    if (records.empty() || position < 0 || position >= static_cast<int>(records.size())) return {};
    return forwarding::OneRecordJson(records[static_cast<size_t>(position)]);
}

const ProxyRecord* CProxyTodayList::RecordAt(int position) {
    const auto& records = Records();
    if (position < 0 || position >= static_cast<int>(records.size())) return nullptr;
    return &records[static_cast<size_t>(position)];
}

namespace {

// Returns a copy of the list as filtered at this moment. Callers check their position against
// their own copy, since the filter may have changed since the row count was taken.
std::vector<core::RegionRecord> Shown(int kind) {
    auto model = Model();
    if (!model) return {};
    if (kind == 0) return model->ShownCountries();
    if (kind == 1) return model->ShownStates();
    return model->ShownCities();
}

}  // namespace

int CCountryStateCity::GetCount() { return static_cast<int>(Shown(kind_).size()); }

void CCountryStateCity::GetView(int position, toolkit::CControl* item) {
    const auto shown = Shown(kind_);
    if (position < 0 || position >= static_cast<int>(shown.size())) return;
    const auto& r = shown[static_cast<size_t>(position)];
    SetItemText(item, "name_text", Widen(kind_ == 0 ? r.name : kind_ == 1 ? r.state : r.city));
}

void CCountryStateCity::OnItemClick(int position) {
    const auto shown = Shown(kind_);
    if (position < 0 || position >= static_cast<int>(shown.size())) return;
    main_.SelectRegion(kind_, shown[static_cast<size_t>(position)]);
}

void CDataTypeAdapter::GetView(int position, toolkit::CControl* item) {
    SetItemText(item, "name_text", position == 0 ? QStringLiteral("json") : QStringLiteral("txt"));
}

void CDataTypeAdapter::OnItemClick(int position) {
    main_.SelectDataType(position == 0 ? QStringLiteral("json") : QStringLiteral("txt"));
}

void CEnglishChinese::GetView(int position, toolkit::CControl* item) {
    // The text is found by id 1 here, not by name, and a template without it is passed over with
    // no log line.
    if (auto* text = item->FindChildById(1)) {
        text->SetText(position == 0 ? QStringLiteral("简体中文") : QStringLiteral("English"));
    }
}

void CEnglishChinese::OnItemClick(int position) {
    // Positions must map to the same names as in GetView, or a click would switch to the language
    // not shown.
    main_.SwitchLanguage(position == 0 ? QStringLiteral("简体中文") : QStringLiteral("English"));
}

const std::vector<std::string>& CMenuUsedPort::Rows() {
    // The optional tells "not read yet" from "read and empty", so an empty list is not requested
    // again. Keeping the rows also keeps positions steady between drawing and clicking.
    if (!rows_) rows_ = main_.Session().PortMenuRows();
    return *rows_;
}

int CMenuUsedPort::GetCount() { return static_cast<int>(Rows().size()); }

void CMenuUsedPort::GetView(int position, toolkit::CControl* item) {
    const auto& rows = Rows();
    if (position < 0 || position >= static_cast<int>(rows.size())) return;
    SetItemText(item, "name_menu_port", PortMenuRow(rows[static_cast<size_t>(position)]));
}

namespace {

QString MenuTr(const char* text) {
    return toolkit::CTranslatorManager::Instance().Tr(QStringLiteral("menu_bind_port"), QString::fromUtf8(text));
}

}  // namespace

BindMenuControls FindBindMenuControls(const toolkit::CMenu& menu, int connectId) {
    const QString where = QStringLiteral("menu smenu:menu_bind_port");
    BindMenuControls found;
    found.portList = BindControlIn<toolkit::CListView>(menu, where, "name_menu_port_list");
    found.rangeText = BindControlIn(menu, where, "name_menu_text");
    found.connect = menu.ItemById(connectId);
    // Menu items are looked up by number, so the log line names this one as "item" and its id.
    if (!found.connect) LogMissingControl(where, ("item " + std::to_string(connectId)).c_str());
    return found;
}

QString PortMenuTitle(const std::string& sessionText) {
    // Takes what follows the last space, so "Forword 30000-30060" yields "30000-30060"; text
    // without a space is used whole. The range goes in after translation, which lets one table
    // entry serve all ranges.
    const size_t space = sessionText.rfind(' ');
    const std::string range = space == std::string::npos ? sessionText : sessionText.substr(space + 1);
    return MenuTr("Forward %1").arg(Widen(range));
}

QString PortMenuRow(const std::string& sessionRow) {
    const size_t open = sessionRow.find('(');
    if (open == std::string::npos) return Widen(sessionRow);
    // Must match the session's suffix exactly; any other text from the bracket on counts as used.
    // "30000(空闲)" splits at index 5 into "30000" and the free state. A row without a bracket is
    // shown as it is.
    const bool free = sessionRow.compare(open, std::string::npos, "(空闲)") == 0;
    return Widen(sessionRow.substr(0, open)) + MenuTr(free ? "(free)" : "(used)");
}

void CMenuUsedPort::OnItemClick(int position) {
    // The row's position is passed on as the index to bind, so the rows must stay in the session's
    // order.
    if (position >= 0) main_.BindSelected(static_cast<size_t>(position));
}

}  // namespace tarvel::ui
