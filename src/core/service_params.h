// The parameters the main page builds from what the user picked and typed: the data-centre list
// request and the inputs of the extraction link.
#pragma once

#include <optional>
#include <string>

#include "core/model.h"
#include "core/region_cascade.h"
#include "forwarding/api_link.h"

namespace tarvel::core {

// The data-centre list of the proxy list page: status 1, product type 25, no paging, the picked
// country's code and the typed address filter.
ParamMap DatacenterListParams(const std::string& countryCode, const std::string& ipFilter);

// What the extraction link's boxes show.
struct LinkTexts {
    std::string num, ip, country, state, city, type;
};

// The link's host: the account's link base when it has one with a host, otherwise the local API address;
// none when there is neither a base nor an adapter with a default route (a link without a host
// would lead nowhere).
std::optional<std::string> ApiLinkHost(const std::string& accountBase, const std::string& localApiAddress,
                                       const std::string& localIp);

// The link's inputs: the boxes' texts, and for each level both the shown text and the pick.
forwarding::ApiLinkInputs ApiLinkInputsFor(const std::string& host, const LinkTexts& texts, const RegionPick& pick);

}  // namespace tarvel::core
