// The model's forwarding operations: the port table and the signed-in account's saved forwards.
#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/saved_forwards.h"
#include "platform/paths.h"
#include "services/logger.h"

#include <utility>

namespace tarvel::core {

namespace {

std::string ForwardsFolder() { return platform::ProgramFolder(); }

}  // namespace

void CModel::ApplyPortEntry(const std::map<std::string, std::string>& entry) {
    // The table follows the model's range, so a changed port count shows at the next entry.
    portTable_->SetRange(FirstPort(), PortCount());
    portTable_->ApplyEntry(entry);
}

void CModel::ApplyPortEntries(const std::vector<std::map<std::string, std::string>>& entries) {
    portTable_->SetRange(FirstPort(), PortCount());
    portTable_->ApplyEntries(entries);
}

void CModel::SaveForwards(bool skipAdd, const std::string& recordsJson,
                          const std::map<std::string, std::string>& fields) {
    StoreForwards(skipAdd, skipAdd ? std::vector<forwarding::ForwardRecord>{} : forwarding::FieldedRecords(recordsJson, fields));
}

void CModel::SaveForwardBatch(std::vector<forwarding::ForwardRecord> newest) { StoreForwards(false, std::move(newest)); }

void CModel::StoreForwards(bool skipAdd, std::vector<forwarding::ForwardRecord> newest) {
    std::lock_guard lock(forwardsMutex_);
    boundPorts_.clear();
    const std::string name = forwarding::ForwardsFileName(UserId());
    const std::string path = ForwardsFolder() + name;
    std::string oldJson;
    if (forwarding::ReadForwardsFileChecked(path, &oldJson) == forwarding::ForwardsFileState::kDamaged) {
        // Kept aside before anything writes over it: it may be repaired or sent in.
        std::string error;
        Notice(forwarding::SetAsideDamagedFile(path, &error)
                   ? "saved forwards unreadable, kept as " + name + ".bad"
                   : "saved forwards unreadable, and not kept aside: " + error);
    }
    forwarding::MergedForwards merged = forwarding::MergeForwards(oldJson, std::move(newest));
    boundPorts_ = std::move(merged.boundPorts);
    StoreResponse(vocabulary::RequestKind::kForwards, merged.json);
    if (!skipAdd) {
        std::string error;
        if (!forwarding::WriteForwardsFile(path, merged.json, &error)) {
            Notice("the new forward was not saved (it runs until the client ends): " + error);
        }
        return;
    }
    Launch([this, json = merged.json](std::stop_token) { RestoreForwards(json); });
}

void CModel::RestoreForwards(const std::string& json) {
    std::unique_lock lock(forwardsMutex_);
    std::vector<forwarding::RestoreOutcome> outcomes = forwarding::RestoreRecords(
        json,
        [](const forwarding::TextMap& params) {
            auto port = params.find("listenPort");
            return forwarding::EngineFor(port == params.end() ? std::string() : port->second)->StartRelay(params);
        },
        [this](const forwarding::TextMap& entry) { ApplyPortEntry(entry); });
    restoreOutcomes_ = outcomes;
    lock.unlock();
    using State = forwarding::RestoreOutcome::State;
    for (const auto& outcome : outcomes) {
        if (outcome.state == State::kNotStarted) {
            TARVEL_LOG(services::log::kError, "saved forward " + outcome.Listen() + " not restored: " +
                                                  forwarding::RelayFailureText(outcome.result));
        } else if (outcome.state == State::kReplaced) {
            TARVEL_LOG(services::log::kInfo, "saved forward " + outcome.Listen() + " to " + outcome.ip + ":" +
                                                 outcome.port + " replaced by a newer one; not started");
        }
    }
    NotifyMain(MainNotify::kForwardsRestored);
}

std::vector<forwarding::RestoreOutcome> CModel::RestoreOutcomes() {
    std::lock_guard lock(forwardsMutex_);
    return restoreOutcomes_;
}

void CModel::ClearForwards() {
    std::lock_guard lock(forwardsMutex_);
    boundPorts_.clear();
    // Forgotten forwards stop relaying at once: their ports are free when the table is rebuilt.
    const std::vector<std::string> stopped = forwarding::StopAllRelays();
    if (!stopped.empty()) TARVEL_LOG(services::log::kInfo, std::to_string(stopped.size()) + " relays stopped");
    forwarding::DiscardForwardsFile(ForwardsFolder(), forwarding::ForwardsFileName(UserId()));
    StoreResponse(vocabulary::RequestKind::kForwards, std::string());
    portTable_->SetRange(FirstPort(), PortCount());
    portTable_->ResetTable();
    NotifyMain(vocabulary::MainNotify::kPortTableChanged);
}

void CModel::Notice(const std::string& text) {
    TARVEL_LOG(services::log::kError, text);
    {
        std::lock_guard hold(noticesMutex_);
        notices_.push_back(text);
    }
    NotifyMain(MainNotify::kNotice);
}

std::vector<std::string> CModel::TakeNotices() {
    std::lock_guard hold(noticesMutex_);
    return std::exchange(notices_, {});
}

std::vector<forwarding::PortEntry> CModel::SnapshotPortTable() { return portTable_->SnapshotTable(); }

std::string CModel::BoundPortsText() {
    std::lock_guard lock(forwardsMutex_);
    return boundPorts_;
}

std::string CModel::FirstFreePort() {
    portTable_->SetRange(FirstPort(), PortCount());
    return portTable_->FirstFreePort();
}

forwarding::PortAvailability CModel::ScanPortRange() {
    portTable_->SetRange(FirstPort(), PortCount());
    return portTable_->ScanAndFill();
}

}  // namespace tarvel::core
