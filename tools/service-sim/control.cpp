// The loopback control endpoint: tests queue answers, change the state and read what the
// service saw.
#include <json/json.h>

#include <cstdlib>

#include "envelope.h"
#include "form.h"
#include "sim_service.h"

namespace tarvel::sim {
namespace {

// Sets only status and body, so the JSON content type, zero delay and no drop come from the
// defaults of SimReply.
SimReply JsonReply(int status, const Json::Value& value) {
    SimReply reply;
    reply.status = status;
    reply.body = WriteJsonPretty(value);
    return reply;
}

// Refusals and successes both carry "ok", so a test can check that one member whatever the HTTP
// status is.
SimReply Error(int status, const std::string& text) {
    Json::Value body(Json::objectValue);
    body["ok"] = false;
    body["error"] = text;
    return JsonReply(status, body);
}

SimReply Done() {
    Json::Value body(Json::objectValue);
    body["ok"] = true;
    return JsonReply(200, body);
}

// Writes an array of [name, value] arrays, which keeps the order and the duplicates: a=1&a=2 gives
// [["a","1"],["a","2"]].
Json::Value Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    Json::Value list(Json::arrayValue);
    for (const auto& [name, value] : pairs) {
        Json::Value pair(Json::arrayValue);
        pair.append(name);
        pair.append(value);
        list.append(pair);
    }
    return list;
}

// A later pair overwrites an earlier one of the same name, as FormValue would choose: a=1&a=2
// gives {"a":"2"}.
Json::Value Object(const std::vector<std::pair<std::string, std::string>>& pairs) {
    Json::Value object(Json::objectValue);
    for (const auto& [name, value] : pairs) object[name] = value;
    return object;
}

// An absent member is not an error: *out is left alone, so the caller's default stands. On false,
// *error names the member and *out is unchanged.
bool ReadInt(const Json::Value& value, const char* name, int* out, std::string* error) {
    if (!value.isMember(name)) return true;
    // JsonCpp counts 3.0 as integral, but not 3.5, "3" or null.
    if (!value[name].isIntegral()) {
        *error = std::string("\"") + name + "\" must be a whole number";
        return false;
    }
    *out = value[name].asInt();
    return true;
}

}  // namespace

// Parses the body first, then routes by path and method under mutex_. Each route returns a
// finished reply, and a request that matches none gets a 404.
SimReply CSimService::HandleControl(const SimRequest& request) {
    Json::Value body;
    if (request.method == "POST") {
        std::string error;
        // An empty POST body stands for {}, so /control/reset needs no body and an empty
        // /control/set changes nothing and answers ok.
        const std::string text = request.body.empty() ? std::string("{}") : request.body;
        if (!ParseJson(text, &body, &error)) return Error(400, "the body is not JSON: " + error);
    }
    // Held until the reply is built, so the state in one answer is consistent. The mutex is not
    // recursive: ControlNext, ControlSet and StateJson rely on this lock and must not take it
    // again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path == "/control/state" && request.method == "GET") {
        const FormPairs query = ParseForm(request.query);
        // strtoull yields 0 for text that does not start with a number, so since=abc acts like a
        // missing since.
        const std::string since = FormValue(query, "since", "0");
        return JsonReply(200, StateJson(std::strtoull(since.c_str(), nullptr, 10), FormValue(query, "path")));
    }
    // GET is only for /control/state; the routes below change something and need POST.
    if (request.method != "POST") {
        return Error(404, "unknown control request; see tarvel-sim --help");
    }
    if (request.path == "/control/next") return ControlNext(body);
    if (request.path == "/control/set") return ControlSet(body);
    if (request.path == "/control/reset") {
        ResetLocked();
        return Done();
    }
    return Error(404, "unknown control request; see tarvel-sim --help");
}

