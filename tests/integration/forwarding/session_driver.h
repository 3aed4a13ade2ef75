// Helpers for driving the forwarding session the way the main window does, outside a window:
// a view that queues the model's notifications, and a command runner for curl.
#pragma once

#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/view.h"

namespace tarvel::testing {

// Runs a command and returns its standard output.
inline std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) lines.push_back(text.substr(pos, nl - pos));
    if (pos < text.size()) lines.push_back(text.substr(pos));
    return lines;
}

// The views' side: notifications land in a queue that the test thread, standing where the UI
// thread stands, empties into the forwarding session.
class CQueueView : public core::IView {
public:
    void OnLoginNotify(vocabulary::LoginNotify code, const std::string&, int) override {
        Push(1000 + vocabulary::Number(code));
    }
    void OnMainNotify(vocabulary::MainNotify code, int) override { Push(vocabulary::Number(code)); }

    std::optional<int> Pop(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, wait, [&] { return !codes_.empty(); })) return std::nullopt;
        const int code = codes_.front();
        codes_.pop_front();
        return code;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        codes_.clear();
    }

private:
    void Push(int code) {
        std::lock_guard lock(mutex_);
        codes_.push_back(code);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> codes_;
};

}  // namespace tarvel::testing
