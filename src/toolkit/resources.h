// Embedded resources by name: "TYPE:name", both parts without regard to case
// ("LAYOUT:XML_MAINWND", "layout:dlg_anim_tip", "SMENU:menu_tray_login", "translator:lang_cn").
// Files live under ":/tarvel/<type>/<name>.<ext>" (resources/ in the source tree).
#pragma once

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <QStringList>

#include "toolkit/xml_node.h"

namespace tarvel::toolkit {

// The bytes of a resource; ok is false when it does not exist.
QByteArray LoadResource(const QString& id, bool* ok = nullptr);
bool HasResource(const QString& id);
// Parses a resource as XML; false when missing or malformed (logged).
bool LoadXmlResource(const QString& id, CXmlNode& root);
// Every name of one type, lower case, sorted ("layout" -> "dlg_login", ...).
QStringList ResourceNames(const QString& type);

// Loads the UI definition ("uidef:xml_init"): default font, string, skin and colour tables, styles.
// Also sets the application font. False when the definition cannot be read.
bool InitToolkit(const QString& uidefId = QStringLiteral("uidef:xml_init"));

// Colour text: "#RRGGBB", "#RRGGBBAA", "rgb(r,g,b)", "rgba(r,g,b,a)" (a 0-255) or "@color/name".
QColor ParseColor(const QString& text, const QColor& fallback = QColor());
// "@string/name" from the string table (empty when absent); other texts unchanged.
QString ResolveString(const QString& text);
// Attributes of a style class of the UI definition ("normalbtn"), empty when unknown.
const CXmlNode* StyleClass(const QString& name);
// The default font of the UI definition, optionally changed by a SOUI-like font text
// ("size:12,bold:1,underline:1,italic:1,face:Name").
QFont DefaultFont();
QFont ParseFont(const QString& text, const QFont& base);

// The application icon from an icon resource id ("ICON_LOGO:16"): drawn from our artwork.
QIcon LoadIconResource(const QString& id);

}  // namespace tarvel::toolkit
