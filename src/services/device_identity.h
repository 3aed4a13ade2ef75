// The installation's device identifier: MD5 over three hardware descriptions, the stored install
// identifier and the application name, as 32 lower-case hex digits.
#pragma once

#include <functional>
#include <string>

namespace tarvel::services {

class DeviceIdentity {
public:
    // Runs one command and returns what it printed. The default is platform::RunCommandCapture
    // with its 5 s limit.
    using CommandRunner = std::function<std::string(const std::string& command)>;

    // Loads the install identifier from the machine store, creating and storing a new one when
    // there is none. When the store cannot be used the identifier stays empty.
    explicit DeviceIdentity(const std::string& appName);
    DeviceIdentity(const std::string& appName, CommandRunner runner);

    // The three commands run in order (first disk's serial, board name, product uuid).
    static const char* const kCommands[3];

    // Computes (and keeps) the device identifier.
    std::string ComputeDeviceId();
    const std::string& DeviceId() const { return deviceId_; }

    // Where the install identifier is kept: machine-store key path and value name.
    static std::string StoreKeyPath(const std::string& appName);
    static std::string StoreValueName(const std::string& appName);

private:
    void LoadOrCreateGuid();

    std::string appName_;
    CommandRunner runner_;
    std::string installGuid_;
    std::string deviceId_;
};

// MD5 of bytes as 32 lower-case hex digits.
std::string Md5Hex(const std::string& bytes);

}  // namespace tarvel::services
