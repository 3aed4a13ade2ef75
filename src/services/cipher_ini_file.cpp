/*
 * Sits between callers and an INI store: section, key and value are encoded on the way in, and
 * only the value is decoded on the way out. Each call builds its own store on Path(), so no file
 * content is kept here between calls.
 */
#include "services/cipher_ini_file.h"

#include "platform/ini_store.h"
#include "platform/paths.h"
#include "services/logger.h"
#include "services/ciphers.h"

namespace tarvel::services {
namespace {
constexpr unsigned kCredentialFileMode = 0600;
}

CCipherIniFile::CCipherIniFile(std::string fileName, std::string key)
    : fileName_(std::move(fileName)), key_(std::move(key)) {}

std::string CCipherIniFile::Path() const {
    return !fileName_.empty() && fileName_.front() == '/' ? fileName_ : platform::ProgramFolder() + fileName_;
}

std::string CCipherIniFile::ReadValue(const std::string& section, const std::string& key, const std::string& def) const {
    platform::CIniStore store(Path());
    const auto stored = store.Read(HexXorEncode(section, key_), HexXorEncode(key, key_));
    if (!stored) return def;
    // An empty stored value is a real value and does not fall back to def.
    if (stored->empty()) return {};
    return HexXorDecode(*stored, key_);
}

bool CCipherIniFile::WriteValue(const std::string& section, const std::string& key, const std::string& value) {
    return WriteValues({{section, key, value}});
}

// WriteValue comes through here too, so the file mode and the error log apply to single values as
// well.
bool CCipherIniFile::WriteValues(const std::vector<Value>& values) {
    std::vector<platform::IniChange> changes;
    for (const Value& v : values) {
        changes.push_back({HexXorEncode(v.section, key_), HexXorEncode(v.key, key_), HexXorEncode(v.value, key_)});
    }
    platform::CIniStore store(Path());
    // Set before WriteAll so that the write itself applies the mode.
    store.SetFileMode(kCredentialFileMode, true);
    const auto written = store.WriteAll(changes);
    if (!written) TARVEL_LOG(log::kError, fileName_ + " not saved: " + written.Error());
    return written.IsOk();
}

}  // namespace tarvel::services
