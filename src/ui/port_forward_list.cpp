#include "ui/port_forward_list.h"

#include "services/logger.h"
#include "toolkit/toast.h"
#include "ui/view_util.h"

namespace tarvel::ui {

const std::vector<forwarding::PortEntry>& CPortForwardListAdapter::Table() {
    if (!table_) {
        auto model = Model();
        table_ = model ? model->SnapshotPortTable() : std::vector<forwarding::PortEntry>();
    }
    return *table_;
}

void CPortForwardListAdapter::Reload() {
    table_.reset();
    NotifyDataSetChanged();
}

int CPortForwardListAdapter::GetCount() { return static_cast<int>(Table().size()); }

void CPortForwardListAdapter::GetView(int position, toolkit::CControl* item) {
    const auto& table = Table();
    if (position < 0 || position >= static_cast<int>(table.size())) return;
    const auto& entry = table[static_cast<size_t>(position)];
    const std::pair<const char*, const std::string*> cells[] = {
        {"name_ProtForwardList_local_ip", &entry.localIp}, {"name_ProtForwardList_port", &entry.port},
        {"name_ProtForwardList_state", &entry.state},      {"name_ProtForwardList_bind_ip", &entry.bindIp},
        {"name_ProtForwardList_city", &entry.city}};
    for (const auto& [name, value] : cells) {
        if (auto* text = item->FindChildByName(QString::fromLatin1(name))) text->SetText(Widen(*value));
    }
}

CPortForwardList::CPortForwardList() : CHostWnd(QStringLiteral("LAYOUT:page_port_forward_list")) {}

void CPortForwardList::OnInit() {
    adapter_ = std::make_shared<CPortForwardListAdapter>();
    if (auto* list = FindChildByName2<toolkit::CListView>(QStringLiteral("name_port_forward_list"))) {
        list->SetAdapter(adapter_);
    }
    // The two commands on the saved forwards are offered: their row and buttons are shown.
    for (const char* name : {"name_free_all_btn", "name_copy_all_btn"}) {
        auto* button = FindChildByName(QString::fromLatin1(name));
        if (!button) continue;
        button->SetAttribute("show", "1");
        if (auto* row = dynamic_cast<toolkit::CControl*>(button->parentWidget())) row->SetAttribute("show", "1");
    }
    SetEscapeCommand(QStringLiteral("name_port_forward_close"));
    OnCommand(QStringLiteral("name_port_forward_close"), [this] {
        HideWindow();
        if (onClose_) onClose_();
    });
    OnCommand(QStringLiteral("name_copy_all_btn"), [this] { CopyAllForwards(); });
    OnCommand(QStringLiteral("name_free_all_btn"), [this] { FreeAllForwards(); });
}

void CPortForwardList::Refresh() {
    if (adapter_) adapter_->Reload();
}

namespace {

int LineCount(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    return lines;
}

}  // namespace

void CPortForwardList::Say(const QString& text) { toolkit::ShowToast(Owner() ? Owner() : this, text); }

void CPortForwardList::CopyAllForwards() {
    auto model = Model();
    if (!model) return;
    const std::string bound = model->BoundPortsText();
    if (!toolkit::SetClipboardText(Widen(bound))) {
        TARVEL_LOG(services::log::kWarn, "复制到剪切板失败，请重新复制~");
        Say(Tr(QStringLiteral("Copying to the clipboard failed, please copy again")));
        return;
    }
    const int count = LineCount(bound);
    Say(count == 0 ? Tr(QStringLiteral("No bound ports to copy"))
                   : Tr(QStringLiteral("Bound addresses copied to the clipboard: %1")).arg(count));
}

void CPortForwardList::FreeAllForwards() {
    auto model = Model();
    const int count = model ? LineCount(model->BoundPortsText()) : 0;
    if (model) model->ClearForwards();
    Refresh();
    Say(count == 0 ? Tr(QStringLiteral("No saved bindings to free"))
                   : Tr(QStringLiteral("Saved bindings freed and their relays stopped: %1")).arg(count));
}

}  // namespace tarvel::ui
