// Helpers for tests that drive a real CModel: a view that records every notification together with
// what the response store held at that moment, a private program folder and state folder, and a
// way to wait until every operation thread of a model has ended.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/model.h"
#include "platform/paths.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace tarvel::testing {

// Every notification with the stored answers (kinds of the response store) seen when it arrived.
// Notification codes and store keys as the recording view keeps them: plain numbers.
constexpr int Code(vocabulary::MainNotify code) { return vocabulary::Number(code); }
constexpr int Code(vocabulary::LoginNotify code) { return vocabulary::Number(code); }
constexpr int Key(vocabulary::RequestKind kind) { return vocabulary::Number(kind); }

class CRecordingView : public core::IView {
public:
    struct Event {
        bool login = false;  // OnLoginNotify rather than OnMainNotify
        int code = 0;
        int extra = 0;
        std::string text;
        std::map<int, std::string> stored;
    };

    void Attach(core::CModel* model) { model_ = model; }

    void OnLoginNotify(vocabulary::LoginNotify code, const std::string& text, int extra) override {
        Record({true, vocabulary::Number(code), extra, text, {}});
    }
    void OnMainNotify(vocabulary::MainNotify code, int extra) override {
        Record({false, vocabulary::Number(code), extra, {}, {}});
    }

    // Waits until at least count events arrived (20 s at most); true when they did.
    bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    }
    std::vector<Event> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    std::vector<int> Codes() const {
        std::vector<int> codes;
        for (const Event& e : Events()) codes.push_back(e.code);
        return codes;
    }

private:
    void Record(Event e) {
        if (model_) {
            for (int kind : {0, 1, 2, 3, 4, 5, 13, 14, 19, 20, 24, 25, 26}) {
                e.stored[kind] = model_->GetValue(static_cast<core::RequestKind>(kind), core::ValueMode::kWholeText, "");
            }
        }
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }

    core::CModel* model_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A temporary program folder and state folder for the model's files, the loopback address as the
// local IP, removed again at the end.
class CModelFolders {
public:
    CModelFolders() {
        std::filesystem::create_directories(root_.File("program"));
        std::filesystem::create_directories(root_.File("state"));
        platform::SetProgramFolderForTesting(root_.File("program"));
        ::setenv("XDG_STATE_HOME", root_.File("state").c_str(), 1);
        ::setenv("TARVEL_LOCAL_IP", "127.0.0.1", 1);
    }
    std::string ProgramFolder() const { return root_.File("program/"); }

private:
    CTempFolder root_;
};

// Drops the caller's reference and waits until the model is gone (its destructor stops and joins
// its threads). False after the limit.
inline bool ReleaseAndWait(std::shared_ptr<core::CModel>& model,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::weak_ptr<core::CModel> weak = model;
    model.reset();
    return WaitUntil([&weak] { return weak.expired(); }, limit);
}

}  // namespace tarvel::testing
