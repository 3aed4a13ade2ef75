/*
 * Compares the chosen proxy with the saved records first, and asks for the row's port only when
 * none matches. Both steps only read; the outcome goes back as a BindChoice for the caller to act
 * on. A missing record key counts as empty text throughout.
 */
#include "core/bind_choice.h"

#include "forwarding/port_table.h"

namespace tarvel::core {
namespace {

using forwarding::ForwardRecord;

std::string Field(const ForwardRecord& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? std::string() : it->second;
}

// Two records of one proxy: the same service id, or without ids the same address and port.
bool SameProxy(const ForwardRecord& a, const ForwardRecord& b) {
    const std::string idA = Field(a, "id"), idB = Field(b, "id");
    // With an id on one side only, address and port decide.
    if (!idA.empty() && !idB.empty()) return idA == idB;
    return Field(a, "ip") == Field(b, "ip") && Field(a, "port") == Field(b, "port");
}

}  // namespace

BindChoice ChooseBind(const ForwardRecord& proxy, const std::vector<ForwardRecord>& saved, bool fromRow,
                      const std::function<std::optional<PortRowState>()>& rowState) {
    BindChoice choice;
    for (const ForwardRecord& record : saved) {
        if (!SameProxy(record, proxy)) continue;
        choice.kind = BindChoice::Kind::kAlreadyBound;
        choice.where = Field(record, "listenAddr") + ":" + Field(record, "listenPort");
        return choice;
    }
    // Still kBind with port 0: no particular port was asked for.
    if (!fromRow) return choice;
    const std::optional<PortRowState> row = rowState();
    if (!row) {
        choice.kind = BindChoice::Kind::kNoSuchRow;
        return choice;
    }
    choice.port = row->port;
    if (row->free) return choice;
    const std::string port = std::to_string(row->port);
    for (const ForwardRecord& record : saved) {
        if (Field(record, "listenPort") == port && Field(record, "listenAddr") == forwarding::kLoopback) {
            choice.boundTo = Field(record, "ip");
            choice.boundRecord = record;
        }
    }
    // Busy port 8001 with a loopback record naming an ip gives kAskReplace; saved only on another
    // listen address, it leaves boundTo empty and gives kPortInUse.
    choice.kind = choice.boundTo.empty() ? BindChoice::Kind::kPortInUse : BindChoice::Kind::kAskReplace;
    return choice;
}

std::string ProxyCountry(const ForwardRecord& proxy, int language) {
    // Any language but 1 reads the English name; with neither name the result is empty.
    const std::string country = Field(proxy, language == 1 ? "country_name_zh_cn" : "country_name_en");
    return country.empty() ? Field(proxy, "country_name_en") : country;
}

}  // namespace tarvel::core
