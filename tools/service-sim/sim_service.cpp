/*
 * Answers the simulated API and keeps the state behind it. HandleApi decodes the form, takes a
 * queued override if one matches, and then either sends the override's own answer, serves an
 * update file or calls Dispatch, whose endpoints work on accounts_ and sessions_. Each request
 * becomes a Record, and the reply carries an onDone callback that completes it later. mutex_
 * guards all changing state and is taken by the public entry points, so the private helpers expect
 * it to be held already.
 */
#include "sim_service.h"

#include <json/json.h>

#include <cstdio>
#include <random>

#include "envelope.h"
#include "form.h"
#include "origin.h"
#include "services/ciphers.h"

namespace tarvel::sim {
namespace {

// Endpoints whose parameter values arrive hex-XOR enciphered.
bool ValuesEnciphered(const std::string& path) {
    // On these two paths the endpoint's own parameters are enciphered as well; elsewhere only the
    // common ones are. HandleApi still leaves access_token as it came.
    return path == "/web_v1/user/login" || path == "/web_v1/ip-proxy/user-extract-ip";
}

// The common parameters: always enciphered except the access token.
bool CommonEnciphered(const std::string& key) {
    return key == "mask" || key == "platform" || key == "version";
}

// Decides which values HandleApi replaces with "(hidden)" before they reach a record; the endpoint
// itself still gets the real value. The match is exact, so another spelling would be recorded in
// full.
bool IsSecretKey(const std::string& key) { return key == "password"; }

// What the service says with a code when a test asks for the code without a message.
std::string DefaultMessage(const std::string& code) {
    // Serves only overrides with a failing code. A message queued with the override replaces this
    // text afterwards, even when that message is empty.
    if (code == "221") return "Your account has been signed in on another device";
    if (code == "224") return "Please use in overseas environment";
    if (code == "156") return "Your IP balance is used up, please renew";
    if (code == "401") return "Please sign in first";
    return "Request failed";
}

std::string Decipher(const std::string& value) {
    return services::HexXorDecode(value, services::ServiceKey());
}

}  // namespace

// Looks only among the endpoint's own parameters: mask, platform, version and access_token have
// been moved to their own fields and are not found here.
std::string CSimService::Call::Param(const std::string& key) const { return FormValue(params, key); }

CSimService::CSimService(ServiceConfig config)
    : config_(std::move(config)), started_(std::chrono::steady_clock::now()) {
    // ResetLocked expects the mutex, here as in later resets.
    std::lock_guard<std::mutex> lock(mutex_);
    ResetLocked();
}

// Copies the start state from config_, which never changes, so every reset gives the same accounts
// and settings. extra_, started_ and concurrent_ are left alone.
void CSimService::ResetLocked() {
    accounts_ = config_.accounts;
    sessions_.clear();
    overrides_.clear();
    records_.clear();
    nextRecordId_ = 1;
    nextProxyId_ = 5001;
    refusePlace_ = false;
    update_ = Json::Value(Json::objectValue);
    update_["update_type"] = "0";
    update_["download_url"] = "";
    update_["version"] = config_.version;
    siteHost_ = config_.siteHost;
    publicIp_ = config_.publicIp;
    // Requests still being answered stay counted, because their onDone will lower concurrent_
    // later; the new peak therefore starts at the present count and not at zero.
    maxConcurrent_ = concurrent_;
    logouts_ = 0;
    originRequests_ = 0;
}

// Milliseconds since construction on the steady clock. Record times can be compared with each
// other but are not times of day, and a reset doesn't restart them.
int64_t CSimService::NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started_)
        .count();
}

void CSimService::SetStateExtra(std::function<void(Json::Value*)> extra) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any function set earlier; there is one slot, not a list.
    extra_ = std::move(extra);
}

void CSimService::CountOriginRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++originRequests_;
}

