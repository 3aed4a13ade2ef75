// The port forward list page: every port of the range with its state and, for ports the client
// bound, the proxy behind it; "Copy all" puts the bound addresses on the clipboard, "Free all"
// forgets the saved forwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "forwarding/port_table.h"

#include "toolkit/host_window.h"
#include "toolkit/list_view.h"

namespace tarvel::ui {

class CPortForwardList;

// Shows one snapshot of the port table, taken when the list first asks after the page opened or
// was refreshed (Reload).
class CPortForwardListAdapter : public toolkit::CListAdapterBase {
public:
    int GetCount() override;
    void GetView(int position, toolkit::CControl* item) override;
    // Forgets the snapshot; the list re-reads count and rows from a new one.
    void Reload();

private:
    const std::vector<forwarding::PortEntry>& Table();

    std::optional<std::vector<forwarding::PortEntry>> table_;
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

protected:
    void OnInit() override;

private:
    void Say(const QString& text);
    std::shared_ptr<CPortForwardListAdapter> adapter_;
    std::function<void()> onClose_;
};

}  // namespace tarvel::ui
