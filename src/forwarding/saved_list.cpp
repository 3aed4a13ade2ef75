#include "forwarding/saved_list.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "services/ciphers.h"

namespace tarvel::forwarding {

namespace {

// How the JSON library lays out J around its elements, taken once from the library itself: the
// text before the first element, between two elements, after the last, and J of no record.
struct Layout {
    std::string head, between, tail, empty;
};

// Names the library writes between plain quotes (the values always are: hex digits).
bool Plain(std::string_view name) {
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

// Takes what at `at` when the text holds it there (before end).
bool Take(std::string_view text, size_t& at, size_t end, std::string_view what) {
    if (end - at < what.size() || text.compare(at, what.size(), what) != 0) return false;
    at += what.size();
    return true;
}

// A value as HexXorEncode writes it: upper-case hex digits in pairs, so that decoding and
// encoding it again gives the same text.
bool WrittenHex(std::string_view value) {
    return value.size() % 2 == 0 && std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

bool ReadWrittenList(std::string_view json, std::vector<ForwardRecord>& records, std::vector<std::string>& elements) {
    records.clear();
    elements.clear();
    const Layout& layout = TheLayout();
    if (json == layout.empty) return true;
    if (layout.head.empty() || json.size() < layout.head.size() + layout.tail.size() ||
        json.compare(0, layout.head.size(), layout.head) != 0 ||
        json.compare(json.size() - layout.tail.size(), layout.tail.size(), layout.tail) != 0) {
        return false;
    }
    const size_t end = json.size() - layout.tail.size();
    auto fail = [&] {
        records.clear();
        elements.clear();
        return false;
    };
    // Where each element lies; the elements are copied out after the records are read, so that
    // they sit together in memory and the records' memory is whole pages once they are freed.
    std::vector<std::pair<size_t, size_t>> spans;
    auto done = [&] {
        elements.reserve(spans.size());
        for (const auto& [begin, size] : spans) elements.emplace_back(json.substr(begin, size));
        return true;
    };
    size_t at = layout.head.size();
    for (;;) {
        const size_t begin = at;
        if (!Take(json, at, end, "\n\t\t{")) return fail();
        ForwardRecord record;
        std::string_view previous;
        while (!Take(json, at, end, "\n\t\t}")) {
            if (!record.empty() && !Take(json, at, end, ",")) return fail();
            if (!Take(json, at, end, "\n\t\t\t\"")) return fail();
            const size_t nameEnd = json.find('"', at);
            if (nameEnd == std::string_view::npos || nameEnd >= end) return fail();
            const std::string_view name = json.substr(at, nameEnd - at);
            // The library writes members in name order, each once.
            if (!Plain(name) || (!record.empty() && !(previous < name))) return fail();
            at = nameEnd;
            if (!Take(json, at, end, "\" : \"")) return fail();
            const size_t valueEnd = json.find('"', at);
            if (valueEnd == std::string_view::npos || valueEnd >= end) return fail();
            const std::string_view value = json.substr(at, valueEnd - at);
            if (!WrittenHex(value)) return fail();
            record.emplace_hint(record.end(), std::string(name),
                                services::HexXorDecode(value, services::ServiceKey()));
            previous = name;
            at = valueEnd + 1;
        }
        if (record.empty()) return fail();  // "{}": the library writes no element of that shape
        records.push_back(std::move(record));
        spans.emplace_back(begin, at - begin);
        if (at == end) return done();
        if (!Take(json, at, end, layout.between)) return fail();
    }
}

std::string ForwardElement(const ForwardRecord& record) {
    const bool plain = std::all_of(record.begin(), record.end(), [](const auto& member) { return Plain(member.first); });
    if (plain) return PlainElement(record);
    // A name the library escapes: its own writing of the record, without the list around it.
    const Layout& layout = TheLayout();
    const std::string one = WriteForwardRecords({record});
    return one.substr(layout.head.size(), one.size() - layout.head.size() - layout.tail.size());
}

CSavedList::CSavedList() : json_(std::make_shared<const std::string>(TheLayout().empty)) {}

CSavedList::Fresh CSavedList::Make(const ForwardRecord& record) {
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

void CSavedList::Rebuild(std::vector<Fresh> fresh, const std::function<bool(const Saved&)>& keep) {
    const Layout& layout = TheLayout();
    const std::string& old = *json_;
    size_t count = fresh.size(), size = layout.head.size() + layout.tail.size();
    for (const auto& f : fresh) size += f.element.size();
    for (const auto& saved : oldestFirst_) {
        if (!keep(saved)) continue;
        ++count;
        size += saved.size;
    }
    if (count == 0) return Clear();
    size += layout.between.size() * (count - 1);

    std::string json;
    json.reserve(size);
    std::vector<Saved> newestFirst;
    newestFirst.reserve(count);
    // A listen address and port relays to one proxy: the newest record saved for it replaces the
    // older ones (a port rebound to another proxy), which would otherwise be listed and counted
    // again. A record without a port relays nowhere: it replaces nothing and nothing replaces it.
    std::unordered_set<std::string> seen;
    seen.reserve(count);
    auto place = [&](std::string_view element, std::string addr, std::string port) {
        if (!port.empty() && !seen.insert(addr + ':' + port).second) return;
        if (!newestFirst.empty()) json += layout.between;
        newestFirst.push_back({json.size(), element.size(), std::move(addr), std::move(port)});
        json += element;
    };
    json += layout.head;
    for (auto& f : fresh) place(f.element, std::move(f.listenAddr), std::move(f.listenPort));
    fresh.clear();
    for (auto it = oldestFirst_.rbegin(); it != oldestFirst_.rend(); ++it) {
        if (keep(*it)) place(std::string_view(old).substr(it->at, it->size), std::move(it->listenAddr), std::move(it->listenPort));
    }
    json += layout.tail;
    std::reverse(newestFirst.begin(), newestFirst.end());
    oldestFirst_ = std::move(newestFirst);
    json_ = std::make_shared<const std::string>(std::move(json));
}

void CSavedList::Clear() {
    oldestFirst_.clear();
    oldestFirst_.shrink_to_fit();
    json_ = std::make_shared<const std::string>(TheLayout().empty);
}

void CSavedList::Assign(const std::vector<ForwardRecord>& records) {
    std::vector<Fresh> fresh;
    fresh.reserve(records.size());
    for (const auto& record : records) fresh.push_back(Make(record));
    oldestFirst_.clear();
    Rebuild(std::move(fresh), [](const Saved&) { return true; });
}

void CSavedList::Assign(const std::vector<ForwardRecord>& records, std::vector<std::string> elements) {
    if (elements.size() != records.size()) return Assign(records);
    std::vector<Fresh> fresh;
    fresh.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const ForwardRecord& record = records[i];
        auto addr = record.find("listenAddr"), port = record.find("listenPort");
        if (addr == record.end() || port == record.end()) {
            fresh.push_back(Make(record));  // written with the empty text for what it lacks
            continue;
        }
        fresh.push_back({std::move(elements[i]), addr->second, port->second});
    }
    elements.clear();
    oldestFirst_.clear();
    Rebuild(std::move(fresh), [](const Saved&) { return true; });
}

void CSavedList::Prepend(const std::vector<ForwardRecord>& newest) {
    if (newest.empty()) return;
    std::vector<Fresh> fresh;
    fresh.reserve(newest.size());
    for (const auto& record : newest) fresh.push_back(Make(record));
    Rebuild(std::move(fresh), [](const Saved&) { return true; });
}

size_t CSavedList::RemovePort(const std::string& listenPort) {
    const size_t before = oldestFirst_.size();
    const auto gone = std::count_if(oldestFirst_.begin(), oldestFirst_.end(),
                                    [&](const Saved& saved) { return saved.listenPort == listenPort; });
    if (gone == 0) return 0;
    Rebuild({}, [&](const Saved& saved) { return saved.listenPort != listenPort; });
    return before - oldestFirst_.size();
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
