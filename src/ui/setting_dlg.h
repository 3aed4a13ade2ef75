// The settings page: how many local ports the client offers, and which ports of that range are
// free right now.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/view.h"
#include "toolkit/host_window.h"
#include "toolkit/list_view.h"

namespace tarvel::ui {

// One row per port of the model's range, from one look at the system's ports taken when the
// list first asks after the page opened or was refreshed (Rescan).
class CSettingUsedPort : public toolkit::CListAdapterBase {
public:
    int GetCount() override;
    void GetView(int position, toolkit::CControl* item) override;
    // Forgets the look; the list re-reads count and rows from a new one.
    void Rescan();

private:
    const std::vector<std::pair<uint16_t, bool>>& Ports();

    std::optional<std::vector<std::pair<uint16_t, bool>>> ports_;
};

class CSettingDlg : public toolkit::CHostWnd, public core::IView {
public:
    // Counts the page accepts.
    static constexpr int kMinCount = 1;
    static constexpr int kMaxCount = 30000;

    CSettingDlg();
    void SetCloseCallback(std::function<void()> callback) { onClose_ = std::move(callback); }
    void Refresh();
    // "Used": stores the count and applies the range; a count outside 1..30000 is refused with a
    // message beside the edit and changes nothing. True when applied.
    bool ApplyCount();
    // The refusal shown beside the edit (empty when none).
    QString CountMessage() const;

protected:
    void OnInit() override;

private:
    void ShowCountMessage(const QString& text);

    std::shared_ptr<CSettingUsedPort> adapter_;
    std::function<void()> onClose_;
    toolkit::CControl* countMessage_ = nullptr;
    toolkit::CControl *beginEdit_ = nullptr, *countEdit_ = nullptr;  // looked up once
};

}  // namespace tarvel::ui
