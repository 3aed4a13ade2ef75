/*
 * Builds the page that lists local ports with their proxies, live figures and pools, and runs the
 * commands on them. The adapter merges three sources into one list: a cached port table, a map of
 * live ports by port text, and the pool rows that follow the table. The page chooses between bound
 * ports and the whole range on opening, then a timer reads the data again each second while it is
 * visible. A row menu first stores the port or pool it was opened on, because the choice comes
 * back later through one shared handler. Commands that change bindings reload the table, since a
 * live reload alone leaves it cached.
 */
#include "ui/port_forward_list.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "services/logger.h"
#include "toolkit/message_box.h"
#include "toolkit/translator.h"
#include "toolkit/toast.h"
#include "ui/control_binding.h"
#include "ui/port_health_view.h"
#include "ui/system_proxy_switch.h"
#include "ui/view_util.h"

namespace tarvel::ui {

namespace {

// The live columns are read again this often while the page is shown.
constexpr int kLiveTimerId = 1;
constexpr int kLiveIntervalMs = 1000;
// Row menu items (smenu:menu_port_row).
constexpr int kMenuCopyAddress = 1, kMenuTestLatency = 2, kMenuUnbind = 3, kMenuSystemProxy = 4, kMenuFailover = 5;

// Both tests are needed: a port that another program holds is also in the used state, but has no
// bind IP.
bool IsBound(const forwarding::PortEntry& e) { return e.state == forwarding::kStateUsed && !e.bindIp.empty(); }

}  // namespace

// Built on first use and then kept, so that row positions stay steady between reloads. Reload and
// both SetBoundOnly overloads drop it; a reference returned here must not be held across them.
// Without a model an empty table is cached in the same way.
const std::vector<forwarding::PortEntry>& CPortForwardListAdapter::Table() {
    if (!table_) {
        auto model = Model();
        table_ = model ? model->SnapshotPortTable() : std::vector<forwarding::PortEntry>();
        if (boundOnly_) {
            // Erased rows close up, so in this mode a position counts bound ports only and is no
            // offset into the port range.
            std::erase_if(*table_, [](const forwarding::PortEntry& e) { return !IsBound(e); });
        } else if (model) {
            // The whole range as the system shows it now: ports other programs took or left since
            // the table was last written show so.
            ShowSystemStates(*table_, model->ScanPortRange());
        }
    }
    return *table_;
}

// Overwrites the state of unbound entries with what the scan found, true meaning free. An entry
// whose port is not in the scan keeps the state it had.
void ShowSystemStates(std::vector<forwarding::PortEntry>& table, const forwarding::PortAvailability& scan) {
    for (auto& entry : table) {
        if (IsBound(entry)) continue;  // our relay's row keeps its proxy
        const long number = forwarding::PortNumberOf(entry.port);
        // The range check comes before the cast because 70000 would wrap to 4464 and take the
        // state of an unrelated port. Such a number counts as not found.
        const auto it = number <= 65535 ? scan.find(static_cast<uint16_t>(number)) : scan.end();
        if (it != scan.end()) entry.state = it->second ? forwarding::kStateFree : forwarding::kStateUsed;
    }
}

// The table is only dropped here; the next Table() call reads it again from the model. Use this
// after a binding has changed, as ReloadLive would leave the old rows in place.
void CPortForwardListAdapter::Reload() {
    table_.reset();
    ReloadLive();
}

// Renews the pool rows and the live columns but not the cached table: which ports have a row, and
// the proxy shown in it, stay as last read.
void CPortForwardListAdapter::ReloadLive() {
    auto model = Model();
    poolRows_ = model ? PoolPageRows(model->Pools().Live()) : std::vector<PoolPageRow>();
    TakeLive(model ? model->PortControl().Live() : std::vector<forwarding::LivePort>());
}

void CPortForwardListAdapter::TakeLive(std::vector<forwarding::LivePort> live) {
    live_.clear();
    for (auto& port : live) {
        // Copied before the move: the entry is moved from in the same call that passes the key, so
        // a reference to its listenPort could end up naming an emptied string.
        const std::string key = port.listenPort;
        live_.emplace_hint(live_.end(), key, std::move(port));  // ascending already
    }
    // Comes last, so that a list asking for rows in response finds the new pool rows and live
    // ports together.
    NotifyDataSetChanged();
}

void CPortForwardListAdapter::SetBoundOnly(bool on) {
    boundOnly_ = on;
    Reload();
}

// Takes a read the caller has already made, so the rows match the choice based on it. With on
// false the table stays empty here and the next Table() call reads the whole range.
void CPortForwardListAdapter::SetBoundOnly(bool on, std::vector<forwarding::LivePort> live) {
    boundOnly_ = on;
    table_.reset();
    if (on) {
        // The bound entries of the table, as the read of the live state found them.
        table_.emplace();
        table_->reserve(live.size());
        for (const auto& port : live) {
            // The used state together with the proxy's IP is what makes IsBound accept the entry
            // later.
            table_->push_back({port.listenAddr, port.listenPort, forwarding::kStateUsed, port.ip, port.country});
        }
    }
    auto model = Model();
    poolRows_ = model ? PoolPageRows(model->Pools().Live()) : std::vector<PoolPageRow>();
    TakeLive(std::move(live));
}

// An empty result means that the row has no port commands. It covers free ports, ports of other
// programs, positions out of range and pool rows, which lie past the end of the table.
std::string CPortForwardListAdapter::BoundPortAt(int position) {
    const auto& table = Table();
    if (position < 0 || position >= static_cast<int>(table.size())) return {};
    const auto& entry = table[static_cast<size_t>(position)];
    return IsBound(entry) ? entry.port : std::string();
}

// Returns a copy, so the caller's record outlives the next reload, which clears the map.
std::optional<forwarding::LivePort> CPortForwardListAdapter::LiveOf(const std::string& port) const {
    auto it = live_.find(port);
    if (it == live_.end()) return std::nullopt;
    return it->second;
}

// A port without a live record gets the loopback address, so the result always has the form
// address:port.
std::string CPortForwardListAdapter::AddressOf(const std::string& port) const {
    const auto live = LiveOf(port);
    return (live ? live->listenAddr : std::string(forwarding::kLoopback)) + ":" + port;
}

// Only a bound port with a live record has a tip. The second line is added when a latency result
// exists and is a failure; a port not tested yet shows its health alone.
QString CPortForwardListAdapter::RowTip(int position) {
    const std::string port = BoundPortAt(position);
    const auto live = port.empty() ? std::nullopt : LiveOf(port);
    if (!live) return {};
    QString tip = HealthTip(*live);
    if (!live->latency || live->latency->ok) return tip;
    const QString context = QStringLiteral("page_port_forward_list");
    auto& tr = toolkit::CTranslatorManager::Instance();
    return tip + QLatin1Char('\n') +
           tr.Tr(context, QStringLiteral("Latency test failed: %1")).arg(tr.Tr(context, Widen(live->latency->error)));
}

QString CPortForwardListAdapter::CopyText(int position) {
    const std::string port = BoundPortAt(position);
    return port.empty() ? QString() : QString::fromStdString(AddressOf(port));
}

int CPortForwardListAdapter::GetCount() { return static_cast<int>(Table().size() + poolRows_.size()); }

// Pool rows are numbered after the table: with 3 ports and 2 pool rows, position 4 gives index 1,
// the second pool row. The subtraction is signed so that a port row yields a negative index and
// null. The pointer is good only until the next reload replaces poolRows_.
const PoolPageRow* CPortForwardListAdapter::PoolRowAt(int position) {
    const long at = long(position) - long(Table().size());
    return at >= 0 && at < long(poolRows_.size()) ? &poolRows_[size_t(at)] : nullptr;
}

// Rows are recycled, so each path writes the text of every cell, empty ones included; a skipped
// cell would keep the text of the row shown there before.
void CPortForwardListAdapter::GetView(int position, toolkit::CControl* item) {
    // The order must match the cells of PoolPageRow, which are read by the same index.
    static const char* const kCells[] = {"name_ProtForwardList_local_ip", "name_ProtForwardList_port",
                                         "name_ProtForwardList_state",    "name_ProtForwardList_bind_ip",
                                         "name_ProtForwardList_city",     "name_ProtForwardList_open",
                                         "name_ProtForwardList_traffic",  "name_ProtForwardList_latency"};
    if (const PoolPageRow* pool = PoolRowAt(position)) {
        for (size_t i = 0; i < std::size(kCells); ++i) {
            if (auto* text = BindControlIn(*item, QStringLiteral("row of ") + item->Context(), kCells[i]))
                text->SetText(Widen(pool->cells[i]));
        }
        // A pool's rows have no proxy of their own to check: no dot (a recycled row may hold one).
        if (auto* health = BindControlIn(*item, QStringLiteral("row of ") + item->Context(), "name_ProtForwardList_health"))
            health->SetText(QString());
        return;
    }
    const auto& table = Table();
    if (position < 0 || position >= static_cast<int>(table.size())) return;
    const auto& entry = table[static_cast<size_t>(position)];
    std::string open, traffic, latency, dot;
    QColor dotColour;
    // Without a live record the open, traffic, latency and dot texts stay empty, which clears what
    // a recycled row held.
    if (auto it = live_.find(entry.port); IsBound(entry) && it != live_.end()) {
        const forwarding::LivePort& live = it->second;
        open = std::to_string(live.engine.open);
        traffic = FormatBytes(live.engine.bytesDown) + " / " + FormatBytes(live.engine.bytesUp);
        latency = PingText(live);
        dot = "\u25CF";
        dotColour = HealthColour(live);
        // The set of running tests is also changed by the callback that ends a test, which can
        // come from another thread. While the port is in the set, the note replaces the previous
        // result.
        std::lock_guard lock(running_->mutex);
        if (running_->ports.count(entry.port)) latency = "testing…";
    }
    const std::pair<const char*, const std::string*> cells[] = {
        {"name_ProtForwardList_local_ip", &entry.localIp}, {"name_ProtForwardList_port", &entry.port},
        {"name_ProtForwardList_state", &entry.state},      {"name_ProtForwardList_bind_ip", &entry.bindIp},
        {"name_ProtForwardList_city", &entry.city},        {"name_ProtForwardList_open", &open},
        {"name_ProtForwardList_traffic", &traffic},        {"name_ProtForwardList_latency", &latency}};
    for (const auto& [name, value] : cells) {
        if (auto* text = BindControlIn(*item, QStringLiteral("row of ") + item->Context(), name)) text->SetText(Widen(*value));
    }
    if (auto* health = BindControlIn(*item, QStringLiteral("row of ") + item->Context(), "name_ProtForwardList_health")) {
        health->SetText(QString::fromStdString(dot));
        // The colour is unset exactly when the dot text is empty, so an old colour left on the
        // control does not show.
        if (dotColour.isValid()) health->SetTextColor(dotColour);
    }
}

CPortForwardList::CPortForwardList() : CHostWnd(QStringLiteral("LAYOUT:page_port_forward_list")) {}

void CPortForwardList::OnInit() {
    adapter_ = std::make_shared<CPortForwardListAdapter>();
    if (auto* list = BindControl<toolkit::CListView>(*this, "name_port_forward_list")) {
        list_ = list;
        list->SetMultiSelect(true);  // several bound rows make a pool
        list->SetAdapter(adapter_);
        list->SubscribeContextMenu([this](int row, const QPoint& global) { ShowRowMenu(row, global); });
        list->SubscribeDelete([this](int row) {
            // Deleting a row asks first, while the unbind item of the row menu acts at once. Rows
            // without a bound port are ignored.
            if (const std::string port = adapter_->BoundPortAt(row); !port.empty()) AskUnbind(port);
        });
    }
    // The two commands on the saved forwards are offered: their row and buttons are shown.
    for (const char* name : {"name_free_all_btn", "name_copy_all_btn"}) {
        auto* button = BindControl(*this, name);
        if (!button) continue;
        button->SetAttribute("show", "1");
        if (auto* row = dynamic_cast<toolkit::CControl*>(button->parentWidget())) row->SetAttribute("show", "1");
    }
    SetEscapeCommand(QStringLiteral("name_port_forward_close"));
    OnCommand(QStringLiteral("name_port_forward_close"), [this] {
        // The timer ends before the page hides, and the close callback runs last, when the page is
        // already out of view.
        KillTimer(kLiveTimerId);
        HideWindow();
        if (onClose_) onClose_();
    });
    OnCommand(QStringLiteral("name_copy_all_btn"), [this] { CopyAllForwards(); });
    OnCommand(QStringLiteral("name_free_all_btn"), [this] { FreeAllForwards(); });
    OnCommand(QStringLiteral("name_bound_only_btn"), [this] { SetBoundOnly(!adapter_->BoundOnly()); });
    OnMenuCommand([this](int id) { OnRowMenu(id); });
    OnTimer([this](int id) {
        if (id != kLiveTimerId || !adapter_) return;
        // Stops itself here because hiding by another way skips the close command. Refresh starts
        // the timer again.
        if (!isVisible()) return KillTimer(kLiveTimerId);  // hidden some other way than its close button
        // The whole range is looked at again; bound only, the live state of the bound ports.
        adapter_->BoundOnly() ? adapter_->ReloadLive() : adapter_->Reload();
    });
}

// Chooses the view anew on each call, so it overrides the user's bound-only setting; the pool
// commands and "Free all" end here too.
void CPortForwardList::Refresh() {
    if (!adapter_) return;
    // Opened: the bound ports alone when there are any, the whole range otherwise. One read of
    // the live state serves both the choice and the rows.
    auto model = Model();
    std::vector<forwarding::LivePort> live = model ? model->PortControl().Live() : std::vector<forwarding::LivePort>();
    // Must be worked out before live is moved away in the next call. A pool alone is enough: with
    // no bound port and one pool, the table is empty and the list shows just the pool's rows.
    const bool boundOnly = !live.empty() || (model && !model->Pools().Live().empty());
    adapter_->SetBoundOnly(boundOnly, std::move(live));
    ShowBoundOnly(boundOnly);
    SetTimer(kLiveTimerId, kLiveIntervalMs);
}

void CPortForwardList::SetBoundOnly(bool on) {
    adapter_->SetBoundOnly(on);
    ShowBoundOnly(on);
}

void CPortForwardList::ShowBoundOnly(bool on) {
    if (auto* button = BindControl(*this, "name_bound_only_btn")) {
        button->SetText(on ? QStringLiteral("Bound only: on") : QStringLiteral("Bound only: off"));
    }
}

// Remembers the port and not the row number, because the timer can reload the list while the menu
// is open and shift the rows. The screen position is kept for the strategy menu, which opens later
// at the same place.
void CPortForwardList::ShowRowMenu(int row, const QPoint& global) {
    menuAt_ = global;
    if (const PoolPageRow* pool = adapter_ ? adapter_->PoolRowAt(row) : nullptr) return ShowPoolMenu(pool->poolPort, global);
    menuPort_ = adapter_ ? adapter_->BoundPortAt(row) : std::string();
    if (menuPort_.empty()) return;  // free ports and ports of other programs have no commands
    if (!rowMenu_) {
        rowMenu_ = std::make_unique<toolkit::CMenu>();
        // The loaded menu is kept for later calls. A failed load drops it, so the next opening
        // tries again instead of showing an empty menu.
        if (!rowMenu_->LoadMenu(QStringLiteral("smenu:menu_port_row"))) return rowMenu_.reset();
        for (const int id : {kMenuCopyAddress, kMenuTestLatency, kMenuUnbind, kMenuSystemProxy, kMenuFailover, kMenuMakePool}) {
            if (!rowMenu_->ItemById(id)) LogMissingControl(QStringLiteral("menu smenu:menu_port_row"), std::to_string(id).c_str());
        }
    }
    // The menu object is reused for different ports, so its check marks are set from the model at
    // each opening.
    if (auto* item = rowMenu_->ItemById(kMenuSystemProxy)) {
        auto model = Model();
        item->SetCheck(model && model->SystemProxyPort() == menuPort_);
    }
    if (auto* item = rowMenu_->ItemById(kMenuFailover)) {
        auto model = Model();
        item->SetCheck(model && model->FailoverOn(menuPort_));
    }
    rowMenu_->TrackPopup(global, this);
}

void CPortForwardList::ShowPoolMenu(const std::string& poolPort, const QPoint& global) {
    menuPool_ = poolPort;
    if (!poolMenu_) {
        poolMenu_ = std::make_unique<toolkit::CMenu>();
        if (!poolMenu_->LoadMenu(QStringLiteral("smenu:menu_pool_row"))) return poolMenu_.reset();
    }
    poolMenu_->TrackPopup(global, this);
}

// Collects the ports for MakePool and leaves them in poolPorts_ until the strategy is chosen. With
// 8001 and 8002 selected and the menu opened on 8003, all three are taken; opened on 8002, just
// the two.
void CPortForwardList::AskPoolStrategy() {
    // The selected bound rows, with the row the menu was opened on.
    poolPorts_.clear();
    if (list_) {
        for (const int row : list_->GetSelRows()) {
            // A selection may include free ports or pool rows; these give an empty port and are
            // left out.
            if (std::string port = adapter_->BoundPortAt(row); !port.empty()) poolPorts_.push_back(std::move(port));
        }
    }
    if (std::find(poolPorts_.begin(), poolPorts_.end(), menuPort_) == poolPorts_.end()) poolPorts_.push_back(menuPort_);
    if (poolPorts_.size() < 2) return Say(Tr(QStringLiteral("Select two or more bound ports (Ctrl or Shift), then make a pool of them")));
    if (!strategyMenu_) {
        strategyMenu_ = std::make_unique<toolkit::CMenu>();
        if (!strategyMenu_->LoadMenu(QStringLiteral("smenu:menu_pool_strategy"))) return strategyMenu_.reset();
    }
    strategyMenu_->TrackPopup(menuAt_, this);
}

// Receives the choices of the row, pool and strategy menus alike, so their ids must not overlap.
// menuPort_ and menuPool_ keep their values from earlier menus, which means the id alone tells
// which of them applies.
void CPortForwardList::OnRowMenu(int id) {
    if (const std::string strategy = StrategyOfCommand(id); !strategy.empty()) {
        return MakePool(this, poolPorts_, strategy, [this] { Refresh(); });
    }
    if (id == kMenuPoolDelete && !menuPool_.empty()) {
        DeletePool(this, menuPool_);
        return Refresh();
    }
    if (id == kMenuPoolCopyAddress && !menuPool_.empty()) {
        auto model = Model();
        // The pool is looked up again by its port, since it may have gone while the menu was open;
        // then nothing is copied and no toast appears.
        for (const auto& p : model ? model->Pools().Live() : std::vector<forwarding::LivePool>()) {
            if (p.pool.listenPort == menuPool_ && toolkit::SetClipboardText(QString::fromStdString(p.pool.Listen())))
                Say(Tr(QStringLiteral("Copied %1")).arg(QString::fromStdString(p.pool.Listen())));
        }
        return;
    }
    if (id == kMenuMakePool) return AskPoolStrategy();
    // A copy, so the command keeps to one port even if menuPort_ changes while it runs.
    const std::string port = menuPort_;
    if (port.empty()) return;
    if (id == kMenuCopyAddress) CopyAddress(port);
    else if (id == kMenuTestLatency) TestLatency(port);
    else if (id == kMenuUnbind) Unbind(port);
    else if (id == kMenuSystemProxy) ToggleSystemProxy(port);
    else if (id == kMenuFailover) ToggleFailover(port);
}

void CPortForwardList::ToggleSystemProxy(const std::string& port) {
    auto model = Model();
    if (!model) return;
    // The item works as a switch: choosing the port that the system proxy already uses passes an
    // empty port instead of the same one.
    SwitchSystemProxy(this, model->SystemProxyPort() == port ? std::string() : port);
}

void CPortForwardList::CopyAddress(const std::string& port) {
    const std::string address = adapter_->AddressOf(port);
    if (!toolkit::SetClipboardText(QString::fromStdString(address))) {
        TARVEL_LOG(services::log::kWarn, "复制到剪切板失败，请重新复制~");
        Say(Tr(QStringLiteral("Copying to the clipboard failed, please copy again")));
        return;
    }
    Say(Tr(QStringLiteral("Copied %1")).arg(QString::fromStdString(address)));
}

// The port is in the running set from here until the test ends. That blocks a second test of it
// and makes GetView show the note in its latency cell.
void CPortForwardList::TestLatency(const std::string& port) {
    auto model = Model();
    if (!model) return;
    auto running = adapter_->RunningTests();
    {
        std::lock_guard lock(running->mutex);
        if (!running->ports.insert(port).second) return;  // already being tested
    }
    // Runs after the lock is released, because the reload can lead to GetView, which takes the
    // same mutex.
    adapter_->ReloadLive();
    // Up to 5 s of network: off the UI thread. The result waits in the model's port control,
    // where the next refresh of the live columns finds it.
    auto finished = [running, port] {
        std::lock_guard lock(running->mutex);
        running->ports.erase(port);
    };
    // When no test starts, the mark must be removed here, or the port would show as being tested
    // and refuse every later try.
    if (!model->StartLatencyTest(port, finished)) finished();
}

void CPortForwardList::Unbind(const std::string& port) {
    // The page says it below, in the window's language; the log still gets the model's line.
    if (auto model = Model()) model->PortControl().Release(port, forwarding::CPortControl::Announce::kLogOnly);
    // A full reload, as the cached table still has the binding: bound only, the row disappears;
    // otherwise it shows the state the system scan finds.
    adapter_->Reload();
    Say(Tr(QStringLiteral("Port %1 unbound")).arg(QString::fromStdString(port)));
}

void CPortForwardList::ToggleFailover(const std::string& port) {
    auto model = Model();
    if (!model) return;
    const bool on = !model->FailoverOn(port);
    // A refused change ends without a toast, so the message is shown only for a setting the model
    // accepted.
    if (!model->SetFailover(port, on)) return;
    Say((on ? Tr(QStringLiteral("Port %1 moves to another proxy of its country when its proxy dies"))
            : Tr(QStringLiteral("Port %1 keeps its proxy when it dies")))
            .arg(QString::fromStdString(port)));
}

void CPortForwardList::AskUnbind(const std::string& port) {
    const int answer = toolkit::MessageBox(this, Tr(QStringLiteral("Unbind port %1?")).arg(QString::fromStdString(port)),
                                           Tr(QStringLiteral("Unbind")), toolkit::kMbYesNo | toolkit::kMbIconQuestion);
    if (answer == toolkit::kIdYes) Unbind(port);
}

namespace {

// Counts line ends, not lines: "a\nb\n" gives 2 but "a\nb" gives 1. The totals shown to the user
// therefore rely on each line of BoundPortsText ending with a newline.
int LineCount(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    return lines;
}

}  // namespace

// The toast goes to the owner window when there is one, and to the page itself otherwise.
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
    // Counted before the bindings are cleared, because the closing toast needs the number
    // afterwards. With a count of 0 no question is asked, but the clear and the refresh still run.
    const int count = model ? LineCount(model->BoundPortsText()) : 0;
    if (count > 0 && toolkit::MessageBox(this, Tr(QStringLiteral("Free all %1 saved bindings and stop their relays?")).arg(count),
                                         Tr(QStringLiteral("Free all")), toolkit::kMbYesNo | toolkit::kMbIconQuestion) !=
                         toolkit::kIdYes) {
        return;
    }
    if (model) model->ClearForwards();
    // Also chooses the view again: with no bound port and no pool left, the page goes back to the
    // whole range.
    Refresh();
    Say(count == 0 ? Tr(QStringLiteral("No saved bindings to free"))
                   : Tr(QStringLiteral("Saved bindings freed and their relays stopped: %1")).arg(count));
}

}  // namespace tarvel::ui