SimReply CSimService::HandleApi(const SimRequest& request) {
    // Held to the end, so requests are processed one at a time. A delay is only noted in the reply
    // and not waited for here, and onDone takes this same mutex, so it must run after this method
    // has returned.
    std::lock_guard<std::mutex> lock(mutex_);

    Record record;
    record.id = nextRecordId_++;
    record.method = request.method;
    record.path = request.path;
    record.target = request.target;
    record.peer = request.peer;
    record.headers = request.headers;
    record.startMs = NowMs();

    // Decode the form: common values and the values of enciphered endpoints are hex-XOR.
    Call call;
    call.request = &request;
    const bool enciphered = ValuesEnciphered(request.path);
    for (const auto& [key, raw] : ParseForm(request.body)) {
        std::string value = raw;
        // For a login, "email" is deciphered and "access_token" is not; for "/web_v1/user/info"
        // only mask, platform and version are.
        if (CommonEnciphered(key) || (enciphered && key != "access_token")) value = Decipher(raw);
        if (key == "mask") {
            call.mask = value;
        } else if (key == "platform") {
            call.platform = value;
        } else if (key == "version") {
            call.version = value;
        } else if (key == "access_token") {
            call.token = value;
        } else {
            call.params.emplace_back(key, value);
        }
        const bool secret = IsSecretKey(key);
        // Both forms are masked, since the raw value could be deciphered back to the password.
        record.form.emplace_back(key, secret ? std::string("(hidden)") : value);
        record.formRaw.emplace_back(key, secret ? std::string("(hidden)") : raw);
    }

    SimReply reply;
    Override override_;
    // Taken before the path is looked at, so an unknown path or an update file also uses up one of
    // the override's times.
    const bool overridden = TakeOverride(request.path, &override_);
    record.overridden = overridden;
    if (overridden && (override_.drop || override_.hasBody)) {
        // The request is not processed: the test wants a broken answer, not an effect.
        reply.drop = override_.drop;
        // A status of 0 means that none was queued, which for a raw body becomes 200. The record's
        // code stays empty in this branch because there is no envelope.
        reply.status = override_.status ? override_.status : 200;
        reply.body = override_.body;
        reply.contentType = "text/plain; charset=utf-8";
        record.status = reply.drop ? 0 : reply.status;
        record.dropped = reply.drop;
    } else if (request.path.rfind("/update/", 0) == 0) {
        // Update manifests and packages: files, not envelopes.
        const SimReply file = AnswerFile(config_.updateDir, request.path.substr(8));
        // The name is what follows the 8 characters of "/update/", so "/update/app.zip" asks for
        // "app.zip". Of an override only the status and the delay count here, as a file has no
        // code or message to replace.
        reply.status = overridden && override_.status ? override_.status : file.status;
        reply.body = file.body;
        reply.contentType = file.contentType;
        record.status = reply.status;
    } else {
        Answer answer;
        // A failing code skips Dispatch, so a forced 221 changes no session or quota. With code
        // 200, or with only a message, status or delay queued, the endpoint runs and has its
        // effects.
        if (overridden && !override_.code.isNull() && CodeText(override_.code) != "200") {
            const std::string code = CodeText(override_.code);
            answer = Fail(code, DefaultMessage(code));
            // Puts back the queued JSON value in place of its text, so a test that queued the
            // number 221 gets a number and one that queued "221" gets a string.
            answer.envelope["code"] = override_.code;
        } else {
            answer = Dispatch(request.path, call);
            if (overridden && !override_.code.isNull()) answer.envelope["code"] = override_.code;
        }
        if (overridden && override_.hasMsg) answer.envelope["msg"] = override_.msg;
        if (overridden && override_.status) answer.status = override_.status;
        reply.status = answer.status;
        reply.body = WriteJson(answer.envelope);
        record.status = reply.status;
        // Read from the finished envelope, so the record shows the code the client receives,
        // override included.
        record.code = CodeText(answer.envelope["code"]);
    }
    if (overridden) reply.delayMs = override_.delayMs;

    if (config_.verbose) {
        std::fprintf(stderr, "tarvel-sim: %s %s -> status %d code %s%s\n", request.method.c_str(),
                     request.path.c_str(), record.status, record.code.c_str(),
                     overridden ? " (override)" : "");
    }

    // Counts the request as running until onDone, which must therefore be called once for each
    // reply. Two delayed answers that overlap bring the peak to 2.
    ++concurrent_;
    if (concurrent_ > maxConcurrent_) maxConcurrent_ = concurrent_;
    // Copied before the record is moved into the deque. The callback keeps the id and not a
    // pointer, because trimming may remove the record in the meantime.
    const uint64_t id = record.id;
    records_.push_back(std::move(record));
    while (records_.size() > config_.maxRecords) records_.pop_front();

    reply.onDone = [this, id] {
        std::lock_guard<std::mutex> done_lock(mutex_);
        --concurrent_;
        // Searches from the newest record, where a request that has just finished is likely to be.
        // If the record has been trimmed, only the counter changes.
        for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
            if (it->id == id) {
                it->endMs = NowMs();
                break;
            }
        }
    };
    return reply;
}

