// The model's per-port control: the port table and saved forwards as port control needs them,
// removing one saved record, and the local API's control paths.
#include <algorithm>

#include "core/model.h"
#include "forwarding/saved_forwards.h"
#include "platform/dynlib.h"
#include "platform/paths.h"
#include "services/logger.h"

namespace tarvel::core {

namespace {

// Lets port control reach the model through a narrow interface. It holds a plain reference, so the
// model must outlive it.
class CModelPortControl final : public forwarding::IPortControlModel {
public:
    explicit CModelPortControl(CModel& model) : model_(model) {}
    std::vector<forwarding::PortEntry> SnapshotPortTable() override { return model_.SnapshotPortTable(); }
    std::optional<vocabulary::Result> RemoveForward(const std::string& listenPort) override {
        return model_.RemoveForward(listenPort);
    }
    void ApplyPortEntry(const forwarding::TextMap& entry) override { model_.ApplyPortEntry(entry); }
    void Tell(const std::string& text) override { model_.Tell(text); }
    // A released port may still be in use as the system proxy or as a pool member, so both are
    // told. Pools() creates the pools if this is their first use.
    void Released(const std::string& port) override {
        model_.SystemProxyPortGone(port);
        model_.Pools().MemberGone(port);
    }

private:
    CModel& model_;
};

}  // namespace

// Built once on first use, with the adapter ahead of the control that refers to it.
forwarding::CPortControl& CModel::PortControl() {
    std::call_once(portControlOnce_, [this] {
        portControlModel_ = std::make_unique<CModelPortControl>(*this);
        portControl_ = std::make_unique<forwarding::CPortControl>(*portControlModel_,
                                                                  platform::LibraryPath("tarvelProxy"));
        // The checker is looked up at each call, not here, so port control may be made before
        // StartHealth; until then a port simply has no health record.
        portControl_->SetHealthSource([this](const std::string& port) { return PortHealth(port); });
    });
    return *portControl_;
}

// Unlike in MakePool, done is called without a check, so it must not be empty. It runs on the
// operation's thread after the test, whatever the test found.
bool CModel::StartLatencyTest(const std::string& port, std::function<void()> done) {
    return Launch([this, port, done = std::move(done)](std::stop_token) {
        PortControl().TestLatency(port);
        done();
    });
}

// Has three outcomes: no value when no saved record was taken out, success when the removal was
// also written, and a failure when the record went but the write did not.
std::optional<vocabulary::Result> CModel::RemoveForward(const std::string& listenPort) {
    bool removed = false;
    vocabulary::Result written = forwards_.Remove(
        UserId(), listenPort, [this](const forwarding::ListText& json) { StoreResponse(vocabulary::RequestKind::kForwards, json); },
        removed);
    if (!removed) return std::nullopt;
    // Sent before the write result is looked at, because the record is gone from the table's saved
    // forwards either way.
    NotifyMain(vocabulary::MainNotify::kPortTableChanged);
    if (!written) {
        written = vocabulary::Result::Failed("port " + listenPort +
                                             " was released, but its saved forward could not be removed (it starts "
                                             "again at the next sign-in): " + written.Error());
        // The user gets the same text that is returned to the caller.
        Notice(written.Error());
    }
    return written;
}

// Returns 1 only when there is no function to answer through; every other path answers once and
// returns 0. A null path or query is treated as empty.
int LocalApiControlHandler(const char* path, const char* query, forwarding::LocalApiControlAnswer answer,
                           void* context) {
    if (!answer) return 1;
    // The shared pointer is held to the end of the call, so the model can't be destroyed while a
    // request is being served.
    std::shared_ptr<CModel> model = CController::Instance()->Model();
    if (!model) {
        static const std::string kNotReady = "{\"code\":503,\"msg\":\"the client is not ready\"}";
        answer(context, 503, kNotReady.data(), int(kNotReady.size()));
        return 0;
    }
    if (path && std::string_view(path) == "/metrics") {
        const std::string text = model->MetricsText();
        // The text is a local string, so the pointer handed over is good only until this function
        // returns.
        answer(context, 200, text.data(), int(text.size()));
        return 0;
    }
    if (path && std::string_view(path) == "/proxy.pac") {
        const std::string script = forwarding::ProxyAutoConfig(model->SystemProxyPort());
        answer(context, 200, script.data(), int(script.size()));
        return 0;
    }
    if (path && std::string_view(path) == "/api/sysproxy") {
        const auto reply = forwarding::ServeSystemProxy(model->SystemProxy(), query ? query : "",
                                                        [&model](const std::string& port) { return model->IsBoundPort(port); });
        answer(context, reply.status, reply.body.data(), int(reply.body.size()));
        return 0;
    }
    if (path && std::string_view(path) == "/api/status") {
        const std::string body = forwarding::StatusJson(model->PortControl().Live(), model->LivePools());
        answer(context, 200, body.data(), int(body.size()));
        return 0;
    }
    if (path && std::string_view(path).starts_with("/api/pool/")) {
        // For a pool over new proxies the reply carries the answer-later status with the request's
        // key as its body, and it is passed on like any other.
        const auto reply = model->ServePool(path, query ? query : "");
        answer(context, reply.status, reply.body.data(), int(reply.body.size()));
        return 0;
    }
    // Port control takes every path not matched above, a null one included, so a new path has to
    // be tested before this point.
    const auto reply = path && std::string_view(path) == "/api/failover"
                           ? model->ServeFailover(query ? query : "")
                           : model->PortControl().Serve(path ? path : "", query ? query : "");
    answer(context, reply.status, reply.body.data(), int(reply.body.size()));
    return 0;
}

}  // namespace tarvel::core
