// The model's system proxy switch: which port is in use, the triggers that put the user's
// settings back, and the recovery at start.
#include "core/model.h"
#include "platform/paths.h"
#include "services/logger.h"

namespace tarvel::core {

// Built at the first use, from whichever thread comes first; call_once makes the others wait until
// it is ready. Reach systemProxy_ through this method, since the pointer is null before that.
forwarding::CSystemProxy& CModel::SystemProxy() {
    std::call_once(systemProxyOnce_, [this] {
        systemProxy_ = std::make_unique<forwarding::CSystemProxy>(
            forwarding::SystemProxyPlaces::ForProgramFolder(platform::ProgramFolder()));
    });
    return *systemProxy_;
}

std::string CModel::SystemProxyPort() { return SystemProxy().Port(); }

// Ports are compared as text, and an entry counts only when it is in the used state and has an IP
// bound to it.
bool CModel::IsBoundPort(const std::string& port) {
    for (const auto& e : SnapshotPortTable()) {
        if (e.port == port && e.state == forwarding::kStateUsed && !e.bindIp.empty()) return true;
    }
    return false;
}

// The returned bool says only whether the operation was started; the result of the switch reaches
// done, on the operation's thread. An empty port switches off, and an unbound one fails without
// touching the settings.
bool CModel::SwitchSystemProxy(const std::string& port,
                               std::function<void(const forwarding::SystemProxyChange&)> done) {
    return Launch([this, port, done = std::move(done)](std::stop_token) {
        forwarding::SystemProxyChange change;
        if (port.empty()) {
            change = SystemProxy().Off();
        } else if (!IsBoundPort(port)) {
            change.result = vocabulary::Result::Failed("port " + port + " is not bound");
        } else {
            change = SystemProxy().On(port);
        }
        if (done) done(change);
    });
}

void CModel::RecoverSystemProxy() {
    const auto change = SystemProxy().Recover();
    if (!change) return;
    std::string text;
    if (change->result) {
        text = "The last run ended while a port was the system proxy; the previous settings were put back: " +
               change->PlacesText();
    } else {
        text = "The last run ended while a port was the system proxy, and its previous settings could not all be put "
               "back (tried again at the next start): " + change->result.Error();
        TARVEL_LOG(services::log::kError, text);
    }
    // Held only to store the text, not during the recovery itself.
    std::lock_guard hold(recoveryMutex_);
    systemProxyRecovery_ = text;
}

// The exchange empties the slot under the lock, so one recovery text is handed out once.
std::optional<std::string> CModel::TakeSystemProxyRecovery() {
    std::lock_guard hold(recoveryMutex_);
    return std::exchange(systemProxyRecovery_, std::nullopt);
}

// An empty port means whichever is in use. With "8001" in use, the loss of "8002" changes nothing.
void CModel::SystemProxyPortGone(const std::string& port, bool here) {
    // Only a switch of this run: a copy that never switched on leaves a running copy's settings be.
    const std::string inUse = SystemProxy().Port();
    if (inUse.empty() || (!port.empty() && port != inUse)) return;
    // inUse is captured by value because this may run after the method has returned. PortGone gets
    // the port again and may find nothing left to change; then nobody is told.
    auto putBack = [this, inUse] {
        const auto change = SystemProxy().PortGone(inUse);
        if (!change) return;
        if (change->result) {
            Tell("port " + inUse + " is no longer the system proxy; put back " + change->PlacesText());
        } else {
            Notice(change->result.Error());
        }
    };
    // When no operation can be started, for instance while the model is stopping, the restore runs
    // on the calling thread rather than being dropped.
    if (here || !Launch([putBack](std::stop_token) { putBack(); })) putBack();
}

}  // namespace tarvel::core
