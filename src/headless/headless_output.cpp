/*
 * Turns what the client flow reports into step and failure lines and decides the exit status.
 * Flags tie the calls together: an expiry sets expired_, the client sets signingInAgain_ before it
 * repeats a sign-in, and a successful sign-in clears both. Ending a run here means only setting
 * exitStatus_; the client's loop reads it after each event and returns. Most failure lines take
 * their wording from ServiceMessage, which separates a refusal by the service from a missing or
 * unreadable answer.
 */
#include "headless/headless_output.h"

#include <json/json.h>

#include "forwarding/engine_binding.h"
#include "headless/headless_options.h"
#include "headless/step_report.h"
#include "services/logger.h"
#include "services/settings.h"

namespace tarvel::headless {
namespace {

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    // The separator is left out while text is empty, so "a" and "b" give "a, b" and an empty list
    // gives an empty text.
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

std::string Plural(size_t count, const char* noun) {
    // Only 1 keeps the bare noun: "0 forwards", "1 forward", "2 forwards". The noun therefore has
    // to be one that takes a plain s.
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The addresses of a local API answer: one per line (type "txt") or {"data": [{"listenAddr"}]}.
std::vector<std::string> AnswerAddresses(const std::string& answer) {
    std::vector<std::string> addresses;
    Json::Value root;
    // The first character chooses the form. A text that starts with a brace but does not parse is
    // not dropped; it goes on to the line reader below.
    if (!answer.empty() && answer.front() == '{' && Json::Reader().parse(answer, root) && root.isObject()) {
        // A missing "data" reads as null and gives no rows, so the result is an empty list. Rows
        // without a text "listenAddr" are passed over.
        for (const Json::Value& row : root["data"]) {
            if (row.isObject() && row["listenAddr"].isString()) addresses.push_back(row["listenAddr"].asString());
        }
        return addresses;
    }
    // Empty lines are skipped, and a last line needs no line end: for "a\n\nb" the loop adds "a",
    // skips the empty line, and the check after it adds "b".
    size_t pos = 0;
    for (size_t nl; (nl = answer.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        if (nl > pos) addresses.push_back(answer.substr(pos, nl - pos));
    }
    if (pos < answer.size()) addresses.push_back(answer.substr(pos));
    return addresses;
}

// What each failed request is called in its line; a request a headless run does not report has
// none.
const char* FailureSubject(core::RequestKind kind) {
    using k = core::RequestKind;
    // A null result makes ShowFailure return before it logs or prints, so a new request kind stays
    // silent until it gets a case here.
    switch (kind) {
        case k::kVersionCheck:
            return "version check failed";
        case k::kPublicIp:
            return "public address not found";
        case k::kCountryList:
            return "country list not received";
        case k::kExtract:
            return "extraction failed";
        case k::kAccountInfo:
            return "account information not received";
        case k::kWhitelistList:
            return "proxy accounts not received";
        default:
            return nullptr;
    }
}

}  // namespace

std::string ServiceMessage(const core::ServiceFailure& failure) {
    // Only kUnreadable says that an answer came but made no sense; other failures that are not
    // refusals are worded as no answer. The message is added after a colon if there is one.
    if (!failure.refused()) {
        return (failure.failure == core::FailureKind::kUnreadable ? "the service's answer was not understood"
                                                                  : "no answer from the service") +
               (failure.message.empty() ? std::string() : ": " + failure.message);
    }
    // With the message "busy" and the code "7" this gives "busy (code 7)"; with no message it
    // gives "no message (code 7)".
    std::string text = failure.message.empty() ? "no message" : failure.message;
    if (!failure.serviceCode.empty()) text += " (code " + failure.serviceCode + ")";
    return text;
}

void CHeadlessOutput::ShowLogin() {
    // Calling an empty std::function throws, hence the test.
    if (signIn_) signIn_();
}

void CHeadlessOutput::ShowUpdate(const std::string&) {
    // Never asked for: a headless run does not install updates.
    ShowLogin();
}

void CHeadlessOutput::ShowUpdateCheckFailed(const core::ServiceFailure* failure) {
    // The failure may be null; the check then ends without a line.
    if (failure) ShowFailure(*failure);
}

void CHeadlessOutput::ShowVersion(core::VersionOutcome outcome) {
    if (outcome == core::VersionOutcome::kCurrent) {
        ReportStep("version " + services::Version() + " is current");
    } else {
        ReportStep("the service offers an update; the headless client does not install updates: start the "
                   "window client once to install it");
    }
}

void CHeadlessOutput::ShowFailure(const core::ServiceFailure& failure) {
    // Has to come before the lookup of the subject, which has none for this kind and would drop
    // the failure without a line.
    if (failure.kind == core::RequestKind::kLocalApiList) {
        // The model has already answered the local program.
        ReportFailure(failure.serviceCode.empty()
                          ? "local API request failed: " + failure.message
                          : "local API request refused by the service: " + failure.message + " (code " +
                                failure.serviceCode + ")");
        return;
    }
    const char* subject = FailureSubject(failure.kind);
    if (!subject) return;
    // Only the code and the message: a whole answer may hold enciphered proxy passwords.
    if (failure.code) services::log::WriteCode(vocabulary::Number(*failure.code), ServiceMessage(failure), __FILE__, __LINE__);
    ReportFailure(std::string(subject) + ": " + ServiceMessage(failure));
}

void CHeadlessOutput::ShowSignInFailed(const core::ServiceFailure& failure) {
    if (signingInAgain_) {
        // The flag covers one attempt. The client sets it again before each repeated sign-in; a
        // failure that finds it unset is treated as that of the first sign-in and ends the run.
        signingInAgain_ = false;
        if (!failure.refused()) {
            // The service may be on its way back: the client asks again after a wait.
            ++againFailures_;
            ReportFailure("signing in again failed: " + failure.message);
            return;
        }
        ReportFailure("signing in again refused: " + ServiceMessage(failure) + "; ending");
        // A refusal ends the run even after an expiry, so refused credentials are not sent again
        // at every back-off step.
        exitStatus_ = kExitSignInFailed;
        return;
    }
    ReportFailure(failure.refused() ? "sign-in refused: " + ServiceMessage(failure) : "sign-in failed: " + failure.message);
    exitStatus_ = kExitSignInFailed;
}

void CHeadlessOutput::ShowSessionExpired(const core::SessionExpiry& expiry) {
    expired_ = true;
    // Each expiry starts the back-off over, so its first failure waits the shortest time again.
    // signedIn_ stays set, and ShowRemaining therefore goes on printing changes while the session
    // is being renewed.
    againFailures_ = 0;
    ReportFailure("the service no longer accepts the session (" + std::string(core::answer::kSessionExpired) + "): " +
                  (expiry.message.empty() ? "the sign-in expired" : expiry.message) +
                  "; the relays keep running; signing in again");
}

void CHeadlessOutput::ShowSignedIn(const core::SignedInAccount& account) {
    signedIn_ = true;
    // Clearing this stops the client's repeated sign-ins: Tick does nothing more about them while
    // Expired() is false.
    expired_ = false;
    signingInAgain_ = false;
    // Stored here because the line below already shows the count; ShowRemaining then stays quiet
    // until a different text arrives.
    shownRemaining_ = account.remainingIps;
    ReportStep("signed in as " + account.email + " (user id " + account.userId + "); " + shownRemaining_ +
               " IPs left");
    ReportStep("heartbeat started: one beat now, then one every 300 s");
    // A failed write arrives as a notice of its own.
    if (rememberAsked_ && account.remembered) ReportStep("sign-in remembered in user.ini");
}

void CHeadlessOutput::ShowRemaining(const std::string& text) {
    // A count that arrives before the sign-in is dropped, not kept for later; ShowSignedIn brings
    // its own.
    if (!signedIn_ || text == shownRemaining_) return;
    shownRemaining_ = text;
    ReportStep(text + " IPs left");
}

void CHeadlessOutput::ShowRestoring(const std::vector<std::string>& listens) {
    if (listens.empty()) {
        ReportStep("no saved forwards to restore");
        return;
    }
    ReportStep("restoring " + Plural(listens.size(), "saved forward") + ": " + Joined(listens));
}

void CHeadlessOutput::ShowRestoreOutcomes(const std::vector<forwarding::RestoreOutcome>& outcomes) {
    using State = forwarding::RestoreOutcome::State;
    for (const auto& outcome : outcomes) {
        const std::string proxy = "proxy " + outcome.ip + ":" + outcome.port;
        switch (outcome.state) {
            case State::kStarted:
                ReportStep("restored " + outcome.Listen() + " -> " + proxy +
                           (outcome.country.empty() ? "" : " (" + outcome.country + ")"));
                break;
            // A step and not a failure, since the newer forward holds the port and the user loses
            // nothing by it.
            case State::kReplaced:
                ReportStep("saved forward " + outcome.Listen() + " -> " + proxy +
                           " replaced by a newer one on the same port; not started");
                break;
            case State::kNotStarted:
                ReportFailure("saved forward " + outcome.Listen() + " -> " + proxy + " not restored: " +
                              forwarding::RelayFailureText(outcome.result));
                break;
        }
    }
}

void CHeadlessOutput::ShowNotice(const std::string& text) { ReportFailure(text); }

void CHeadlessOutput::ShowPublicIp(const std::string& ip) { ReportStep("public address " + ip); }

void CHeadlessOutput::ShowProxyAccounts(const std::string& proxyUser, bool ready) {
    if (!proxyUser.empty()) {
        ReportStep("proxy account " + proxyUser + " received for new forwards");
    } else {
        ReportFailure("the account has no proxy account of product type 25; new forwards get no credentials");
    }
    // Readiness does not depend on the account: with an empty proxyUser the failure line comes
    // first and the ready line still follows if ready is true.
    if (ready) ReportReady();
}

void CHeadlessOutput::ShowProxyAccountMissing(bool ready) {
    // The ready line goes first here, so that the warning about 503 answers follows it and
    // qualifies it.
    if (ready) ReportReady();
    ReportFailure("the proxy account is still missing: the local API answers 503 (\"the proxy account is not known "
                  "yet\") until the service names it; asking again");
}

void CHeadlessOutput::ReportReady() {
    const std::string port = model_.LocalApiPort();
    if (model_.LocalIp().empty()) {
        ReportFailure("no network address to offer: no adapter has a default route, so the local API "
                      "(port " + port + ") cannot hand out relays; set TARVEL_LOCAL_IP");
    }
    ReportStep("ready: local API at http://" +
               (model_.LocalIp().empty() ? "127.0.0.1:" + port : model_.LocalApiAddress()) +
               "/api/get_ip_list?num=1 (port " + port + "); SIGINT or SIGTERM signs out and ends");
}

void CHeadlessOutput::ShowLocalApiAnswer(int status, const std::string& answer) {
    if (status != 200) {
        Json::Value root;
        // The object test guards the key lookups below, which the JSON library does not allow on
        // an array. An absent "error" or "detail" reads as null and prints as an empty text; a
        // body that is not a JSON object is printed whole.
        const bool json = Json::Reader().parse(answer, root) && root.isObject();
        ReportFailure("local API request answered " + std::to_string(status) + ": " +
                      (json ? root["error"].asString() + " (" + root["detail"].asString() + ")" : answer));
        return;
    }
    const auto addresses = AnswerAddresses(answer);
    // An empty list with status 200 is a step, because the request itself was answered.
    if (addresses.empty()) {
        ReportStep("local API request answered with an empty list: the service listed no proxy");
    } else {
        ReportStep("local API request answered with " + Plural(addresses.size(), "forward") + ": " +
                   Joined(addresses));
    }
}

void CHeadlessOutput::ShowLocalApiUnanswered() {
    ReportFailure("a local API list was not bound: its caller no longer waits");
}

void CHeadlessOutput::EndRun(const core::RunEnd& end) {
    switch (end.reason) {
        case core::EndReason::kSignedInElsewhere:
        case core::EndReason::kPlaceRefused: {
            // Both reasons share the line's form and differ in code, default text and exit status,
            // so a script can tell them apart by the status alone.
            const bool elsewhere = end.reason == core::EndReason::kSignedInElsewhere;
            ReportFailure(std::string("the service ended the session (") +
                          (elsewhere ? core::answer::kSignedInElsewhere : core::answer::kPlaceRefused) + "): " +
                          (end.message.empty() ? (elsewhere ? "signed in on another device" : "refused for this place")
                                               : end.message));
            exitStatus_ = elsewhere ? kExitSignedInElsewhere : kExitPlaceRefused;
            return;
        }
        case core::EndReason::kSignedOut:
            // The three branches differ only in their line; each leaves kExitSignedOut, as the
            // local session is over either way. unconfirmed may hold nothing, so it is tested
            // before each use, and the line then says that the service could not be reached
            // without giving a cause.
            if (end.confirmed) {
                ReportStep("signed out");
            } else if (end.unconfirmed && end.unconfirmed->failure == core::FailureKind::kUnreadable) {
                ReportFailure("the sign-out could not be confirmed (" + end.unconfirmed->message +
                              "); the local session was ended anyway");
            } else {
                ReportFailure("the service could not be reached to sign out" +
                              (end.unconfirmed ? " (" + end.unconfirmed->message + ")" : std::string()) +
                              "; the local session was ended anyway");
            }
            exitStatus_ = kExitSignedOut;
            return;
        case core::EndReason::kUpdated:
        case core::EndReason::kClosed:
            exitStatus_ = kExitSignedOut;  // never reached: a headless run installs no update
            return;
    }
}

}  // namespace tarvel::headless
