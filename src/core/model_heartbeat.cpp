// The heartbeat: one beat at once, then one per interval, until the service answers that the
// account signed in elsewhere ("221"), that the place of use is refused ("224"), or that it no
// longer knows the session ("401", told as an expired session).
#include "api/endpoints.h"
#include "api/envelope.h"
#include "core/model.h"

namespace tarvel::core {

void CModel::RunHeartbeat(std::stop_token stop, std::stop_token beat) {
    // Either request ends the wait between two beats.
    std::stop_source ended;
    std::stop_callback onShutdown(stop, [&ended] { ended.request_stop(); });
    std::stop_callback onStopHeartbeat(beat, [&ended] { ended.request_stop(); });
    while (!ended.stop_requested()) {
        api::CMainFunction request;
        std::string answer;
        const std::string token = AccessToken();
        if (request.Heartbeat(answer, CommonParams())) {
            StoreResponse(RequestKind::kHeartbeat, answer);
            const std::string code = api::AnswerCode(answer);
            if (code == answer::kSessionExpired) {
                // The session is gone: the next sign-in starts a loop of its own.
                Outcome outcome;
                outcome.asked = RequestKind::kHeartbeat;
                outcome.failure = AnswerFailure(RequestKind::kHeartbeat, answer, 200);
                NoteSessionRefusal(outcome, token);
                return;
            }
            if (code == answer::kSignedInElsewhere || code == answer::kPlaceRefused) {
                const MainNotify ended =
                    code == answer::kSignedInElsewhere ? MainNotify::kSignedInElsewhere : MainNotify::kPlaceRefused;
                Outcome outcome;
                outcome.asked = RequestKind::kHeartbeat;
                outcome.failure = AnswerFailure(RequestKind::kHeartbeat, answer, 200);
                outcome.failure->code = ended;
                NotifyMain(ended, std::move(outcome));
                return;
            }
        }
        // Any other answer, and a failed exchange, are silent: the next beat follows the wait.
        if (!options_.clock->SleepFor(options_.heartbeatInterval, ended.get_token())) return;
    }
}

}  // namespace tarvel::core
