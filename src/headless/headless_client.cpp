/*
 * Runs the session on one dispatcher thread. Model notifications and stop signals are pushed as
 * small events onto a queue guarded by a mutex; the loop in Run pops one at a time, passes it to
 * the flow or starts the stop, and then lets Tick look after the sign-out deadline and repeated
 * sign-ins. The output keeps the expiry flag, failure count and exit status, which the loop and
 * Tick read. The run ends as soon as a status is set.
 */
#include "headless/headless_client.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "services/credentials.h"

#include "headless/step_report.h"
#include "services/settings.h"
#include "vocabulary/vocabulary.h"

namespace tarvel::headless {

namespace {

constexpr std::chrono::milliseconds kTick{200};

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a stop signal";
    }
}

core::FlowOptions HeadlessFlow() {
    core::FlowOptions options;
    options.installsUpdates = false;
    options.signsInAgain = false;  // the client signs in again itself, with a back-off
    options.version = services::Version();
    return options;
}

}  // namespace

std::chrono::seconds SignInAgainWait(int failures) {
    // One failure means no doubling: failures 1, 2 and 3 wait 5, 10 and 20 s, and the seventh, at
    // 320 s, is cut to 300. The clamp also keeps the shift count valid for zero or very large
    // counts.
    const int doublings = std::clamp(failures - 1, 0, 16);
    return std::min<std::chrono::seconds>(kSignInAgainFirstWait * (1LL << doublings), kSignInAgainLongestWait);
}

// The members are built in their declared order, so model_ is set before output_ dereferences it,
// and output_ exists before flow_ takes it. A null model is not allowed here.
CHeadlessClient::CHeadlessClient(std::shared_ptr<core::CModel> model)
    : model_(std::move(model)),
      output_(*model_, [this] { SignIn(); }),
      flow_(model_, output_,
            forwarding::SessionCallbacks{
                .showRemainingIps = [this](const std::string& text) { output_.ShowRemaining(text); }},
            HeadlessFlow()) {}

CHeadlessClient::~CHeadlessClient() = default;

void CHeadlessClient::OnLoginNotify(core::LoginNotify code, const std::string&, int) {
    Push({Source::kLogin, vocabulary::Number(code)});
}
void CHeadlessClient::OnMainNotify(core::MainNotify code, int) { Push({Source::kMain, vocabulary::Number(code)}); }
void CHeadlessClient::PostStop(int signal) { Push({Source::kStop, signal}); }

void CHeadlessClient::Push(Event event) {
    {
        std::lock_guard hold(queueMutex_);
        queue_.push_back(event);
    }
    queueChanged_.notify_one();
}

std::optional<CHeadlessClient::Event> CHeadlessClient::Pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(queueMutex_);
    // The condition is tested before waiting too, so an event already queued is taken even with a
    // wait of zero, and a spurious wake-up does not reach front() on an empty queue.
    if (!queueChanged_.wait_for(lock, wait, [&] { return !queue_.empty(); })) return std::nullopt;
    const Event event = queue_.front();
    queue_.pop_front();
    return event;
}

int CHeadlessClient::Run(const SignInCredentials& credentials) {
    credentials_ = credentials;
    model_->SetLoginView(this);
    model_->SetMainView(this);

    ReportStep("checking the version");
    flow_.Start();
    for (;;) {
        auto wait = kTick;
        if (flow_.SigningOut()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                stopDeadline_ - std::chrono::steady_clock::now());
            // Near the deadline the wait shrinks, so that Tick runs on time: 50 ms left waits 50
            // ms, and a deadline already past waits 0.
            wait = std::clamp(left, std::chrono::milliseconds(0), kTick);
        }
        if (const auto event = Pop(wait)) Handle(*event);
        // A status set while handling the event takes precedence over the output's, and Tick is
        // skipped once either exists.
        if (!exitStatus_) exitStatus_ = output_.ExitStatus();
        if (!exitStatus_) Tick();
        if (exitStatus_) return *exitStatus_;
    }
}

