#include "session_set.h"

#include <boost/asio/post.hpp>

#include <memory>
#include <vector>

#include "session.h"

namespace tarvel::engine {

bool CSessionSet::Add(CSession* s) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    s->next_ = head_;
    if (head_) head_->prev_ = s;
    head_ = s;
    stats.Opened();
    return true;
}

void CSessionSet::Remove(CSession* s) {
    std::lock_guard lock(mutex_);
    if (s->prev_) s->prev_->next_ = s->next_;
    else if (head_ == s) head_ = s->next_;
    else return;  // never added
    if (s->next_) s->next_->prev_ = s->prev_;
    s->prev_ = s->next_ = nullptr;
    stats.Closed();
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
