/*
 * Reads translation tables and answers text lookups through one process-wide manager. Load keeps
 * each context twice: as a list in table order and as a hash from source to translation. The saved
 * value and the clicked list entry both lead to ApplyLanguage, which loads the table, makes its
 * language current, installs it and only then tells the window, so that the window re-reads its
 * texts from the new table.
 */
#include "toolkit/translator.h"

#include "services/logger.h"
#include "toolkit/host_window.h"
#include "toolkit/resources.h"

namespace tarvel::toolkit {

bool CTranslator::Load(const CXmlNode& language) {
    // A wrong element is refused before anything is cleared, so an earlier table stays usable.
    if (language.tag != QLatin1String("language")) return false;
    name_ = language.Attr(QStringLiteral("name")).left(128);
    guid_ = language.Attr(QStringLiteral("guid"));
    contexts_.clear();
    lookup_.clear();
    for (const CXmlNode& context : language.children) {
        if (context.tag != QLatin1String("context")) continue;
        const QString ctx = context.Attr(QStringLiteral("name"));
        // Indexing creates the context even when it has no messages, and context elements with the
        // same name are merged.
        auto& messages = contexts_[ctx];
        auto& lookup = lookup_[ctx];
        for (const CXmlNode& message : context.children) {
            if (message.tag != QLatin1String("message")) continue;
            const CXmlNode* src = message.Child(QStringLiteral("source"));
            const CXmlNode* tr = message.Child(QStringLiteral("translation"));
            Message m{src ? src->text : QString(), tr ? tr->text : QString()};
            // The first of several equal sources wins the lookup: "OK" to A and then "OK" to B
            // translates as A, while the list keeps both. The lookup must be filled before m is
            // moved from below.
            if (!m.first.isEmpty() && !lookup.count(m.first)) lookup.emplace(m.first, m.second);
            messages.push_back(std::move(m));
        }
    }
    return true;
}

bool CTranslator::LoadResource(const QString& id) {
    CXmlNode doc;
    return LoadXmlResource(id, doc) && Load(doc);
}

bool CTranslator::Translate(const QString& context, const QString& source, QString& out) const {
    const auto ctx = lookup_.find(context);
    if (ctx == lookup_.end()) return false;
    const auto it = ctx->second.find(source);
    if (it == ctx->second.end()) return false;
    // out is written only on a hit; after a false result it holds what the caller put there.
    out = it->second;
    return true;
}

const std::vector<CTranslator::Message>& CTranslator::Messages(const QString& context) const {
    // Static, so the reference returned for an unknown context stays valid.
    static const std::vector<Message> kNone;
    const auto it = contexts_.find(context);
    return it == contexts_.end() ? kNone : it->second;
}

std::vector<QString> CTranslator::Contexts() const {
    std::vector<QString> names;
    for (const auto& entry : contexts_) names.push_back(entry.first);
    return names;
}

CTranslatorManager& CTranslatorManager::Instance() {
    static CTranslatorManager manager;
    return manager;
}

void CTranslatorManager::SetLanguage(const QString& name) {
    language_ = name;
    std::erase_if(translators_, [&](const auto& t) { return t->Name() != name; });
}

void CTranslatorManager::Install(std::shared_ptr<CTranslator> translator) {
    if (!translator) return;
    // Replaces a translator of the same name, so at most one per name is installed.
    std::erase_if(translators_, [&](const auto& t) { return t->Name() == translator->Name(); });
    translators_.push_back(std::move(translator));
}

void CTranslatorManager::Clear() {
    translators_.clear();
    language_.clear();
}

QString CTranslatorManager::Tr(const QString& context, const QString& source) const {
    if (source.isEmpty()) return source;
    QString out;
    // The latest installed translator is asked first; older ones serve the sources it lacks.
    for (auto it = translators_.rbegin(); it != translators_.rend(); ++it) {
        if ((*it)->Translate(context, source, out)) return out;
    }
    return source;
}

bool ApplyLanguage(const QString& tableId, CHostWnd* mainWindow) {
    auto translator = std::make_shared<CTranslator>();
    // The new table is loaded into its own object, so a failure returns before the manager is
    // touched.
    if (!translator->LoadResource(tableId)) {
        TARVEL_LOG(services::log::kWarn, ("translation table not loaded: " + tableId).toStdString());
        return false;
    }
    auto& manager = CTranslatorManager::Instance();
    // Name() is read before the move below gives the pointer away.
    manager.SetLanguage(translator->Name());
    manager.Install(std::move(translator));
    if (mainWindow) mainWindow->SendMessage(kUmSetLanguage);
    return true;
}

bool ApplyLanguage(ELanguage language, CHostWnd* mainWindow) {
    return ApplyLanguage(language == ELanguage::Chinese ? QStringLiteral("translator:lang_cn")
                                                        : QStringLiteral("translator:lang_en"),
                         mainWindow);
}

QString ApplySavedLanguage(int savedValue, CHostWnd* mainWindow, ELanguage* applied) {
    // Only 1 selects Chinese; 0, 2 or -1 all give English.
    const ELanguage language = savedValue == 1 ? ELanguage::Chinese : ELanguage::English;
    ApplyLanguage(language, mainWindow);
    if (applied) *applied = language;
    return QString::fromUtf8(language == ELanguage::Chinese ? kChineseLabel : kEnglishLabel);
}

SLanguageSwitch SwitchLanguage(const QString& entryText, CHostWnd* mainWindow) {
    SLanguageSwitch result;
    // Case is ignored, so "english" gives known = true and saveValue 0. known reports that the
    // text matched, not that the table was loaded.
    if (entryText.compare(QString::fromUtf8(kChineseLabel), Qt::CaseInsensitive) == 0) {
        result = {true, ELanguage::Chinese, 1};
    } else if (entryText.compare(QString::fromUtf8(kEnglishLabel), Qt::CaseInsensitive) == 0) {
        result = {true, ELanguage::English, 0};
    } else {
        return result;
    }
    ApplyLanguage(result.language, mainWindow);
    return result;
}

}  // namespace tarvel::toolkit