// Takes one override or an array of them, all or nothing: each is checked into parsed first, and
// the queue is touched only when the last has passed. A good item followed by a bad one gives 400
// and queues neither.
SimReply CSimService::ControlNext(const Json::Value& body) {
    std::vector<Json::Value> items;
    // An empty array is accepted: it queues nothing and answers ok.
    if (body.isArray()) {
        for (const Json::Value& item : body) items.push_back(item);
    } else {
        items.push_back(body);
    }
    std::vector<Override> parsed;
    for (const Json::Value& item : items) {
        // Must come before the isMember calls, which JsonCpp allows only on an object or null.
        if (!item.isObject()) return Error(400, "an override must be a JSON object");
        // Members that the item leaves out keep the defaults of Override.
        Override o;
        std::string error;
        if (item.isMember("path")) {
            if (!item["path"].isString()) return Error(400, "\"path\" must be a string");
            o.path = item["path"].asString();
        }
        if (item.isMember("code")) {
            if (!item["code"].isString() && !item["code"].isIntegral()) {
                return Error(400, "\"code\" must be a string or a whole number");
            }
            // Kept as a JSON value, not as text, so the number 156 and the string "156" stay
            // different.
            o.code = item["code"];
        }
        if (item.isMember("msg")) {
            if (!item["msg"].isString()) return Error(400, "\"msg\" must be a string");
            // The flag tells "msg": "" apart from no msg at all, which the text alone could not.
            // The same holds for hasBody below.
            o.hasMsg = true;
            o.msg = item["msg"].asString();
        }
        if (item.isMember("body")) {
            if (!item["body"].isString()) return Error(400, "\"body\" must be a string");
            o.hasBody = true;
            o.body = item["body"].asString();
        }
        if (item.isMember("drop")) {
            if (!item["drop"].isBool()) return Error(400, "\"drop\" must be true or false");
            o.drop = item["drop"].asBool();
        }
        // The chain stops at the first failure, so error describes the first bad member in this
        // order.
        if (!ReadInt(item, "status", &o.status, &error) ||
            !ReadInt(item, "delay_ms", &o.delayMs, &error) ||
            !ReadInt(item, "times", &o.times, &error)) {
            return Error(400, error);
        }
        // 0 passes as well as 100 to 599; 99 and 600 are refused.
        if (o.status != 0 && (o.status < 100 || o.status > 599)) {
            return Error(400, "\"status\" must be an HTTP status");
        }
        // The upper bound is ten minutes.
        if (o.delayMs < 0 || o.delayMs > 600000) return Error(400, "\"delay_ms\" must be 0..600000");
        if (o.times < 1) return Error(400, "\"times\" must be at least 1");
        parsed.push_back(o);
    }
    // Appended in the order of the array, behind the overrides that are already waiting.
    for (Override& o : parsed) overrides_.push_back(std::move(o));
    return Done();
}

// Works in two passes: the first only validates, the second only assigns. Any new member needs its
// check in the first pass, or a refused request could leave half of its changes behind.
SimReply CSimService::ControlSet(const Json::Value& body) {
    if (!body.isObject()) return Error(400, "the body must be a JSON object");
    // Stays null when no "email" is sent, which is fine for the settings that belong to no
    // account.
    Account* account = nullptr;
    if (body.isMember("email")) {
        if (!body["email"].isString()) return Error(400, "\"email\" must be a string");
        account = FindAccount(body["email"].asString());
        if (!account) return Error(404, "no account with that e-mail");
    }
    // This check is what allows the assignments below to use account without testing it again.
    if (body.isMember("remaining") || body.isMember("password")) {
        if (!account) return Error(400, "\"remaining\" and \"password\" need \"email\"");
    }
    // Check everything before changing anything.
    if (body.isMember("remaining") && (!body["remaining"].isIntegral() || body["remaining"].asLargestInt() < 0)) {
        return Error(400, "\"remaining\" must be a whole number from 0");
    }
    // The type is checked here because asString below would also convert numbers and booleans
    // without complaint.
    for (const char* name : {"password", "site_host", "public_ip"}) {
        if (body.isMember(name) && !body[name].isString()) {
            return Error(400, std::string("\"") + name + "\" must be a string");
        }
    }
    if (body.isMember("refuse_place") && !body["refuse_place"].isBool()) {
        return Error(400, "\"refuse_place\" must be true or false");
    }
    if (body.isMember("update") && !body["update"].isObject()) {
        return Error(400, "\"update\" must be an object");
    }

    // From here on nothing is refused. Members that were not sent keep their present value.
    if (body.isMember("remaining")) account->remaining = body["remaining"].asLargestInt();
    if (body.isMember("password")) account->password = body["password"].asString();
    if (body.isMember("refuse_place")) refusePlace_ = body["refuse_place"].asBool();
    if (body.isMember("site_host")) siteHost_ = body["site_host"].asString();
    if (body.isMember("public_ip")) publicIp_ = body["public_ip"].asString();
    // The update is replaced, not merged: names set by an earlier request and not sent now are
    // gone, and {"update": {}} empties it.
    if (body.isMember("update")) {
        // The client deciphers every scalar of the version answer's data: send them all as text.
        update_ = Json::Value(Json::objectValue);
        const Json::Value& update = body["update"];
        for (const std::string& name : update.getMemberNames()) {
            const Json::Value& v = update[name];
            if (v.isString()) {
                update_[name] = v.asString();
            } else if (v.isIntegral()) {
                // 12 becomes "12"; 2.0 also counts as integral and becomes "2".
                update_[name] = std::to_string(v.asLargestInt());
            } else if (v.isBool()) {
                update_[name] = v.asBool() ? "1" : "0";
            } else {
                // A nested object or array keeps its shape.
                update_[name] = v;
            }
        }
    }
    return Done();
}

