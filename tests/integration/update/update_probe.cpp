// A stand-in for the installed client in the restart test, built once per version. Started
// without arguments it does what the main window does at start: the version check, the update
// description, the update with the dialog's presenter (messages handled on this thread), and on
// success the restart with "update". Every start appends what it saw to "probe-report.txt" in
// its program folder.
#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "core/model.h"
#include "platform/paths.h"
#include "services/encodings.h"
#include "services/process_helpers.h"
#include "update/update_presenter.h"

namespace {

using namespace tarvel;

void Report(const std::string& line) {
    std::ofstream(platform::ProgramFolder() + "probe-report.txt", std::ios::app) << line << "\n";
}

// The aside copies and the temporary folder, as the start finds them.
std::string Leftovers() {
    namespace fs = std::filesystem;
    const std::string folder = platform::ProgramFolder();
    int asides = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.path().filename().string().find("_tmp") != std::string::npos) ++asides;
    }
    return "autoTemp=" + std::to_string(fs::exists(folder + "autoTemp")) + " tmp=" + std::to_string(asides);
}

// The main window's thread in miniature: a queue of codes and sent messages.
class CLoop : public core::IView, public update::IUpdateView {
public:
    void OnMainNotify(core::MainNotify code, int) override { Post(vocabulary::Number(code)); }
    void Post(int code) {
        std::lock_guard hold(mutex_);
        queue_.push_back(code);
        wake_.notify_all();
    }
    // Waits for the next code (0 after 60 s without one).
    int Next() {
        std::unique_lock hold(mutex_);
        if (!wake_.wait_for(hold, std::chrono::seconds(60), [this] { return !queue_.empty(); })) return 0;
        const int code = queue_.front();
        queue_.pop_front();
        return code;
    }
    // A synchronous send from the update thread: queued, then waited for until handled.
    void Send(int message) {
        std::unique_lock hold(mutex_);
        queue_.push_back(message);
        wake_.notify_all();
        const long ticket = ++sent_;
        handledChanged_.wait(hold, [&] { return handled_ >= ticket; });
    }
    void Handled() {
        std::lock_guard hold(mutex_);
        ++handled_;
        handledChanged_.notify_all();
    }

    void SetVersionTexts(const std::wstring& v, const std::wstring& a, const std::wstring& b) override {
        Report("texts " + services::WideToUtf8(v) + "|" + services::WideToUtf8(a) + "|" + services::WideToUtf8(b));
    }
    void SetStatusText(const std::wstring& text) override { Report("status " + services::WideToUtf8(text)); }
    void ShowWindow() override { Report("shown"); }
    void SetProgress(int percent) override { Report("progress " + std::to_string(percent)); }

private:
    std::mutex mutex_;
    std::condition_variable wake_, handledChanged_;
    std::deque<int> queue_;
    long sent_ = 0, handled_ = 0;
};

constexpr int kOwnerBase = 100000;  // owner callback values travel as kOwnerBase + value

}  // namespace

int main(int argc, char** argv) {
    const std::string word = argc > 1 ? argv[1] : "";
    if (word == "--version") {
        std::printf("tarvel %s\n", TARVEL_PROBE_VERSION);
        return 0;
    }
    Report("start word=" + word + " version=" + TARVEL_PROBE_VERSION + " " + Leftovers());
    // The dialog, and with it the update client, is made at every start: it cleans up.
    update::CUpdatePresenter presenter;
    Report("cleaned " + Leftovers());
    if (!word.empty()) return 0;

    curl_global_init(CURL_GLOBAL_ALL);
    core::ModelOptions options;
    options.localApiLibrary = platform::ProgramFolder() + "libhttpServer.so";  // none here
    auto model = core::CModel::Create("tarvel", options);
    model->Start();
    CLoop loop;
    model->SetMainView(&loop);
    presenter.SetSendMessage([&loop](int m) { loop.Send(m); });
    presenter.SetOwnerCallback([&loop](int v) { loop.Post(kOwnerBase + v); });
    model->Request(core::RequestKind::kVersionCheck);
    for (;;) {
        const int code = loop.Next();
        if (code == 0) {
            Report("timed out");
            return 3;
        }
        if (presenter.HandleMessage(code, loop)) {
            loop.Handled();
        } else if (static_cast<core::MainNotify>(code) == core::MainNotify::kVersionOk) {
            const std::string type = model->GetValue(core::RequestKind::kVersionCheck, core::ValueMode::kDataField, "update_type");
            Report("update_type " + type);
            if (type == "0") return 0;
            model->Request(core::RequestKind::kUpdateDescription);
        } else if (static_cast<core::MainNotify>(code) == core::MainNotify::kUpdateDescriptionOk) {
            presenter.StartUpdate(model->GetValue(core::RequestKind::kUpdateDescription, core::ValueMode::kWholeText, ""));
        } else if (code == vocabulary::Number(core::MainNotify::kVersionFailed) ||
                   code == vocabulary::Number(core::MainNotify::kUpdateDescriptionFailed)) {
            Report("notification " + std::to_string(code));
            return 4;
        } else if (code >= kOwnerBase) {
            Report("owner " + std::to_string(code - kOwnerBase));
            if (code - kOwnerBase != update::kOwnerInstalled) return 0;
            services::Restart(services::RestartReason::kUpdate);  // ends this process once the new copy runs
            Report("restart failed");
            return 5;
        }
    }
}
