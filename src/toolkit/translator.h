// Translation tables and the process-wide translator manager.
// A table: <language name=".." guid=".."><context name=".."><message><source/><translation/>
// </message>...</context>...</language>. A text is looked up in its window's context; a text
// without a matching source is shown unchanged.
#pragma once

#include <QString>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "toolkit/xml_node.h"

namespace tarvel::toolkit {

class CHostWnd;

class CTranslator {
public:
    using Message = std::pair<QString, QString>;  // source, translation

    // From the document's "language" element. False when the element is not one.
    bool Load(const CXmlNode& language);
    // Loads a table resource ("translator:lang_cn").
    bool LoadResource(const QString& id);
    const QString& Name() const { return name_; }
    const QString& Guid() const { return guid_; }
    // Whether the context holds the source text; out receives its translation.
    bool Translate(const QString& context, const QString& source, QString& out) const;
    // Every message of a context, in table order (empty messages included).
    const std::vector<Message>& Messages(const QString& context) const;
    std::vector<QString> Contexts() const;

private:
    QString name_;
    QString guid_;
    std::map<QString, std::vector<Message>> contexts_;
    std::map<QString, std::unordered_map<QString, QString>> lookup_;
};

class CTranslatorManager {
public:
    static CTranslatorManager& Instance();
    // Makes a language current; installed translators of other languages are dropped.
    void SetLanguage(const QString& name);
    const QString& Language() const { return language_; }
    void Install(std::shared_ptr<CTranslator> translator);
    void Clear();
    // The translation of source in context, or source itself.
    QString Tr(const QString& context, const QString& source) const;

private:
    QString language_;
    std::vector<std::shared_ptr<CTranslator>> translators_;
};

// The toolkit's language-changed message: a window that receives it re-reads its texts.
inline constexpr unsigned kUmSetLanguage = 2025;

enum class ELanguage { English = 0, Chinese = 1 };

// Loads "translator:lang_cn" or "translator:lang_en", makes its name the current language,
// installs it and sends the language-changed message to mainWindow (when given), which re-reads
// every text. False, with nothing changed, when the table cannot be loaded.
bool ApplyLanguage(ELanguage language, CHostWnd* mainWindow);
// The same for any table resource ("translator:lang_cn" at start-up).
bool ApplyLanguage(const QString& tableId, CHostWnd* mainWindow);

// The language list's two entries, as shown and as the caption shows the current language.
inline constexpr const char* kChineseLabel = "简体中文";
inline constexpr const char* kEnglishLabel = "English";

// Start-up: the saved language value (1 Chinese, any other value English) is applied to the
// main window. Returns the label the caption shows ("简体中文" or "English").
QString ApplySavedLanguage(int savedValue, CHostWnd* mainWindow, ELanguage* applied = nullptr);

// A click on a language list entry with text T: "简体中文" or "English" (ignoring case) applies
// that language. The main window then shows T in its caption and saves saveValue (1 Chinese,
// 0 English). known is false (nothing applied, saveValue -1) for any other text.
struct SLanguageSwitch {
    bool known = false;
    ELanguage language = ELanguage::English;
    int saveValue = -1;
};
SLanguageSwitch SwitchLanguage(const QString& entryText, CHostWnd* mainWindow);

}  // namespace tarvel::toolkit
