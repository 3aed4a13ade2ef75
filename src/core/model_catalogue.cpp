// The proxy catalogue: the country list and its search, the data-centre and whitelist lists,
// extraction, and the data-centre list served to local API clients.
#include "api/catalogue.h"
#include "api/endpoints.h"
#include "api/envelope.h"
#include "core/model.h"

namespace tarvel::core {

using Self = std::shared_ptr<CModel>;

void CModel::StartCountryList() {
    StartThread(countryThread_, [](Self m) { m->RunCountryList(); });
}

void CModel::RunCountryList() {
    api::CMainFunction request;
    std::string answer;
    if (!request.Countries(answer, CommonParams())) {
        NotifyMain(notify::kCountriesFailed);
        return;
    }
    StoreResponse(kCountryList, answer);
    StoreResponse(kCountryListCopy, answer);
    if (!api::IsSuccess(answer)) {
        NotifyMain(notify::kCountriesFailed);
        return;
    }
    std::vector<RegionRecord> regions = api::CountryRegions(answer);
    {
        std::lock_guard hold(countries_.mutex);
        countries_.all = regions;
        countries_.shown = std::move(regions);
    }
    NotifyMain(notify::kCountriesOk);
}

void CModel::RunDatacenterList(const ParamMap& params) {
    api::CMainFunction request;
    std::string answer;
    if (!request.DatacenterList(answer, params, CommonParams())) {
        NotifyMain(notify::kDatacenterListFailed);
    } else {
        StoreResponse(kDatacenterList, answer);
        NotifyMain(api::IsSuccess(answer) ? notify::kDatacenterListOk : notify::kDatacenterListFailed);
    }
    datacenterRunning_.store(false);
}

void CModel::RunWhitelistList(const ParamMap& params) {
    api::CMainFunction request;
    std::string answer;
    if (!request.WhitelistList(answer, params, CommonParams())) {
        NotifyMain(notify::kWhitelistListFailed);
    } else {
        StoreResponse(kWhitelistList, answer);
        NotifyMain(api::IsSuccess(answer) ? notify::kWhitelistListOk : notify::kWhitelistListFailed);
    }
    whitelistRunning_.store(false);
}

void CModel::RunExtract(const ParamMap& params) {
    api::CMainFunction request;
    std::string answer;
    if (!request.ExtractIp(answer, params, CommonParams())) {
        NotifyMain(notify::kExtractFailed);
        return;
    }
    StoreResponse(kExtract, answer);
    const std::string code = api::AnswerCode(answer);
    if (code == answer::kSuccess) {
        NotifyMain(notify::kExtractOk);
        return;
    }
    if (code == answer::kQuotaUsedUp) NotifyMain(notify::kQuotaUsedUp);
    NotifyMain(notify::kExtractFailed);
}

int LocalApiRequestHandler(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
                           const char* a6, const char* a7) {
    const forwarding::LocalApiRequest request = forwarding::MakeLocalApiRequest(a1, a2, a3, a4, a5, a6, a7);
    if (std::shared_ptr<CModel> model = CController::Instance()->Model()) {
        model->ServeLocalApiList(request.params, request.key, request.type);
    }
    return 0;
}

void CModel::ServeLocalApiList(const ParamMap& params, const std::string& key, const std::string& type) {
    {
        std::lock_guard hold(localApiMutex_);
        if (localApiListRunning_ && key == pendingLocalApiKey_) return;  // already being served
        localApiListRunning_ = true;
        pendingLocalApiKey_ = key;
    }
    const bool started = StartThread(localApiListThread_, [params, key, type](Self m) {
        m->RunLocalApiList(params, key, type);
    });
    if (!started) {
        std::lock_guard hold(localApiMutex_);
        localApiListRunning_ = false;
    }
}

void CModel::PassToLocalApi(const std::string& key, const std::string& text) {
    if (localApi_) localApi_->SetJsonData(key, text);
}

void CModel::RunLocalApiList(const ParamMap& params, const std::string& key, const std::string& type) {
    api::CMainFunction request;
    std::string answer;
    if (!request.DatacenterList(answer, params, CommonParams())) {
        // The local client gets the failure text (it never holds request data).
        StoreResponse(kLocalApiList, answer);
        PassToLocalApi(key, answer);
        NotifyMain(notify::kLocalApiListFailed);
    } else if (const std::string code = api::AnswerCode(answer); code != answer::kSuccess) {
        StoreResponse(kLocalApiList, answer);
        PassToLocalApi(key, answer);
        if (code == answer::kQuotaUsedUp) NotifyMain(notify::kQuotaUsedUp);
        NotifyMain(notify::kLocalApiListFailed);
    } else {
        // The main window binds the listed proxies and answers the client under the key.
        StoreResponse(kLocalApiList, api::CInsertJsonField().LocalApiAnswer(answer, key, type));
        NotifyMain(notify::kLocalApiListOk);
    }
    std::lock_guard hold(localApiMutex_);
    localApiListRunning_ = false;
}

void CModel::CopyAll(RegionLists& lists) {
    std::lock_guard hold(lists.mutex);
    lists.shown = lists.all;
}

std::vector<RegionRecord> CModel::CopyShown(const RegionLists& lists) {
    std::lock_guard hold(lists.mutex);
    return lists.shown;
}

std::vector<RegionRecord> CModel::ShownCountries() const { return CopyShown(countries_); }
std::vector<RegionRecord> CModel::ShownStates() const { return CopyShown(states_); }
std::vector<RegionRecord> CModel::ShownCities() const { return CopyShown(cities_); }

void CModel::FilterRegions(int kind, const std::string& country, const std::string& state, const std::string& city) {
    // Each list's lock is taken on its own, never two at once.
    auto rebuildOfCountry = [&country](RegionLists& lists) {
        std::lock_guard hold(lists.mutex);
        lists.shown = api::RegionsOfCountry(lists.all, country);
    };
    auto search = [](RegionLists& lists, const std::string& text, std::string RegionRecord::*field) {
        std::lock_guard hold(lists.mutex);
        bool exact = false;
        lists.shown = api::MatchRegions(lists.all, text, &exact, field);
        return exact;
    };
    switch (kind) {
    case kSearchCountries:
        if (country.empty()) {
            CopyAll(countries_);
            CopyAll(states_);
            CopyAll(cities_);
        } else if (search(countries_, country, &RegionRecord::name)) {
            rebuildOfCountry(states_);
            rebuildOfCountry(cities_);
        }
        break;
    case kSearchStates:
        if (state.empty()) {
            CopyAll(states_);
        } else {
            search(states_, state, &RegionRecord::state);
        }
        break;
    case kSearchCities:
        if (city.empty()) {
            CopyAll(cities_);
        } else {
            search(cities_, city, &RegionRecord::city);
        }
        break;
    default:
        break;
    }
}

}  // namespace tarvel::core
