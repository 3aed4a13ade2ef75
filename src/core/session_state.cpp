/*
 * Holds the session's values behind one mutex, which setters and getters each take for a single
 * call. The local API address is derived: SetLocalIp and SetLocalApiPort each rebuild it from the
 * part they get and the part already held, so they work in either order.
 */
#include "core/session_state.h"

#include "api/form_body.h"

namespace tarvel::core {

std::string CSessionState::CommonParams() const {
    std::lock_guard hold(mutex_);
    // All three values are read under one lock, so a sign-in on another thread cannot change the
    // token halfway through.
    return api::CommonParamsText(deviceId_, version_, accessToken_);
}

void CSessionState::SetIdentity(const std::string& deviceId, const std::string& localApiPort) {
    std::lock_guard hold(mutex_);
    deviceId_ = deviceId;
    // The address is not rebuilt here; the next SetLocalIp joins this port to the IP.
    localApiPort_ = localApiPort;
}

void CSessionState::SetVersion(const std::string& version) {
    std::lock_guard hold(mutex_);
    version_ = version;
}

void CSessionState::SetCommandLine(const std::string& commandLine) {
    std::lock_guard hold(mutex_);
    commandLine_ = commandLine;
}

void CSessionState::SetPortRange(uint16_t first, int count) {
    std::lock_guard hold(mutex_);
    firstPort_ = first;
    portCount_ = count;
}

void CSessionState::SetPortCount(int count) {
    std::lock_guard hold(mutex_);
    portCount_ = count;
}

void CSessionState::SetLocalIp(const std::string& ip) {
    std::lock_guard hold(mutex_);
    localIp_ = ip;
    // An empty ip leaves just the colon and the port, such as ":21100".
    localApiAddress_ = ip + ":" + localApiPort_;
}

void CSessionState::SetLocalApiPort(const std::string& port) {
    std::lock_guard hold(mutex_);
    localApiPort_ = port;
    localApiAddress_ = localIp_ + ":" + port;
}

void CSessionState::SignedIn(const std::string& accessToken, const std::string& userId) {
    std::lock_guard hold(mutex_);
    accessToken_ = accessToken;
    userId_ = userId;
}

// Copy takes the field by reference so that it is read inside the lock. Two getters in a row are
// two locks: a SetPortRange between FirstPort and PortCount gives values from different ranges.
std::string CSessionState::CommandLine() const { return Copy(commandLine_); }
std::string CSessionState::DeviceId() const { return Copy(deviceId_); }
std::string CSessionState::Version() const { return Copy(version_); }
std::string CSessionState::AccessToken() const { return Copy(accessToken_); }
std::string CSessionState::UserId() const { return Copy(userId_); }
std::string CSessionState::LocalApiAddress() const { return Copy(localApiAddress_); }
std::string CSessionState::LocalApiPort() const { return Copy(localApiPort_); }
std::string CSessionState::LocalIp() const { return Copy(localIp_); }
uint16_t CSessionState::FirstPort() const { return Copy(firstPort_); }
int CSessionState::PortCount() const { return Copy(portCount_); }

}  // namespace tarvel::core
