/*
 * Tracks a listener's sessions in a doubly linked list threaded through the sessions themselves.
 * The list, the per-peer counts and the opened/closed figures change together under one mutex, so
 * they agree. The list holds raw pointers: a session has to be removed before its memory goes, and
 * CloseAll takes shared ownership before it posts a close.
 */
#include "session_set.h"

#include <boost/asio/post.hpp>

#include <memory>
#include <vector>

#include "session.h"

namespace tarvel::engine {

std::string PeerKey(const asio::ip::address& address) {
    asio::ip::address ip = address;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return ip.is_loopback() ? "loopback" : ip.to_string();
}

std::string PeerKey(const std::string& address) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    return ec ? address : PeerKey(ip);
}

CSessionSet::AddResult CSessionSet::Add(CSession* s, int maxPerPeer) {
    std::lock_guard lock(mutex_);
    if (closed_) return AddResult::kStopped;
    uint32_t& held = perPeer_[s->peer_];
    if (held >= uint32_t(maxPerPeer)) {
        // With a cap of 0 the lookup above has just created this entry; left in place, each
        // refused address would keep an empty one.
        if (held == 0) perPeer_.erase(s->peer_);
        return AddResult::kOverCap;
    }
    ++held;
    s->next_ = head_;
    if (head_) head_->prev_ = s;
    head_ = s;
    s->route_->stats->Opened();
    return AddResult::kAdded;
}

void CSessionSet::Remove(CSession* s) {
    std::lock_guard lock(mutex_);
    if (s->prev_) s->prev_->next_ = s->next_;
    else if (head_ == s) head_ = s->next_;
    else return;  // never added
    if (s->next_) s->next_->prev_ = s->prev_;
    // Cleared links make a second Remove of s return early, so its count and figures drop once.
    s->prev_ = s->next_ = nullptr;
    if (auto it = perPeer_.find(s->peer_); it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
    s->route_->stats->Closed();
}

void CSessionSet::CountDelivered(const asio::execution_context& context) {
    std::lock_guard lock(mutex_);
    uncounted.store(false, std::memory_order_relaxed);  // set again by each session still waiting
    for (CSession* s = head_; s; s = s->next_)
        if (&asio::query(s->Executor(), asio::execution::context) == &context) s->CountDelivered();
}

void CSessionSet::CloseAll() {
    std::vector<std::shared_ptr<CSession>> open;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (CSession* s = head_; s; s = s->next_) {
            // A session whose last owner is going away is already closing itself.
            if (auto self = s->weak_from_this().lock()) open.push_back(std::move(self));
        }
    }
    // Outside the lock: dropping the last reference runs a destructor that takes it.
    for (auto& self : open) asio::post(self->Executor(), [self] { self->Close(); });
}

}  // namespace tarvel::engine
