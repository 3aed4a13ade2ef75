/*
 * Supplies the build's constants and the values that environment variables put in their place; the
 * variables are read again on every call.
 */
#include "services/settings.h"

#include <cstdlib>

#include "tarvel/build_settings.h"

namespace tarvel::services {
namespace {
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    // Unset and empty look the same to callers, so an empty TARVEL_API_HOST still selects the
    // build's host.
    return v ? v : "";
}
}  // namespace

std::string Version() { return build::kVersion; }

std::string ApiHost() {
    std::string v = Env("TARVEL_API_HOST");
    return v.empty() ? build::kApiHost : v;
}

std::string DefaultSiteHost() {
    std::string v = Env("TARVEL_SITE_HOST");
    return v.empty() ? build::kSiteHost : v;
}

std::string CaFile() { return Env("TARVEL_CA_FILE"); }
std::string LocalIpOverride() { return Env("TARVEL_LOCAL_IP"); }

}  // namespace tarvel::services
