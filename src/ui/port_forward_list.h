// The port forward list page: every port of the range with its state and, for ports the client
// bound, the proxy behind it and its live traffic and latency; "Copy all" puts the bound addresses
// on the clipboard, "Free all" forgets the saved forwards. "Bound only" shows the bound ports
// alone; a bound row's menu copies its address, tests its proxy's latency or unbinds it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "forwarding/port_control.h"
#include "forwarding/port_table.h"
#include "ui/port_pool_rows.h"

#include "toolkit/host_window.h"
#include "toolkit/list_view.h"
#include "toolkit/menu.h"

namespace tarvel::ui {

class CPortForwardList;

// Sets the state of every row that is not one of our bound ports to what scan says of its port
// (ports outside the scan keep theirs).
void ShowSystemStates(std::vector<forwarding::PortEntry>& table, const forwarding::PortAvailability& scan);

// Shows one snapshot of the port table, taken when the list first asks after the page opened or
// was refreshed (Reload); with "Bound only" off, every row's free or used state is that of a look
// at the system taken with it, and the page takes a new one each second.
class CPortForwardListAdapter : public toolkit::CListAdapterBase {
public:
    int GetCount() override;
    void GetView(int position, toolkit::CControl* item) override;
    // Forgets the snapshot; the list re-reads count and rows from a new one.
    void Reload();
    // Reads the bound ports' live state again and redraws.
    void ReloadLive();

    void SetBoundOnly(bool on);
    // The same with the live state already read for this refresh: bound only, the rows are the
    // bound ports of that read (no second look at the table).
    void SetBoundOnly(bool on, std::vector<forwarding::LivePort> live);
    bool BoundOnly() const { return boundOnly_; }
    // The bound port of a row, "" for a free or foreign port.
    std::string BoundPortAt(int position);
    std::optional<forwarding::LivePort> LiveOf(const std::string& port) const;
    // The address other programs use for a port ("127.0.0.1:30000").
    std::string AddressOf(const std::string& port) const;
    // The pool row at a position (after the port rows); null for a port row.
    const PoolPageRow* PoolRowAt(int position);
    bool HasPools() const { return !poolRows_.empty(); }
    // A bound row's tooltip: why its latency test failed.
    QString RowTip(int position) override;
    // Ctrl+C on a bound row: its address.
    QString CopyText(int position) override;
    // Ports whose latency test is running (shared with the test threads).
    struct CRunningTests {
        std::mutex mutex;
        std::set<std::string> ports;
    };
    std::shared_ptr<CRunningTests> RunningTests() const { return running_; }

private:
    const std::vector<forwarding::PortEntry>& Table();
    void TakeLive(std::vector<forwarding::LivePort> live);

    std::optional<std::vector<forwarding::PortEntry>> table_;
    std::map<std::string, forwarding::LivePort> live_;
    std::vector<PoolPageRow> poolRows_;  // shown after the port rows
    std::shared_ptr<CRunningTests> running_ = std::make_shared<CRunningTests>();
    bool boundOnly_ = false;
};

class CPortForwardList : public toolkit::CHostWnd {
public:
    CPortForwardList();
    void SetCloseCallback(std::function<void()> callback) { onClose_ = std::move(callback); }
    // The list re-reads count and rows.
    void Refresh();
    // Both say in a toast over the main window what they did.
    void CopyAllForwards();
    void FreeAllForwards();
    // The row menu's commands for one bound port.
    void CopyAddress(const std::string& port);
    void TestLatency(const std::string& port);
    // Makes port the system proxy, or switches it off when port is the one in use.
    void ToggleSystemProxy(const std::string& port);
    void Unbind(const std::string& port);
    // "Replace when dead": the port moves to another proxy of its country when its own dies.
    void ToggleFailover(const std::string& port);
    // Delete on a row: a bound port is unbound after the user says yes.
    void AskUnbind(const std::string& port);
    void SetBoundOnly(bool on);

protected:
    void OnInit() override;

private:
    void Say(const QString& text);
    void ShowBoundOnly(bool on);
    void ShowRowMenu(int row, const QPoint& global);
    void OnRowMenu(int id);
    // "Make a pool…": the selected bound rows (with the menu's row) become a pool once the
    // strategy is chosen from its menu.
    void AskPoolStrategy();
    void ShowPoolMenu(const std::string& poolPort, const QPoint& global);

    std::shared_ptr<CPortForwardListAdapter> adapter_;
    std::unique_ptr<toolkit::CMenu> rowMenu_;
    std::string menuPort_;  // the bound port the row menu was opened on
    std::unique_ptr<toolkit::CMenu> strategyMenu_, poolMenu_;
    std::vector<std::string> poolPorts_;  // the bound ports a chosen strategy makes a pool of
    std::string menuPool_;                // the pool the pool menu was opened on
    QPoint menuAt_;
    toolkit::CListView* list_ = nullptr;
    std::function<void()> onClose_;
};

}  // namespace tarvel::ui
