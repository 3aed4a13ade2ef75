#include "core/response_store.h"

#include "api/envelope.h"

namespace tarvel::core {

using vocabulary::ValueMode;

void CResponseStore::Store(vocabulary::RequestKind kind, const std::string& text) {
    std::lock_guard hold(mutex_);
    texts_[kind] = text;
}

std::string CResponseStore::Value(vocabulary::RequestKind kind, ValueMode mode, const std::string& key) const {
    std::lock_guard hold(mutex_);
    const auto found = texts_.find(kind);
    const std::string text = found == texts_.end() ? std::string() : found->second;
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