void CHeadlessClient::Handle(const Event& event) {
    switch (event.source) {
        case Source::kStop:
            Stop(event.code);
            return;
        case Source::kLogin:
            flow_.OnLoginNotify(static_cast<core::LoginNotify>(event.code));
            // This copy is not needed after the sign-in; SignInAgain reads the password afresh
            // from user.ini or the environment.
            if (flow_.SignedIn()) credentials_.password.clear();
            return;
        case Source::kMain:
            flow_.OnMainNotify(static_cast<core::MainNotify>(event.code));
            return;
    }
}

void CHeadlessClient::SignIn() {
    if (flow_.SignInStarted() || flow_.SigningOut()) return;
    ReportStep("signing in as " + credentials_.email + " (password " + credentials_.source + ")");
    output_.SetRememberAsked(credentials_.remember);
    flow_.SignIn(credentials_.email, credentials_.password, credentials_.remember);
}

void CHeadlessClient::Tick() {
    const auto now = std::chrono::steady_clock::now();
    if (flow_.SigningOut() && now >= stopDeadline_) {
        ReportFailure("the service did not confirm the sign-out in time; ending anyway");
        exitStatus_ = kExitSignedOut;
        return;
    }
    if (!output_.Expired() || flow_.SigningOut() || flow_.SigningIn()) {
        // Back to 0 while the session is valid, so that the first failure after the next expiry
        // counts as new.
        if (!output_.Expired()) againFailuresSeen_ = 0;
        return;
    }
    // Each failure is scheduled once: when the count goes from 1 to 2, the next attempt is set 10
    // s ahead. Without storing the count, every tick would move nextSignIn_ further away.
    if (output_.AgainFailures() > againFailuresSeen_) {
        againFailuresSeen_ = output_.AgainFailures();
        const auto wait = SignInAgainWait(againFailuresSeen_);
        nextSignIn_ = now + wait;
        ReportStep("next sign-in attempt in " + std::to_string(wait.count()) + " s");
        return;
    }
    // Right after an expiry nextSignIn_ is the default or a moment already reached, so the first
    // attempt does not wait.
    if (now >= nextSignIn_) SignInAgain();
}

void CHeadlessClient::SignInAgain() {
    std::string password, source;
    const services::SavedLogin saved = services::LoadLogin();
    const char* fromEnvironment = std::getenv(kPasswordVariable);
    // The account has to match, because user.ini may by now hold the login of another one.
    if (saved.remember && !saved.password.empty() && saved.email == credentials_.email) {
        password = saved.password;
        source = "remembered in user.ini";
    } else if (fromEnvironment && *fromEnvironment) {
        password = fromEnvironment;
        source = std::string("from ") + kPasswordVariable;
    } else {
        ReportFailure("cannot sign in again as " + credentials_.email + ": no password is remembered in user.ini or set "
                      "in " + kPasswordVariable + " (sign in with --remember to let the client sign in again by "
                      "itself); ending");
        exitStatus_ = kExitSignInFailed;
        return;
    }
    ReportStep("signing in again as " + credentials_.email + " (password " + source + ")");
    // Has to precede the sign-in: without this flag ShowSignInFailed ends the run on any failure.
    output_.SetSigningInAgain();
    flow_.SignIn(credentials_.email, password, credentials_.remember);
}

void CHeadlessClient::Stop(int signal) {
    if (flow_.SigningOut()) return;  // one sign-out is enough; its deadline still holds
    if (!flow_.SignedIn()) {
        ReportStep(std::string(SignalName(signal)) + " received; not signed in, ending");
        exitStatus_ = kExitSignedOut;
        return;
    }
    // Set before SignOut, since Run and Tick go by this deadline once the flow reports that it is
    // signing out.
    stopDeadline_ = std::chrono::steady_clock::now() + kSignOutWait;
    ReportStep(std::string(SignalName(signal)) + " received: signing out");
    flow_.SignOut(core::AfterSignOut::kExit);
}

}  // namespace tarvel::headless
