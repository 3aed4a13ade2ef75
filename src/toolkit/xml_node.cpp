/*
 * Builds a tree of nodes from XML text and answers lookups in it. ParseXml walks the stream once
 * with a stack of open elements, and the nodes hold their children by value, so the root owns the
 * whole tree.
 */
#include "toolkit/xml_node.h"

#include <QXmlStreamReader>

namespace tarvel::toolkit {

QString CXmlNode::Attr(const QString& name, const QString& fallback) const {
    for (const auto& [key, value] : attrs) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return fallback;
}

bool CXmlNode::HasAttr(const QString& name) const {
    for (const auto& attr : attrs) {
        if (attr.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

// The fallback covers a missing attribute as well as one that is no integer: " 12 " gives 12,
// "12px" the fallback.
int CXmlNode::IntAttr(const QString& name, int fallback) const {
    bool ok = false;
    const int value = Attr(name).trimmed().toInt(&ok);
    return ok ? value : fallback;
}

// Replaces the first match in place, keeping its position and the spelling of its name.
void CXmlNode::SetAttr(const QString& name, const QString& value) {
    for (auto& attr : attrs) {
        if (attr.first.compare(name, Qt::CaseInsensitive) == 0) {
            attr.second = value;
            return;
        }
    }
    attrs.emplace_back(name, value);
}

const CXmlNode* CXmlNode::Child(const QString& childTag) const {
    for (const auto& child : children) {
        if (child.tag.compare(childTag, Qt::CaseInsensitive) == 0) return &child;
    }
    return nullptr;
}

// The root is filled while reading, so after a failure it may hold part of the document.
bool ParseXml(const QByteArray& data, CXmlNode& root, QString* error) {
    QXmlStreamReader reader(data);
    std::vector<CXmlNode*> stack;
    bool haveRoot = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            CXmlNode node;
            node.tag = reader.name().toString();
            for (const auto& attr : reader.attributes()) {
                node.attrs.emplace_back(attr.name().toString(), attr.value().toString());
            }
            if (stack.empty()) {
                if (haveRoot) break;
                root = std::move(node);
                haveRoot = true;
                stack.push_back(&root);
            } else {
                // Growing the vector can move the siblings, but those are closed and off the stack
                // by now. The stack holds just the open ancestors, whose own vectors do not grow
                // meanwhile, so its pointers stay valid.
                stack.back()->children.push_back(std::move(node));
                stack.push_back(&stack.back()->children.back());
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (!stack.empty()) stack.pop_back();
        } else if (token == QXmlStreamReader::Characters && !stack.empty()) {
            stack.back()->text += reader.text();
        }
    }
    if (reader.hasError() || !haveRoot) {
        if (error) *error = reader.hasError() ? reader.errorString() : QStringLiteral("empty document");
        return false;
    }
    return true;
}

}  // namespace tarvel::toolkit
