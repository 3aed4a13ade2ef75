// The dialog's logic without a window: a thread of the test plays the window's thread, and every
// message is sent to it synchronously, as the dialog does.
#include "update/update_presenter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "services/encodings.h"
#include "update_fixtures.h"

namespace tarvel::update {
namespace {

using namespace std::chrono_literals;

// Records the view changes and on which thread they happened.
class CRecordingView : public IUpdateView {
public:
    void SetVersionTexts(const std::wstring& v, const std::wstring& t1, const std::wstring& t2) override {
        Add("texts:" + services::WideToUtf8(v) + "|" + services::WideToUtf8(t1) + "|" + services::WideToUtf8(t2));
    }
    void SetStatusText(const std::wstring& text) override { Add("status:" + services::WideToUtf8(text)); }
    void ShowWindow() override { Add("show"); }
    void SetProgress(int percent) override { Add("progress:" + std::to_string(percent)); }

    // Both lists grow together, so threads[i] is the thread that made calls[i]. They have no lock:
    // the window's thread fills them while the sender waits, and tests read them after the update
    // has finished.
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;

private:
    void Add(const std::string& call) {
        calls.push_back(call);
        threads.push_back(std::this_thread::get_id());
    }
};

// The window's thread: runs each sent message through the presenter and only then lets the
// sender go on.
class CWindowThread {
public:
    // The presenter and the view are kept by reference and must outlive this object.
    CWindowThread(CUpdatePresenter& presenter, IUpdateView& view)
        : presenter_(presenter), view_(view), thread_([this] { Loop(); }) {}
    ~CWindowThread() {
        {
            // Setting the flag under the mutex keeps the wake-up from falling between the loop's
            // check and its wait, which would leave join() waiting forever.
            std::lock_guard hold(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Queues the message with a promise and blocks until Loop has handled it. It must not be
    // called on the window's own thread, which would then wait for itself.
    void Send(int message) {
        std::promise<void> handled;
        auto done = handled.get_future();
        {
            std::lock_guard hold(mutex_);
            queue_.emplace_back(message, std::move(handled));
        }
        wake_.notify_all();
        // The wait happens outside the lock, because Loop needs the mutex to take the message.
        done.wait();
    }
    std::thread::id Id() const { return thread_.get_id(); }
    std::vector<int> Messages() {
        std::lock_guard hold(mutex_);
        return messages_;
    }

private:
    void Loop() {
        std::unique_lock hold(mutex_);
        while (true) {
            wake_.wait(hold, [this] { return stop_ || !queue_.empty(); });
            // Leaves only once the queue is empty, so messages queued before the stop are still
            // handled and their senders released.
            if (queue_.empty()) return;
            // A promise can be moved but not copied, so the entry is moved out before its place in
            // the queue is removed.
            auto [message, handled] = std::move(queue_.front());
            queue_.pop_front();
            messages_.push_back(message);
            // The lock is released while the presenter works, so that Send and Messages can be
            // called from other threads meanwhile.
            hold.unlock();
            EXPECT_TRUE(presenter_.HandleMessage(message, view_));
            // Fulfilled after the handler has returned, so the sender sees everything the handler
            // changed.
            handled.set_value();
            hold.lock();
        }
    }
    CUpdatePresenter& presenter_;
    IUpdateView& view_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<int, std::promise<void>>> queue_;
    std::vector<int> messages_;
    bool stop_ = false;
    // Declared last because members are initialised in this order: Loop may run at once and needs
    // the mutex, the queue and the flag to exist.
    std::thread thread_;
};

// Wires a presenter to the recording view through a window thread: StartUpdate works in the
// background, its messages go through Send, and the owner's values land in owner_. Tests wait for
// the end of the update before they read the records.
class UpdatePresenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::WriteFile(dir_.Path() + "tarvel", "program");
        // The presenter is made first, since the window thread refers to it; the send function is
        // set last because it needs the window.
        presenter_ = std::make_unique<CUpdatePresenter>(dir_.Path());
        window_ = std::make_unique<CWindowThread>(*presenter_, view_);
        presenter_->SetSendMessage([this](int m) { window_->Send(m); });
        presenter_->SetOwnerCallback([this](int v) {
            owner_.push_back(v);
            ownerThreads_.push_back(std::this_thread::get_id());
        });
    }
    // Joins the window thread while the presenter and the view still exist. The update must be
    // over by then, since its messages go through window_.
    void TearDown() override { window_.reset(); }

    testing::CTempFolder dir_;
    CRecordingView view_;
    std::unique_ptr<CUpdatePresenter> presenter_;
    std::unique_ptr<CWindowThread> window_;
    std::vector<int> owner_;
    std::vector<std::thread::id> ownerThreads_;
};

TEST_F(UpdatePresenterTest, MessagesOutsideItsRangeAreNotItsOwn) {
    // The numbers just below the first and just above the last update message. False tells the
    // caller that the message is still unhandled.
    EXPECT_FALSE(presenter_->HandleMessage(vocabulary::Number(vocabulary::WindowMessage::kUpdateVersion) - 1, view_));
    EXPECT_FALSE(presenter_->HandleMessage(vocabulary::Number(vocabulary::WindowMessage::kUpdateResult) + 1, view_));
}

TEST_F(UpdatePresenterTest, NothingToUpdateNeverShowsAndTellsTheOwnerOne) {
    const std::string manifest = "<update><url>https://h/</url><file md5=\"" + testing::Md5Of("program") +
                                 "\" path=\"tarvel.zip\"/><text version_name=\"V\\u0031.1\"/></update>";
    ASSERT_TRUE(presenter_->StartUpdate(manifest));
    ASSERT_TRUE(presenter_->WaitUntilFinished(10s));
    // Just the texts and the result are sent. A message to show the window would appear between
    // them.
    EXPECT_EQ(window_->Messages(), (std::vector<int>{vocabulary::Number(vocabulary::WindowMessage::kUpdateVersion), vocabulary::Number(vocabulary::WindowMessage::kUpdateResult)}));
    // One text: the badge shows it, both lines stay empty.
    EXPECT_EQ(view_.calls, std::vector<std::string>{"texts:V1.1||"});
    EXPECT_EQ(owner_, std::vector<int>{kOwnerNothingToUpdate});
    // The update runs on another thread, so these checks prove that view changes and owner calls
    // were handed over to the window's thread.
    for (auto id : view_.threads) EXPECT_EQ(id, window_->Id());
    for (auto id : ownerThreads_) EXPECT_EQ(id, window_->Id());
    EXPECT_EQ(presenter_->ShowFlag(), 0);
    EXPECT_EQ(presenter_->Result(), 1);
    EXPECT_EQ(presenter_->Text(0), "V1.1");
}

TEST_F(UpdatePresenterTest, FailureKeepsTheTextInTheStatusLineAndReportsNothing) {
    ASSERT_TRUE(presenter_->StartUpdate("this is not a manifest"));
    ASSERT_TRUE(presenter_->WaitUntilFinished(10s));
    // The status is set without a "show" call: parsing failed before the update knew of any file
    // to fetch.
    EXPECT_EQ(view_.calls, std::vector<std::string>{"status:Failed to parse data"});
    EXPECT_EQ(presenter_->StatusText(), "Failed to parse data");
    EXPECT_TRUE(owner_.empty());
    // No result message came, so the value is still -1, in contrast to the 1 of a run with nothing
    // to update.
    EXPECT_EQ(presenter_->Result(), -1);
    // The window stays until the user closes it.
    presenter_->OnCloseClicked();
    // The owner hears of the close directly, within the call and without a message through the
    // window thread.
    EXPECT_EQ(owner_, std::vector<int>{kOwnerClosed});
}

TEST_F(UpdatePresenterTest, StartingTheDialogCleansUpTheLastUpdate) {
    testing::WriteFile(dir_.Path() + "autoTemp/tarvel.zip", "archive");
    testing::WriteFile(dir_.Path() + "tarvel_tmp", "old program");
    // A second presenter is needed: the one from SetUp was constructed before these leftovers were
    // written. The archive "tarvel.zip" is what marks "tarvel_tmp" for removal.
    CUpdatePresenter presenter(dir_.Path());
    EXPECT_FALSE(testing::Exists(dir_.Path() + "autoTemp"));
    EXPECT_FALSE(testing::Exists(dir_.Path() + "tarvel_tmp"));
    EXPECT_TRUE(testing::Exists(dir_.Path() + "tarvel"));
}

}  // namespace
}  // namespace tarvel::update
