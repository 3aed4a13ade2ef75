// What binding the selected proxy from the bind menu comes to, decided before anything starts: a
// proxy already bound is not bound again; "Connect" takes the first free port; a row's port is
// taken when free, refused when another program holds it, and replaced only when the user agrees
// when it forwards to another proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "forwarding/saved_forwards.h"

namespace tarvel::core {

struct BindChoice {
    enum class Kind {
        kAlreadyBound,  // where: the listen address the proxy is bound to
        kBind,          // bind: to the first free port ("Connect") or to the row's port
        kPortInUse,     // port: another program holds it
        kAskReplace,    // port forwards to boundTo: replace it only when the user agrees
        kNoSuchRow,     // the row is not in the range any more
    };
    Kind kind = Kind::kBind;
    std::string where;
    uint16_t port = 0;
    std::string boundTo;
    forwarding::ForwardRecord boundRecord;  // kAskReplace: the saved record of the proxy boundTo
};

// A row of the bind menu's port list as the system shows it now.
struct PortRowState {
    uint16_t port = 0;
    bool free = false;
};

// proxy: the selected record; saved: the saved forwards; fromRow: a row of the port list was
// chosen (otherwise "Connect"); rowState: that row's port now, none when the range has no such
// row (asked only when needed: it looks at the system).
BindChoice ChooseBind(const forwarding::ForwardRecord& proxy, const std::vector<forwarding::ForwardRecord>& saved,
                      bool fromRow, const std::function<std::optional<PortRowState>()>& rowState);

// The proxy's country for the user: in the language (1 Chinese, 0 English), English when the
// record has no name in it.
std::string ProxyCountry(const forwarding::ForwardRecord& proxy, int language);

}  // namespace tarvel::core
