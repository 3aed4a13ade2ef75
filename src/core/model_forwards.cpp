// The model's forwarding operations: the port table and the signed-in account's saved forwards.
#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/saved_forwards.h"
#include "platform/paths.h"
#include "services/logger.h"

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
    const std::string path = ForwardsFolder() + forwarding::ForwardsFileName(UserId());
    forwarding::MergedForwards merged = forwarding::MergeForwards(forwarding::ReadForwardsFile(path), std::move(newest));
    boundPorts_ = std::move(merged.boundPorts);
    StoreResponse(forwarding::kForwardsKind, merged.json);
    if (!skipAdd) {
        std::string error;
        if (!forwarding::WriteForwardsFile(path, merged.json, &error)) {
            TARVEL_LOG(services::log::kError, "saved forwards not written: " + error);
        }
        return;
    }
    StartThread(restoreThread_, [](std::shared_ptr<CModel> model) { model->RestoreForwards(); });
}

void CModel::RestoreForwards() {
    const std::string json = GetValue(forwarding::kForwardsKind, kWholeText, std::string());
    forwarding::RestoreRecords(
        json,
        [](const forwarding::TextMap& params) {
            auto port = params.find("listenPort");
            return forwarding::EngineFor(port == params.end() ? std::string() : port->second)->StartRelay(params);
        },
        [this](const forwarding::TextMap& entry) { ApplyPortEntry(entry); });
}

void CModel::ClearForwards() {
    std::lock_guard lock(forwardsMutex_);
    boundPorts_.clear();
    forwarding::DiscardForwardsFile(ForwardsFolder(), forwarding::ForwardsFileName(UserId()));
    StoreResponse(forwarding::kForwardsKind, std::string());
    portTable_->SetRange(FirstPort(), PortCount());
    portTable_->ResetTable();
    NotifyMain(forwarding::kPortTableChangedNotify);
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
