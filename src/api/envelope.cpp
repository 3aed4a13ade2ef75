/*
 * Reads the service's JSON answers into flat text fields and records. Parse turns unreadable text
 * into a null document, which the readers treat like an answer without members, so bad input ends
 * as "not found" or false. ScalarText fixes how a value becomes text, and the field and record
 * readers build on it. They differ in the depth at which they look and in what they decipher.
 */
#include "api/envelope.h"

#include <json/json.h>

#include <cstdio>
#include <memory>

#include "services/ciphers.h"

namespace tarvel::api {
namespace {

// A parse failure gives an empty (null) document.
Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return Json::Value();
    return root;
}

// Strings give their text, 32-bit integers their decimal text, booleans "1"/"0", any other number
// "%f"; objects, arrays and null give nothing.
bool ScalarText(const Json::Value& v, std::string& out) {
    // The order matters: isInt comes before isNumeric, which holds for integers too. 7 gives "7",
    // 2.5 gives "2.500000", and 3000000000, beyond 32 bits, gives "3000000000.000000".
    if (v.isString()) {
        out = v.asString();
    } else if (v.isBool()) {
        out = v.asBool() ? "1" : "0";
    } else if (v.isInt()) {
        out = std::to_string(v.asInt());
    } else if (v.isNumeric()) {
        // "%f" writes the largest double with 309 digits before the point; with sign, point and
        // six decimals that is 317 characters, so nothing is cut off.
        char buf[512];
        std::snprintf(buf, sizeof buf, "%f", v.asDouble());
        out = buf;
    } else {
        return false;
    }
    return true;
}

// Member names come back from jsoncpp in ascending byte order.
template <class Visit>
void ForEachMember(const Json::Value& object, Visit&& visit) {
    // jsoncpp does not allow getMemberNames on an array or a scalar, so those are turned away
    // here.
    if (!object.isObject()) return;
    for (const std::string& name : object.getMemberNames()) visit(name, object[name]);
}

// Adds to into without clearing it; a name that is already there gets the later value.
void ScalarMembers(const Json::Value& object, std::map<std::string, std::string>& into) {
    ForEachMember(object, [&](const std::string& name, const Json::Value& v) {
        std::string text;
        if (ScalarText(v, text)) into[name] = text;
    });
}

Record MakeRecord(const Json::Value& object) {
    Record record;
    const auto key = services::ServiceKey();
    ForEachMember(object, [&](const std::string& name, const Json::Value& v) {
        std::string text;
        if (!ScalarText(v, text)) return;
        // Only JSON strings are deciphered; a number such as 7 stays "7".
        record[name] = v.isString() ? services::HexXorDecode(text, key) : text;
    });
    return record;
}

void AppendRecords(const Json::Value& array, std::vector<Record>& records) {
    for (const Json::Value& element : array) {
        if (!element.isObject()) continue;
        Record record = MakeRecord(element);
        // An object with nothing but nested or null members leaves no record, so the number of
        // records can be lower than that of the elements.
        if (!record.empty()) records.push_back(std::move(record));
    }
}

}  // namespace

FieldResult GetTopField(const std::string& answer, const std::string& key) {
    std::map<std::string, std::string> fields;
    ScalarMembers(Parse(answer), fields);
    // This also holds for valid JSON without a top-level scalar, such as {"data":{}}.
    if (fields.empty()) return {false, "Json is empty"};
    auto it = fields.find(key);
    // An empty value counts as missing, so found guarantees a text that is not empty.
    if (it == fields.end() || it->second.empty()) return {false, "No such field"};
    return {true, it->second};
}

FieldResult GetDataField(const std::string& answer, const std::string& key) {
    std::map<std::string, std::string> fields;
    ForEachMember(Parse(answer), [&](const std::string&, const Json::Value& v) {
        // The top-level objects share one map: when two of them hold the same name, the later
        // object in name order wins.
        if (v.isObject()) ScalarMembers(v, fields);
    });
    auto it = fields.find(key);
    if (it == fields.end() || it->second.empty()) return {false, "No such field"};
    return {true, services::HexXorDecode(it->second, services::ServiceKey())};
}

bool GetRecordList(const std::string& answer, std::vector<Record>& records) {
    records.clear();
    ForEachMember(Parse(answer), [&](const std::string&, const Json::Value& v) {
        if (v.isArray()) AppendRecords(v, records);
    });
    return !records.empty();
}

// Looks one level deeper than GetRecordList and stops at the first object that gives a record. In
// {"a":{"x":[]},"b":{"y":[{"n":1}]}} "a" is passed over and the record comes from "b".
bool GetNestedRecordList(const std::string& answer, std::vector<Record>& records) {
    records.clear();
    const Json::Value root = Parse(answer);
    if (!root.isObject()) return false;
    for (const std::string& name : root.getMemberNames()) {
        const Json::Value& member = root[name];
        if (!member.isObject()) continue;
        ForEachMember(member, [&](const std::string&, const Json::Value& v) {
            if (v.isArray()) AppendRecords(v, records);
        });
        if (!records.empty()) return true;
    }
    return false;
}

// When nothing is found, text holds the reason, which must not pass for a code. The number 200 and
// the string "200" both give "200".
std::string AnswerCode(const std::string& answer) {
    FieldResult r = GetTopField(answer, "code");
    return r.found ? r.text : std::string();
}

}  // namespace tarvel::api
