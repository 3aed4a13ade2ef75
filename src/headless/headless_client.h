// The client without a window. It stands where the main window stands: it is the model's main
// and login view, and one dispatcher thread (the one that calls Run) takes every notification
// from a queue and hands it to the client flow, which the headless output renders as lines and an
// exit status. SIGINT and SIGTERM arrive on the same queue and end the run with a sign-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/client_flow.h"
#include "core/model.h"
#include "headless/credentials_source.h"
#include "headless/headless_options.h"
#include "headless/headless_output.h"

namespace tarvel::headless {

// How long a stop waits for the service to confirm the sign-out before ending anyway (the whole
// stop, flushing the log included, stays within 3 seconds).
inline constexpr std::chrono::milliseconds kSignOutWait{2000};
// After the session expired the client signs in again at once; after each failure that did not
// end the run it waits, from kSignInAgainFirstWait doubling up to kSignInAgainLongestWait.
inline constexpr std::chrono::seconds kSignInAgainFirstWait{5};
inline constexpr std::chrono::seconds kSignInAgainLongestWait{300};
// The wait before the next sign-in after failures failed sign-ins in a row (from 1).
std::chrono::seconds SignInAgainWait(int failures);

class CHeadlessClient final : public core::IView {
public:
    explicit CHeadlessClient(std::shared_ptr<core::CModel> model);
    ~CHeadlessClient() override;
    CHeadlessClient(const CHeadlessClient&) = delete;
    CHeadlessClient& operator=(const CHeadlessClient&) = delete;

    // Signs in with credentials and serves until a stop signal or the end of the session; returns
    // the exit status (headless_options.h).
    int Run(const SignInCredentials& credentials);

    // IView: called on the model's threads; only queue the code for the dispatcher.
    void OnLoginNotify(core::LoginNotify code, const std::string& text, int extra) override;
    void OnMainNotify(core::MainNotify code, int extra) override;
    // A stop signal (SIGINT, SIGTERM), from any thread.
    void PostStop(int signal);

private:
    enum class Source { kLogin, kMain, kStop };
    struct Event {
        Source source;
        int code;  // a notification code or a signal number
    };

    void Push(Event event);
    std::optional<Event> Pop(std::chrono::milliseconds wait);

    void Handle(const Event& event);
    void Stop(int signal);
    void Tick();
    void SignIn();
    // After the session expired: signs in again when the wait is over, with the password user.ini
    // remembers for the account or TARVEL_PASSWORD; ends the run when there is neither.
    void SignInAgain();

    std::shared_ptr<core::CModel> model_;
    SignInCredentials credentials_;
    CHeadlessOutput output_;
    core::CClientFlow flow_;

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Event> queue_;

    // Dispatcher state (only the dispatcher thread touches it).
    std::optional<int> exitStatus_;
    std::chrono::steady_clock::time_point stopDeadline_;
    std::chrono::steady_clock::time_point nextSignIn_;
    int againFailuresSeen_ = 0;
};

}  // namespace tarvel::headless
