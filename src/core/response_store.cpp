/*
 * Keeps the latest text of a request kind as a shared immutable string behind a mutex and looks
 * fields up in it on demand. Both ways of storing end in one pointer swap. A reader takes its own
 * reference under the lock and parses after releasing it, so a text replaced meanwhile lives until
 * that reader is done.
 */
#include "core/response_store.h"

#include <utility>

#include "api/envelope.h"

namespace tarvel::core {

using vocabulary::ValueMode;

void CResponseStore::Store(vocabulary::RequestKind kind, const std::string& text) {
    Store(kind, std::make_shared<const std::string>(text));
}

void CResponseStore::Store(vocabulary::RequestKind kind, std::shared_ptr<const std::string> text) {
    std::shared_ptr<const std::string> replaced;  // freed after the lock is let go
    std::lock_guard hold(mutex_);
    replaced = std::exchange(texts_[kind], std::move(text));
}

std::string CResponseStore::Value(vocabulary::RequestKind kind, ValueMode mode, const std::string& key) const {
    std::shared_ptr<const std::string> held;
    {
        std::lock_guard hold(mutex_);
        // Looked up with find because operator[] would add an entry for a kind never stored.
        const auto found = texts_.find(kind);
        if (found != texts_.end()) held = found->second;
    }
    // A text is never changed once stored, so it is read without the lock.
    static const std::string kNone;
    const std::string& text = held ? *held : kNone;
    api::FieldResult r;
    switch (mode) {
    case ValueMode::kTopField:
        r = api::GetTopField(text, key);
        break;
    case ValueMode::kDataField:
        r = api::GetDataField(text, key);
        break;
    case ValueMode::kWholeText:
        return text;
    default:
        return {};
    }
    return r.found ? r.text : std::string();
}

}  // namespace tarvel::core
