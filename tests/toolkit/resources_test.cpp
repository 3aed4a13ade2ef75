// Resource integrity: names, skins the layouts use, artwork, value tables.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QRegularExpression>

#include "toolkit/resources.h"
#include "toolkit/skin.h"
#include "toolkit/svg_image.h"
#include "toolkit/translator.h"

namespace tarvel::toolkit {
namespace {

// Reads resources through their type:name keys and checks that they fit together: skins named in
// layouts and menus exist and draw, images parse, colours and strings resolve, and window contexts
// occur in the Chinese table. The skin, artwork and context tests take their names from
// ResourceNames, so they pick up whatever it lists. The first test instead pins the exact names of
// four types and has to be edited when one of those gains or loses a resource.
TEST(Resources, NamesAreFoundWithoutRegardToCase) {
    EXPECT_TRUE(HasResource(QStringLiteral("LAYOUT:XML_MAINWND")));
    EXPECT_TRUE(HasResource(QStringLiteral("layout:dlg_anim_tip")));
    EXPECT_TRUE(HasResource(QStringLiteral("smenu:menu_bind_port")));
    EXPECT_TRUE(HasResource(QStringLiteral("SMENU:menu_tray_login")));
    EXPECT_TRUE(HasResource(QStringLiteral("uidef:xml_init")));
    EXPECT_FALSE(HasResource(QStringLiteral("layout:xml_mainwnd_old")));
    EXPECT_FALSE(HasResource(QStringLiteral("no-colon")));
    // The comparison covers order as well as content: names come back in lower case and sorted,
    // even though the type is asked for in upper case.
    EXPECT_EQ(ResourceNames(QStringLiteral("LAYOUT")),
              (QStringList{"dlg_anim_tip", "dlg_login", "dlg_real_auth", "dlg_tip", "dlg_update", "page_port_forward_list",
                           "page_setting", "page_username", "xml_mainwnd"}));
    EXPECT_EQ(ResourceNames(QStringLiteral("smenu")), (QStringList{"menu_bind_port", "menu_pool_row", "menu_pool_strategy", "menu_port_row", "menu_tray_login"}));
    EXPECT_EQ(ResourceNames(QStringLiteral("translator")), (QStringList{"lang_cn", "lang_en"}));
    EXPECT_EQ(ResourceNames(QStringLiteral("values")), (QStringList{"color", "skin", "string"}));
}

TEST(Resources, EverySkinALayoutOrMenuNamesExistsAndDraws) {
    // Works on the raw text, not on parsed XML: the attribute must be lower case, in double quotes
    // and without spaces around the equals sign. An empty value does not match, because at least
    // one character is required.
    const QRegularExpression skinAttr(QStringLiteral("skin=\"([^\"]+)\""));
    int seen = 0;
    for (const QString& type : {QStringLiteral("layout"), QStringLiteral("smenu"), QStringLiteral("uidef")}) {
        for (const QString& name : ResourceNames(type)) {
            const QString text = QString::fromUtf8(LoadResource(type + QLatin1Char(':') + name));
            for (auto it = skinAttr.globalMatch(text); it.hasNext();) {
                const QString skin = it.next().captured(1);
                ++seen;
                EXPECT_NE(CSkinTable::Instance().Find(skin), nullptr) << skin.toStdString() << " in " << name.toStdString();
            }
        }
    }
    // Without this floor the test would also pass if no resource were listed or the pattern
    // matched nothing, since the loops above would then check nothing.
    EXPECT_GT(seen, 30);
    // Every skin draws something into its rectangle, in each of its states.
    for (const QString& name : CSkinTable::Instance().Names()) {
        const CSkin* skin = CSkinTable::Instance().Find(name);
        QImage image(40, 40, QImage::Format_ARGB32);
        bool anyDrawn = false;
        for (int state = 0; state < skin->States(); ++state) {
            // One image serves all states of a skin, so pixels left by the previous state would
            // count as drawn if they were not wiped first.
            image.fill(Qt::transparent);
            QPainter painter(&image);
            skin->Draw(painter, QRectF(0, 0, 40, 40), state);
            painter.end();
            bool drawn = false;
            for (int y = 0; y < 40 && !drawn; ++y) {
                for (int x = 0; x < 40 && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) > 0;
            }
            // The states are combined with "or": a skin passes once one state leaves a pixel with
            // alpha above 0, and a skin with no states fails.
            anyDrawn = anyDrawn || drawn;
        }
        EXPECT_TRUE(anyDrawn) << name.toStdString();
    }
}

TEST(Resources, ArtworkParsesAndPathDataIsChecked) {
    for (const QString& name : ResourceNames(QStringLiteral("image"))) {
        CSvgImage image;
        EXPECT_TRUE(image.Load(LoadResource(QStringLiteral("image:") + name))) << name.toStdString();
        EXPECT_FALSE(image.Size().isEmpty()) << name.toStdString();
    }
    QPainterPath path;
    // Packs the terse forms of path syntax into one string: "10-2" is two numbers split by the
    // sign, ".5" has no leading zero, and commas and spaces both separate. Element 0 is the move
    // to (4, 5), so element 1 is the line to (10, -2).
    EXPECT_TRUE(ParsePathData(QStringLiteral("M4 5L10-2h3v.5c1 1 2 2 3 3s1 1 2 2Z m1,1 l2,2 z"), path));
    EXPECT_EQ(path.elementAt(1).x, 10);
    EXPECT_EQ(path.elementAt(1).y, -2);
    QPainterPath arc;
    // Arc commands are refused as a whole, so artwork that needs a curve has to express it with
    // the c and s forms accepted above.
    EXPECT_FALSE(ParsePathData(QStringLiteral("M0 0 A5 5 0 0 1 10 10"), arc));
    QPainterPath bad;
    EXPECT_FALSE(ParsePathData(QStringLiteral("5 5"), bad));
    EXPECT_FALSE(LoadIconResource(QStringLiteral("ICON_LOGO:16")).isNull());
}

TEST(Resources, ColourTableAndStringTable) {
    EXPECT_EQ(ParseColor(QStringLiteral("@color/gray")), QColor(0x80, 0x80, 0x80));
    EXPECT_EQ(ParseColor(QStringLiteral("@color/captionBk")), QColor(255, 255, 255));
    EXPECT_EQ(ParseColor(QStringLiteral("#162443")), QColor(0x16, 0x24, 0x43));
    EXPECT_EQ(ParseColor(QStringLiteral("rgba(22,36,67,110)")), QColor(22, 36, 67, 110));
    // Malformed input yields an invalid QColor, so callers can tell it from a real colour through
    // isValid().
    EXPECT_FALSE(ParseColor(QStringLiteral("#12")).isValid());
    EXPECT_EQ(ResolveString(QStringLiteral("@string/title")), QString());
    EXPECT_EQ(ResolveString(QStringLiteral("plain")), QStringLiteral("plain"));
    EXPECT_EQ(DefaultFont().pixelSize(), 15);
    EXPECT_EQ(DefaultFont().families().first(), QStringLiteral("微软雅黑"));
    EXPECT_NE(StyleClass(QStringLiteral("normalbtn")), nullptr);
    EXPECT_NE(StyleClass(QStringLiteral("cls_btn_weblink")), nullptr);
}

TEST(Resources, EveryWindowAndMenuContextIsATableContext) {
    CTranslator cn;
    ASSERT_TRUE(cn.LoadResource(QStringLiteral("translator:lang_cn")));
    // Held in a local so that begin() and end() below belong to the same container.
    const auto contexts = cn.Contexts();
    const std::set<QString> known(contexts.begin(), contexts.end());
    for (const QString& type : {QStringLiteral("layout"), QStringLiteral("smenu")}) {
        for (const QString& name : ResourceNames(type)) {
            CXmlNode root;
            ASSERT_TRUE(LoadXmlResource(type + QLatin1Char(':') + name, root));
            const QString ctx = root.Attr(QStringLiteral("trCtx"));
            if (name == QLatin1String("dlg_anim_tip")) {
                EXPECT_TRUE(ctx.isEmpty());  // a toast shows the service's message as it is
                continue;
            }
            EXPECT_TRUE(known.count(ctx)) << name.toStdString() << " -> " << ctx.toStdString();
        }
    }
}

}  // namespace
}  // namespace tarvel::toolkit
