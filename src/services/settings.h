// Settings of the build with their run-time overrides from the environment.
#pragma once

#include <string>

namespace tarvel::services {

std::string Version();               // "1.0.0.5"
std::string ApiHost();               // TARVEL_API_HOST, else the build's API host
std::string DefaultSiteHost();       // TARVEL_SITE_HOST, else the build's site host
std::string CaFile();                // TARVEL_CA_FILE (extra CA bundle), may be empty
std::string LocalIpOverride();       // TARVEL_LOCAL_IP, may be empty

}  // namespace tarvel::services
