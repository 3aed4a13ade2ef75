// The forwarding state and operations of the main window, without the window: binding the
// selected proxy to a local port, binding a local API batch and answering its caller, restarting
// the saved forwards after sign-in, and the account values the forwarding uses. The main window
// and the headless mode each own one, call it on their own thread, and pass it the model's
// notifications; its effects on a window arrive through the callbacks.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "forwarding/forwarding_model.h"
#include "forwarding/port_table.h"
#include "forwarding/saved_forwards.h"
#include "vocabulary/vocabulary.h"

namespace tarvel::forwarding {

using vocabulary::MainNotify;
using vocabulary::RequestKind;
using vocabulary::ValueMode;

struct SessionCallbacks {
    // The selected row of the proxy list as its one-record JSON text; "" when nothing is selected.
    std::function<std::string()> selectedProxyRecord;
    // New text for the remaining-IPs display.
    std::function<void(const std::string&)> showRemainingIps;
    // The saved forwards changed: the list of bound proxies should be redrawn.
    std::function<void()> refreshTodayList;
    // A port was chosen from the bind menu's port list: the menu should close.
    std::function<void()> closeBindMenu;
    // The local API address may have changed: the extraction link should be rebuilt.
    std::function<void()> rebuildApiLink;
};

class CForwardingSession {
public:
    CForwardingSession(IForwardingModel& model, SessionCallbacks callbacks);

    // After a successful sign-in: remaining IPs from the sign-in answer, heartbeat, restart of the
    // saved forwards, request of the whitelist accounts.
    void OnSignedIn();
    // The model's notifications that concern forwarding (kExtractOk, kPortTableChanged,
    // kAccountInfoOk, kAccountInfoFailed, kWhitelistListOk); true when the code was one of them. The window still does its own part (toasts, logs) for the others.
    bool OnMainNotify(MainNotify code);
    // Another account signs in on this session: the proxy account of the one before is forgotten
    // and its proxy list is no longer ready to bind from.
    void ForgetAccount();

    // The bind menu: clears the API batch flag, fills the port table from the model's range when
    // empty, looks at the system's ports once, and returns the text of the menu's range item
    // ("Forword 30000-" + last port).
    std::string OpenBindMenu();
    // One row per port of the look taken when the menu opened: "<port>(空闲)" when free,
    // "<port>(已用)" when used.
    std::vector<std::string> PortMenuRows() const;
    // A row of the port list was clicked: takes that row's port, keeps whether it is in use
    // right now (it can be chosen anyway), and binds the selection to it.
    void ChoosePortFromList(size_t row);

    void ConnectSelected(bool fromPortList);
    // Starts the selection's relay on the chosen port and saves its record once it serves; with no
    // free port or no proxy account nothing starts and nothing is saved.
    void BindSelectedProxy();
    TextMap BuildRelayParams(const std::string& listen, bool fromSelection) const;
    // Starts the relay; false (and nothing recorded) when the engine did not start it.
    bool StartForward(bool showRemaining, const std::string& listen, const TextMap& params);
    // Binds the list that came with a kLocalApiListOk and answers its caller.
    void BindApiBatch(const LocalApiBatch& batch);
    void RebindOnLoopback();

    // Window state the forwarding reads.
    void SetListReady(bool ready) { listReady_.store(ready); }
    bool ListReady() const { return listReady_.load(); }
    bool ApiBatch() const { return apiBatch_.load(); }
    int RemainingIps() const { return remaining_; }
    const std::string& RemainingText() const { return remainingText_; }
    const std::string& ApiLinkBase() const { return apiLinkBase_; }
    const std::string& ChosenPort() const { return chosenPort_; }
    const std::string& ProxyUser() const { return proxyUser_; }
    bool HasProxyCredentials() const { return !proxyUser_.empty() || !proxyPassword_.empty(); }

private:
    void SetRemaining(const std::string& value);
    void TakeWhitelist();
    // Whether the proxy account's credentials are in hand, taking them from the model's whitelist
    // answer when they are not yet: no relay starts without them.
    bool ProxyAccountTaken();
    void Emit(const std::function<void()>& callback) const {
        if (callback) callback();
    }

    IForwardingModel& model_;
    SessionCallbacks callbacks_;

    std::string chosenPort_;
    PortAvailability menuScan_;
    std::string selectionIp_, selectionPort_, selectionCountry_;
    std::string proxyUser_, proxyPassword_;
    int remaining_ = 0;
    std::string remainingText_ = "0";
    std::string apiLinkBase_;
    std::atomic<bool> listReady_{false};
    std::atomic<bool> apiBatch_{false};
    std::atomic<bool> chosenPortInUse_{false};
};

// The proxy account of a whitelist answer: its last account of the proxies' product type; none
// when it names none, or one without username and password.
std::optional<ForwardRecord> ProxyAccountOf(const std::string& whitelistAnswer);

// A listen text split at its first colon into host and port.
std::pair<std::string, std::string> SplitListen(const std::string& listen);

}  // namespace tarvel::forwarding
