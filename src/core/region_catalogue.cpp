/*
 * Holds three region lists, each as a full copy and a shown part, and narrows the shown part as
 * search texts change. Filter always works from the full copy, so a shorter text brings rows back.
 * Each list has its own mutex, and readers get copies, so callers on different threads need no
 * lock of their own.
 */
#include "core/region_catalogue.h"

namespace tarvel::core {

using api::RegionRecord;
using vocabulary::RequestKind;

void CRegionCatalogue::SetCountries(std::vector<RegionRecord> regions) {
    std::lock_guard hold(countries_.mutex);
    countries_.all = regions;
    countries_.shown = std::move(regions);
}

void CRegionCatalogue::ShowAll(Lists& lists) {
    std::lock_guard hold(lists.mutex);
    lists.shown = lists.all;
}

// The copy is made while the lock is held, so a later Filter does not affect it.
std::vector<RegionRecord> CRegionCatalogue::Shown(const Lists& lists) {
    std::lock_guard hold(lists.mutex);
    return lists.shown;
}

std::vector<RegionRecord> CRegionCatalogue::ShownCountries() const { return Shown(countries_); }
std::vector<RegionRecord> CRegionCatalogue::ShownStates() const { return Shown(states_); }
std::vector<RegionRecord> CRegionCatalogue::ShownCities() const { return Shown(cities_); }

void CRegionCatalogue::Filter(RequestKind kind, const std::string& country, const std::string& state,
                              const std::string& city) {
    // Each list's lock is taken on its own, never two at once.
    auto rebuildOfCountry = [&country](Lists& lists) {
        std::lock_guard hold(lists.mutex);
        lists.shown = api::RegionsOfCountry(lists.all, country);
    };
    // Returns whether MatchRegions reported an exact match; field selects the member that is
    // compared with the text.
    auto search = [](Lists& lists, const std::string& text, std::string RegionRecord::*field) {
        std::lock_guard hold(lists.mutex);
        bool exact = false;
        lists.shown = api::MatchRegions(lists.all, text, &exact, field);
        return exact;
    };
    switch (kind) {
    case RequestKind::kSearchCountries:
        if (country.empty()) {
            ShowAll(countries_);
            ShowAll(states_);
            ShowAll(cities_);
        } else if (search(countries_, country, &RegionRecord::name)) {
            // Only an exactly matched country narrows the states and cities. A partial text
            // changes the country list alone and leaves the other two as they were.
            rebuildOfCountry(states_);
            rebuildOfCountry(cities_);
        }
        break;
    // State and city searches touch only their own list and do not look at the country argument.
    case RequestKind::kSearchStates:
        if (state.empty()) {
            ShowAll(states_);
        } else {
            search(states_, state, &RegionRecord::state);
        }
        break;
    case RequestKind::kSearchCities:
        if (city.empty()) {
            ShowAll(cities_);
        } else {
            search(cities_, city, &RegionRecord::city);
        }
        break;
    default:
        break;
    }
}

}  // namespace tarvel::core
