/*
 * Loads and stores single settings of config.dat, opening a CIniFile anew for each call, so no
 * value is cached here. Every write passes its result through Saved, which logs a failure and
 * hands the same result back to the caller.
 */
#include "core/client_config.h"

#include <string>

#include "services/ini_file.h"
#include "services/logger.h"

namespace tarvel::core::config {
namespace {

constexpr const char* kFile = "config.dat";

bool Saved(bool written, const std::string& section, const std::string& key, const std::string& value) {
    if (!written) {
        TARVEL_LOG(services::log::kError, std::string(kFile) + " could not be written: [" + section + "] " + key +
                                              "=" + value + " is not kept");
    }
    return written;
}

bool SaveNumber(const std::string& section, const std::string& key, int value) {
    return Saved(services::CIniFile(false, kFile).WriteInt(section, key, value), section, key, std::to_string(value));
}

}  // namespace

int SavedLanguage() { return services::CIniFile(false, kFile).ReadInt("ChineseAndEnglish", "id", -1); }
bool SaveLanguage(int value) { return SaveNumber("ChineseAndEnglish", "id", value); }

int SavedPortCount() { return services::CIniFile(false, kFile).ReadInt("PortNumber", "n", 0); }
bool SavePortCount(int count) { return SaveNumber("PortNumber", "n", count); }

bool SaveWindowHandle(unsigned handle) {
    // The unsigned handle does not go through SaveNumber, whose int parameter could turn a value
    // above 2147483647 negative; a handle of 3000000000 is written as it stands.
    const unsigned value = handle != 0 ? handle : 1;
    return Saved(services::CIniFile(false, kFile).WriteUInt("LOGIN", "H", value), "LOGIN", "H", std::to_string(value));
}

}  // namespace tarvel::core::config
