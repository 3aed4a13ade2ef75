// The model's forwarding operations: the port table and the signed-in account's saved forwards.
#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/saved_forwards.h"
#include "platform/paths.h"
#include "services/logger.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "forwarding/forwarding_session.h"

namespace tarvel::core {

void CModel::ApplyPortEntry(const std::map<std::string, std::string>& entry) {
    // The table follows the model's range, so a changed port count shows at the next entry.
    portTable_->SetRange(FirstPort(), PortCount());
    portTable_->ApplyEntry(entry);
}

void CModel::ApplyPortEntries(const std::vector<std::map<std::string, std::string>>& entries) {
    portTable_->SetRange(FirstPort(), PortCount());
    portTable_->ApplyEntries(entries);
}

void CModel::SaveForward(const std::string& recordsJson, const std::map<std::string, std::string>& fields) {
    StoreForwards(false, forwarding::FieldedRecords(recordsJson, fields));
}

void CModel::RestoreSavedForwards() { StoreForwards(true, {}); }

void CModel::SaveForwardBatch(std::vector<forwarding::ForwardRecord> newest) { StoreForwards(false, std::move(newest)); }

void CModel::StoreForwards(bool skipAdd, std::vector<forwarding::ForwardRecord> newest) {
    // A restore takes the forwards lock itself, after this one has let go.
    forwarding::ListText json = forwards_.Save(
        UserId(), std::move(newest), !skipAdd, [this](const std::string& text) { Notice(text); },
        [this](const forwarding::ListText& merged) { StoreResponse(vocabulary::RequestKind::kForwards, merged); });
    if (skipAdd) Launch([this, json = std::move(json)](std::stop_token stop) { RestoreForwards(json, stop); });
}

CModel::Credentials CModel::WithAccountCredentials(std::vector<forwarding::ForwardRecord>& records,
                                                   std::stop_token stop) {
    auto lacks = [](const forwarding::ForwardRecord& r) {
        auto user = r.find("username"), password = r.find("password");
        return (user == r.end() || user->second.empty()) && (password == r.end() || password->second.empty());
    };
    if (std::none_of(records.begin(), records.end(), lacks)) return Credentials::kAllHad;
    // A relay without credentials never works: such records wait for the proxy account.
    TARVEL_LOG(services::log::kInfo, "saved forwards without credentials wait for the proxy account");
    {
        std::unique_lock hold(accountMutex_);
        if (!accountKnown_.wait(hold, stop, [this] { return ProxyAccountKnown(); })) return Credentials::kStopped;
    }
    const auto account =
        forwarding::ProxyAccountOf(GetValue(RequestKind::kWhitelistList, ValueMode::kWholeText, ""));
    if (!account) return Credentials::kStopped;
    for (auto& record : records) {
        if (!lacks(record)) continue;
        record["username"] = account->at("username");
        record["password"] = account->at("password");
    }
    return Credentials::kFilled;
}

void CModel::RestoreForwards(const forwarding::ListText& savedJson, std::stop_token stop) {
    // The records the sign-in's read parsed: a list of thousands is not parsed again.
    std::vector<forwarding::ForwardRecord> records = forwards_.RecordsOf(savedJson);
    const Credentials credentials = WithAccountCredentials(records, stop);
    // Stopped while waiting, or the forwards were cleared meanwhile: nothing restarts.
    if (credentials == Credentials::kStopped ||
        (credentials == Credentials::kFilled && GetValue(RequestKind::kForwards, ValueMode::kWholeText, "").empty())) {
        return;
    }
    const uint16_t first = FirstPort();
    const long end = long(first) + PortCount();
    const std::vector<forwarding::RestoreOutcome> outcomes = forwards_.Restore(
        records, [this](const std::vector<forwarding::TextMap>& entries) { ApplyPortEntries(entries); },
        [first, end](const std::string& port) {
            const long number = forwarding::PortNumberOf(port);
            return number >= first && number < end;
        });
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
    // Reading thousands of saved records leaves their parsed copies freed in the heap; give those
    // pages back, so that what stays is what the bound ports keep.
    std::vector<forwarding::ForwardRecord>().swap(records);
    ::malloc_trim(0);
    // The pools go over the forwards' relays: they start once those listen.
    Pools().Restore();
    Outcome restored;
    restored.asked = RequestKind::kForwards;
    restored.restored = outcomes;
    NotifyMain(MainNotify::kForwardsRestored, std::move(restored));
}

void CModel::ClearForwards() {
    SystemProxyPortGone({});  // every relay stops
    Pools().MemberGone({});   // and with them every pool's members
    const vocabulary::Result discarded = forwards_.Clear(UserId(), [this] {
        StoreResponse(vocabulary::RequestKind::kForwards, std::string());
        portTable_->SetRange(FirstPort(), PortCount());
        portTable_->ResetTable();
        NotifyMain(vocabulary::MainNotify::kPortTableChanged);
    });
    if (!discarded) {
        Notice("the relays were stopped, but the saved forwards could not be forgotten (they start again at the "
               "next sign-in): " + discarded.Error());
    }
}

void CModel::EndAccountRelays() {
    SystemProxyPortGone({});  // every relay stops
    Pools().StopAll();        // the pools too; their file stays for the account's next sign-in
    forwards_.StopAll([this] {
        StoreResponse(vocabulary::RequestKind::kForwards, std::string());
        // New forwards take the credentials of the account signed in now, once its answer comes.
        StoreResponse(vocabulary::RequestKind::kWhitelistList, std::string());
        StoreResponse(vocabulary::RequestKind::kDatacenterList, std::string());
        portTable_->SetRange(FirstPort(), PortCount());
        portTable_->ResetTable();
        NotifyMain(vocabulary::MainNotify::kPortTableChanged);
    });
}

void CModel::Notice(const std::string& text) {
    TARVEL_LOG(services::log::kError, text);
    Queue(text);
}

void CModel::Tell(const std::string& text) {
    TARVEL_LOG(services::log::kInfo, text);
    Queue(text);
}

void CModel::Queue(const std::string& text) {
    Outcome outcome;
    outcome.asked = RequestKind::kForwards;
    outcome.notice = text;
    NotifyMain(MainNotify::kNotice, std::move(outcome));
}

std::vector<forwarding::PortEntry> CModel::SnapshotPortTable() { return portTable_->SnapshotTable(); }

std::string CModel::BoundPortsText() { return forwards_.BoundPorts(); }

std::string CModel::FirstFreePort() {
    portTable_->SetRange(FirstPort(), PortCount());
    return portTable_->FirstFreePort();
}

forwarding::PortAvailability CModel::ScanPortRange() {
    portTable_->SetRange(FirstPort(), PortCount());
    return portTable_->ScanAndFill();
}

}  // namespace tarvel::core
