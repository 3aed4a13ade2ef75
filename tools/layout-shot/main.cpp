// layout-shot: renders every window layout and menu of the resources, in Chinese and English,
// to PNG files. Lists get a few sample rows so that their item templates show.
//   layout-shot OUT_DIR [name ...]
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "toolkit/host_window.h"
#include "toolkit/list_view.h"
#include "toolkit/menu.h"
#include "toolkit/resources.h"
#include "toolkit/translator.h"
#include "toolkit/widgets.h"

using namespace tarvel::toolkit;

namespace {

// Sample rows for the lists that the views fill from the service's data.
class CSampleAdapter : public CListAdapterBase {
public:
    CSampleAdapter(QString list, bool chinese) : list_(std::move(list)), chinese_(chinese) {}
    int GetCount() override {
        // GetView has two texts for these lists, one for row 0 and one for the rest, so two rows
        // show both.
        if (list_ == QLatin1String("name_language_list") || list_ == QLatin1String("name_type_list")) return 2;
        if (list_ == QLatin1String("name_used_port_list") || list_ == QLatin1String("name_port_forward_list") ||
            list_ == QLatin1String("name_menu_port_list")) {
            // GetView numbers ports from 30000, so 1500 rows end at 31499, the range that main
            // writes into the menu text.
            return 1500;
        }
        return 12;
    }
    void GetView(int i, CControl* item) override {
        // Names the item template lacks are skipped, so one branch can serve templates with
        // different fields.
        auto set = [item](const char* name, const QString& text) {
            if (CControl* c = item->FindChildByName(QLatin1String(name))) c->SetText(text);
        };
        static const char* countries[][2] = {{"United States", "美国"}, {"Japan", "日本"}, {"Germany", "德国"},
                                             {"Singapore", "新加坡"}, {"United Kingdom", "英国"}, {"Brazil", "巴西"}};
        const int port = 30000 + i;
        // Marks rows 2, 9, 16 and so on as used, so a port list mixes both states near its top.
        const bool used = i % 7 == 2;
        // The first matching name wins, and a list that none of the tests knows falls to the last
        // branch and gets proxy rows. Countries repeat after six, so row 7 shows Japan again (7 %
        // 6 = 1).
        if (list_ == QLatin1String("name_language_list")) {
            set("name_text", i == 0 ? QStringLiteral("简体中文") : QStringLiteral("English"));
        } else if (list_ == QLatin1String("name_type_list")) {
            set("name_text", i == 0 ? QStringLiteral("json") : QStringLiteral("txt"));
        } else if (list_.endsWith(QLatin1String("country_list"))) {
            set("name_text", QString::fromUtf8(countries[i % 6][chinese_ ? 1 : 0]));
        } else if (list_ == QLatin1String("name_used_port_list")) {
            set("name_used_port", QStringLiteral(" %1 ").arg(port));
            set("name_used_port_state", used ? QStringLiteral("can not be used") : QStringLiteral("can be used"));
        } else if (list_ == QLatin1String("name_port_forward_list")) {
            set("name_ProtForwardList_local_ip", QStringLiteral("127.0.0.1"));
            set("name_ProtForwardList_port", QString::number(port));
            set("name_ProtForwardList_state", used ? QStringLiteral("Used") : QStringLiteral("Free"));
            set("name_ProtForwardList_bind_ip", used ? QStringLiteral("45.13.%1.%2").arg(i % 200).arg(17 + i % 80) : QString());
            set("name_ProtForwardList_city", used ? QString::fromUtf8(countries[i % 6][0]) : QString());
        } else if (list_ == QLatin1String("name_menu_port_list")) {
            // As the window writes the port menu's rows: in its language.
            set("name_menu_port", QString::number(port) + (chinese_ ? (used ? QStringLiteral("(已用)") : QStringLiteral("(空闲)"))
                                                                    : (used ? QStringLiteral("(used)") : QStringLiteral("(free)"))));
        } else {
            set("name_proxy_ip", QStringLiteral("45.13.%1.%2").arg(20 + i).arg(101 + 3 * i));
            set("name_country", QString::fromUtf8(countries[i % 6][chinese_ ? 1 : 0]));
            set("name_state", QStringLiteral("2026-11-%1 09:30:00").arg(10 + i % 18));
            set("name_city", QStringLiteral("2026-12-%1 09:30:00").arg(10 + i % 18));
            // Of the twelve rows, 3 and 8 show the maintenance state.
            const bool normal = i % 5 != 3;
            set("name_zip", chinese_ ? (normal ? QStringLiteral("正常") : QStringLiteral("维护"))
                                     : (normal ? QStringLiteral("normal") : QStringLiteral("maintained")));
        }
    }

private:
    QString list_;
    bool chinese_;
};

// Gives each list below root an adapter that chooses its rows by the list's own name. keep holds a
// reference to the adapters, so they live at least as long as the caller's vector, which in main
// spans the shots of one window or menu.
void FillLists(QWidget* root, bool chinese, std::vector<std::shared_ptr<IListAdapter>>& keep) {
    for (CListView* list : ChildrenOfType<CListView>(root)) {
        auto adapter = std::make_shared<CSampleAdapter>(list->Name(), chinese);
        keep.push_back(adapter);
        list->SetAdapter(adapter);
    }
}

// QImage picks the format from the path's suffix. Written paths go to stdout and failures to
// stderr, so stdout can be read as a list of files.
bool Save(const QImage& image, const QString& path) {
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// The window drawn on a light backdrop, as a desktop would show its translucent margin.
// The update window's texts as an offered update shows them.
void FillUpdateTexts(CHostWnd* window) {
    // This control tells whether the window has the update texts; without it nothing is changed,
    // so main can pass every layout.
    CControl* t1 = window->FindChildByName(QStringLiteral("name_text1"));
    if (!t1) return;
    t1->SetText(QStringLiteral("Faster port scan; the forward list opens at once."));
    window->FindChildByName(QStringLiteral("name_text2"))->SetText(QStringLiteral("Fixes for the language switch and the tray menu."));
    window->FindChildByName(QStringLiteral("autodown_process"))->SetValue(42);
    if (CControl* version = window->FindChildByName(QStringLiteral("name_update_version"))) {
        version->SetText(QStringLiteral("V1.0.0.6"));
    }
    // The text is translated while %1 is still in it and filled in afterwards, so the string
    // looked up stays the same whatever the progress is.
    if (CControl* status = window->FindChildByName(QStringLiteral("txt_login_infro"))) {
        // As the window shows the update's report: in its language.
        status->SetText(window->Tr(QStringLiteral("State: Updating  %1")).arg(QStringLiteral("1/2")));
    }
}

// The window is shown and its pending events are handled first, so that grab renders it laid out.
// The picture is then painted over an opaque fill, which shows through wherever the window is
// translucent.
QImage Shot(QWidget* window) {
    window->show();
    QApplication::processEvents();
    const QPixmap pixmap = window->grab();
    QImage image(pixmap.size(), QImage::Format_ARGB32);
    image.fill(QColor(0xE9, 0xEC, 0xF2));
    QPainter painter(&image);
    painter.drawPixmap(0, 0, pixmap);
    return image;
}

}  // namespace

// Returns 2 when the folder argument is missing, 1 when the toolkit cannot start or ok was cleared
// on the way, and 0 otherwise.
int main(int argc, char** argv) {
    // Qt reads the variable while QApplication is constructed, so it has to be set before that.
    // The offscreen platform needs no display, and a value set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: layout-shot OUT_DIR [name ...]\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    QStringList only;
    // Names are lower-cased before they are compared with the resource names, for layouts and
    // menus alike. An empty list selects everything.
    for (int i = 2; i < argc; ++i) only << QString::fromLocal8Bit(argv[i]).toLower();
    if (!InitToolkit()) {
        std::fprintf(stderr, "cannot load the UI definition\n");
        return 1;
    }
    // A failure clears this but does not stop the run: the remaining pictures are still made, and
    // the exit code reports it at the end.
    bool ok = true;
    for (const bool chinese : {true, false}) {
        const QString lang = chinese ? QStringLiteral("cn") : QStringLiteral("en");
        // Set before the windows and menus of this pass are created, so that they are built in its
        // language.
        ApplyLanguage(chinese ? ELanguage::Chinese : ELanguage::English, nullptr);
        for (const QString& name : ResourceNames(QStringLiteral("layout"))) {
            if (!only.isEmpty() && !only.contains(name)) continue;
            CHostWnd window(QStringLiteral("layout:") + name);
            if (!window.Create()) {
                ok = false;
                continue;
            }
            std::vector<std::shared_ptr<IListAdapter>> adapters;
            FillLists(&window, chinese, adapters);
            if (CControl* caption = window.FindChildByName(QStringLiteral("name_caption_username"))) {
                caption->SetText(QStringLiteral("demo@tarvel.example"));
                if (CControl* lang = window.FindChildByName(QStringLiteral("name_language_text"))) {
                    lang->SetText(chinese ? QStringLiteral("简体中文") : QStringLiteral("English"));
                }
                if (CControl* ips = window.FindChildByName(QStringLiteral("name_ips_value"))) ips->SetText(QStringLiteral("128"));
                if (CControl* ip = window.FindChildByName(QStringLiteral("name_loacl_ip"))) ip->SetText(QStringLiteral("203.0.113.24"));
                if (CControl* num = window.FindChildByName(QStringLiteral("name_number_big"))) num->SetText(QStringLiteral("number <= 200"));
            }
            if (CControl* id = window.FindChildByName(QStringLiteral("name_username_id"))) id->SetText(QStringLiteral("ID:10086"));
            if (CControl* tip = window.FindChildByName(QStringLiteral("txt_tip"))) {
                tip->SetText(chinese ? QStringLiteral("IP数量不足，请充值后再试") : QStringLiteral("Not enough IPs left, please recharge"));
                // The width is taken from the content again once the tip is set, as the two
                // languages differ in length; the height stays.
                window.resize(window.ContentSize().width(), window.height());
            }
            FillUpdateTexts(&window);
            // The port page's sample is the whole range, as it shows with "Bound only" off.
            if (CControl* bound = window.FindChildByName(QStringLiteral("name_bound_only_btn"))) {
                bound->SetText(QStringLiteral("Bound only: off"));
            }
            // Save stands before && so that it runs even when ok is already false. With out
            // "shots", name "dlg_login" and the Chinese pass, the path is shots/dlg_login_cn.png.
            // Filling the three places in one arg call leaves a %1 inside the folder name as it
            // is.
            ok = Save(Shot(&window), QStringLiteral("%1/%2_%3.png").arg(out, name, lang)) && ok;
            // The main window's API page, and the login window over it as at start.
            if (auto* tab = window.FindChildByName2<CTabCtrl>(QStringLiteral("name_main_list_tab"))) {
                auto* login = new CHostWnd(QStringLiteral("layout:dlg_login"));
                if (login->Create(&window)) {
                    login->move(15, 15);
                    login->ShowWindow();
                    ok = Save(Shot(&window), QStringLiteral("%1/%2_login_%3.png").arg(out, name, lang)) && ok;
                }
                // Removed before the next shots, which would otherwise still show it over the main
                // window.
                delete login;
                // The update window in its place: centred over the dimmed main window.
                auto* update = new CHostWnd(QStringLiteral("layout:dlg_update"));
                if (update->Create(&window)) {
                    FillUpdateTexts(update);
                    CControl* shadow = window.FindChildByName(QStringLiteral("name_shadow_bg"));
                    // The shadow is shown for this shot and hidden again after it, so the API page
                    // below is not dimmed.
                    if (shadow) shadow->SetAttribute(QStringLiteral("show"), QStringLiteral("1"));
                    // Half of the spare space goes to each side: a 400 pixel wide dialog in a 1000
                    // pixel window lands at x = 300.
                    update->move((window.width() - update->width()) / 2, (window.height() - update->height()) / 2);
                    update->ShowWindow();
                    ok = Save(Shot(&window), QStringLiteral("%1/%2_update_%3.png").arg(out, name, lang)) && ok;
                    if (shadow) shadow->SetAttribute(QStringLiteral("show"), QStringLiteral("0"));
                }
                delete update;
                // These changes are not undone, so this shot comes last; the window itself is
                // discarded at the end of the loop body.
                window.FindChildByName(QStringLiteral("name_type_wnd"))->SetAttribute(QStringLiteral("show"), QStringLiteral("1"));
                tab->SetCurSel(2);
                window.FindChildByName(QStringLiteral("name_api_btn"))->SetCheck(true);
                ok = Save(Shot(&window), QStringLiteral("%1/%2_api_%3.png").arg(out, name, lang)) && ok;
            }
            window.hide();
        }
        for (const QString& name : ResourceNames(QStringLiteral("smenu"))) {
            if (!only.isEmpty() && !only.contains(name)) continue;
            CMenu menu;
            if (!menu.LoadMenu(QStringLiteral("smenu:") + name)) {
                ok = false;
                continue;
            }
            std::vector<std::shared_ptr<IListAdapter>> adapters;
            // Levels are numbered from 0 and a null widget ends them. They are filled before the
            // popup opens, so the pictures grabbed below include the sample rows.
            for (int level = 0; menu.LevelWidget(level); ++level) FillLists(menu.LevelWidget(level), chinese, adapters);
            if (CControl* text = menu.FindChildByName(QStringLiteral("name_menu_text"))) text->SetText(QStringLiteral("Forword 30000-31499"));
            menu.TrackPopup(QPoint(0, 0), nullptr);
            QApplication::processEvents();
            // Levels side by side, as they open.
            int width = 0;
            int height = 0;
            std::vector<QPixmap> levels;
            for (int level = 0; menu.LevelWidget(level); ++level) {
                QWidget* w = menu.LevelWidget(level);
                // Shown explicitly, because nothing here hovers over or clicks the entries that
                // would open a deeper level.
                w->show();
                QApplication::processEvents();
                levels.push_back(w->grab());
                // Each level adds its width and an 8 pixel gap. Levels of 200x300 and 150x120 give
                // width 208 + 158 = 366 and height 300, so the image is 374x316; they are drawn at
                // x = 8 and x = 216, which leaves 8 pixels on the right.
                width += levels.back().width() + 8;
                height = std::max(height, levels.back().height());
            }
            QImage image(width + 8, height + 16, QImage::Format_ARGB32);
            image.fill(QColor(0xE9, 0xEC, 0xF2));
            QPainter painter(&image);
            int x = 8;
            for (const QPixmap& p : levels) {
                painter.drawPixmap(x, 8, p);
                x += p.width() + 8;
            }
            painter.end();
            menu.Close();
            ok = Save(image, QStringLiteral("%1/%2_%3.png").arg(out, name, lang)) && ok;
        }
    }
    return ok ? 0 : 1;
}
