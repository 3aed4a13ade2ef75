// The session and identity values every request carries, and the client's addresses and port
// range: written by one thread, read by every operation's thread, each read a copy.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "forwarding/port_table.h"

namespace tarvel::core {

class CSessionState {
public:
    // The common parameters of every request, from device id, version and access token.
    std::string CommonParams() const;

    void SetIdentity(const std::string& deviceId, const std::string& localApiPort);
    void SetVersion(const std::string& version);
    void SetCommandLine(const std::string& commandLine);
    void SetPortRange(uint16_t first, int count);
    void SetPortCount(int count);
    // The local IP, and the local API address built on it and the local API port.
    void SetLocalIp(const std::string& ip);
    // The local API listens on another port than the one chosen first (the address follows).
    void SetLocalApiPort(const std::string& port);
    // A successful sign-in: its token and user id.
    void SignedIn(const std::string& accessToken, const std::string& userId);

    std::string CommandLine() const;
    std::string DeviceId() const;
    std::string Version() const;
    std::string AccessToken() const;
    std::string UserId() const;
    std::string LocalApiAddress() const;
    std::string LocalApiPort() const;
    std::string LocalIp() const;
    uint16_t FirstPort() const;
    int PortCount() const;

private:
    template <class T>
    T Copy(const T& value) const {
        std::lock_guard hold(mutex_);
        return value;
    }

    mutable std::mutex mutex_;
    std::string deviceId_;
    std::string version_;
    std::string accessToken_;
    std::string userId_;
    std::string commandLine_;
    uint16_t firstPort_ = forwarding::kDefaultFirstPort;
    int portCount_ = forwarding::kDefaultPortCount;
    std::string localApiAddress_;
    std::string localApiPort_;
    std::string localIp_;
};

}  // namespace tarvel::core
