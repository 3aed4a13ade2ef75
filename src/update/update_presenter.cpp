/*
 * Carries the reports of a running update from its worker thread to the window's thread. The
 * client's callbacks store a value in Shared under the mutex and send just a message number;
 * HandleMessage later copies the value out under the same mutex and calls the view or the owner.
 * Values are overwritten, not queued, so a message handled late shows the newest one. StartUpdate,
 * OnLaterClicked and the destructor join the worker, so they must not run on the worker itself.
 */
#include "update/update_presenter.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "services/encodings.h"
#include "services/logger.h"

namespace tarvel::update {

// Shared with the update thread; the presenter joins that thread before it goes.
struct CUpdatePresenter::Shared {
    explicit Shared(const std::string& folder) : client(folder) {}

    CUpdateClient client;
    // Guards the fields below it, not the client, whose Run works without this lock.
    mutable std::mutex mutex;
    mutable std::condition_variable finishedChanged;
    bool running = false;
    SendMessageFn send;
    OwnerCallback owner;
    std::string texts[3];
    std::string status;
    int progress = 0;
    int show = 0;
    int result = -1;

    template <class Store>
    void StoreAndSend(int message, Store store) {
        // The function is copied under the lock and called after it is released. HandleMessage
        // takes the same mutex, so a send that waits for the window's thread would deadlock if the
        // lock were still held. The copy also stays valid when SetSendMessage replaces the
        // original meanwhile.
        SendMessageFn sendNow;
        {
            std::lock_guard hold(mutex);
            store();
            sendNow = send;
        }
        if (sendNow) sendNow(message);
    }
};

CUpdatePresenter::CUpdatePresenter(const std::string& programFolder)
    : shared_(std::make_shared<Shared>(programFolder)) {}

CUpdatePresenter::~CUpdatePresenter() {
    // No message for a window that goes with the presenter; a download ends within a second.
    SetSendMessage(nullptr);
    shared_->client.Stop();
    // Destroying a std::thread that is still joinable terminates the program.
    if (worker_.joinable()) worker_.join();
}

void CUpdatePresenter::SetSendMessage(SendMessageFn send) {
    std::lock_guard hold(shared_->mutex);
    shared_->send = std::move(send);
}

void CUpdatePresenter::SetOwnerCallback(OwnerCallback owner) {
    std::lock_guard hold(shared_->mutex);
    shared_->owner = std::move(owner);
}

bool CUpdatePresenter::StartUpdate(const std::string& manifestText) {
    std::shared_ptr<Shared> s = shared_;
    {
        std::lock_guard hold(s->mutex);
        // Test and set happen under one lock, so of two simultaneous calls just one goes on.
        if (s->running) return false;
        s->running = true;
    }
    // A finished thread stays joinable until it is joined, and assigning a new one to worker_
    // before that would terminate the program.
    if (worker_.joinable()) worker_.join();  // the last update, which has ended
    // The callbacks are kept by the client, which is itself a member of Shared. Capturing the
    // shared_ptr in them would make Shared own itself and never be freed; the worker's lambda
    // holds the owning pointer instead.
    Shared* raw = s.get();
    UpdateCallbacks callbacks;
    callbacks.ProgressCallback = [raw](int percent) {
        raw->StoreAndSend(vocabulary::Number(vocabulary::WindowMessage::kUpdateProgress), [&] { raw->progress = percent; });
    };
    callbacks.VersionTextCallback = [raw](const std::string& v, const std::string& t1, const std::string& t2) {
        raw->StoreAndSend(vocabulary::Number(vocabulary::WindowMessage::kUpdateVersion), [&] {
            raw->texts[0] = v;
            raw->texts[1] = t1;
            raw->texts[2] = t2;
        });
    };
    callbacks.StatusCallback = [raw](const std::string& text) {
        raw->StoreAndSend(vocabulary::Number(vocabulary::WindowMessage::kUpdateStatus), [&] { raw->status = text; });
    };
    callbacks.ShowCallback = [raw](int show) { raw->StoreAndSend(vocabulary::Number(vocabulary::WindowMessage::kUpdateShow), [&] { raw->show = show; }); };
    callbacks.ResultCallback = [raw](int result) {
        raw->StoreAndSend(vocabulary::Number(vocabulary::WindowMessage::kUpdateResult), [&] { raw->result = result; });
    };
    s->client.SetCallbacks(std::move(callbacks));

    try {
        worker_ = std::thread([s, manifest = manifestText] {
            s->client.Run(manifest);
            std::lock_guard hold(s->mutex);
            s->running = false;
            s->finishedChanged.notify_all();
        });
    } catch (const std::system_error& e) {
        TARVEL_LOG(services::log::kError, std::string("update: no thread: ") + e.what());
        std::lock_guard hold(s->mutex);
        // Without this reset later calls would be refused as if an update were running.
        s->running = false;
        return false;
    }
    return true;
}

// Each branch copies its value and unlocks before it calls out, because the view or the owner may
// call back into the presenter, for example StatusText, and this mutex cannot be locked twice by
// one thread.
bool CUpdatePresenter::HandleMessage(int message, IUpdateView& view) {
    Shared& s = *shared_;
    std::unique_lock hold(s.mutex);
    switch (message) {
    case vocabulary::Number(vocabulary::WindowMessage::kUpdateVersion): {
        const std::wstring v = services::AnsiToWide(s.texts[0]), t1 = services::AnsiToWide(s.texts[1]),
                           t2 = services::AnsiToWide(s.texts[2]);
        hold.unlock();
        view.SetVersionTexts(v, t1, t2);
        return true;
    }
    case vocabulary::Number(vocabulary::WindowMessage::kUpdateStatus): {
        const std::wstring text = services::AnsiToWide(s.status);
        hold.unlock();
        view.SetStatusText(text);
        return true;
    }
    case vocabulary::Number(vocabulary::WindowMessage::kUpdateShow): {
        const int show = s.show;
        hold.unlock();
        if (show != 0) view.ShowWindow();
        return true;
    }
    case vocabulary::Number(vocabulary::WindowMessage::kUpdateProgress): {
        const int progress = s.progress;
        hold.unlock();
        view.SetProgress(progress);
        return true;
    }
    case vocabulary::Number(vocabulary::WindowMessage::kUpdateResult): {
        const int result = s.result;
        OwnerCallback owner = s.owner;
        hold.unlock();
        if (owner) owner(result);
        return true;
    }
    default:
        return false;
    }
}

void CUpdatePresenter::OnCloseClicked() {
    OwnerCallback owner;
    {
        std::lock_guard hold(shared_->mutex);
        owner = shared_->owner;
    }
    if (owner) owner(kOwnerClosed);
}

// The owner is taken out first, so a result message still waiting in the window's queue finds
// nobody to tell. The result is read after the join, when it can no longer change: if Stop came
// while files were being placed, Run finishes, stores 0, and the owner hears kOwnerInstalled
// instead of kOwnerLater.
void CUpdatePresenter::OnLaterClicked() {
    OwnerCallback owner;
    {
        std::lock_guard hold(shared_->mutex);
        owner = std::move(shared_->owner);
        shared_->owner = nullptr;  // what the stopped update still reports reaches nobody
    }
    shared_->client.Stop();
    if (worker_.joinable()) worker_.join();
    int result = kOwnerLater;
    {
        std::lock_guard hold(shared_->mutex);
        if (shared_->result == kOwnerInstalled) result = kOwnerInstalled;  // too late: it is installed
    }
    if (owner) owner(result);
}

bool CUpdatePresenter::WaitUntilFinished(std::chrono::milliseconds timeout) const {
    std::unique_lock hold(shared_->mutex);
    // Returns at once when nothing runs; on time-out the answer is the condition's value at that
    // moment.
    return shared_->finishedChanged.wait_for(hold, timeout, [this] { return !shared_->running; });
}

// Returns a copy, since the worker may overwrite the text once the lock is gone. An index outside
// 0-2 gives an empty string.
std::string CUpdatePresenter::Text(int index) const {
    std::lock_guard hold(shared_->mutex);
    return index >= 0 && index < 3 ? shared_->texts[index] : std::string();
}

std::string CUpdatePresenter::StatusText() const {
    std::lock_guard hold(shared_->mutex);
    return shared_->status;
}

int CUpdatePresenter::Progress() const {
    std::lock_guard hold(shared_->mutex);
    return shared_->progress;
}

int CUpdatePresenter::ShowFlag() const {
    std::lock_guard hold(shared_->mutex);
    return shared_->show;
}

// The value is stored before its message is sent, so it can be seen here before the window has
// handled that message.
int CUpdatePresenter::Result() const {
    std::lock_guard hold(shared_->mutex);
    return shared_->result;
}

}  // namespace tarvel::update
