// What the proxy catalogue answers hold: country regions, the region search, and the rewrite of a
// data-centre list for a local API client.
#pragma once

#include <string>
#include <vector>

#include "api/envelope.h"

namespace tarvel::api {

// Six texts in this order; the first and the fourth are always empty.
struct RegionRecord {
    std::string reserved1;
    std::string code;  // country code
    std::string name;  // country name
    std::string reserved2;
    std::string state;
    std::string city;
    bool operator==(const RegionRecord&) const = default;
};

// One region per record of the country list answer: code = "code", name = "country" (empty when
// missing), in answer order.
std::vector<RegionRecord> CountryRegions(const std::string& answer);

// The records of all whose lower-cased name (the field named, the country name by default) or code
// contains the lower-cased text (ASCII letters only are folded), in order. exactName tells whether
// some name equals the text, case folded.
std::vector<RegionRecord> MatchRegions(const std::vector<RegionRecord>& all, const std::string& text, bool* exactName,
                                       std::string RegionRecord::*nameField = &RegionRecord::name);

// The records of all whose country name equals countryName.
std::vector<RegionRecord> RegionsOfCountry(const std::vector<RegionRecord>& all, const std::string& countryName);


// Edits the JSON of answers for local API clients.
class CInsertJsonField {
public:
    // The data-centre list answer rewritten for a local API client: {"data": [records]} where every
    // record gains the members it lacks ("ping" empty; "time", "userid", "httpAddr", "ip",
    // "listenAddr" one blank each; "key" = key; "type" = type) and every value is enciphered again.
    std::string LocalApiAnswer(const std::string& answer, const std::string& key, const std::string& type) const;
};

}  // namespace tarvel::api