// The oldest matching override wins, so a "*" queued first is used before a later one for the
// exact path. With times = 2 it serves two requests and is then erased; 0 or less still serves
// one.
bool CSimService::TakeOverride(const std::string& path, Override* out) {
    for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
        if (it->path.empty() || it->path == "*" || it->path == path) {
            *out = *it;
            if (--it->times <= 0) overrides_.erase(it);
            return true;
        }
    }
    return false;
}

// The HTTP status stays 200 unless given: a refusal is told by the envelope's code, and its data
// is an empty object.
CSimService::Answer CSimService::Fail(const std::string& code, const std::string& msg, int status) {
    Answer answer;
    answer.status = status;
    answer.envelope = MakeEnvelope(code, msg, Json::Value(Json::objectValue));
    return answer;
}

CSimService::Answer CSimService::Ok(const Json::Value& data) {
    Answer answer;
    answer.envelope = MakeEnvelope(200, "success", data);
    return answer;
}

// Paths are compared whole, so a trailing slash already leads to the 404, which is set both as
// code and as HTTP status.
CSimService::Answer CSimService::Dispatch(const std::string& path, Call& call) {
    if (path == "/web_v1/user/login") return SignIn(call);
    if (path == "/web_v1/user/info") return AccountInfo(call);
    if (path == "/web_v1/config/index") return SiteConfig(call);
    if (path == "/web_v1/version") return VersionAnswer(call);
    if (path == "/web_v1/user/logout") return SignOut(call);
    if (path == "/web_v1/ip-proxy/heartbeat") return Heartbeat(call);
    if (path == "/web_v1/ip-proxy/get-country") return CountryList(call);
    if (path == "/web_v1/user-product/datacenter-isp-ip-list") return DatacenterList(call);
    if (path == "/web_v1/whitelist-account/list") return WhitelistList(call);
    if (path == "/web_v1/ip-proxy/user-extract-ip") return Extract(call);
    if (path == "/ip/json") return PublicIp(call);
    return Fail("404", "Not found", 404);
}

// The pointer leads into accounts_ and holds only while the mutex is held and the vector isn't
// reassigned, as a reset does. The email must match exactly, including case.
Account* CSimService::FindAccount(const std::string& email) {
    for (Account& account : accounts_) {
        if (account.email == email) return &account;
    }
    return nullptr;
}

// Ended sessions are kept and checked before the mask, so the client learns why it was put out: a
// device replaced by another sign-in gets 221, not the general 401. A token that matches no
// session is called expired. On success *refusal is left untouched.
Account* CSimService::Authenticate(const Call& call, Answer* refusal) {
    if (call.token.empty()) {
        *refusal = Fail("401", "Please sign in first");
        return nullptr;
    }
    for (const Session& session : sessions_) {
        if (session.token != call.token) continue;
        if (session.ended == "elsewhere") {
            *refusal = Fail("221", "Your account has been signed in on another device");
            return nullptr;
        }
        if (session.ended == "logout") {
            *refusal = Fail("401", "You have signed out, please sign in again");
            return nullptr;
        }
        // Compares the deciphered mask, so a token copied to another device is turned down while
        // the session itself stays active.
        if (session.mask != call.mask) {
            *refusal = Fail("401", "This sign-in belongs to another device, please sign in again");
            return nullptr;
        }
        // Sessions store the email and not a pointer, so the account is looked up anew for each
        // call.
        Account* account = FindAccount(session.email);
        if (!account) *refusal = Fail("401", "Please sign in first");
        return account;
    }
    *refusal = Fail("401", "Your sign-in has expired, please sign in again");
    return nullptr;
}

std::string CSimService::NewToken() {
    static std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    // Forty hex digits, 160 bits. Since 16 divides the generator's range evenly, the remainder
    // favours no digit.
    for (int i = 0; i < 40; ++i) token.push_back(kDigits[generator() % 16]);
    return token;
}

ProxyRecord CSimService::NewProxy(const Region& region) {
    // Wall-clock seconds since the epoch, unlike NowMs, which counts from the service's start.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Ids rise by one from 5001 and start there again after a reset.
    return MakeProxy(nextProxyId_++, region, config_.proxyTarget, now);
}

}  // namespace tarvel::sim
