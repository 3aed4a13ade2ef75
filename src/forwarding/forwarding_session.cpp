/*
 * Ties proxies to local listening ports, one relay per port, for two sources: a selection made
 * through the bind menu and lists that arrive from the local API. A menu bind picks a port, makes
 * sure the proxy account's credentials are in hand, starts the relay and only then saves the
 * record. An API batch does the same for each record of its list and answers its caller through
 * the model. Both paths share the chosen port, the credentials and a batch flag, which a batch
 * sets and opening the bind menu clears. Answers to model requests come back as notifications,
 * which refresh the credentials, the remaining count and the link base.
 */
#include "forwarding/forwarding_session.h"

#include <json/json.h>

#include "forwarding/api_link.h"
#include "forwarding/engine_binding.h"
#include "forwarding/port_table.h"
#include "services/logger.h"

namespace tarvel::forwarding {

namespace {

constexpr const char* kRemainingField = "product_datacenter_isp_ip_count";
constexpr const char* kProxyProductType = "25";

// A missing key and an empty value both come back as "", so callers test for empty alone.
std::string Get(const TextMap& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

std::string BatchAnswer(const std::vector<std::string>& listens, const std::string& type) {
    if (type == "txt") {
        std::string text;
        for (const auto& listen : listens) text += listen + "\n";
        return text;
    }
    Json::Value data(Json::arrayValue);
    for (const auto& listen : listens) {
        Json::Value row(Json::objectValue);
        row["listenAddr"] = listen;
        data.append(std::move(row));
    }
    Json::Value root(Json::objectValue);
    root["data"] = std::move(data);
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

}  // namespace

std::pair<std::string, std::string> SplitListen(const std::string& listen) {
    const size_t colon = listen.find(':');
    if (colon == std::string::npos) return {listen, {}};
    return {listen.substr(0, colon), listen.substr(colon + 1)};
}

CForwardingSession::CForwardingSession(IForwardingModel& model, SessionCallbacks callbacks)
    : model_(model), callbacks_(std::move(callbacks)) {}

// Keeps the count as text and as a number, so that StartForward can show it again without asking
// the model. An empty value counts as "0".
void CForwardingSession::SetRemaining(const std::string& value) {
    remainingText_ = value.empty() ? "0" : value;
    remaining_ = LeadingInt(remainingText_);
    if (callbacks_.showRemainingIps) callbacks_.showRemainingIps(remainingText_);
}

// The whitelist request brings the proxy account's credentials: its kWhitelistListOk leads to
// TakeWhitelist. Until then ProxyAccountTaken finds them only if the model already holds an
// answer.
void CForwardingSession::OnSignedIn() {
    SetRemaining(model_.GetValue(RequestKind::kLogin, ValueMode::kDataField, kRemainingField));
    model_.Request(RequestKind::kHeartbeat, {});
    model_.RestoreSavedForwards();
    model_.Request(RequestKind::kWhitelistList, {{"status", "1"}, {"product_type", kProxyProductType}});
}

// With both credentials empty, HasProxyCredentials turns false, so the next bind reads the
// whitelist answer again instead of using the earlier account's values. The chosen port and the
// remaining count are left as they are.
void CForwardingSession::ForgetAccount() {
    proxyUser_.clear();
    proxyPassword_.clear();
    listReady_.store(false);
}

std::optional<ForwardRecord> ProxyAccountOf(const std::string& whitelistAnswer) {
    std::optional<ForwardRecord> account;
    for (auto& record : ParseNestedForwardRecords(whitelistAnswer)) {
        // Each match replaces the one before, so the last account of this product type wins.
        if (Get(record, "product_type") == kProxyProductType) account = std::move(record);
    }
    // One of the two values is enough for an account to count, the same rule HasProxyCredentials
    // applies. Only the winning account is tested: if it has neither, an earlier match is not used
    // in its place.
    if (account && Get(*account, "username").empty() && Get(*account, "password").empty()) return std::nullopt;
    return account;
}

// An answer without a usable account leaves the present credentials in place, so they are cleared
// only by ForgetAccount.
void CForwardingSession::TakeWhitelist() {
    const auto account = ProxyAccountOf(model_.GetValue(RequestKind::kWhitelistList, ValueMode::kWholeText, ""));
    if (!account) return;
    proxyUser_ = Get(*account, "username");
    proxyPassword_ = Get(*account, "password");
}

bool CForwardingSession::ProxyAccountTaken() {
    if (!HasProxyCredentials()) TakeWhitelist();
    return HasProxyCredentials();
}

// A true result says the code was handled here, not that the work succeeded: a rebind that starts
// no relay still returns true.
bool CForwardingSession::OnMainNotify(MainNotify notifyCode) {
    switch (notifyCode) {
        case MainNotify::kExtractOk:
            RebindOnLoopback();
            return true;
        case MainNotify::kPortTableChanged:
            Emit(callbacks_.refreshTodayList);
            return true;
        case MainNotify::kAccountInfoOk:
            SetRemaining(model_.GetValue(RequestKind::kAccountInfo, ValueMode::kDataField, kRemainingField));
            apiLinkBase_ = model_.LocalApiAddress();
            Emit(callbacks_.rebuildApiLink);
            return true;
        // The remaining count keeps its last value here, but the link is still rebuilt, since the
        // local address does not depend on the account answer.
        case MainNotify::kAccountInfoFailed:
            apiLinkBase_ = model_.LocalApiAddress();
            Emit(callbacks_.rebuildApiLink);
            return true;
        case MainNotify::kWhitelistListOk:
            TakeWhitelist();
            return true;
        default:
            return false;
    }
}

// Clearing the flag lets ConnectSelected and BindSelectedProxy work again after an API batch. The
// last port shown is 29999 plus the number of ports scanned, so 10 ports give "Forword
// 30000-30009".
std::string CForwardingSession::OpenBindMenu() {
    apiBatch_.store(false);
    // One look for the whole time the menu is open: its port list shows this scan.
    menuScan_ = model_.ScanPortRange();
    // The menu names the range from 30000 whatever the first port is.
    return "Forword 30000-" + std::to_string(29999 + menuScan_.size());
}

// Rows follow the iteration order of menuScan_, and ChoosePortFromList turns a row index back into
// a port by walking the same scan. Sorting or filtering the rows here would make a click choose
// another port.
std::vector<std::string> CForwardingSession::PortMenuRows() const {
    std::vector<std::string> rows;
    rows.reserve(menuScan_.size());
    for (const auto& [port, free] : menuScan_) rows.push_back(std::to_string(port) + (free ? "(空闲)" : "(已用)"));
    return rows;
}

void CForwardingSession::ChoosePortFromList(size_t row) {
    // A row beyond the scan, or any row before the menu was first opened, is ignored and the
    // earlier choice stays.
    if (row >= menuScan_.size()) return;
    auto it = menuScan_.begin();
    std::advance(it, static_cast<long>(row));
    const uint16_t port = it->first;
    chosenPort_ = std::to_string(port);
    // Whether that port is in use right now (it can be chosen anyway), kept for each choice so
    // a port in use once does not mark every later choice.
    const PortAvailability now = ScanPorts(port, static_cast<uint16_t>(port + 1));
    // The scan covers this one port. If it returns nothing, the port counts as not in use.
    chosenPortInUse_.exchange(!now.empty() && !now.begin()->second);
    ConnectSelected(true);
}

// With fromPortList the caller must already have set chosenPort_ and its in-use flag, as
// ChoosePortFromList does. Otherwise the first free port is taken and the flag reset, so a mark
// from an earlier choice does not reach the log text of this one.
void CForwardingSession::ConnectSelected(bool fromPortList) {
    if (fromPortList) {
        Emit(callbacks_.closeBindMenu);
    } else {
        chosenPort_ = model_.FirstFreePort();
        chosenPortInUse_.store(false);
    }
    if (apiBatch_.load()) return;
    BindSelectedProxy();
}

void CForwardingSession::BindSelectedProxy() {
    if (apiBatch_.load() || !callbacks_.selectedProxyRecord) return;
    const std::string recordText = callbacks_.selectedProxyRecord();
    if (recordText.empty()) return;
    const auto records = ParseForwardRecords(recordText);
    if (records.empty()) return;
    // The selection is copied into members because BuildRelayParams and StartForward read it from
    // there, as does a later RebindOnLoopback.
    selectionIp_ = Get(records.front(), "ip");
    selectionPort_ = Get(records.front(), "port");
    selectionCountry_ = Get(records.front(), "country_name_en");

    // The order matters: ProxyAccountTaken may load the credentials as a side effect, so it has to
    // run before BuildRelayParams copies them. It is not asked when there is no port.
    const std::string why = chosenPort_.empty()   ? "no free port in the range; raise the port count or release ports"
                            : !ProxyAccountTaken() ? "the proxy account is not known yet"
                                                   : std::string();
    const std::string listen = std::string(kLoopback) + ":" + chosenPort_;
    // A record is saved only for a relay that serves: a saved record marks its proxy as bound.
    if (why.empty() && StartForward(true, listen, BuildRelayParams(listen, true))) {
        const TextMap fields = {{"username", proxyUser_},
                                {"password", proxyPassword_},
                                {"country_name_en", selectionCountry_},
                                {"listenAddr", kLoopback},
                                {"listenPort", chosenPort_}};
        model_.SaveForward(recordText, fields);
        Emit(callbacks_.refreshTodayList);
        return;
    }
    // The window tells the user from the chosen port and the table; the relay's own failure was
    // logged where it happened.
    if (!why.empty()) TARVEL_LOG(services::log::kWarn, "bind of " + selectionIp_ + " not started: " + why);
}

// With fromSelection the parameters are put together from the stored selection and credentials.
// Without it they are those the port's engine holds, and the selection is not consulted.
TextMap CForwardingSession::BuildRelayParams(const std::string& listen, bool fromSelection) const {
    const auto [host, port] = SplitListen(listen);
    if (!fromSelection) return EngineFor(port)->Params();
    return {{"listenAddr", host},          {"listenPort", port},         {"ip", selectionIp_},
            {"port", selectionPort_},      {"username", proxyUser_},     {"password", proxyPassword_},
            {"country_name_en", selectionCountry_}};
}

// Nothing is recorded until the engine returns 0. Then the port entry is applied and fresh account
// information requested, whose answer updates the remaining count through OnMainNotify. Saving the
// record is left to the caller.
bool CForwardingSession::StartForward(bool showRemaining, const std::string& listen, const TextMap& params) {
    const auto [host, port] = SplitListen(listen);
    const int result = EngineFor(port)->StartRelay(params);
    if (result != 0) {
        // The flag belongs to the last chosen port, so it explains the failure only when this
        // relay listens on that same port.
        const bool chosenInUse = chosenPortInUse_.load() && port == chosenPort_;
        TARVEL_LOG(services::log::kWarn, "relay on " + listen + " not started, result " + std::to_string(result) +
                                             (chosenInUse ? " (the port was in use when it was chosen)" : ""));
        return false;
    }
    if (showRemaining && callbacks_.showRemainingIps) callbacks_.showRemainingIps(std::to_string(remaining_));
    model_.ApplyPortEntry(UsedPortEntry(port, Get(params, "ip"), host, selectionCountry_));
    model_.Request(RequestKind::kAccountInfo, {});
    return true;
}

// Each way out answers the caller exactly once, except when the caller no longer waits. The checks
// run before any port is scanned or relay started, so an early return leaves nothing to undo.
void CForwardingSession::BindApiBatch(const LocalApiBatch& batch) {
    const std::string& key = batch.key;
    auto records = ParseForwardRecords(batch.list);
    if (records.empty()) {
        // The service has no proxy to list (a country without any): say so at once.
        model_.AnswerLocalApi(key, 200, BatchAnswer({}, batch.type));
        return;
    }
    if (!model_.LocalApiAwaited(key)) {
        // Its caller had its time-out answer: relays nobody asked for any more are not started.
        TARVEL_LOG(services::log::kWarn, "local API list of " + std::to_string(records.size()) +
                                             " proxies not bound: its caller no longer waits");
        return;
    }
    // A relay without the proxy account's credentials never works: none is started or saved.
    if (!ProxyAccountTaken()) {
        model_.AnswerLocalApi(key, kStatusNoRelay, NoProxyAccountJson());
        return;
    }
    const std::string host = model_.LocalIp();
    if (host.empty()) {
        model_.AnswerLocalApi(key, kStatusNoRelay, NoAddressJson());
        return;
    }
    // One look for the whole batch: each record takes the lowest port that look showed free and
    // that no earlier relay of the batch took. A relay that does not start leaves its port to the
    // next record, as a fresh look would.
    const PortAvailability scan = model_.ScanPortRange();
    auto candidate = scan.begin();
    // Skips used ports and returns the current free one without stepping past it. With 30000 used
    // and 30001 and 30002 free, the first record gets 30001. If its relay starts, the next gets
    // 30002; if not, the next is offered 30001 again. At the end of the scan it returns "".
    auto nextFree = [&] {
        while (candidate != scan.end() && !candidate->second) ++candidate;
        return candidate == scan.end() ? std::string() : std::to_string(candidate->first);
    };
    std::vector<std::string> listens, failures;
    std::vector<ForwardRecord> saved;  // newest first, as one save after another would leave them
    std::vector<TextMap> entries;
    for (auto& record : records) {
        chosenPort_ = nextFree();
        // From here on the menu's binding calls return early, until OpenBindMenu clears the flag.
        apiBatch_.store(true);
        const std::string listen = host + ":" + chosenPort_;
        const TextMap engine = {{"ip", Get(record, "ip")},     {"port", Get(record, "port")},
                                {"username", proxyUser_},      {"password", proxyPassword_},
                                {"listenAddr", host},          {"listenPort", chosenPort_}};
        // The listen address and credentials are written into the record itself, since that is
        // what goes into the saved batch.
        record["listenAddr"] = host;
        record["listenPort"] = chosenPort_;
        record["username"] = proxyUser_;
        record["password"] = proxyPassword_;

        // Once the range is used up, the remaining records fail with kNoEngine without an engine
        // being looked up, and each is still logged and listed among the failures.
        const int result = chosenPort_.empty() ? CIpProxyGo::kNoEngine : EngineFor(chosenPort_)->StartRelay(engine);
        if (result != 0) {
            // Neither saved nor handed out: the port stays free for the next record, and a saved
            // record for it would later be restarted onto another record's relay.
            const std::string why = chosenPort_.empty() ? "no free port in the range" : RelayFailureText(result);
            TARVEL_LOG(services::log::kWarn, "local API relay on " + listen + " not started: " + why);
            failures.push_back(listen + ": " + why);
            continue;
        }
        // Only a started relay uses up its port, so this step must stay behind the failure branch.
        if (candidate != scan.end()) ++candidate;
        saved.insert(saved.begin(), record);
        entries.push_back(UsedPortEntry(chosenPort_, Get(engine, "ip"), host, Get(record, "country_name_en")));
        listens.push_back(listen);
    }
    // Records and port entries are stored in one go after the loop, and before the caller gets its
    // answer.
    if (!saved.empty()) {
        model_.SaveForwardBatch(std::move(saved));
        model_.ApplyPortEntries(entries);
        Emit(callbacks_.refreshTodayList);
    }
    // One started relay is enough for a 200 answer, which lists only the ports that serve; the
    // failures are then found in the log alone. If none started, the reasons are joined with "; "
    // into the error detail.
    if (listens.empty()) {
        std::string detail;
        for (const auto& failure : failures) detail += (detail.empty() ? "" : "; ") + failure;
        model_.AnswerLocalApi(key, kStatusNoRelay, LocalApiErrorJson("no relay could start", detail));
    } else {
        model_.AnswerLocalApi(key, 200, BatchAnswer(listens, batch.type));
    }
    model_.Request(RequestKind::kAccountInfo, {});
}

// Uses the selection and port left by the last bind, and unlike BindSelectedProxy it saves no
// record.
void CForwardingSession::RebindOnLoopback() {
    if (!ProxyAccountTaken()) {
        TARVEL_LOG(services::log::kWarn, "extracted proxy not bound: the proxy account is not known yet");
        return;
    }
    const std::string listen = std::string(kLoopback) + ":" + chosenPort_;
    StartForward(true, listen, BuildRelayParams(listen, true));
}

}  // namespace tarvel::forwarding
