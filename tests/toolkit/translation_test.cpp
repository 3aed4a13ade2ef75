// The two translation tables against the fixture, and applying and switching the language.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <functional>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "toolkit/host_window.h"
#include "toolkit/menu.h"
#include "toolkit/resources.h"
#include "toolkit/translator.h"
#include "toolkit_test_util.h"

namespace tarvel::toolkit {
namespace {

// Compares the Chinese and English tables with a JSON fixture, then checks how the language
// manager applies them to windows, and finally walks the layouts and menus for texts without an
// entry. The table checks use their own CTranslator objects, while the window tests go through the
// one shared CTranslatorManager. Its language outlives a test, so the tests that change it end in
// English, either through CLanguageScope or by a last switch. Windows read the language while they
// are built, so it has to be set before Create() where a test expects translated texts at once.
QJsonObject Fixture() {
    QFile file(QStringLiteral(TARVEL_FIXTURES_DIR "/translations.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The tables run in opposite directions: the Chinese one is keyed by English text and the English
// one by Chinese text. Each fixture pair is therefore looked up both ways, unless it is marked as
// Chinese only.
TEST(Translation, EveryPairAndEveryContextCountOfBothTables) {
    const QJsonObject fixture = Fixture();
    CTranslator cn;
    CTranslator en;
    ASSERT_TRUE(cn.LoadResource(QStringLiteral("translator:lang_cn")));
    ASSERT_TRUE(en.LoadResource(QStringLiteral("TRANSLATOR:LANG_EN")));
    const QJsonObject tables = fixture[QStringLiteral("tables")].toObject();
    EXPECT_EQ(cn.Name(), tables[QStringLiteral("lang_cn")][QStringLiteral("name")].toString());
    EXPECT_EQ(cn.Guid(), tables[QStringLiteral("lang_cn")][QStringLiteral("guid")].toString());
    EXPECT_EQ(en.Name(), tables[QStringLiteral("lang_en")][QStringLiteral("name")].toString());
    EXPECT_EQ(en.Guid(), tables[QStringLiteral("lang_en")][QStringLiteral("guid")].toString());

    std::set<QString> fixtureContexts;
    const QJsonArray contexts = fixture[QStringLiteral("contexts")].toArray();
    // Also ends the test when the fixture could not be read: Fixture() records the failed open but
    // still returns an object, which is then empty and has no contexts.
    ASSERT_EQ(contexts.size(), 14);
    for (const QJsonValue& value : contexts) {
        const QJsonObject ctx = value.toObject();
        const QString name = ctx[QStringLiteral("name")].toString();
        SCOPED_TRACE(name.toStdString());
        fixtureContexts.insert(name);
        // The pair loop below visits only what the fixture lists; the counts are what reveal an
        // additional entry in a table.
        EXPECT_EQ(int(cn.Messages(name).size()), ctx[QStringLiteral("chinese_count")].toInt());
        EXPECT_EQ(int(en.Messages(name).size()), ctx[QStringLiteral("english_count")].toInt());

        // Keyed by the whole pair, so the same English text with a different Chinese one is still
        // checked in both directions.
        std::set<std::pair<QString, QString>> chineseOnly;
        for (const QJsonValue& p : ctx[QStringLiteral("chinese_only")].toArray()) {
            chineseOnly.emplace(p[0].toString(), p[1].toString());
        }
        QJsonArray pairs = ctx[QStringLiteral("pairs")].toArray();
        // Added pairs join the ordinary ones and have to meet the same conditions.
        for (const QJsonValue& p : ctx[QStringLiteral("added")].toArray()) pairs.append(p);
        for (const QJsonValue& p : pairs) {
            const QString english = p[0].toString();
            const QString chinese = p[1].toString();
            QString out;
            ASSERT_TRUE(cn.Translate(name, english, out)) << english.toStdString();
            EXPECT_EQ(out, chinese);
            if (chineseOnly.count({english, chinese})) {
                // The missing reverse entry is part of the expectation: adding it to the English
                // table alone fails here, and the fixture has to move with it.
                EXPECT_FALSE(en.Translate(name, chinese, out)) << chinese.toStdString();
                continue;
            }
            ASSERT_TRUE(en.Translate(name, chinese, out)) << chinese.toStdString();
            EXPECT_EQ(out, english);
        }
        // English texts of the layouts that read wrongly in the English window: the English table
        // mends them there ("Used" is shown as "Apply").
        for (const QJsonValue& p : ctx[QStringLiteral("english_mends")].toArray()) {
            QString out;
            ASSERT_TRUE(en.Translate(name, p[0].toString(), out)) << p[0].toString().toStdString();
            EXPECT_EQ(out, p[1].toString());
        }
        // Every stored message is one of the fixture's pairs or one of the empty ones.
        const int empty = ctx[QStringLiteral("empty_messages")].toInt();
        for (const CTranslator* table : {&cn, &en}) {
            int blank = 0;
            for (const auto& [source, translation] : table->Messages(name)) {
                // Only messages with both sides empty count as blank; a source text with an empty
                // translation is not excused by the fixture's number.
                if (source.isEmpty() && translation.isEmpty()) ++blank;
            }
            EXPECT_EQ(blank, empty);
        }
    }
    const auto tableContexts = cn.Contexts();
    // Comparing sets ignores order but catches a context that is missing as well as one that is
    // extra.
    EXPECT_EQ(std::set<QString>(tableContexts.begin(), tableContexts.end()), fixtureContexts);
    const auto englishContexts = en.Contexts();
    EXPECT_EQ(std::set<QString>(englishContexts.begin(), englishContexts.end()), fixtureContexts);
}

TEST(Translation, TextsWithoutAnEntryStayAsWritten) {
    CTranslator cn;
    ASSERT_TRUE(cn.LoadResource(QStringLiteral("translator:lang_cn")));
    auto& manager = CTranslatorManager::Instance();
    // No window is passed, so only the manager changes; the scope's destructor returns it to
    // English even when an assertion ends the test early.
    testing::CLanguageScope chinese(ELanguage::Chinese);
    EXPECT_EQ(manager.Language(), QStringLiteral("简体中文"));
    EXPECT_EQ(manager.Tr(QStringLiteral("dlg_login"), QStringLiteral("Login")), QStringLiteral("登录"));
    EXPECT_EQ(manager.Tr(QStringLiteral("dlg_login"), QStringLiteral("Signing in...")), QStringLiteral("登录中..."));
    // A failed lookup hands back the source text itself, so an untranslated label shows its
    // original wording and not a blank.
    EXPECT_EQ(manager.Tr(QStringLiteral("dlg_login"), QStringLiteral("No such text")), QStringLiteral("No such text"));
    EXPECT_EQ(manager.Tr(QStringLiteral("dlg_main"), QStringLiteral("ProxyList")), QStringLiteral("代理列表"));
    // Contexts are separate: "Recharge" of the account page is not looked up in the login window.
    EXPECT_EQ(manager.Tr(QStringLiteral("dlg_login"), QStringLiteral("Recharge")), QStringLiteral("Recharge"));
    EXPECT_EQ(manager.Tr(QStringLiteral("dlg_main"), QString()), QString());
}

TEST(Translation, SwitchingReTranslatesTheMainWindowOnly) {
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    auto* login = new CHostWnd(QStringLiteral("LAYOUT:dlg_login"));
    ASSERT_TRUE(login->Create(&main));
    auto text = [](CHostWnd& w, const char* name) { return w.FindChildByName(QString::fromLatin1(name))->GetText(); };
    EXPECT_EQ(text(main, "name_today_list_btn"), QStringLiteral("ProxyList"));

    int languageMessages = 0;
    // Registered before the switch so that the count covers it; one call to ApplyLanguage has to
    // send exactly one message to the window.
    main.OnMessage(kUmSetLanguage, [&](qintptr, qintptr) { ++languageMessages; });
    ASSERT_TRUE(ApplyLanguage(ELanguage::Chinese, &main));
    EXPECT_EQ(languageMessages, 1);
    EXPECT_EQ(text(main, "name_today_list_btn"), QStringLiteral("代理列表"));
    EXPECT_EQ(text(main, "name_proxy_list_btn"), QStringLiteral("静态IP列表"));
    EXPECT_EQ(text(main, "name_settings_btn"), QStringLiteral("设置"));
    EXPECT_EQ(text(main, "name_ProxyList_Refresh_btn"), QStringLiteral("刷新"));
    // The login window re-reads its texts when they are next set.
    EXPECT_EQ(text(*login, "name_login_btn"), QStringLiteral("Login"));
    // SetText takes the source text and looks it up in the current language, while GetText returns
    // what is shown. Setting the same English text again is thus enough to bring an open window up
    // to date.
    login->FindChildByName(QStringLiteral("name_login_btn"))->SetText(QStringLiteral("Login"));
    EXPECT_EQ(text(*login, "name_login_btn"), QStringLiteral("登录"));
    // Windows built after the switch take the new language at once.
    CHostWnd tip(QStringLiteral("LAYOUT:dlg_tip"));
    ASSERT_TRUE(tip.Create());
    EXPECT_EQ(text(tip, "name_tip_btn"), QStringLiteral("确定"));

    // A missing table changes nothing.
    EXPECT_FALSE(ApplyLanguage(QStringLiteral("translator:lang_xx"), &main));
    // The failed load must leave both halves alone: the manager's current table and the texts
    // already on screen.
    EXPECT_EQ(CTranslatorManager::Instance().Language(), QStringLiteral("简体中文"));
    EXPECT_EQ(text(main, "name_today_list_btn"), QStringLiteral("代理列表"));

    // Shows that the switch can be undone on a window that already displays Chinese, and leaves
    // the shared manager in English for later tests.
    ASSERT_TRUE(ApplyLanguage(ELanguage::English, &main));
    // This is the table's own name, which is in Chinese for both tables; the label in the language
    // list is "English".
    EXPECT_EQ(CTranslatorManager::Instance().Language(), QStringLiteral("英文"));
    EXPECT_EQ(text(main, "name_today_list_btn"), QStringLiteral("ProxyList"));
    EXPECT_EQ(text(main, "name_proxy_list_btn"), QStringLiteral("StaticIpList"));
    EXPECT_EQ(text(main, "name_settings_btn"), QStringLiteral("Settings"));
}

TEST(Translation, SavedLanguageAtStartAndSwitchByListEntry) {
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    auto text = [&](const char* name) { return main.FindChildByName(QString::fromLatin1(name))->GetText(); };
    // Saved value 1 means Chinese and 0 English; 7 stands for a value outside these two and falls
    // back to English. The label is the language list's entry, not the table's name.
    struct Case {
        int saved;
        QString label;
        ELanguage language;
        QString todayButton;
    };
    for (const Case& c : {Case{1, QStringLiteral("简体中文"), ELanguage::Chinese, QStringLiteral("代理列表")},
                          Case{0, QStringLiteral("English"), ELanguage::English, QStringLiteral("ProxyList")},
                          Case{7, QStringLiteral("English"), ELanguage::English, QStringLiteral("ProxyList")}}) {
        // Starts as Chinese so that the two English cases prove the out parameter is really
        // written.
        ELanguage applied = ELanguage::Chinese;
        EXPECT_EQ(ApplySavedLanguage(c.saved, &main, &applied), c.label);
        EXPECT_EQ(applied, c.language);
        EXPECT_EQ(text("name_today_list_btn"), c.todayButton);
    }
    SLanguageSwitch chosen = SwitchLanguage(QStringLiteral("简体中文"), &main);
    EXPECT_TRUE(chosen.known);
    // The value to save is the one ApplySavedLanguage takes at the next start: 1 gives Chinese
    // there and 0 gives English.
    EXPECT_EQ(chosen.saveValue, 1);
    EXPECT_EQ(text("name_api_btn"), QStringLiteral("接口"));
    // List entries are matched without regard to case.
    chosen = SwitchLanguage(QStringLiteral("ENGLISH"), &main);
    EXPECT_EQ(chosen.language, ELanguage::English);
    EXPECT_EQ(chosen.saveValue, 0);
    EXPECT_EQ(text("name_api_btn"), QStringLiteral("API"));
    chosen = SwitchLanguage(QStringLiteral("Deutsch"), &main);
    // An unknown entry is reported through known and leaves the language as it was, here the
    // English set just before.
    EXPECT_FALSE(chosen.known);
    EXPECT_EQ(CTranslatorManager::Instance().Language(), QStringLiteral("英文"));
}

TEST(Translation, TextsWeAddedToAWindowHaveBothTranslations) {
    // Declared before the window, so the window is built in Chinese and is already destroyed when
    // the language goes back.
    testing::CLanguageScope chinese(ELanguage::Chinese);
    CHostWnd update(QStringLiteral("LAYOUT:dlg_update"));
    ASSERT_TRUE(update.Create());
    QStringList texts;
    // Gathers the shown texts of all controls, so the test does not depend on their names or their
    // order.
    for (CControl* c : ChildrenOfType<CControl>(&update)) texts << c->GetText();
    EXPECT_TRUE(texts.contains(QStringLiteral("发现新版本")));
    EXPECT_TRUE(texts.contains(QStringLiteral("更新内容：")));
    EXPECT_TRUE(texts.contains(QStringLiteral("正在下载...")));
}

TEST(Translation, ChineseLayoutTextsTranslateInEnglish) {
    testing::CLanguageScope english(ELanguage::English);
    CHostWnd auth(QStringLiteral("LAYOUT:dlg_real_auth"));
    ASSERT_TRUE(auth.Create());
    QStringList texts;
    for (CControl* c : ChildrenOfType<CControl>(&auth)) texts << c->GetText();
    EXPECT_TRUE(texts.contains(QStringLiteral("Real-name authentication")));
    // The three leading and four inner spaces belong to the text; contains() compares whole
    // strings, so a change in spacing fails here.
    EXPECT_TRUE(texts.contains(QStringLiteral("   More services can be started after successful    authentication!")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Certification Now")));
}

// Every text a layout or menu shows (texts, cue texts, tips, names for assistive technologies)
// has its entry in both tables: an English text in the Chinese table, a Chinese text in the English
// one, so neither window shows the other language. Machine texts (addresses, URLs, API parameter
// names, sample values), the product's name and the language names read the same in both.
TEST(Translation, EveryTextOfEveryLayoutAndMenuHasBothEntries) {
    CTranslator cn;
    CTranslator en;
    ASSERT_TRUE(cn.LoadResource(QStringLiteral("translator:lang_cn")));
    ASSERT_TRUE(en.LoadResource(QStringLiteral("translator:lang_en")));
    // Texts that need no entry: lower-case letters, digits and URL punctuation with an optional
    // closing colon, plain or full-width, or a V followed by digits and dots. "num=5&type=x" and
    // "V1.2" match, "Login" does not because of its capital. A label in lower-case letters alone
    // matches too and is not looked up.
    const QRegularExpression machine(QStringLiteral("^[a-z0-9.:/?=&_ x-]*[:\\x{FF1A}]?$|^V[0-9.]+$"));
    const QStringList same{QStringLiteral("Tarvel"), QStringLiteral("简体中文"), QStringLiteral("English")};
    // One such character makes a text Chinese, so a mixed one like "静态IP列表" is looked up in the
    // English table.
    const QRegularExpression cjk(QStringLiteral("[\\x{4E00}-\\x{9FFF}]"));
    int checked = 0;
    QStringList missing;
    // A std::function because the lambda calls itself by name for the child nodes.
    std::function<void(const CXmlNode&, const QString&, const QString&)> walk = [&](const CXmlNode& node, const QString& ctx,
                                                                                    const QString& where) {
        QStringList texts;
        for (const char* attr : {"text", "cueText", "tip", "label"}) {
            if (node.HasAttr(QLatin1String(attr))) texts << node.Attr(QLatin1String(attr));
        }
        // Element text counts only on nodes without children; in a container it is mostly the
        // white space between the child tags.
        if (node.children.empty() && !node.text.trimmed().isEmpty()) {
            // Item texts are looked up trimmed, others with their spaces, which are part of the
            // key.
            texts << (node.tag.compare(QLatin1String("item"), Qt::CaseInsensitive) == 0 ? node.text.trimmed() : node.text);
        }
        for (const QString& text : texts) {
            if (text.trimmed().isEmpty() || machine.match(text).hasMatch() || same.contains(text)) continue;
            // Counted after the exemptions, so the total covers only texts that truly need an
            // entry.
            ++checked;
            QString out;
            const bool chinese = text.contains(cjk);
            // The window's own context is tried first and the shared "common" one second; an entry
            // in either is enough.
            const bool found = chinese ? en.Translate(ctx, text, out) || en.Translate(QStringLiteral("common"), text, out)
                                       : cn.Translate(ctx, text, out) || cn.Translate(QStringLiteral("common"), text, out);
            // Gaps are collected and reported together at the end, so one run names them all with
            // file and context.
            if (!found) missing << where + QStringLiteral(" [") + ctx + QStringLiteral("] ") + text;
        }
        // Children inherit the root's context; a trCtx further down is not read.
        for (const CXmlNode& child : node.children) walk(child, ctx, where);
    };
    for (const char* folder : {":/tarvel/layout", ":/tarvel/smenu"}) {
        for (const QString& file : QDir(QLatin1String(folder)).entryList(QDir::Files)) {
            CXmlNode root;
            // Turns a folder and file into a resource key: ":/tarvel/" is 9 characters, so mid(9)
            // leaves "layout", and section() keeps the file name up to its first dot, giving for
            // example "layout:dlg_tip".
            ASSERT_TRUE(LoadXmlResource(QLatin1String(folder).mid(9) + QLatin1Char(':') + file.section(QLatin1Char('.'), 0, 0), root))
                << file.toStdString();
            walk(root, root.Attr(QStringLiteral("trCtx")), file);
        }
    }
    // An empty folder listing or too broad an exemption would leave nothing missing; this floor
    // keeps such a run from passing.
    EXPECT_GT(checked, 100);
    EXPECT_TRUE(missing.isEmpty()) << missing.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
}  // namespace tarvel::toolkit
