// The proxy lists paint every row through the one item of their template: painted in sequence,
// a row must never show a cell of the row before it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <memory>

#include "toolkit/host_window.h"
#include "toolkit/list_view.h"
#include "toolkit/translator.h"
#include "ui/list_adapters.h"

namespace tarvel::ui {
namespace {

constexpr std::array<const char*, 5> kCells = {"name_proxy_ip", "name_country", "name_state", "name_city", "name_zip"};
using Row = std::array<const char*, 5>;

struct SCase {
    const char* what;
    ProxyRecord record;
    int language;  // 1 Chinese, 0 English
    Row shown;
};

class ProxyRowPainting : public ::testing::Test {
protected:
    void SetUp() override {
        // Timestamps in UTC, so the expected times do not depend on the machine.
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        main_ = std::make_unique<toolkit::CHostWnd>(QStringLiteral("LAYOUT:XML_MAINWND"));
        ASSERT_TRUE(main_->Create());
    }
    // The item the main window's lists paint their rows with.
    toolkit::CControl* Item(const char* list) {
        auto* view = main_->FindChildByName2<toolkit::CListView>(QString::fromLatin1(list));
        return view ? view->ItemTemplate() : nullptr;
    }
    std::unique_ptr<toolkit::CHostWnd> main_;
};

const ProxyRecord kFull = {{"ip", "203.0.113.5"},
                           {"country_name_en", "United States"},
                           {"country_name_zh_cn", "美国"},
                           {"created_timestamp", "1700000000"},
                           {"expired_timestamp", "1702592000"},
                           {"ip_status", "1"}};

TEST_F(ProxyRowPainting, EveryCellIsSetOrClearedForEveryRecordInSequence) {
    const SCase cases[] = {
        {"a full record", kFull, 0,
         {"203.0.113.5", "United States", "2023-11-14 22:13:20", "2023-12-14 22:13:20", "normal"}},
        {"no ip_status", {{"ip", "198.51.100.7"}, {"country_name_en", "Japan"}}, 0,
         {"198.51.100.7", "Japan", "", "", ""}},
        {"the full record again", kFull, 0,
         {"203.0.113.5", "United States", "2023-11-14 22:13:20", "2023-12-14 22:13:20", "normal"}},
        {"an unknown status and a time that is no number",
         {{"ip", "192.0.2.1"}, {"ip_status", "9"}, {"created_timestamp", "soon"}, {"country_name_en", "Peru"}}, 0,
         {"192.0.2.1", "Peru", "", "", ""}},
        {"Chinese with the Chinese name", kFull, 1,
         {"203.0.113.5", "美国", "2023-11-14 22:13:20", "2023-12-14 22:13:20", "正常"}},
        {"Chinese without the Chinese name", {{"ip", "192.0.2.9"}, {"country_name_en", "Chile"}, {"ip_status", "2"}}, 1,
         {"192.0.2.9", "", "", "", "维护"}},
        {"English after Chinese, status 0", {{"ip", "192.0.2.10"}, {"country_name_zh_cn", "智利"}, {"ip_status", "0"}}, 0,
         {"192.0.2.10", "", "", "", "remove"}},
        {"an empty record", {}, 0, {"", "", "", "", ""}},
    };
    for (const char* list : {"name_proxy_list", "name_today_list"}) {
        toolkit::CControl* item = Item(list);
        ASSERT_NE(item, nullptr) << list;
        for (const SCase& c : cases) {
            FillProxyRow(c.record, c.language, item);
            for (size_t i = 0; i < kCells.size(); ++i) {
                toolkit::CControl* cell = item->FindChildByName(QString::fromLatin1(kCells[i]));
                ASSERT_NE(cell, nullptr) << kCells[i];
                EXPECT_EQ(cell->GetRawText().toStdString(), c.shown[i]) << list << ", " << c.what << ": " << kCells[i];
            }
        }
    }
}

// The bind menu's range line and port rows come from the forwarding session in one form; the menu
// shows them in the window's language.
TEST(PortMenuTexts, TheRangeAndThePortStatesSpeakTheWindowsLanguage) {
    struct SCase {
        toolkit::ELanguage language;
        const char *title, *free, *used;
    } cases[] = {{toolkit::ELanguage::English, "Forward 30000-31499", "30000(free)", "30001(used)"},
                 {toolkit::ELanguage::Chinese, "转发端口 30000-31499", "30000(空闲)", "30001(已用)"}};
    for (const SCase& c : cases) {
        ASSERT_TRUE(toolkit::ApplyLanguage(c.language, nullptr));
        EXPECT_EQ(PortMenuTitle("Forword 30000-31499"), QString::fromUtf8(c.title));
        EXPECT_EQ(PortMenuRow("30000(空闲)"), QString::fromUtf8(c.free));
        EXPECT_EQ(PortMenuRow("30001(已用)"), QString::fromUtf8(c.used));
    }
    toolkit::ApplyLanguage(toolkit::ELanguage::English, nullptr);
}

}  // namespace
}  // namespace tarvel::ui
