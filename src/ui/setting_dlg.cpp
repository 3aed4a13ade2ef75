/*
 * Runs the settings page: the number of ports offered, the list of those ports with their state,
 * and the autostart box. OnInit puts the stored count into the model before the list gets its
 * adapter, so the list's first scan covers the restored range. The adapter keeps one scan until
 * Rescan drops it. ApplyCount checks the count, saves it, sets the model's range and only then
 * refreshes, because a scan taken earlier would list the old range.
 */
#include "ui/setting_dlg.h"

#include "forwarding/api_link.h"
#include "forwarding/port_table.h"
#include "services/autostart.h"
#include "core/client_config.h"
#include "services/logger.h"
#include "ui/control_binding.h"
#include "ui/view_util.h"
#include "toolkit/toast.h"
#include "toolkit/widgets.h"

namespace tarvel::ui {
// The range as the model holds it: its table takes the range (filled when empty), and one look
// at the system gives each port's state.
const std::vector<std::pair<uint16_t, bool>>& CSettingUsedPort::Ports() {
    // The optional tells "not looked yet" from "looked and found nothing". It is filled before the
    // model is asked, so without a model an empty list is kept until the next Rescan, and the
    // reference returned below is valid either way.
    if (!ports_) {
        ports_.emplace();
        if (auto model = Model()) {
            const forwarding::PortAvailability scan = model->ScanPortRange();
            ports_->assign(scan.begin(), scan.end());
        }
    }
    return *ports_;
}

void CSettingUsedPort::Rescan() {
    // The old scan must go before the notification, or a list that re-reads at once would get the
    // old rows again.
    ports_.reset();
    NotifyDataSetChanged();
}

int CSettingUsedPort::GetCount() { return static_cast<int>(Ports().size()); }

void CSettingUsedPort::GetView(int position, toolkit::CControl* item) {
    const auto& ports = Ports();
    // A position outside the current scan leaves the item as it is.
    if (position < 0 || position >= static_cast<int>(ports.size())) return;
    const auto& [number, free] = ports[static_cast<size_t>(position)];
    const QString row = QStringLiteral("row of ") + item->Context();
    if (auto* port = BindControlIn(*item, row, "name_used_port")) {
        port->SetText(QStringLiteral(" %1 ").arg(number));
    }
    if (auto* state = BindControlIn(*item, row, "name_used_port_state")) {
        state->SetText(free ? QStringLiteral("can be used") : QStringLiteral("can not be used"));
    }
}

CSettingDlg::CSettingDlg() : CHostWnd(QStringLiteral("LAYOUT:page_setting")) {}

void CSettingDlg::OnInit() {
    beginEdit_ = BindControl(*this, "name_begin_port_edit");
    countEdit_ = BindControl(*this, "name_port_number_port_edit");
    const int stored = core::config::SavedPortCount();
    // A stored count that is not accepted leaves both the model's range and the text of the edit
    // untouched. The restored range starts at the default first port, whatever the begin edit
    // holds.
    if (auto accepted = forwarding::AcceptStoredPortCount(stored)) {
        if (auto model = Model()) model->SetPortRange(forwarding::kDefaultFirstPort, *accepted);
        if (countEdit_) countEdit_->SetText(QString::number(*accepted));
    }
    adapter_ = std::make_shared<CSettingUsedPort>();
    if (auto* list = BindControl<toolkit::CListView>(*this, "name_used_port_list")) {
        list->SetAdapter(adapter_);
    }
    // The refusal of a count sits under the count edit.
    countMessage_ = new toolkit::CControl(toolkit::EControlKind::Text, this);
    countMessage_->setObjectName(QStringLiteral("name_port_number_message"));
    countMessage_->SetAttribute("pos", "218,90,@242,@14");
    countMessage_->SetAttribute("font", "size:11");
    countMessage_->SetAttribute("colorText", "#FE6863");
    countMessage_->SetContext(TranslationContext());
    // Hidden until ShowCountMessage gets a text.
    countMessage_->SetAttribute("show", "0");
    LayoutChildren();
    // The change subscription belongs to CEdit, while the member is held as a plain control; the
    // cast also gives null when the control was not found. Any edit of the count clears the last
    // refusal.
    if (auto* edit = dynamic_cast<toolkit::CEdit*>(countEdit_)) {
        edit->SubscribeChange([this](const QString&) { ShowCountMessage(QString()); });
    }

    // Escape and Enter run the same handlers as the two buttons registered below.
    SetEscapeCommand(QStringLiteral("name_setting_close"));
    SetEnterCommand(QStringLiteral("name_setting_used_btn"));
    OnCommand(QStringLiteral("name_setting_close"), [this] {
        HideWindow();
        if (onClose_) onClose_();
    });
    OnCommand(QStringLiteral("name_setting_used_btn"), [this] { ApplyCount(); });

    // "Start with the desktop" shows whether the desktop's autostart entry is there and on.
    if (auto* autostart = BindControl(*this, "name_setting_autostart")) {
        autostart->SetCheck(services::IsAutostartEnabled());
        OnCommand(QStringLiteral("name_setting_autostart"), [autostart] {
            // The handler takes the box's check as the wanted state and makes the desktop follow
            // it.
            const auto done = autostart->IsChecked() ? services::EnableAutostart(services::AutostartProgram())
                                                     : services::DisableAutostart();
            if (done) return;
            TARVEL_LOG(services::log::kWarn, "start with the desktop: " + done.Error());
            // After a failure the box is set from the desktop's actual state rather than just
            // flipped back, so it shows what is really in place.
            autostart->SetCheck(services::IsAutostartEnabled());
        });
    }
}

void CSettingDlg::ShowCountMessage(const QString& text) {
    // The message control exists only once OnInit has run.
    if (!countMessage_) return;
    countMessage_->SetText(text);
    countMessage_->SetAttribute("show", text.isEmpty() ? "0" : "1");
}

QString CSettingDlg::CountMessage() const {
    // isVisibleTo(this) ignores whether the page itself is shown, so a message still counts while
    // the page is hidden.
    return countMessage_ && countMessage_->isVisibleTo(this) ? countMessage_->GetText() : QString();
}

bool CSettingDlg::ApplyCount() {
    if (!beginEdit_ || !countEdit_) return false;
    const QString countText = countEdit_->GetText().trimmed();
    bool digits = !countText.isEmpty();
    // Each character must be a digit, so "12a" and "-5" are refused whatever number LeadingInt
    // reads from them. An empty text is refused too, and the range check below turns away 0 and
    // 30001.
    for (QChar c : countText) digits = digits && c.isDigit();
    const int count = forwarding::LeadingInt(Narrow(countText));
    if (!digits || count < kMinCount || count > kMaxCount) {
        ShowCountMessage(Tr(QStringLiteral("Enter a number from %1 to %2")).arg(kMinCount).arg(kMaxCount));
        return false;
    }
    const int begin = forwarding::LeadingInt(Narrow(beginEdit_->GetText()));
    // The count applies to this run either way; the line says when it will not outlast it.
    ShowCountMessage(core::config::SavePortCount(count)
                         ? QString()
                         : Tr(QStringLiteral("The setting could not be saved to config.dat")));
    if (auto model = Model()) model->SetPortRange(static_cast<uint16_t>(begin), count);
    Refresh();
    toolkit::ShowToast(Owner() ? Owner() : this, Tr(QStringLiteral("Ports offered: %1 from %2")).arg(count).arg(begin));
    return true;
}

void CSettingDlg::Refresh() {
    // Before OnInit there is no adapter, and a refresh does nothing.
    if (adapter_) adapter_->Rescan();
}

}  // namespace tarvel::ui
