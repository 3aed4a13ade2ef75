// The last answer text of every request kind, and its fields as the views read them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vocabulary/vocabulary.h"

namespace tarvel::core {

class CResponseStore {
public:
    // Replaces the text of kind.
    void Store(vocabulary::RequestKind kind, const std::string& text);
    // Keeps text itself, shared with whoever made it.
    void Store(vocabulary::RequestKind kind, std::shared_ptr<const std::string> text);
    // kTopField: a top-level member; kDataField: a member of "data", deciphered; kWholeText: the
    // whole text. A failed lookup, an unknown mode or a kind never stored give the empty text.
    std::string Value(vocabulary::RequestKind kind, vocabulary::ValueMode mode, const std::string& key) const;

private:
    mutable std::mutex mutex_;
    std::map<vocabulary::RequestKind, std::shared_ptr<const std::string>> texts_;
};

}  // namespace tarvel::core
