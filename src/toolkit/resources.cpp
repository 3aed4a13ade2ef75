/*
 * Finds embedded files by "TYPE:name" ids and keeps the UI definition shared by the whole program.
 * InitToolkit fills that shared state with the font, colours, strings and style classes, and the
 * lookup functions below read from it. It should run before them: until then "@color/" gives the
 * fallback, "@string/" an empty text and DefaultFont a plain 15-pixel font.
 */
#include "toolkit/resources.h"

#include "toolkit/accessible.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <map>
#include <mutex>

#include "services/logger.h"
#include "toolkit/skin.h"
#include "toolkit/svg_image.h"

namespace tarvel::toolkit {
namespace {

// The leading colon sends Qt to its resource system instead of the disk.
const QString kRoot = QStringLiteral(":/tarvel/");

struct UiDef {
    QFont font;
    bool loaded = false;
    std::map<QString, QString> strings;
    std::map<QString, QColor> colors;
    std::map<QString, CXmlNode> styles;
};

// Built on first use rather than at program start, since it holds a QFont.
UiDef& Def() {
    static UiDef def;
    return def;
}

// Splits "TYPE:name" and finds the embedded file, whatever its extension.
QString FindFile(const QString& id) {
    const int colon = id.indexOf(QLatin1Char(':'));
    if (colon <= 0) return {};
    const QString type = id.left(colon).toLower();
    QString name = id.mid(colon + 1).toLower();
    const QDir dir(kRoot + type);
    for (const QString& entry : dir.entryList(QDir::Files)) {
        const QString lower = entry.toLower();
        const int dot = lower.lastIndexOf(QLatin1Char('.'));
        if ((dot < 0 ? lower : lower.left(dot)) == name) return dir.filePath(entry);
    }
    return {};
}

// Text that is no number counts as 0 and values are clamped, so 300 becomes 255.
int Channel(const QString& text) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    return ok ? std::clamp(v, 0, 255) : 0;
}

}  // namespace

// An empty file and a missing one both return no bytes; only ok tells them apart.
QByteArray LoadResource(const QString& id, bool* ok) {
    const QString path = FindFile(id);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        if (ok) *ok = false;
        return {};
    }
    if (ok) *ok = true;
    return file.readAll();
}

bool HasResource(const QString& id) { return !FindFile(id).isEmpty(); }

bool LoadXmlResource(const QString& id, CXmlNode& root) {
    bool ok = false;
    const QByteArray data = LoadResource(id, &ok);
    if (!ok) {
        TARVEL_LOG(services::log::kWarn, ("resource not found: " + id).toStdString());
        return false;
    }
    QString error;
    if (!ParseXml(data, root, &error)) {
        TARVEL_LOG(services::log::kError, ("malformed resource " + id + ": " + error).toStdString());
        return false;
    }
    return true;
}

// Names lose only their last extension, the same way FindFile compares them, so each can be used
// after "type:" as an id.
QStringList ResourceNames(const QString& type) {
    QStringList names;
    for (const QString& entry : QDir(kRoot + type.toLower()).entryList(QDir::Files)) {
        const int dot = entry.lastIndexOf(QLatin1Char('.'));
        names << (dot < 0 ? entry : entry.left(dot)).toLower();
    }
    names.sort();
    return names;
}

// Tries the table reference, hex, bracket and named forms in turn. The fallback is returned for
// text that is empty, unknown or malformed.
QColor ParseColor(const QString& raw, const QColor& fallback) {
    const QString text = raw.trimmed();
    if (text.isEmpty()) return fallback;
    if (text.startsWith(QLatin1String("@color/"))) {
        const auto it = Def().colors.find(text.mid(7));
        return it == Def().colors.end() ? fallback : it->second;
    }
    if (text.startsWith(QLatin1Char('#'))) {
        bool ok = false;
        const uint value = text.mid(1).toUInt(&ok, 16);
        if (!ok) return fallback;
        if (text.size() == 7) return QColor((value >> 16) & 255, (value >> 8) & 255, value & 255);
        // Alpha comes last here, while Qt's own "#AARRGGBB" puts it first, so the digits are split
        // by hand: "#3962FE80" is 39, 62, FE with alpha 128.
        if (text.size() == 9) {
            return QColor((value >> 24) & 255, (value >> 16) & 255, (value >> 8) & 255, value & 255);
        }
        return fallback;
    }
    const int open = text.indexOf(QLatin1Char('('));
    const int close = text.lastIndexOf(QLatin1Char(')'));
    // The word before the bracket is not checked; the number of parts decides, and a fourth one
    // sets alpha.
    if (open > 0 && close > open) {
        const QStringList parts = text.mid(open + 1, close - open - 1).split(QLatin1Char(','));
        if (parts.size() >= 3) {
            QColor c(Channel(parts[0]), Channel(parts[1]), Channel(parts[2]));
            if (parts.size() >= 4) c.setAlpha(Channel(parts[3]));
            return c;
        }
    }
    const QColor named = QColor::fromString(text);
    return named.isValid() ? named : fallback;
}

