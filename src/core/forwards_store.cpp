#include "core/forwards_store.h"

#include "forwarding/engine_binding.h"
#include "platform/paths.h"
#include "services/logger.h"

namespace tarvel::core {
namespace {

std::string FileOf(const std::string& userId) {
    return platform::ProgramFolder() + forwarding::ForwardsFileName(userId);
}

}  // namespace

std::string CForwardsStore::Save(const std::string& userId, std::vector<forwarding::ForwardRecord> newest, bool write,
                                 const NoticeFn& notice, const std::function<void(const std::string&)>& stored) {
    std::lock_guard lock(mutex_);
    boundPorts_.clear();
    const std::string name = forwarding::ForwardsFileName(userId);
    const std::string path = FileOf(userId);
    std::string oldJson;
    bool keptSafe = true;  // a damaged file that could not be set aside is never written over
    if (forwarding::ReadForwardsFileChecked(path, &oldJson) == forwarding::ForwardsFileState::kDamaged) {
        // Kept aside before anything writes over it: it may be repaired or sent in.
        std::string keptAs;
        const auto keptAside = forwarding::SetAsideDamagedFile(path, &keptAs);
        notice(keptAside ? "saved forwards unreadable, kept as " + name + keptAs.substr(path.size())
                         : "saved forwards unreadable, and not kept aside: " + keptAside.Error());
        keptSafe = static_cast<bool>(keptAside);
    }
    forwarding::MergedForwards merged = forwarding::MergeForwards(oldJson, std::move(newest));
    boundPorts_ = std::move(merged.boundPorts);
    stored(merged.json);
    if (write && !keptSafe) {
        notice("the new forward was not saved (it runs until the client ends): the unreadable file is kept as it is");
    } else if (write) {
        if (const auto written = forwarding::WriteForwardsFile(path, merged.json); !written) {
            notice("the new forward was not saved (it runs until the client ends): " + written.Error());
        }
    }
    return merged.json;
}

std::vector<forwarding::RestoreOutcome> CForwardsStore::Restore(
    const std::string& json, const std::function<void(const forwarding::TextMap&)>& apply,
    const std::function<bool(const std::string&)>& inRange) {
    std::lock_guard lock(mutex_);
    outcomes_ = forwarding::RestoreRecords(
        json,
        [&inRange](const forwarding::TextMap& params) {
            auto port = params.find("listenPort");
            const std::string listenPort = port == params.end() ? std::string() : port->second;
            if (inRange && !inRange(listenPort)) return forwarding::kRelayOutsideRange;
            return forwarding::EngineFor(listenPort)->StartRelay(params);
        },
        apply);
    return outcomes_;
}

std::vector<forwarding::RestoreOutcome> CForwardsStore::Outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
}

bool CForwardsStore::Remove(const std::string& userId, const std::string& listenPort,
                            const std::function<void(const std::string&)>& stored) {
    std::lock_guard lock(mutex_);
    const std::string path = FileOf(userId);
    auto records = forwarding::ParseForwardRecords(forwarding::ReadForwardsFile(path));
    const auto removed = std::erase_if(records, [&](const forwarding::ForwardRecord& r) {
        auto it = r.find("listenPort");
        return it != r.end() && it->second == listenPort;
    });
    if (removed == 0) return false;
    forwarding::MergedForwards merged = forwarding::MergeForwards(forwarding::WriteForwardRecords(records), {});
    boundPorts_ = std::move(merged.boundPorts);
    stored(merged.json);
    (void)forwarding::WriteForwardsFile(path, merged.json);  // a failure is logged by the writer
    return true;
}

void CForwardsStore::Clear(const std::string& userId, const std::function<void()>& after) {
    std::lock_guard lock(mutex_);
    boundPorts_.clear();
    // Forgotten forwards stop relaying at once: their ports are free when the table is rebuilt.
    const std::vector<std::string> stopped = forwarding::StopAllRelays();
    if (!stopped.empty()) TARVEL_LOG(services::log::kInfo, std::to_string(stopped.size()) + " relays stopped");
    forwarding::DiscardForwardsFile(platform::ProgramFolder(), forwarding::ForwardsFileName(userId));
    after();
}

std::string CForwardsStore::BoundPorts() {
    std::lock_guard lock(mutex_);
    return boundPorts_;
}

}  // namespace tarvel::core
