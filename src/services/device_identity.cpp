/*
 * Derives a stable device identifier by hashing hardware text together with a stored install
 * identifier and the application name. The constructor settles the install identifier first, and
 * ComputeDeviceId then runs the commands through the injected runner and hashes the joined output.
 * DeviceId stays empty until that has happened.
 */
#include "services/device_identity.h"

#include <openssl/evp.h>

#include <ctime>

#include "platform/command.h"
#include "platform/guid.h"
#include "platform/machine_store.h"

namespace tarvel::services {
namespace {

// The first line of the text with its line end ("lsblk" lists one line per disk).
std::string FirstLine(const std::string& text) {
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl + 1);
}

// Searches from the start after each erase, so a match formed by joining the two sides is removed
// too. what must not be empty: an empty text is found every time and the loop would not end.
void RemoveAll(std::string* text, const std::string& what) {
    for (size_t pos; (pos = text->find(what)) != std::string::npos;) text->erase(pos, what.size());
}

}  // namespace

const char* const DeviceIdentity::kCommands[3] = {
    "lsblk -dno SERIAL",
    "cat /sys/class/dmi/id/board_name",
    "cat /sys/class/dmi/id/product_uuid",
};

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        // High nibble first, so byte 0x3A becomes "3a".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

DeviceIdentity::DeviceIdentity(const std::string& appName)
    : DeviceIdentity(appName, [](const std::string& command) { return platform::RunCommandCapture(command); }) {}

DeviceIdentity::DeviceIdentity(const std::string& appName, CommandRunner runner)
    : appName_(appName), runner_(std::move(runner)) {
    LoadOrCreateGuid();
}

std::string DeviceIdentity::StoreKeyPath(const std::string& appName) {
    return "SYSTEM\\CurrentControlSet\\Services\\Unique" + appName + "Value";
}

std::string DeviceIdentity::StoreValueName(const std::string& appName) { return appName + "Guid"; }

void DeviceIdentity::LoadOrCreateGuid() {
    const std::string keyPath = StoreKeyPath(appName_);
    const std::string name = StoreValueName(appName_);
    // A missing value and a stored empty text are treated alike: both lead to a new identifier.
    installGuid_ = platform::ReadMachineValue(keyPath, name).value_or("");
    if (!installGuid_.empty()) return;
    std::string guid = platform::NewGuidText();
    if (guid.empty()) guid = std::to_string(static_cast<long long>(std::time(nullptr)));
    // Kept only when it could be stored: an identifier that changes on every start is no identifier.
    if (platform::WriteMachineValue(keyPath, name, guid)) installGuid_ = guid;
}

std::string DeviceIdentity::ComputeDeviceId() {
    std::string text;
    for (int i = 0; i < 3; ++i) {
        std::string out = runner_ ? runner_(kCommands[i]) : std::string();
        if (i == 0) out = FirstLine(out);
        // Only this exact three-byte sequence goes; a plain line feed stays and is part of the
        // hashed text, so trimming more would change existing identifiers.
        RemoveAll(&out, "\r\r\n");
        text += out;
    }
    text += installGuid_ + appName_;
    if (!text.empty()) deviceId_ = Md5Hex(text);
    return deviceId_;
}

}  // namespace tarvel::services
