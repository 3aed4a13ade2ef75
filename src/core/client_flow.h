// The application flow of the client, without a face: what follows each notification of the
// model (version check, update, sign-in, heartbeat refusals, sign-out, restored forwards, lists,
// failures), what starts and ends a run, and the forwarding session both faces share. The window
// and the headless client each own one, call it on their own thread only, and render what it
// tells their IClientFace: the window as toasts, pages and controls, headless as output lines and
// an exit status.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/outcome.h"
#include "forwarding/forwarding_session.h"
#include "forwarding/saved_forwards.h"
#include "services/process_helpers.h"

namespace tarvel::core {

// How the version check came out for a face that goes on to sign-in.
enum class VersionOutcome {
    kCurrent,          // nothing to update
    kUpdateNotTaken,   // an update is offered, and this face does not install updates
};

// Why a run ends.
enum class EndReason {
    kSignedInElsewhere,  // heartbeat "221"
    kPlaceRefused,       // heartbeat "224"
    kSignedOut,          // the sign-out a face asked for came back (answered or not)
    kUpdated,            // an update was installed
    kClosed,             // the user closed the update dialog
};

struct RunEnd {
    EndReason reason = EndReason::kSignedOut;
    std::string message;     // the service's message for kSignedInElsewhere and kPlaceRefused
    bool confirmed = false;  // kSignedOut: whether the service answered the sign-out
    // kSignedOut, not confirmed: why (no answer, or an answer that was not the service's own).
    std::optional<ServiceFailure> unconfirmed;
    // Restart the program, and why (which names its word); none: close or exit.
    std::optional<services::RestartReason> restart;
};

// How the update dialog ended.
// kLater: the user put an offered update off; nothing was installed and sign-in follows.
enum class UpdateResult { kInstalled, kNothingToUpdate, kClosed, kCheckFailed, kLater };

// What to do once a sign-out comes back.
enum class AfterSignOut { kRestart, kExit };

// The lists a face may show, redrawn when their data changed.
enum class ListKind { kCountries, kProxies };

// The signed-in account as the faces show it.
struct SignedInAccount {
    std::string email, accountId, userId, remainingIps;
    bool remembered = false;  // the sign-in was written to user.ini (a failed write is a notice)
};

// The service no longer accepts the session's sign-in (it expired, or the service forgot it): the
// relays keep running until the next sign-in decides what becomes of them.
struct SessionExpiry {
    std::string email;    // the account signed in, as it was typed
    std::string message;  // the service's words
    // The flow signs in again by itself, once, with the password user.ini remembers for the account.
    bool signingInAgain = false;
    // That sign-in of the flow's own failed: why. The face now asks for a sign-in.
    std::optional<ServiceFailure> againFailed;
};

// Which tip page shows before the login window: the one the restart word of the last run names.
enum class TipPage { kNone, kSignedInElsewhere, kPlaceRefused };
// The tip page of the word the program was started with ("change", "change1"; any other: none).
TipPage TipPageFor(const std::string& startWord);

// The passive face the flow drives; every call comes on the thread that calls the flow.
class IClientFace {
public:
    virtual ~IClientFace() = default;
    // Sign-in is next: the window shows its login window; headless signs in with its credentials
    // (through CClientFlow::SignIn).
    virtual void ShowLogin() = 0;
    // An offered update's manifest (the whole stored answer): install it, or when the face cannot,
    // go on to sign-in.
    virtual void ShowUpdate(const std::string& manifest) = 0;
    // The version check or the manifest fetch failed (failure: how; none when the update itself
    // reported the failure). Sign-in follows.
    virtual void ShowUpdateCheckFailed(const ServiceFailure* failure) = 0;
    // The version check came out, before sign-in follows.
    virtual void ShowVersion(VersionOutcome) {}
    // Any other failed request.
    virtual void ShowFailure(const ServiceFailure& failure) = 0;
    // The sign-in failed: refused by the service (its message, or a sentence when it gave none),
    // or why no answer came or the answer was not understood.
    virtual void ShowSignInFailed(const ServiceFailure& /*failure*/) {}
    virtual void ShowSignedIn(const SignedInAccount& account) = 0;
    // After sign-in: the saved forwards being restarted ("listenAddr:listenPort" each; none: empty).
    virtual void ShowRestoring(const std::vector<std::string>& /*listens*/) {}
    // What became of each saved forward, in file order.
    virtual void ShowRestoreOutcomes(const std::vector<forwarding::RestoreOutcome>& outcomes) = 0;
    virtual void ShowNotice(const std::string& text) = 0;
    virtual void ShowPublicIp(const std::string& ip) = 0;
    virtual void RefreshList(ListKind) {}
    // The whitelist accounts came (proxy user, "" when the account has none); ready is true the
    // first time, when the local API can hand out relays.
    virtual void ShowProxyAccounts(const std::string& /*proxyUser*/, bool /*ready*/) {}
    // The whitelist request failed and no proxy account is known: the local API answers 503 until
    // it arrives (the model asks again). ready is true the first time, when the local API serves.
    virtual void ShowProxyAccountMissing(bool /*ready*/) {}
    // A local API caller got its answer (HTTP status and text); or a list came for a caller that
    // no longer waits, so nothing was bound (ShowLocalApiUnanswered).
    virtual void ShowLocalApiAnswer(int /*status*/, const std::string& /*text*/) {}
    virtual void ShowLocalApiUnanswered() {}
    // The session expired (told once per sign-in). With signingInAgain the flow signs in again by
    // itself and the face only says so; otherwise the face asks for a sign-in (the window's login
    // window with the reason and the e-mail; headless its own credentials again). The relays keep
    // running: a sign-in as the same account keeps them, one as another account stops them.
    virtual void ShowSessionExpired(const SessionExpiry& /*expiry*/) {}
    // The run ends: restart as told, or close (the window) or exit (headless).
    virtual void EndRun(const RunEnd& end) = 0;
};

// Faces differ in one decision: the window installs updates, headless does not (it names an
// offered update and goes on to sign-in).
struct FlowOptions {
    bool installsUpdates = true;
    // After the session expired, sign in again once with the password user.ini remembers for the
    // account before the face is asked (the window); headless signs in again itself.
    bool signsInAgain = true;
    std::string version;  // the program's version, handed to the model at Start
};

class CClientFlow {
public:
    // callbacks: the face's part of the forwarding session (remaining IPs, selection, ...).
    CClientFlow(std::shared_ptr<CModel> model, IClientFace& face, forwarding::SessionCallbacks callbacks,
                FlowOptions options);
    ~CClientFlow();
    CClientFlow(const CClientFlow&) = delete;
    CClientFlow& operator=(const CClientFlow&) = delete;

