/*
 * Turns catalogue answers into region records, filters those records, and rewrites a data-centre
 * list for a local client. The envelope readers decipher string values first, so the code here
 * works on plain text, and the rewrite enciphers it again at the end. An answer that gives no
 * records leads to an empty list, not to an error.
 */
#include "api/catalogue.h"

#include <json/json.h>

#include "common/text.h"
#include "services/ciphers.h"
#include "services/encodings.h"

namespace tarvel::api {
namespace {

// A missing member gives an empty text, so a region with an incomplete record is still listed.
std::string Member(const Record& record, const char* name) {
    auto it = record.find(name);
    return it == record.end() ? std::string() : it->second;
}

}  // namespace

std::vector<RegionRecord> CountryRegions(const std::string& answer) {
    std::vector<Record> records;
    GetRecordList(answer, records);
    std::vector<RegionRecord> regions;
    regions.reserve(records.size());
    for (const Record& r : records) {
        RegionRecord region;
        region.code = Member(r, "code");
        // The name alone is converted to the OEM code page; the code is kept as it was deciphered.
        region.name = services::Utf8ToOem(Member(r, "country"));
        regions.push_back(std::move(region));
    }
    return regions;
}

std::vector<RegionRecord> MatchRegions(const std::vector<RegionRecord>& all, const std::string& text, bool* exactName,
                                       std::string RegionRecord::*nameField) {
    const std::string wanted = common::Lower(text);
    std::vector<RegionRecord> shown;
    bool exact = false;
    for (const RegionRecord& r : all) {
        const std::string name = common::Lower(r.*nameField);
        // An empty text is found in every name, so it shows all regions. "us" finds a region coded
        // "US" and also "Russia", by its name.
        if (name.find(wanted) != std::string::npos || common::Lower(r.code).find(wanted) != std::string::npos) {
            shown.push_back(r);
        }
        // Only the name counts as exact: "us" equal to a code leaves this false.
        if (name == wanted) exact = true;
    }
    if (exactName) *exactName = exact;
    return shown;
}

std::vector<RegionRecord> RegionsOfCountry(const std::vector<RegionRecord>& all, const std::string& countryName) {
    std::vector<RegionRecord> shown;
    for (const RegionRecord& r : all) {
        // Case and encoding must agree here, so countryName has to come from records made by
        // CountryRegions.
        if (r.name == countryName) shown.push_back(r);
    }
    return shown;
}

std::string CInsertJsonField::LocalApiAnswer(const std::string& answer, const std::string& key,
                                             const std::string& type) const {
    std::vector<Record> records;
    GetNestedRecordList(answer, records);
    const std::pair<const char*, std::string> added[] = {
        {"ping", ""}, {"time", " "}, {"userid", " "}, {"httpAddr", " "}, {"ip", " "},
        {"listenAddr", " "}, {"key", key}, {"type", type},
    };
    Json::Value data(Json::arrayValue);
    for (Record& record : records) {
        for (const auto& [name, value] : added) record.emplace(name, value);  // existing members stay
        Json::Value object(Json::objectValue);
        // Numbers and booleans are already text in the record, so they leave as enciphered strings
        // too.
        for (const auto& [name, value] : record) object[name] = services::HexXorEncode(value, services::ServiceKey());
        data.append(object);
    }
    // Without records the result is still an object with an empty "data" array.
    Json::Value root(Json::objectValue);
    root["data"] = data;
    Json::StreamWriterBuilder writer;
    return Json::writeString(writer, root);
}

}  // namespace tarvel::api