// One lookup only: a table value that itself starts with "@string/" is returned as it is.
QString ResolveString(const QString& text) {
    if (!text.startsWith(QLatin1String("@string/"))) return text;
    const auto it = Def().strings.find(text.mid(8));
    return it == Def().strings.end() ? QString() : it->second;
}

// The pointer leads into a std::map, so it stays valid when other classes are added.
const CXmlNode* StyleClass(const QString& name) {
    const auto it = Def().styles.find(name);
    return it == Def().styles.end() ? nullptr : &it->second;
}

QFont DefaultFont() {
    if (Def().loaded) return Def().font;
    QFont font;
    font.setPixelSize(15);
    return font;
}

// Changes only what the text names and leaves the rest of the base font. Parts without a colon and
// unknown keys are skipped.
QFont ParseFont(const QString& text, const QFont& base) {
    QFont font = base;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const int colon = part.indexOf(QLatin1Char(':'));
        if (colon <= 0) continue;
        const QString key = part.left(colon).trimmed().toLower();
        const QString value = part.mid(colon + 1).trimmed();
        if (key == QLatin1String("size")) {
            // The lower limit of 1 also catches text that is no number, which toInt reads as 0; Qt
            // rejects a pixel size of 0.
            font.setPixelSize(std::max(1, value.toInt()));
        } else if (key == QLatin1String("bold")) {
            font.setBold(value.toInt() != 0);
        } else if (key == QLatin1String("underline")) {
            font.setUnderline(value.toInt() != 0);
        } else if (key == QLatin1String("italic")) {
            font.setItalic(value.toInt() != 0);
        } else if (key == QLatin1String("face")) {
            QStringList families = font.families();
            // The new face goes in front and the old families stay behind it, so they still supply
            // characters it lacks.
            families.prepend(value);
            font.setFamilies(families);
        }
    }
    return font;
}

// Only a missing or malformed definition makes this fail, and then nothing has been changed yet. A
// colour, string or skin table that cannot be loaded is skipped.
bool InitToolkit(const QString& uidefId) {
    CXmlNode uidef;
    if (!LoadXmlResource(uidefId, uidef)) return false;
    UiDef& def = Def();
    // A control that gets a window of its own (a drop-down list) leaves its siblings drawn in
    // their window: Qt would otherwise give every sibling a native window too.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    InstallAccessibility();
    QFont font;
    // The named face first; the CJK face we install covers Chinese where the first one is absent.
    font.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("DejaVu Sans")});
    font.setPixelSize(15);
    if (const CXmlNode* f = uidef.Child(QStringLiteral("font"))) {
        QStringList families = font.families();
        const QString face = f->Attr(QStringLiteral("face"));
        // A face that is already in the list keeps its place there; only a new one is put first.
        if (!face.isEmpty() && !families.contains(face)) families.prepend(face);
        font.setFamilies(families);
        font.setPixelSize(f->IntAttr(QStringLiteral("size"), 15));
    }
    def.font = font;
    def.loaded = true;
    // The font is stored in any case, but applied only when an application object exists.
    if (qApp) QApplication::setFont(font);

    // A missing tag gives an empty id, which LoadXmlResource logs as not found.
    auto sourceOf = [&](const char* tag) -> QString {
        const CXmlNode* n = uidef.Child(QLatin1String(tag));
        return n ? n->Attr(QStringLiteral("src")) : QString();
    };
    CXmlNode table;
    if (LoadXmlResource(sourceOf("color"), table)) {
        for (const CXmlNode& c : table.children) {
            // Colours are stored one by one, so a value may refer through "@color/" to an entry
            // above it, not to one below.
            def.colors[c.Attr(QStringLiteral("name"))] = ParseColor(c.Attr(QStringLiteral("value")));
        }
    }
    if (LoadXmlResource(sourceOf("string"), table)) {
        for (const CXmlNode& s : table.children) {
            def.strings[s.Attr(QStringLiteral("name"))] = s.Attr(QStringLiteral("value"), s.text);
        }
    }
    if (LoadXmlResource(sourceOf("skin"), table)) CSkinTable::Instance().Load(table);
    if (const CXmlNode* style = uidef.Child(QStringLiteral("style"))) {
        // The nodes are copied because uidef ends with this function. A repeated name replaces the
        // earlier class.
        for (const CXmlNode& cls : style->children) def.styles[cls.Attr(QStringLiteral("name"))] = cls;
    }
    return true;
}

// Only the part before the colon is used: "ICON_LOGO:16" loads "image:ICON_LOGO" and the number is
// ignored. An image that cannot be loaded gives a null icon.
QIcon LoadIconResource(const QString& id) {
    const int colon = id.indexOf(QLatin1Char(':'));
    const QString name = colon < 0 ? id : id.left(colon);
    CSvgImage image;
    if (!image.Load(LoadResource(QStringLiteral("image:") + name))) return {};
    QIcon icon;
    // Each size is drawn from the vector image, so small icons stay sharp instead of being scaled
    // from a large one.
    for (int size : {16, 24, 32, 48, 64, 128}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        image.Render(painter, QRectF(0, 0, size, size));
        // The painter has to finish before the pixmap it draws on is handed to the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace tarvel::toolkit