    // Hands the version to the model and asks for the version check and the public address.
    void Start();
    // The model's notifications, taken on the face's thread.
    void OnMainNotify(MainNotify code);
    void OnLoginNotify(LoginNotify code);
    // The sign-in of both faces (the window's login window, headless with its credentials); not
    // while one runs, while signed in or while signing out. The headless client signs in once per
    // run, and again after its session expired.
    void SignIn(const std::string& email, const std::string& password, bool remember);
    // The update dialog's result.
    void OnUpdateResult(UpdateResult result);
    // Signs out (the heartbeat stops at once); the answer, or its absence, ends the run as then
    // says. False when a sign-out already runs.
    bool SignOut(AfterSignOut then);
    // A request the user started; its outcome comes with its notification.
    void Ask(RequestKind kind, const ParamMap& params = {});

    bool SignInStarted() const { return signInStarted_; }
    bool SigningIn() const { return signingIn_; }
    bool SignedIn() const { return signedIn_; }
    // The session expired and no sign-in has succeeded since.
    bool Expired() const { return expiredUserId_.has_value(); }
    bool SigningOut() const { return signOut_.has_value(); }
    forwarding::CForwardingSession& Session() { return *session_; }
    CModel& Model() { return *model_; }

private:
    class CFaceModel;

    // The failure that came with code: of kind when the outcome has none (it then says no more
    // than that the request failed).
    static ServiceFailure FailureOf(const Outcome& outcome, MainNotify code, RequestKind kind);
    void OnSignedIn(const Outcome& outcome);
    void OnVersion(const Outcome& outcome, bool ok);
    void OnHeartbeatRefusal(MainNotify code, const Outcome& outcome);
    void OnSignedOut(const Outcome& outcome);
    void OnSessionExpired(const Outcome& outcome);
    // After a sign-in that followed an expired session: another account's relays stop.
    void DecideExpiredRelays();
    void ListRestoring();

    std::shared_ptr<CModel> model_;
    IClientFace& face_;
    const FlowOptions options_;
    std::unique_ptr<CFaceModel> forwardingModel_;
    std::unique_ptr<forwarding::CForwardingSession> session_;
    bool signInStarted_ = false;
    bool signingIn_ = false;
    bool signedIn_ = false;
    bool ready_ = false;
    bool answered_ = false;
    std::string signInEmail_;                   // as typed, for the sign-in again
    std::optional<std::string> expiredUserId_;  // the account whose session expired, until the next sign-in
    std::optional<SessionExpiry> signingInAgain_;  // the flow's own sign-in after an expiry runs
    std::optional<AfterSignOut> signOut_;
};

}  // namespace tarvel::core
