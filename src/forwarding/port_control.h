// Control of each bound port without a window: its live state (the port table joined with the
// engine's listeners), a latency test of its proxy, and unbinding it. The port forward page, the
// local API (/api/status, /api/release) and the headless status table all use one of these.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "forwarding/engine_state.h"
#include "forwarding/health_book.h"
#include "forwarding/latency_probe.h"
#include "forwarding/pools.h"
#include "forwarding/port_table.h"
#include "forwarding/saved_forwards.h"
#include "vocabulary/result.h"

namespace tarvel::forwarding {

// What port control needs of the application model.
class IPortControlModel {
public:
    virtual ~IPortControlModel() = default;
    virtual std::vector<PortEntry> SnapshotPortTable() = 0;
    // Removes the saved record of listenPort (under the lock the other writes of the file hold,
    // written as they write it); none when no record had that port. Failed, with the reason,
    // when the file could not be rewritten.
    virtual std::optional<vocabulary::Result> RemoveForward(const std::string& listenPort) = 0;
    virtual void ApplyPortEntry(const TextMap& entry) = 0;
    // A release done, in one line for the log and the faces ("released 127.0.0.1:30179 (was proxy
    // 203.0.113.7:1080)").
    virtual void Tell(const std::string& /*text*/) {}
    // A port was released: its relay stopped (or it had none).
    virtual void Released(const std::string& /*port*/) {}
};

// One bound port as the views and the local API show it.
struct LivePort {
    std::string listenAddr, listenPort, ip, country;
    std::string proxyPort;   // the proxy's port, from the relay's parameters ("" when unknown)
    bool listening = false;  // the engine has a listener there
    ListenerState engine;    // zero when not listening
    std::optional<LatencyResult> latency;  // none until tested
    std::optional<HealthRecord> health;    // none until the health checks know the port
};

class CPortControl {
public:
    // The engine's entries for one listen port: its relay parameters and its "StopIp".
    struct RelayAccess {
        std::function<TextMap(const std::string& port)> params;
        // The proxy's port of every relay, by listen port (one call per look at the live state).
        std::function<TextMap()> proxyPorts;
        std::function<int(const std::string& addr, const std::string& port)> stop;
    };
    // Reads the engine at engineLibrary; relay defaults to the client's engine bindings (EngineFor).
    CPortControl(IPortControlModel& model, const std::string& engineLibrary, RelayAccess relay = {});

    // Every bound port of the table (state "Used" with a proxy), ascending. The engine's state is
    // read once for all of them.
    std::vector<LivePort> Live();
    // Tests the proxy of a bound port (blocks up to 5 s) and keeps the result for Live; nullopt
    // when the port is not bound.
    std::optional<LatencyResult> TestLatency(const std::string& port);
    // Who hears of a release done: everyone (the faces and the log), or only the log when the
    // face that asked for it says so itself, in its own words and language.
    enum class Announce { kFaces, kLogOnly };
    // Stops the relay, removes its saved record and frees its entry; a saved record without a
    // relay is removed too. None when the port is neither bound nor saved, otherwise whether its
    // saved record was removed.
    std::optional<vocabulary::Result> Release(const std::string& port, Announce announce = Announce::kFaces);

    // The local API's answers: status code and JSON body for "/api/status" and
    // "/api/release" with its query ("port=N").
    struct Answer {
        int status = 200;
        std::string body;
    };
    Answer Serve(const std::string& path, const std::string& query);

    // Where Live finds each port's health (the health checks); none: no port has one.
    using HealthSource = std::function<std::optional<HealthRecord>(const std::string& port)>;
    void SetHealthSource(HealthSource source);

private:
    std::optional<PortEntry> BoundEntry(const std::string& port);

    IPortControlModel& model_;
    CEngineStateReader engine_;
    RelayAccess relay_;
    std::mutex mutex_;  // latency_ and the order of releases
    struct Measured {
        std::string ip;  // the proxy measured
        LatencyResult result;
    };
    std::map<std::string, Measured> latency_;
    HealthSource health_;
};

// A query value of "name=value&..." ("" when missing).
std::string QueryValue(const std::string& query, const std::string& name);
// A control path's error body: {"code": code, "msg": text}.
std::string ControlErrorJson(int code, const std::string& text);

// The /api/status body for ports and pools: {"data":[{...}, ...]}, each pool an entry of its own
// with a "pool" object (its strategy and members).
std::string StatusJson(const std::vector<LivePort>& ports, const std::vector<LivePool>& pools = {});
// A plain table, one bound port per line after a head line, for a terminal.
std::string StatusTable(const std::vector<LivePort>& ports);

}  // namespace tarvel::forwarding
