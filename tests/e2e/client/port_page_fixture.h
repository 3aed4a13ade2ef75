// The port forward page under Xvfb with real input: the main window with a range of ports of its
// own, ports bound to a real upstream as a restored forward is bound, and the page's row menu
// driven with xdotool.
#pragma once

#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "core/model.h"
#include "e2e/client/child_window.h"
#include "e2e/client/xdotool.h"
#include "e2e/client/xvfb_main_window.h"
#include "forwarding/engine_binding.h"
#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "platform/paths.h"
#include "toolkit/list_view.h"
#include "toolkit/menu.h"
#include "ui/main_dlg.h"
#include "ui/port_forward_list.h"

namespace tarvel::testing {

inline constexpr int kRange = 10;

// What row `row` of the list shows in cell `name`.
inline std::string Cell(toolkit::CListView* list, int row, const char* name) {
    toolkit::CControl* item = list->ItemTemplate();
    list->Adapter()->GetView(row, item);
    auto* control = item->FindChildByName(QString::fromLatin1(name));
    return control ? control->GetText().toStdString() : std::string();
}

// A click of `button` (1 left, 3 right) at a point of a widget, through the X server.
inline bool ClickAt(QWidget* widget, const QPoint& point, int button) {
    const QPoint global = widget->mapToGlobal(point);
    const bool ok = CXdotool::Run({"mousemove", std::to_string(global.x()), std::to_string(global.y()), "click",
                                   std::to_string(button)});
    QTest::qWait(150);
    return ok;
}
inline bool ClickCentre(QWidget* widget, int button = 1) { return ClickAt(widget, widget->rect().center(), button); }

inline void Shot(QWidget* window, const char* name) {
    const char* folder = std::getenv("TARVEL_SCREENSHOT_DIR");
    if (!folder || !*folder || !window) return;
    window->grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

class CPortPageTest : public CMainWindowTest {
protected:
    void BeforeWindow() override {
        const std::filesystem::path lib = platform::ProgramFolder() + "libtarvelProxy.so";
        if (!std::filesystem::exists(lib)) std::filesystem::copy_file(std::filesystem::path(TARVEL_BIN_DIR) / "libtarvelProxy.so", lib);
        model_ = core::CController::Instance()->Model();
        first_ = tarvel::testing::FindFreeBlock(kRange);
        model_->SetPortRange(first_, kRange);
        model_->ClearForwards();
    }

    // Binds port to the upstream as a restored forward is bound: relay, saved record, table entry.
    void Bind(const std::string& port, int upstream) {
        const forwarding::ForwardRecord record = {
            {"ip", "127.0.0.1"},         {"port", std::to_string(upstream)}, {"listenAddr", "127.0.0.1"},
            {"listenPort", port},        {"username", "alice"},              {"password", "pw"},
            {"country_name_en", "Testland"}};
        ASSERT_EQ(forwarding::EngineFor(port)->StartRelay(record), 0);
        model_->SaveForward(forwarding::OneRecordJson(record), record);
        model_->ApplyPortEntry(forwarding::UsedPortEntry(port, "127.0.0.1", "127.0.0.1", "Testland"));
    }
    std::set<std::string> SavedPorts() {
        std::set<std::string> ports;
        const std::string path = platform::ProgramFolder() + forwarding::ForwardsFileName(model_->UserId());
        for (const auto& r : forwarding::ParseForwardRecords(forwarding::ReadForwardsFile(path))) ports.insert(r.at("listenPort"));
        return ports;
    }
    // Opens the port forward page from the today list and finds its list.
    void OpenPage(ui::CPortForwardList*& page, toolkit::CListView*& list) {
        main_->FindChildByName(QStringLiteral("name_TodayList_PortForwardList_btn"))->Click();
        page = tarvel::testing::ChildWindow<ui::CPortForwardList>(main_);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->isVisible(); }, 5000));
        list = page->FindChildByName2<toolkit::CListView>(QStringLiteral("name_port_forward_list"));
        ASSERT_NE(list, nullptr);
    }
    // Opens the row menu of row 0 with a right click and clicks its item id.
    void RowMenuCommand(ui::CPortForwardList* page, toolkit::CListView* list, int id) {
        page->raise();  // over the login window, should the flow have shown it meanwhile
        ASSERT_TRUE(ClickAt(list->View()->viewport(), QPoint(60, 18), 3));
        QPointer<toolkit::CControl> menu;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = OpenMenu(page)) != nullptr; }, 5000)) << "no row menu";
        toolkit::CControl* item = MenuItem(menu, id);
        ASSERT_NE(item, nullptr) << "no item " << id << " in the row menu";
        ASSERT_TRUE(ClickCentre(item));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !menu || !menu->isVisible(); }, 5000));
    }

    std::shared_ptr<core::CModel> model_;
    uint16_t first_ = 0;
};

}  // namespace tarvel::testing
