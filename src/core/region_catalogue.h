// The country, state and city lists of the catalogue, each with the part its search box shows.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/catalogue.h"
#include "vocabulary/vocabulary.h"

namespace tarvel::core {

class CRegionCatalogue {
public:
    // The country list as the service sent it; all of it shown.
    void SetCountries(std::vector<api::RegionRecord> regions);
    // The kSearchCountries, kSearchStates or kSearchCities box changed; other kinds change nothing.
    void Filter(vocabulary::RequestKind kind, const std::string& country, const std::string& state,
                const std::string& city);
    std::vector<api::RegionRecord> ShownCountries() const;
    std::vector<api::RegionRecord> ShownStates() const;
    std::vector<api::RegionRecord> ShownCities() const;

private:
    struct Lists {
        mutable std::mutex mutex;
        std::vector<api::RegionRecord> all, shown;
    };
    static void ShowAll(Lists& lists);
    static std::vector<api::RegionRecord> Shown(const Lists& lists);

    Lists countries_, states_, cities_;
};

}  // namespace tarvel::core
