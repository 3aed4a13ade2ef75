// The heartbeat: one beat at once, then one per interval, until the service answers that the
// account signed in elsewhere ("221") or that the place of use is refused ("224").
#include <algorithm>

#include "api/endpoints.h"
#include "api/envelope.h"
#include "core/model.h"

namespace tarvel::core {
namespace {
constexpr std::chrono::milliseconds kStopCheck{200};
}  // namespace

void CModel::RunHeartbeat() {
    heartbeatRunning_.exchange(true);
    for (;;) {
        api::CMainFunction request;
        std::string answer;
        if (request.Heartbeat(answer, CommonParams())) {
            StoreResponse(RequestKind::kHeartbeat, answer);
            const std::string code = api::AnswerCode(answer);
            if (code == answer::kSignedInElsewhere) {
                NotifyMain(MainNotify::kSignedInElsewhere);
                return;
            }
            if (code == answer::kPlaceRefused) {
                NotifyMain(MainNotify::kPlaceRefused);
                return;
            }
        }
        // Any other answer, and a failed exchange, are silent: the next beat follows the wait.
        if (!WaitForNextBeat()) return;
    }
}

bool CModel::WaitForNextBeat() const {
    auto remaining = options_.heartbeatInterval;
    while (remaining.count() > 0) {
        if (!heartbeatRunning_.load()) return false;
        const auto slice = std::min(remaining, kStopCheck);
        std::this_thread::sleep_for(slice);
        remaining -= slice;
    }
    return heartbeatRunning_.load();
}

}  // namespace tarvel::core
