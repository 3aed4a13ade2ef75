// Records what an update run reports through its callbacks, in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "update/update_client.h"

namespace tarvel::testing {

// Turns every callback of an update run into a "kind:value" string in one shared list, so a test
// can check order across kinds as well as within one. The lambdas from Callbacks() hold a bare
// this pointer, so the recorder must outlive whatever keeps them. The mutex covers both appending
// and copying, which lets a test read while callbacks arrive from another thread.
class CUpdateRecorder {
public:
    update::UpdateCallbacks Callbacks() {
        update::UpdateCallbacks c;
        c.ProgressCallback = [this](int p) { Add("progress", std::to_string(p)); };
        c.VersionTextCallback = [this](const std::string& a, const std::string& b, const std::string& d) {
            Add("texts", a + "|" + b + "|" + d);
        };
        c.StatusCallback = [this](const std::string& s) { Add("status", s); };
        c.ShowCallback = [this](int s) { Add("show", std::to_string(s)); };
        c.ResultCallback = [this](int r) { Add("result", std::to_string(r)); };
        return c;
    }
    // "kind:value" lines of every callback.
    std::vector<std::string> Events() const {
        std::lock_guard hold(mutex_);
        return events_;
    }
    // The values of one kind, in order.
    std::vector<std::string> Values(const std::string& kind) const {
        std::vector<std::string> values;
        for (const std::string& e : Events()) {
            // The colon is part of the match, so kind "text" does not pick up "texts:a|b|c". Only
            // this first prefix is cut off, and later colons stay in the value.
            if (e.compare(0, kind.size() + 1, kind + ":") == 0) values.push_back(e.substr(kind.size() + 1));
        }
        return values;
    }
    std::vector<int> Progress() const {
        std::vector<int> values;
        for (const std::string& v : Values("progress")) values.push_back(std::stoi(v));
        return values;
    }
    std::string LastStatus() const {
        const auto v = Values("status");
        // No status yet gives an empty string, the same result as a reported empty status.
        return v.empty() ? std::string() : v.back();
    }

private:
    void Add(const std::string& kind, const std::string& value) {
        std::lock_guard hold(mutex_);
        events_.push_back(kind + ":" + value);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace tarvel::testing
