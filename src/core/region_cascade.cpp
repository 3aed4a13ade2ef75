/*
 * Keeps the picked region in step with the search boxes and says which filter to run next. Typing
 * only searches; a pick changes when a box is emptied or a row is chosen through Pick.
 */
#include "core/region_cascade.h"

namespace tarvel::core {

RegionSearch CRegionCascade::OnSearchChanged(RegionLevel level, const std::string& text,
                                             const std::string& countryShown, const std::string& stateShown) {
    RegionSearch search;
    const bool emptied = text.empty();
    switch (level) {
        case RegionLevel::kCountry:
            if (emptied) {
                pick_ = RegionPick{};
                search.clearState = search.clearCity = true;
            }
            search.kind = RequestKind::kSearchCountries;
            search.country = text;
            break;
        // Emptying the state box forgets state and city but keeps the country. The filter still
        // runs, with an empty text.
        case RegionLevel::kState:
            if (emptied) {
                pick_.state.clear();
                pick_.city.clear();
                search.clearCity = true;
            }
            search.kind = RequestKind::kSearchStates;
            search.country = countryShown;
            search.state = text;
            break;
        case RegionLevel::kCity:
            if (emptied) pick_.city.clear();
            search.kind = RequestKind::kSearchCities;
            search.country = countryShown;
            search.state = stateShown;
            search.city = text;
            break;
    }
    return search;
}

// Levels below the picked one are cleared, so no city of an earlier choice survives: picking at
// kState takes country and state from the row and empties the city.
void CRegionCascade::Pick(RegionLevel level, const RegionRecord& region) {
    pick_.countryCode = region.code;
    pick_.country = region.name;
    pick_.state = level >= RegionLevel::kState ? region.state : std::string();
    pick_.city = level >= RegionLevel::kCity ? region.city : std::string();
}

}  // namespace tarvel::core
