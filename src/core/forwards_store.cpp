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
    if (forwarding::ReadForwardsFileChecked(path, &oldJson) == forwarding::ForwardsFileState::kDamaged) {
        // Kept aside before anything writes over it: it may be repaired or sent in.
        const auto keptAside = forwarding::SetAsideDamagedFile(path);
        notice(keptAside ? "saved forwards unreadable, kept as " + name + ".bad"
                         : "saved forwards unreadable, and not kept aside: " + keptAside.Error());
    }
    forwarding::MergedForwards merged = forwarding::MergeForwards(oldJson, std::move(newest));
    boundPorts_ = std::move(merged.boundPorts);
    stored(merged.json);
    if (write) {
        if (const auto written = forwarding::WriteForwardsFile(path, merged.json); !written) {
            notice("the new forward was not saved (it runs until the client ends): " + written.Error());
        }
    }
    return merged.json;
}

std::vector<forwarding::RestoreOutcome> CForwardsStore::Restore(
    const std::string& json, const std::function<void(const forwarding::TextMap&)>& apply) {
    std::lock_guard lock(mutex_);
    return forwarding::RestoreRecords(
        json,
        [](const forwarding::TextMap& params) {
            auto port = params.find("listenPort");
            return forwarding::EngineFor(port == params.end() ? std::string() : port->second)->StartRelay(params);
        },
        apply);
}

vocabulary::Result CForwardsStore::Remove(const std::string& userId, const std::string& listenPort,
                                          const std::function<void(const std::string&)>& stored, bool& removed) {
    std::lock_guard lock(mutex_);
    removed = false;
    const std::string path = FileOf(userId);
    auto records = forwarding::ParseForwardRecords(forwarding::ReadForwardsFile(path));
    const auto erased = std::erase_if(records, [&](const forwarding::ForwardRecord& r) {
        auto it = r.find("listenPort");
        return it != r.end() && it->second == listenPort;
    });
    if (erased == 0) return vocabulary::Result::Ok();
    removed = true;
    forwarding::MergedForwards merged = forwarding::MergeForwards(forwarding::WriteForwardRecords(records), {});
    boundPorts_ = std::move(merged.boundPorts);
    stored(merged.json);
    return forwarding::WriteForwardsFile(path, merged.json);
}

vocabulary::Result CForwardsStore::Clear(const std::string& userId, const std::function<void()>& after) {
    std::lock_guard lock(mutex_);
    boundPorts_.clear();
    // Forgotten forwards stop relaying at once: their ports are free when the table is rebuilt.
    const std::vector<std::string> stopped = forwarding::StopAllRelays();
    if (!stopped.empty()) TARVEL_LOG(services::log::kInfo, std::to_string(stopped.size()) + " relays stopped");
    vocabulary::Result discarded =
        forwarding::DiscardForwardsFile(platform::ProgramFolder(), forwarding::ForwardsFileName(userId));
    after();
    return discarded;
}

std::string CForwardsStore::BoundPorts() {
    std::lock_guard lock(mutex_);
    return boundPorts_;
}

}  // namespace tarvel::core
