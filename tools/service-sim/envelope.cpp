/*
 * Wraps answer data in the service's envelope and converts between JSON values and text.
 * MakeEnvelope sends only data through EncipherStrings, so code, msg, request_id and time stay
 * readable. The only state kept here is one random generator per thread.
 */
#include "envelope.h"

#include <json/json.h>

#include <chrono>
#include <memory>
#include <random>

#include "services/ciphers.h"

namespace tarvel::sim {
namespace {

// Each thread seeds its own generator once, so no lock is needed.
std::string RequestId() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 24; ++i) id.push_back(kDigits[generator() % 16]);
    return id;
}

}  // namespace

// Rebuilds the value recursively and leaves the input alone. Member names are not enciphered.
Json::Value EncipherStrings(const Json::Value& value) {
    if (value.isString()) {
        return services::HexXorEncode(value.asString(), services::ServiceKey());
    }
    if (value.isArray()) {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& item : value) out.append(EncipherStrings(item));
        return out;
    }
    if (value.isObject()) {
        Json::Value out(Json::objectValue);
        for (const std::string& name : value.getMemberNames()) out[name] = EncipherStrings(value[name]);
        return out;
    }
    return value;
}

Json::Value MakeEnvelope(const Json::Value& code, const std::string& msg, const Json::Value& data) {
    Json::Value envelope(Json::objectValue);
    envelope["code"] = code;
    envelope["msg"] = msg;
    envelope["data"] = EncipherStrings(data);
    envelope["request_id"] = RequestId();
    // Whole seconds since the Unix epoch.
    envelope["time"] = static_cast<Json::Int64>(
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    return envelope;
}

std::string WriteJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

std::string WriteJsonPretty(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

bool ParseJson(const std::string& text, Json::Value* value, std::string* error) {
    Json::CharReaderBuilder builder;
    // Makes trailing text an error: "{} x" fails instead of parsing as {}.
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), value, error);
}

// Null gives an empty text; anything else that is neither string nor whole number is written as
// JSON.
std::string CodeText(const Json::Value& code) {
    if (code.isString()) return code.asString();
    if (code.isIntegral()) return std::to_string(code.asLargestInt());
    if (code.isNull()) return {};
    return WriteJson(code);
}

}  // namespace tarvel::sim
