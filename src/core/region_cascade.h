// The country/state/city choice of the region pickers: what the user picked (the code and names a
// link and a list request carry) and what a changed search text changes. A country, state and city
// pick further: emptying a level's search text forgets that level's pick and those below it.
#pragma once

#include <string>

#include "core/model.h"

namespace tarvel::core {

enum class RegionLevel { kCountry = 0, kState = 1, kCity = 2 };

struct RegionPick {
    std::string countryCode, country, state, city;
};

// What follows a changed search text: the model's filter to run and the search texts below it to
// empty.
struct RegionSearch {
    RequestKind kind = RequestKind::kSearchCountries;
    std::string country, state, city;  // the filter's arguments
    bool clearState = false, clearCity = false;
};

class CRegionCascade {
public:
    // The search text of level changed to text; countryShown and stateShown are what the country
    // and state boxes show now.
    RegionSearch OnSearchChanged(RegionLevel level, const std::string& text, const std::string& countryShown,
                                 const std::string& stateShown);
    // A row of level's list was picked: the picks of that level and those above it.
    void Pick(RegionLevel level, const RegionRecord& region);
    const RegionPick& Picked() const { return pick_; }

private:
    RegionPick pick_;
};

}  // namespace tarvel::core
