// The open sessions of one listener, so that stopping the listener closes its tunnels, and how
// many of them each client address holds.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>

namespace tarvel::engine {

class CSession;

// A client address as the per-peer limit counts it: every loopback address is one peer.
std::string PeerKey(const boost::asio::ip::address& address);
// The same of an address in text; the text itself when it is not an address.
std::string PeerKey(const std::string& address);

class CSessionSet {
public:
    enum class AddResult { kAdded, kStopped, kOverCap };
    // kStopped once CloseAll has run, kOverCap when the session's peer holds maxPerPeer sessions
    // already: the session must not start.
    AddResult Add(CSession* s, int maxPerPeer);
    void Remove(CSession* s);
    // Asks every session to close on its own thread; later Adds fail.
    void CloseAll();
    // Brings every session's count of the bytes its client received up to date (CSession::
    // CountDelivered) for the sessions that run on context. Call on that context's thread.
    void CountDelivered(const boost::asio::execution_context& context);
    // A session has bytes written to its client that are not counted yet (still queued when it last
    // counted): only then is a recount worth posting. Set and cleared on the listener's thread.
    std::atomic<bool> uncounted{false};

private:
    std::mutex mutex_;
    CSession* head_ = nullptr;
    std::unordered_map<std::string, uint32_t> perPeer_;
    bool closed_ = false;
};

}  // namespace tarvel::engine
