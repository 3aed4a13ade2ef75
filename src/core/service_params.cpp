/*
 * Turns picked and typed values into request parameters and link inputs, with no state of its own.
 * ApiLinkHost gives the host that ApiLinkInputsFor then takes, so its empty result has to be
 * handled in between.
 */
#include "core/service_params.h"

namespace tarvel::core {

ParamMap DatacenterListParams(const std::string& countryCode, const std::string& ipFilter) {
    return {{"status", "1"}, {"country_code", countryCode}, {"product_type", "25"}, {"size", "0"}, {"ip", ipFilter}};
}

std::optional<std::string> ApiLinkHost(const std::string& accountBase, const std::string& localApiAddress,
                                       const std::string& localIp) {
    // A base without a host (":21100", taken while no adapter had an address) leads nowhere.
    if (!accountBase.empty() && accountBase.front() != ':') return accountBase;
    // The test is on the IP because the address built from an empty one is still not empty, for
    // example ":21100".
    if (localIp.empty()) return std::nullopt;
    return localApiAddress;
}

forwarding::ApiLinkInputs ApiLinkInputsFor(const std::string& host, const LinkTexts& texts, const RegionPick& pick) {
    forwarding::ApiLinkInputs in;
    in.host = host;
    in.num = texts.num;
    in.ip = texts.ip;
    in.countryShown = texts.country;
    in.countryCode = pick.countryCode;
    in.stateShown = texts.state;
    in.stateValue = pick.state;
    in.cityShown = texts.city;
    in.cityValue = pick.city;
    in.type = texts.type;
    return in;
}

}  // namespace tarvel::core