// Only reads, and expects the caller to hold mutex_. The filters apply to the request list alone;
// accounts, sessions and counters are reported in full each time.
Json::Value CSimService::StateJson(uint64_t since, const std::string& path) const {
    Json::Value state(Json::objectValue);
    Json::Value requests(Json::arrayValue);
    for (const Record& r : records_) {
        // since is exclusive, so a test can pass the last id it has seen and get only newer
        // records. The path must match exactly, and an empty one lets every path through.
        if (r.id <= since || (!path.empty() && r.path != path)) continue;
        Json::Value item(Json::objectValue);
        // The cast names one of JsonCpp's own integer types, so the choice of constructor does not
        // hang on how the platform defines uint64_t.
        item["id"] = static_cast<Json::UInt64>(r.id);
        item["method"] = r.method;
        item["path"] = r.path;
        item["target"] = r.target;
        item["peer"] = r.peer;
        item["headers"] = Pairs(r.headers);
        // The object form is handy for lookups but loses repeated keys; form_pairs keeps them and
        // their order.
        item["form"] = Object(r.form);
        item["form_pairs"] = Pairs(r.form);
        item["form_raw"] = Pairs(r.formRaw);
        item["start_ms"] = static_cast<Json::Int64>(r.startMs);
        item["end_ms"] = static_cast<Json::Int64>(r.endMs);
        item["status"] = r.status;
        item["code"] = r.code;
        item["overridden"] = r.overridden;
        item["dropped"] = r.dropped;
        requests.append(item);
    }
    state["requests"] = requests;
    // The newest id given out, whatever the filters hid: when the next id is 8 this is 7. A test
    // can send it back as since.
    state["last_request_id"] = static_cast<Json::UInt64>(nextRecordId_ - 1);

    Json::Value remaining(Json::objectValue);
    for (const Account& account : accounts_) {
        remaining[account.email] = static_cast<Json::Int64>(account.remaining);
    }
    state["remaining"] = remaining;

    Json::Value sessions(Json::objectValue);
    for (const Session& s : sessions_) {
        Json::Value item(Json::objectValue);
        item["access_token"] = s.token;
        item["mask"] = s.mask;
        // An empty ended means the session is open. SignIn writes "elsewhere" there and SignOut
        // writes "logout".
        item["active"] = s.ended.empty();
        item["ended"] = s.ended;
        // The first session of an e-mail creates its array; later ones are added in the order of
        // sessions_.
        if (!sessions.isMember(s.email)) sessions[s.email] = Json::Value(Json::arrayValue);
        sessions[s.email].append(item);
    }
    state["sessions"] = sessions;

    Json::Value proxies(Json::objectValue);
    for (const Account& account : accounts_) {
        proxies[account.email] = static_cast<Json::UInt64>(account.proxies.size());
    }
    state["proxy_counts"] = proxies;
    state["max_concurrent"] = maxConcurrent_;
    state["in_flight"] = concurrent_;
    state["logouts"] = logouts_;
    state["refuse_place"] = refusePlace_;
    state["pending_overrides"] = static_cast<Json::UInt64>(overrides_.size());
    state["origin_requests"] = static_cast<Json::UInt64>(originRequests_);
    // Runs last, so the hook sees the filled state and can add to it or replace members. mutex_ is
    // still held, so the hook must not lock it.
    if (extra_) extra_(&state);
    return state;
}

}  // namespace tarvel::sim
