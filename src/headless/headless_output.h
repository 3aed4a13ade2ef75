// The headless client's face of the client flow: every step of a run as one output line (the
// texts users and scripts read), and the exit status the end of a run gives.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/client_flow.h"
#include "core/model.h"

namespace tarvel::headless {

class CHeadlessOutput final : public core::IClientFace {
public:
    // signIn: what "sign-in is next" does (headless signs in with its credentials).
    CHeadlessOutput(core::CModel& model, std::function<void()> signIn)
        : model_(model), signIn_(std::move(signIn)) {}

    // The exit status once the run has ended (headless_options.h), none before.
    std::optional<int> ExitStatus() const { return exitStatus_; }
    // The remaining-IPs display: a line each time the count changes after sign-in.
    void ShowRemaining(const std::string& text);
    // The sign-in asks to remember the password: a successful write of user.ini gets its line.
    void SetRememberAsked(bool asked) { rememberAsked_ = asked; }
    // The session expired and no sign-in has succeeded since.
    bool Expired() const { return expired_; }
    // The sign-in now asked for follows an expired session: its failure does not end the run
    // unless the service refused the credentials.
    void SetSigningInAgain() { signingInAgain_ = true; }
    // How many sign-ins after the expiry failed without ending the run.
    int AgainFailures() const { return againFailures_; }

    void ShowLogin() override;
    void ShowUpdate(const std::string& manifest) override;
    void ShowUpdateCheckFailed(const core::ServiceFailure* failure) override;
    void ShowVersion(core::VersionOutcome outcome) override;
    void ShowFailure(const core::ServiceFailure& failure) override;
    void ShowSignInFailed(const core::ServiceFailure& failure) override;
    void ShowSignedIn(const core::SignedInAccount& account) override;
    void ShowRestoring(const std::vector<std::string>& listens) override;
    void ShowRestoreOutcomes(const std::vector<forwarding::RestoreOutcome>& outcomes) override;
    void ShowNotice(const std::string& text) override;
    void ShowPublicIp(const std::string& ip) override;
    void ShowProxyAccounts(const std::string& proxyUser, bool ready) override;
    void ShowProxyAccountMissing(bool ready) override;
    void ShowLocalApiAnswer(int status, const std::string& text) override;
    void ShowLocalApiUnanswered() override;
    void ShowSessionExpired(const core::SessionExpiry& expiry) override;
    void EndRun(const core::RunEnd& end) override;

private:
    // The ready line: the local API serves, at its address.
    void ReportReady();
    core::CModel& model_;
    std::function<void()> signIn_;
    bool signedIn_ = false;
    bool rememberAsked_ = false;
    bool expired_ = false;
    bool signingInAgain_ = false;
    int againFailures_ = 0;
    std::string shownRemaining_;
    std::optional<int> exitStatus_;
};

// A failure for its line: the service's "msg" with its code when it refused, otherwise what kept
// the request from an answer the service gave.
std::string ServiceMessage(const core::ServiceFailure& failure);

}  // namespace tarvel::headless
