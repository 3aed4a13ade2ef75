// The model's metrics: what a scrape of /metrics shows, gathered once per scrape on the local API's
// serving thread, and the account values it keeps for them.
#include <charconv>

#include "api/envelope.h"
#include "api/exchange_counts.h"
#include "core/model.h"
#include "forwarding/metrics_exposition.h"
#include "platform/process_stats.h"

namespace tarvel::core {

namespace {

constexpr const char* kRemainingField = "product_datacenter_isp_ip_count";

}  // namespace

// Keeps signedIn_ and remainingIps_ current from service answers, so that a scrape reads them
// without asking the service. Kinds other than login, account info and heartbeat leave both values
// untouched.
void CModel::NoteAccount(RequestKind kind, const std::string& text) {
    if (kind == RequestKind::kDatacenterList) NoteStaticList();
    if (kind != RequestKind::kLogin && kind != RequestKind::kAccountInfo && kind != RequestKind::kHeartbeat) return;
    const std::string code = api::AnswerCode(text);
    // A heartbeat can clear the account values but not set them. Only the two codes that end the
    // sign-in do so, and -1 marks the count as unknown.
    if (kind == RequestKind::kHeartbeat) {
        if (code == answer::kSignedInElsewhere || code == answer::kPlaceRefused) {
            signedIn_.store(false);
            remainingIps_.store(-1);
        }
        return;
    }
    if (code != answer::kSuccess) return;
    if (kind == RequestKind::kLogin && !api::GetDataField(text, "access_token").text.empty()) signedIn_.store(true);
    const api::FieldResult remaining = api::GetDataField(text, kRemainingField);
    int64_t count = 0;
    const char* end = remaining.text.data() + remaining.text.size();
    // The parse must reach the end of the text: "120" is stored, while "12a" stops at the letter
    // and the previous count stays.
    if (remaining.found && std::from_chars(remaining.text.data(), end, count).ptr == end) remainingIps_.store(count);
}

std::string CModel::MetricsText() {
    forwarding::MetricsSnapshot snapshot;
    snapshot.ports = PortControl().Live();
    snapshot.signedIn = signedIn_.load();
    // A negative count means unknown, so the snapshot's field stays unset instead of showing a
    // false number.
    if (const int64_t remaining = remainingIps_.load(); remaining >= 0) snapshot.remainingIps = remaining;
    if (const auto localApi = localApi_) snapshot.localApiRequests = localApi->RequestCounts();
    api::ExchangeCountsSnapshot exchanges = api::ExchangeCounts().Snapshot();
    snapshot.serviceRequests = std::move(exchanges.counts);
    // Without a recorded heartbeat success the field stays unset; otherwise it holds seconds since
    // the clock's epoch, fraction included.
    if (const auto beat = exchanges.lastSuccess.find("heartbeat"); beat != exchanges.lastSuccess.end()) {
        snapshot.heartbeatLastSuccess = std::chrono::duration<double>(beat->second.time_since_epoch()).count();
    }
    snapshot.process = platform::ReadProcessStats();
    return forwarding::RenderMetrics(snapshot);
}

}  // namespace tarvel::core
