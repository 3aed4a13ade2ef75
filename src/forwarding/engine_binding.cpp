/*
 * Runs relays through a dynamically loaded library, with one binding object per listen port kept
 * in a process-wide registry. The free functions find or make bindings under the registry lock,
 * and starts and stops happen after it is released, since a start can block. Each binding has its
 * own mutex over its parameter map, the views into that map and the running flag. A successful
 * start must come before a stop, because it sets the flag that StopRelay tests.
 */
#include "forwarding/engine_binding.h"

#include "services/logger.h"

namespace tarvel::forwarding {

CIpProxyGo::CIpProxyGo(const std::string& libraryPath) {
    if (!library_.Open(libraryPath)) {
        TARVEL_LOG(services::log::kError, "relay engine not loaded: " + library_.Error());
        return;
    }
    startIp_ = library_.Function<StartIpFn>("StartIp");
    stopIp_ = library_.Function<StopIpFn>("StopIp");
    if (!startIp_ || !stopIp_) TARVEL_LOG(services::log::kError, "relay engine lacks an entry: " + libraryPath);
}

// The pointer returned leads into the map's own string, so it holds only until that value is
// assigned again. Callers must hold mutex_.
CIpProxyGo::View CIpProxyGo::ViewOf(const std::string& key) const {
    auto it = params_.find(key);
    if (it == params_.end()) return {};
    return {it->second.data(), static_cast<int>(it->second.size())};
}

int CIpProxyGo::StartRelay(const std::map<std::string, std::string>& params) {
    std::lock_guard lock(mutex_);
    // Assigning can move a string's characters, so all six views are taken anew below. A key
    // absent from params keeps its value from an earlier call.
    for (const auto& [key, value] : params) params_[key] = value;
    listenAddr_ = ViewOf("listenAddr");
    listenPort_ = ViewOf("listenPort");
    ip_ = ViewOf("ip");
    port_ = ViewOf("port");
    username_ = ViewOf("username");
    password_ = ViewOf("password");
    if (!startIp_) {
        // A relay that does not exist must not be reported as listening.
        TARVEL_LOG(services::log::kError, "no relay engine: port " + std::string(listenPort_.data, size_t(listenPort_.size)) + " not started");
        return kNoEngine;
    }
    // The lock stays held during the call because the engine reads the map's strings through these
    // pointers. Running, Params and StopRelay on this binding wait until it returns.
    const int result = startIp_(username_.data, username_.size, password_.data, password_.size, ip_.data, ip_.size,
                                port_.data, port_.size, listenAddr_.data, listenAddr_.size, listenPort_.data,
                                listenPort_.size);
    // A failed start on a port whose relay ran leaves that relay as it was.
    if (result == 0) running_ = true;
    return result;
}

bool CIpProxyGo::StopRelay() {
    std::lock_guard lock(mutex_);
    if (!running_ || !stopIp_) return false;
    // Cleared before the call, so a second StopRelay returns false without calling the engine
    // again, whatever the first one returned.
    running_ = false;
    return stopIp_(listenAddr_.data, listenAddr_.size, listenPort_.data, listenPort_.size) == 0;
}

bool CIpProxyGo::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::string RelayFailureText(int result) {
    switch (result) {
        case 0:
            return "started";
        case CIpProxyGo::kNoEngine:
            return "the relay engine is not loaded";
        case kRelayOutsideRange:
            return "its port lies outside the configured port range (raise the port count to use it, or release it)";
        case 1:
            return "the relay engine refused its address, proxy or credentials";
        case 2:
            return "the port is in use by another program";
        default:
            return "the relay engine failed (result " + std::to_string(result) + ")";
    }
}

std::map<std::string, std::string> CIpProxyGo::Params() const {
    std::lock_guard lock(mutex_);
    return params_;
}

std::string CIpProxyGo::Param(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = params_.find(key);
    return it == params_.end() ? std::string() : it->second;
}

namespace {
// Guards the registry map only. When both locks are needed the order is this one first, then a
// binding's own; a CIpProxyGo method that took this one could deadlock.
std::mutex bindingsMutex;
std::map<std::string, std::shared_ptr<CIpProxyGo>> bindings;
}  // namespace

std::shared_ptr<CIpProxyGo> EngineFor(const std::string& listenPort) {
    std::lock_guard lock(bindingsMutex);
    auto& binding = bindings[listenPort];
    // Made under the lock, so two threads asking for the same new port get one binding and the
    // library is opened once for it.
    if (!binding) binding = std::make_shared<CIpProxyGo>(platform::LibraryPath("tarvelProxy"));
    return binding;
}

std::vector<int> StartRelays(const std::vector<std::map<std::string, std::string>>& all) {
    std::vector<std::shared_ptr<CIpProxyGo>> engines;
    engines.reserve(all.size());
    {
        // The registry is locked only while bindings are collected, so other ports can be looked
        // up while the starts below block.
        std::lock_guard lock(bindingsMutex);
        for (const auto& params : all) {
            auto port = params.find("listenPort");
            auto& binding = bindings[port == params.end() ? std::string() : port->second];
            if (!binding) binding = std::make_shared<CIpProxyGo>(platform::LibraryPath("tarvelProxy"));
            engines.push_back(binding);
        }
    }
    std::vector<int> results;
    results.reserve(all.size());
    // engines[i] belongs to all[i]. If two maps name the same port they share a binding, and the
    // second start runs after the first on the same parameter map.
    for (size_t i = 0; i < all.size(); ++i) results.push_back(engines[i]->StartRelay(all[i]));
    return results;
}

std::map<std::string, std::string> RelayProxyPorts() {
    std::map<std::string, std::string> ports;
    std::lock_guard lock(bindingsMutex);
    // Both maps sort by the same text key, so each entry belongs at the end and the hint saves a
    // search. Param takes the binding's lock, so this waits for a start in progress there, with
    // the registry held.
    for (const auto& [listenPort, binding] : bindings) ports.emplace_hint(ports.end(), listenPort, binding->Param("port"));
    return ports;
}

std::vector<std::string> StopAllRelays() {
    std::vector<std::shared_ptr<CIpProxyGo>> all;
    {
        std::lock_guard lock(bindingsMutex);
        // Copied pointers let the stops run without the registry lock.
        for (const auto& [port, binding] : bindings) all.push_back(binding);
    }
    std::vector<std::string> stopped;
    for (const auto& binding : all) {
        // Taken before the stop to name the address afterwards; a binding with nothing running is
        // skipped below.
        const auto params = binding->Params();
        if (!binding->StopRelay()) continue;
        auto at = [&params](const char* key) {
            auto it = params.find(key);
            return it == params.end() ? std::string() : it->second;
        };
        stopped.push_back(at("listenAddr") + ":" + at("listenPort"));
    }
    return stopped;
}

}  // namespace tarvel::forwarding
