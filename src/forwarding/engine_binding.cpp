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

CIpProxyGo::View CIpProxyGo::ViewOf(const std::string& key) const {
    auto it = params_.find(key);
    if (it == params_.end()) return {};
    return {it->second.data(), static_cast<int>(it->second.size())};
}

int CIpProxyGo::StartRelay(const std::map<std::string, std::string>& params) {
    std::lock_guard lock(mutex_);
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
    return startIp_(username_.data, username_.size, password_.data, password_.size, ip_.data, ip_.size,
                    port_.data, port_.size, listenAddr_.data, listenAddr_.size, listenPort_.data,
                    listenPort_.size);
}

std::map<std::string, std::string> CIpProxyGo::Params() const {
    std::lock_guard lock(mutex_);
    return params_;
}

std::shared_ptr<CIpProxyGo> EngineFor(const std::string& listenPort) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<CIpProxyGo>> bindings;
    std::lock_guard lock(mutex);
    auto& binding = bindings[listenPort];
    if (!binding) binding = std::make_shared<CIpProxyGo>(platform::LibraryPath("tarvelProxy"));
    return binding;
}

}  // namespace tarvel::forwarding
