// The client's side of the relay engine library (program folder + "libtarvelProxy.so"): one
// binding per listen port, holding the relay's parameters and the library's two entry points.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dynlib.h"

namespace tarvel::forwarding {

class CIpProxyGo {
public:
    // int StartIp(username, usernameLen, password, passwordLen, ip, ipLen, port, portLen,
    //             listenAddr, listenAddrLen, listenPort, listenPortLen)
    using StartIpFn = int (*)(const char*, int, const char*, int, const char*, int, const char*, int,
                              const char*, int, const char*, int);
    // int StopIp(listenAddr, listenAddrLen, listenPort, listenPortLen)
    using StopIpFn = int (*)(const char*, int, const char*, int);

    // Result of StartRelay when the library or its "StartIp" is missing: no relay was started.
    static constexpr int kNoEngine = -1;

    // Loads the library at libraryPath and resolves "StartIp" and "StopIp"; a missing library or
    // export leaves that entry empty (and is logged).
    explicit CIpProxyGo(const std::string& libraryPath);
    CIpProxyGo(const CIpProxyGo&) = delete;
    CIpProxyGo& operator=(const CIpProxyGo&) = delete;

    bool Loaded() const { return startIp_ != nullptr; }
    StopIpFn StopIp() const { return stopIp_; }

    // Copies every pair of params into the binding's map (replacing equal keys), then calls
    // "StartIp" with "username", "password", "ip", "port", "listenAddr", "listenPort" from that map
    // (a missing key is an empty text) and returns its result: 0 once the relay listens. Blocks
    // until "StartIp" returns. kNoEngine when there is no "StartIp" to call.
    int StartRelay(const std::map<std::string, std::string>& params);

    // The relay's parameters as last passed (copy).
    std::map<std::string, std::string> Params() const;
    // One of them ("" when not passed).
    std::string Param(const std::string& key) const;
    // Stops the relay this binding started ("StopIp" on its listen address and port): its port is
    // free when this returns. False when no relay of this binding runs.
    bool StopRelay();
    bool Running() const;

private:
    struct View {
        const char* data = "";
        int size = 0;
    };
    View ViewOf(const std::string& key) const;

    platform::DynamicLibrary library_;
    StartIpFn startIp_ = nullptr;
    StopIpFn stopIp_ = nullptr;

    mutable std::mutex mutex_;  // the map and the views into it
    std::map<std::string, std::string> params_;
    View username_, password_, ip_, port_, listenAddr_, listenPort_;
    bool running_ = false;  // the last start succeeded and no stop came since
};

// The result of a saved forward that was not started because its port lies outside the
// configured range (the count was lowered after it was bound): a relay there would be invisible.
inline constexpr int kRelayOutsideRange = -2;

// Why a relay did not start, for the user, from StartRelay's result.
std::string RelayFailureText(int result);

// The process-wide binding for a listen port: made on first lookup (loading program folder +
// "libtarvelProxy.so"), never removed.
std::shared_ptr<CIpProxyGo> EngineFor(const std::string& listenPort);
// Starts the relays of several parameter maps (StartRelay of the binding of each "listenPort"),
// the bindings taken in one visit to the registry; one result each, in order.
std::vector<int> StartRelays(const std::vector<std::map<std::string, std::string>>& all);
// Stops every relay that a binding started; returns the listen texts (address:port) stopped.
std::vector<std::string> StopAllRelays();
// The proxy's port ("port") of every binding's relay, by listen port, in one visit to the registry.
std::map<std::string, std::string> RelayProxyPorts();

}  // namespace tarvel::forwarding
