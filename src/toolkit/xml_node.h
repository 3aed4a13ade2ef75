// A small in-memory XML tree for layouts, menus, value tables and translation tables.
#pragma once

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

namespace tarvel::toolkit {

struct CXmlNode {
    QString tag;
    std::vector<std::pair<QString, QString>> attrs;  // in document order
    QString text;                                    // character data directly inside, as written
    std::vector<CXmlNode> children;

    // Attribute lookup ignores the case of the attribute name.
    QString Attr(const QString& name, const QString& fallback = {}) const;
    bool HasAttr(const QString& name) const;
    int IntAttr(const QString& name, int fallback) const;
    void SetAttr(const QString& name, const QString& value);
    // First child with this tag (case-insensitive), or nullptr.
    const CXmlNode* Child(const QString& childTag) const;
};

// Parses a whole document into its root element. False (and a message) for malformed XML.
bool ParseXml(const QByteArray& data, CXmlNode& root, QString* error = nullptr);

}  // namespace tarvel::toolkit
