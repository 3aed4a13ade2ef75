/*
 * Takes a headless run from its start checks to the end of the process. A copy already running, a
 * missing API host or unresolved credentials end it early; otherwise the client runs on the
 * calling thread while two signal watches pass it stop requests and print the model's tables. Each
 * way out goes through End.
 */
#include "headless/headless_run.h"

#include <unistd.h>

#include <cstdio>

#include "headless/credentials_source.h"
#include "headless/headless_client.h"
#include "headless/step_report.h"
#include "headless/status_signal.h"
#include "headless/stop_signals.h"
#include "platform/paths.h"
#include "services/logger.h"
#include "services/settings.h"

namespace tarvel::headless {
namespace {

// _exit skips atexit handlers, static destructors and stdio's own flushing, so the log and both
// streams are flushed by hand first.
[[noreturn]] void End(int status) {
    services::log::Flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace

void RunHeadless(const std::shared_ptr<core::CModel>& model, const HeadlessOptions& options, bool anotherCopyRuns) {
    ReportStep("headless mode, version " + services::Version() + "; program folder " + platform::ProgramFolder() +
               "; log " + services::log::CurrentFile());
    if (anotherCopyRuns) {
        ReportFailure("another copy of tarvel is already running in this session; this one ends");
        End(kExitAlreadyRunning);
    }
    if (services::ApiHost().empty()) {
        ReportFailure("no service address: this build names no API host; set TARVEL_API_HOST (host or host:port)");
        End(kExitUsage);
    }
    SignInCredentials credentials;
    if (const auto resolved = ResolveCredentials(options, &credentials); !resolved) {
        ReportFailure(resolved.Error());
        End(kExitUsage);
    }

    auto client = std::make_shared<CHeadlessClient>(model);
    // The lambda shares ownership of the client, so the client lives as long as the watcher can
    // call it.
    std::unique_ptr<CSignalWatch> stopWatch = WatchStopSignals([client](int signal) { client->PostStop(signal); });
    if (!stopWatch) {
        ReportFailure("SIGINT and SIGTERM cannot be watched; they end the process without a sign-out");
    }
    std::unique_ptr<CSignalWatch> statusWatch =
        WatchStatusSignal([model] {
            return forwarding::StatusTable(model->PortControl().Live()) + forwarding::PoolsTable(model->LivePools());
        });
    const int status = client->Run(credentials);
    // The watchers and every thread of the model end before the process does.
    statusWatch.reset();
    stopWatch.reset();
    // Both resets have joined their threads, so no watcher can call into the model from here on.
    model->Shutdown();
    End(status);
}

}  // namespace tarvel::headless
