// Host windows and modal dialogs built from layout resources, with the events the views use:
// commands by control name, menu commands by id, edit changes, mouse-down with hit test,
// posted and sent messages with numbers, and window timers.
//
// Layout: <SOUI name size="w,h" trCtx translucent resizable title="@string/title">
//           <root skin=".." padding=".."> controls... </root></SOUI>
#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "toolkit/control.h"
#include "toolkit/xml_node.h"

class QTimer;
class QEventLoop;

namespace tarvel::toolkit {

class CTrayIcon;


class CHostWnd : public CControl, public ICommandSink {
public:
    explicit CHostWnd(const QString& layoutId, QWidget* qtParent = nullptr);
    ~CHostWnd() override;

    const QString& LayoutId() const { return layoutId_; }
    // Builds the window from its layout: a child window of owner when one is given (owned views
    // live inside the main window), else a top-level frameless window. Then delivers the
    // initialisation (OnInit, then the init handlers) synchronously. The window stays hidden.
    // False, logged, when the layout cannot be loaded.
    bool Create(CHostWnd* owner = nullptr);
    bool IsCreated() const { return created_; }
    CHostWnd* Owner() const { return owner_; }
    // Translation context of the window ("trCtx").
    QString TranslationContext() const { return context_; }
    // A text of this window in the current language (texts built with arguments are translated
    // before the arguments go in).
    QString Tr(const QString& source) const;

    void ShowWindow();
    void HideWindow() { hide(); }
    // Moves without resizing; the point is in screen coordinates.
    void MoveToScreen(const QPoint& screenPos);
    QRect ScreenRect() const;
    // Destroys the window later (from the event loop), with its owned windows.
    void DestroyWindow();
    // Whether the window is minimised or hidden (tray restore).
    bool IsMinimizedOrHidden() const;
    void Minimize();
    void RestoreAndRaise();

    // Events. Handlers run on the UI thread.
    void OnInitHandler(std::function<void()> handler) { initHandlers_.push_back(std::move(handler)); }
    void OnCommand(const QString& controlName, std::function<void()> handler);
    void OnAnyCommand(std::function<void(CControl*)> handler) { anyCommand_.push_back(std::move(handler)); }
    void OnMenuCommand(std::function<void(int id)> handler) { menuCommand_.push_back(std::move(handler)); }
    // Edit change notification by edit name; false when there is no such edit.
    bool OnChange(const QString& editName, std::function<void(const QString&)> handler);
    // A mouse button pressed anywhere in this window (not in its owned windows): the named
    // control under the cursor (the window itself when none) and the point in window coordinates.
    void OnMouseDown(std::function<void(CControl* hit, const QPoint& pos)> handler) {
        mouseDown_.push_back(std::move(handler));
    }
    void OnMessage(unsigned msg, std::function<void(qintptr wParam, qintptr lParam)> handler);
    void OnTimer(std::function<void(int id)> handler) { timerHandlers_.push_back(std::move(handler)); }
    // The Escape key pressed in this window raises the command of the named control (a page's
    // close button), as a click on it does.
    void SetEscapeCommand(const QString& controlName) { escapeCommand_ = controlName; }
    // Enter pressed in this window (and taken by no control) raises the command of the named
    // control (a page's apply button).
    void SetEnterCommand(const QString& controlName) { enterCommand_ = controlName; }
    // The first control of this window that Tab reaches (nullptr when none is shown).
    QWidget* FirstTabStop() const;

    // From any thread: handled later on the UI thread; lost when the window is gone by then.
    void PostMessage(unsigned msg, qintptr wParam = 0, qintptr lParam = 0);
    // From any thread: returns after the UI thread handled it.
    void SendMessage(unsigned msg, qintptr wParam = 0, qintptr lParam = 0);

    // Window timers: start (or restart) timer id with an interval; it repeats until killed.
    void SetTimer(int id, int milliseconds);
    void KillTimer(int id);
    bool HasTimer(int id) const;

    // The named control under a point of this window; the window itself when none.
    CControl* HitTest(const QPoint& pos) const;
    // Re-reads every text of the window through the current translator (kUmSetLanguage).
    void ReapplyAllTexts();
    CTrayIcon* FindTrayIcon(int id) const;

    // ICommandSink, and used by menus.
    void DispatchCommand(CControl* control) override;
    void DispatchMenuCommand(int id);
    // Called by the loader for a tray icon element.
    void AddTrayIcon(const CXmlNode& node);

protected:
    // The initialisation message: find controls, install adapters.
    virtual void OnInit() {}
    // Root attributes the dialog class adds to (translucent, size, ...).
    virtual Qt::WindowFlags TopLevelFlags() const;
    // Whether an owned window is a child window inside its owner (dialogs are not).
    virtual bool EmbedInOwner() const { return true; }
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // A window shown inside its owner (a page, the login card) keeps Tab and Shift+Tab among its
    // own controls, takes the keyboard when it shows and gives it back when it hides.
    bool focusNextPrevChild(bool next) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void HandleMessage(unsigned msg, qintptr wParam, qintptr lParam);

private:
    QString layoutId_;
    bool created_ = false;
    QPointer<CHostWnd> owner_;
    std::map<QString, std::vector<std::function<void()>>> commands_;
    std::vector<std::function<void()>> initHandlers_;
    std::vector<std::function<void(CControl*)>> anyCommand_;
    std::vector<std::function<void(int)>> menuCommand_;
    std::vector<std::function<void(CControl*, const QPoint&)>> mouseDown_;
    std::map<unsigned, std::vector<std::function<void(qintptr, qintptr)>>> messages_;
    std::vector<std::function<void(int)>> timerHandlers_;
    std::map<int, QTimer*> timers_;
    std::vector<std::unique_ptr<CTrayIcon>> trays_;
    QString escapeCommand_;
    QString enterCommand_;
    QPointer<QWidget> focusBefore_;
    quint64 lastPressStamp_ = 0;
    QPointF lastPressPos_;
};

// A window run modally: DoModal returns the value given to EndDialog. Controls named "IDOK" and
// "IDCANCEL", Enter and Escape end it (1 and 2).
class CDialog : public CHostWnd {
public:
    explicit CDialog(const QString& layoutId);
    ~CDialog() override;
    // Builds the dialog (when not built yet) as a window over owner and runs it until it ends.
    int DoModal(CHostWnd* owner = nullptr);
    void EndDialog(int result);
    bool IsRunning() const { return loop_ != nullptr; }

    void DispatchCommand(CControl* control) override;

protected:
    Qt::WindowFlags TopLevelFlags() const override;
    bool EmbedInOwner() const override { return false; }
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QEventLoop* loop_ = nullptr;
    int result_ = 0;
};

// Runs the event loop until mainWindow is destroyed; returns the loop's exit code.
int RunMessageLoop(CHostWnd* mainWindow);

inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

}  // namespace tarvel::toolkit
