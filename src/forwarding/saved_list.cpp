#include "forwarding/saved_list.h"

#include <algorithm>

#include "services/ciphers.h"

namespace tarvel::forwarding {

namespace {

// How the JSON library lays out J around its elements, taken once from the library itself: the
// text before the first element, between two elements, after the last, and J of no record.
struct Layout {
    std::string head, between, tail, empty;
};

// Names the library writes between plain quotes (the values always are: hex digits).
bool Plain(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
    });
}

// The element as the library writes an object member by member (a line break and three tabs
// before each name, " : " between name and value, "," after all but the last).
std::string PlainElement(const ForwardRecord& record) {
    size_t size = 8;
    for (const auto& [name, value] : record) size += name.size() + 2 * value.size() + 12;
    std::string out;
    out.reserve(size);
    out += "\n\t\t{";
    bool first = true;
    for (const auto& [name, value] : record) {
        if (!first) out += ',';
        first = false;
        out += "\n\t\t\t\"";
        out += name;
        out += "\" : \"";
        out += services::HexXorEncode(value, services::ServiceKey());
        out += '"';
    }
    out += "\n\t\t}";
    return out;
}

const Layout& TheLayout() {
    static const Layout layout = [] {
        Layout l;
        const ForwardRecord probe = {{"a", "b"}};
        const std::string element = PlainElement(probe);
        const std::string one = WriteForwardRecords({probe});
        const std::string two = WriteForwardRecords({probe, probe});
        const size_t at = one.find(element);
        if (at != std::string::npos) {
            l.head = one.substr(0, at);
            l.tail = one.substr(at + element.size());
            const size_t betweenSize = two.size() - l.head.size() - l.tail.size() - 2 * element.size();
            if (two.size() > l.head.size() + l.tail.size() + 2 * element.size()) {
                l.between = two.substr(l.head.size() + element.size(), betweenSize);
            }
        }
        l.empty = WriteForwardRecords({});
        return l;
    }();
    return layout;
}

}  // namespace

std::string ForwardElement(const ForwardRecord& record) {
    const bool plain = std::all_of(record.begin(), record.end(), [](const auto& member) { return Plain(member.first); });
    if (plain) return PlainElement(record);
    // A name the library escapes: its own writing of the record, without the list around it.
    const Layout& layout = TheLayout();
    const std::string one = WriteForwardRecords({record});
    return one.substr(layout.head.size(), one.size() - layout.head.size() - layout.tail.size());
}

CSavedList::Saved CSavedList::Make(const ForwardRecord& record) {
    // A record without a listen address or port is written with the empty text for it, as the
    // bound-ports line it gives names it.
    if (!record.count("listenAddr") || !record.count("listenPort")) {
        ForwardRecord completed = record;
        completed.try_emplace("listenAddr");
        completed.try_emplace("listenPort");
        return Make(completed);
    }
    return {ForwardElement(record), record.at("listenAddr"), record.at("listenPort")};
}

void CSavedList::Assign(const std::vector<ForwardRecord>& records) {
    oldestFirst_.clear();
    oldestFirst_.reserve(records.size());
    for (auto it = records.rbegin(); it != records.rend(); ++it) oldestFirst_.push_back(Make(*it));
}

void CSavedList::Prepend(const std::vector<ForwardRecord>& newest) {
    oldestFirst_.reserve(oldestFirst_.size() + newest.size());
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) oldestFirst_.push_back(Make(*it));
}

size_t CSavedList::RemovePort(const std::string& listenPort) {
    return std::erase_if(oldestFirst_, [&](const Saved& saved) { return saved.listenPort == listenPort; });
}

std::string CSavedList::Json() const {
    const Layout& layout = TheLayout();
    if (oldestFirst_.empty()) return layout.empty;
    size_t size = layout.head.size() + layout.tail.size() + layout.between.size() * oldestFirst_.size();
    for (const auto& saved : oldestFirst_) size += saved.element.size();
    std::string json;
    json.reserve(size);
    json += layout.head;
    for (auto it = oldestFirst_.rbegin(); it != oldestFirst_.rend(); ++it) {
        if (it != oldestFirst_.rbegin()) json += layout.between;
        json += it->element;
    }
    json += layout.tail;
    return json;
}

std::string CSavedList::BoundPorts() const {
    std::string text;
    for (auto it = oldestFirst_.rbegin(); it != oldestFirst_.rend(); ++it) {
        text += it->listenAddr;
        text += ':';
        text += it->listenPort;
        text += "\r\n";
    }
    return text;
}

}  // namespace tarvel::forwarding
