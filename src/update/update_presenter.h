// Everything of the update dialog but its window: it owns the update client, runs the update on
// a detached thread, turns the client's callbacks into the dialog's private messages, and on the
// window's thread turns each message into a change of the view or a call of the owner.
//
// The window supplies two things: a synchronous send (deliver the message number to the window's
// thread and return once it was handled there) and, when handling, an IUpdateView.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "update/update_client.h"
#include "vocabulary/vocabulary.h"

namespace tarvel::update {

// What the owner callback is told.
inline constexpr int kOwnerInstalled = kResultInstalled;           // 0: restart with "update"
inline constexpr int kOwnerNothingToUpdate = kResultNothingToUpdate;  // 1: go on to sign-in
inline constexpr int kOwnerClosed = 2;                             // 2: the user closed the dialog
inline constexpr int kOwnerLater = 4;  // 4: the user put the update off: nothing installed, sign-in follows

// The dialog's controls, as the presenter changes them (called on the window's thread).
class IUpdateView {
public:
    virtual ~IUpdateView() = default;
    // "name_update_version", "name_text1", "name_text2".
    virtual void SetVersionTexts(const std::wstring& version, const std::wstring& text1,
                                 const std::wstring& text2) = 0;
    // "txt_login_infro".
    virtual void SetStatusText(const std::wstring& text) = 0;
    // Shows the window (normal show).
    virtual void ShowWindow() = 0;
    // "autodown_process", 0-100.
    virtual void SetProgress(int percent) = 0;
};

class CUpdatePresenter {
public:
    using SendMessageFn = std::function<void(int message)>;
    using OwnerCallback = std::function<void(int value)>;

    // Creates the update client for the program folder (empty: the program's own), which cleans
    // up after the last update: create one presenter per program start, with the dialog.
    explicit CUpdatePresenter(const std::string& programFolder = {});
    ~CUpdatePresenter();
    CUpdatePresenter(const CUpdatePresenter&) = delete;
    CUpdatePresenter& operator=(const CUpdatePresenter&) = delete;

    // How a message reaches the window. The update thread calls it; a window should post (queue)
    // the message rather than wait for it, so that the window thread can end the presenter at any
    // time (its destructor stops the update and joins the thread).
    void SetSendMessage(SendMessageFn send);
    void SetOwnerCallback(OwnerCallback owner);

    // Sets the client's callbacks (each stores its value and hands its message to the send
    // function) and runs the update of manifestText on the presenter's update thread. One update at
    // a time: false while one runs.
    bool StartUpdate(const std::string& manifestText);

    // On the window's thread: the handling of one message sent by the callbacks; false for a
    // message that is not one of the five.
    bool HandleMessage(int message, IUpdateView& view);
    // The close button: tells the owner 2. A running update is not stopped.
    void OnCloseClicked();
    // "Later": stops the update and waits for its thread, so that nothing more is installed, then
    // tells the owner kOwnerLater (kOwnerInstalled when the files were in place already) and
    // nothing after that.
    void OnLaterClicked();

    // True once the last started update thread has finished (or none was started) within timeout.
    bool WaitUntilFinished(std::chrono::milliseconds timeout) const;

    // The dialog state as the callbacks last stored it.
    std::string Text(int index) const;  // 0 version, 1 and 2 the text lines
    std::string StatusText() const;
    int Progress() const;
    int ShowFlag() const;
    int Result() const;  // -1 until a result came

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread worker_;  // the update thread, joined before the next start and on destruction
};

}  // namespace tarvel::update
