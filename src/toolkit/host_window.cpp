/*
 * Builds windows from XML layouts, runs them on Qt and routes clicks, messages, timers and keys to
 * handlers registered by the code that uses them. Create loads the layout, chooses the Qt parent,
 * builds the controls and then runs the init handlers. A click on a control reaches
 * DispatchCommand, which calls the handlers registered under its name and then the general ones.
 * Handler lists are copied before they are run, so a handler may register further ones. A dialog
 * adds a nested event loop whose exit code becomes the result of DoModal.
 */
#include "toolkit/host_window.h"

#include <QApplication>
#include <algorithm>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "services/logger.h"
#include "toolkit/layout_loader.h"
#include "toolkit/resources.h"
#include "toolkit/translator.h"
#include "toolkit/tray_icon.h"
#include "toolkit/widgets.h"

namespace tarvel::toolkit {
namespace {

// The host window a widget belongs to; nullptr for widgets of other windows (menus).
CHostWnd* HostOf(QWidget* widget) {
    // The host test comes before the isWindow test, so a top-level host finds itself and a widget
    // inside an embedded host belongs to that inner host, not to the outer one.
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* host = dynamic_cast<CHostWnd*>(w)) return host;
        if (w->isWindow()) return nullptr;
    }
    return nullptr;
}

}  // namespace

CHostWnd::CHostWnd(const QString& layoutId, QWidget* qtParent)
    : CControl(EControlKind::Panel, qtParent), layoutId_(layoutId) {}

CHostWnd::~CHostWnd() {
    // qApp is null once the application object is gone, which a window may outlive.
    if (qApp) qApp->removeEventFilter(this);
}

Qt::WindowFlags CHostWnd::TopLevelFlags() const { return Qt::Window | Qt::FramelessWindowHint; }

// Calling this again on a created window changes nothing and returns true. When the layout cannot
// be loaded it returns false before touching the owner or the parent, so a later call starts
// afresh.
bool CHostWnd::Create(CHostWnd* owner) {
    if (created_) return true;
    CXmlNode doc;
    if (!LoadXmlResource(layoutId_, doc)) {
        TARVEL_LOG(services::log::kError, ("cannot create a window from layout " + layoutId_).toStdString());
        return false;
    }
    owner_ = owner;
    context_ = doc.Attr(QStringLiteral("trCtx"));
    // An embedded window becomes a child widget of its owner. Otherwise it is a top-level window
    // whose Qt parent is the owner's top-level window, because the owner may itself be embedded.
    // Without an owner it keeps the parent given to the constructor.
    if (owner && EmbedInOwner()) {
        setParent(owner);
    } else if (owner) {
        setParent(owner->window(), TopLevelFlags());
    } else {
        setWindowFlags(TopLevelFlags());
    }
    hide();
    if (doc.Attr(QStringLiteral("translucent")) == QLatin1String("1")) setAttribute(Qt::WA_TranslucentBackground);
    const QStringList size = doc.Attr(QStringLiteral("size")).split(QLatin1Char(','));
    // A negative width asks for automatic width: "-1,40" gives the content's width and a height of
    // 40, while "300,200" is taken as it stands. A size without exactly two parts is ignored.
    const bool autoWidth = size.size() == 2 && size[0].toInt() < 0;
    if (size.size() == 2 && !autoWidth) {
        const QSize s(size[0].toInt(), size[1].toInt());
        if (doc.Attr(QStringLiteral("resizable")) == QLatin1String("1")) {
            resize(s);
        } else {
            setFixedSize(s);
        }
    }
    setObjectName(doc.Attr(QStringLiteral("name")));
    setWindowTitle(ResolveString(doc.Attr(QStringLiteral("title"))));
    if (doc.HasAttr(QStringLiteral("ico"))) setWindowIcon(LoadIconResource(doc.Attr(QStringLiteral("ico"))));
    if (const CXmlNode* root = doc.Child(QStringLiteral("root"))) {
        ApplyAttributes(*root);
        BuildChildren(*root, this, context_, this);
    }
    // This has to follow BuildChildren, since the content is measured from the controls. The
    // explicit layout is needed because Qt holds back the resize event of a hidden widget until it
    // is shown.
    if (autoWidth) {
        // Width from the content (the toast); height as given.
        resize(ContentSize().width(), size[1].toInt());
        LayoutChildren();
    }
    // Set before OnInit and the init handlers, so that code run from them already sees a created
    // window; showEvent, for one, leaves the focus alone until then.
    created_ = true;
    qApp->installEventFilter(this);
    OnInit();
    const auto handlers = initHandlers_;
    for (const auto& handler : handlers) handler();
    return true;
}

QString CHostWnd::Tr(const QString& source) const { return CTranslatorManager::Instance().Tr(context_, source); }

void CHostWnd::ShowWindow() {
    show();
    raise();
}

void CHostWnd::MoveToScreen(const QPoint& screenPos) {
    // Qt moves a child widget in its parent's coordinates, so an embedded window needs the screen
    // point converted first.
    move(isWindow() || !parentWidget() ? screenPos : parentWidget()->mapFromGlobal(screenPos));
}

QRect CHostWnd::ScreenRect() const { return QRect(mapToGlobal(QPoint(0, 0)), size()); }

// Deletion waits for the event loop, so the object still exists when this returns and a handler of
// this window may call it. The timers are stopped at once, so they do not fire in between.
void CHostWnd::DestroyWindow() {
    hide();
    for (auto& [id, timer] : timers_) timer->stop();
    deleteLater();
}

bool CHostWnd::IsMinimizedOrHidden() const { return isMinimized() || isHidden(); }

void CHostWnd::Minimize() { showMinimized(); }

void CHostWnd::RestoreAndRaise() {
    showNormal();
    raise();
    activateWindow();
}

// Handlers add up under one name and run in the order they were added. The control need not exist
// yet, because the name is looked up when a command arrives.
void CHostWnd::OnCommand(const QString& controlName, std::function<void()> handler) {
    commands_[controlName].push_back(std::move(handler));
}

// Unlike OnCommand, this attaches to the edit itself, so the layout must already be built.
bool CHostWnd::OnChange(const QString& editName, std::function<void(const QString&)> handler) {
    auto* edit = FindChildByName2<CEdit>(editName);
    if (!edit) {
        TARVEL_LOG(services::log::kWarn, ("no edit named " + editName + " in " + layoutId_).toStdString());
        return false;
    }
    edit->SubscribeChange(std::move(handler));
    return true;
}

void CHostWnd::OnMessage(unsigned msg, std::function<void(qintptr, qintptr)> handler) {
    messages_[msg].push_back(std::move(handler));
}

// Returns before the message is handled, even on the window's own thread. The two values are
// copied as numbers, so whatever they point to must live until then. A window destroyed first
// drops the message.
void CHostWnd::PostMessage(unsigned msg, qintptr wParam, qintptr lParam) {
    QMetaObject::invokeMethod(
        this, [this, msg, wParam, lParam] { HandleMessage(msg, wParam, lParam); }, Qt::QueuedConnection);
}

// Returns after the handlers have run. The direct call on the window's own thread is essential, as
// a blocking queued call there would wait for itself. Another thread waits for the window's event
// loop, so the window's thread must not be waiting for that caller.
void CHostWnd::SendMessage(unsigned msg, qintptr wParam, qintptr lParam) {
    if (QThread::currentThread() == thread()) {
        HandleMessage(msg, wParam, lParam);
    } else {
        QMetaObject::invokeMethod(
            this, [this, msg, wParam, lParam] { HandleMessage(msg, wParam, lParam); }, Qt::BlockingQueuedConnection);
    }
}

void CHostWnd::HandleMessage(unsigned msg, qintptr wParam, qintptr lParam) {
    // Texts are translated again before the handlers run, so a handler of the language message
    // reads the new ones.
    if (msg == kUmSetLanguage) ReapplyAllTexts();
    const auto it = messages_.find(msg);
    if (it == messages_.end()) return;
    const auto handlers = it->second;
    for (const auto& handler : handlers) handler(wParam, lParam);
}

// Starts a repeating timer that runs until KillTimer or DestroyWindow. Calling it again with the
// same id restarts the count with the new interval and reuses the QTimer, so the timeout is
// connected once per id.
void CHostWnd::SetTimer(int id, int milliseconds) {
    QTimer*& timer = timers_[id];
    if (!timer) {
        timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);  // a 3-second toast lives 3 seconds, not 2.85
        QObject::connect(timer, &QTimer::timeout, this, [this, id] {
            // Timer handlers are not registered per id: each one receives the id and has to pick
            // out its own.
            const auto handlers = timerHandlers_;
            for (const auto& handler : handlers) handler(id);
        });
    }
    timer->start(milliseconds);
}

void CHostWnd::KillTimer(int id) {
    const auto it = timers_.find(id);
    if (it != timers_.end()) it->second->stop();
}

bool CHostWnd::HasTimer(int id) const {
    const auto it = timers_.find(id);
    return it != timers_.end() && it->second->isActive();
}

// childAt gives the deepest widget, from which the search climbs past unnamed controls and plain
// Qt widgets. A click on an unnamed label inside a named button therefore reports the button, and
// one on bare background reports the window.
CControl* CHostWnd::HitTest(const QPoint& pos) const {
    for (QWidget* w = childAt(pos); w && w != this; w = w->parentWidget()) {
        auto* control = dynamic_cast<CControl*>(w);
        if (control && !control->Name().isEmpty()) return control;
    }
    return const_cast<CHostWnd*>(this);
}

void CHostWnd::ReapplyAllTexts() {
    ReapplyTexts();
    for (CControl* control : ChildrenOfType<CControl>(this)) {
        // Skips an embedded host and its controls, which are translated in the context of their
        // own layout.
        if (HostOf(control) != this) continue;
        control->ReapplyTexts();  // lists repaint their items; their data is re-read when told
    }
}

CTrayIcon* CHostWnd::FindTrayIcon(int id) const {
    for (const auto& tray : trays_) {
        if (tray->Id() == id) return tray.get();
    }
    return nullptr;
}

void CHostWnd::AddTrayIcon(const CXmlNode& node) {
    auto tray = std::make_unique<CTrayIcon>(this, node.IntAttr(QStringLiteral("id"), 0), node.Attr(QStringLiteral("ico")),
                                            node.Attr(QStringLiteral("menu")));
    if (node.HasAttr(QStringLiteral("tip"))) tray->SetTip(node.Attr(QStringLiteral("tip")));
    trays_.push_back(std::move(tray));
}

// A handler may delete this window, so the guard is checked after each call and nothing of the
// window is touched once it is gone. Controls without a name reach the general handlers alone.
void CHostWnd::DispatchCommand(CControl* control) {
    QPointer<CHostWnd> self(this);
    const QString name = control->Name();
    if (!name.isEmpty()) {
        const auto it = commands_.find(name);
        if (it != commands_.end()) {
            const auto handlers = it->second;
            for (const auto& handler : handlers) {
                handler();
                if (!self) return;
            }
        }
    }
    const auto any = anyCommand_;
    for (const auto& handler : any) {
        handler(control);
        if (!self) return;
    }
}

void CHostWnd::DispatchMenuCommand(int id) {
    const auto handlers = menuCommand_;
    for (const auto& handler : handlers) handler(id);
}

// Installed on the application, so it sees presses meant for other windows too and uses HostOf to
// keep those of this one. It observes the press and leaves its delivery to the base class.
bool CHostWnd::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && !mouseDown_.empty() && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        auto* press = static_cast<QMouseEvent*>(event);
        // A press that the receiver ignores travels to its parents; report it once.
        const bool repeat = press->timestamp() == lastPressStamp_ && press->globalPosition() == lastPressPos_;
        if (!repeat && HostOf(widget) == this) {
            lastPressStamp_ = press->timestamp();
            lastPressPos_ = press->globalPosition();
            const QPoint pos = mapFromGlobal(press->globalPosition().toPoint());
            CControl* hit = HitTest(pos);
            const auto handlers = mouseDown_;
            for (const auto& handler : handlers) handler(hit, pos);
        }
    }
    return CControl::eventFilter(watched, event);
}

void CHostWnd::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && !escapeCommand_.isEmpty()) {
        if (CControl* control = FindChildByName(escapeCommand_)) {
            control->Click();
            return;
        }
    }
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !enterCommand_.isEmpty()) {
        // A disabled control is not clicked; the key then goes on to the base class.
        if (CControl* control = FindChildByName(enterCommand_); control && control->isEnabled()) {
            control->Click();
            return;
        }
    }
    CControl::keyPressEvent(event);
}

// The widgets of this window that Tab stops at, in focus-chain (layout) order: shown, enabled,
// taking Tab, and not inside another window shown within this one.
static std::vector<QWidget*> TabStops(const CHostWnd* host) {
    std::vector<QWidget*> stops;
    QWidget* start = const_cast<CHostWnd*>(host);
    // Qt's focus chain is a ring across the whole top-level window, so the walk ends on coming
    // back to the start, and widgets outside this host have to be filtered out.
    for (QWidget* w = start->nextInFocusChain(); w && w != start; w = w->nextInFocusChain()) {
        if (!host->isAncestorOf(w) || !w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus)) continue;
        if (w->focusProxy()) continue;
        if (HostOf(w) != host) continue;
        stops.push_back(w);
    }
    return stops;
}

QWidget* CHostWnd::FirstTabStop() const {
    const auto stops = TabStops(this);
    return stops.empty() ? nullptr : stops.front();
}

// Keeps Tab inside an embedded window by wrapping around its own stops; a top-level window uses
// Qt's order. With three stops, going back from index 0 gives (0 + 2) % 3 = 2, and going forward
// from 2 gives 0. When the focus is elsewhere, Tab starts at the first stop and Shift+Tab at the
// last.
bool CHostWnd::focusNextPrevChild(bool next) {
    if (isWindow()) return CControl::focusNextPrevChild(next);
    const auto stops = TabStops(this);
    if (stops.empty()) return CControl::focusNextPrevChild(next);
    QWidget* focused = QApplication::focusWidget();
    const auto at = std::find(stops.begin(), stops.end(), focused);
    const int count = int(stops.size());
    int index = 0;
    if (at != stops.end()) {
        index = (int(at - stops.begin()) + (next ? 1 : count - 1)) % count;
    } else if (!next) {
        index = count - 1;
    }
    stops[index]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void CHostWnd::showEvent(QShowEvent* event) {
    CControl::showEvent(event);
    if (isWindow() || !created_) return;
    QWidget* focused = QApplication::focusWidget();
    if (focused && isAncestorOf(focused)) return;  // the view put the keyboard somewhere already
    // Remembered so that hideEvent can give the keyboard back to the widget that had it.
    focusBefore_ = focused;
    if (QWidget* first = FirstTabStop()) first->setFocus(Qt::OtherFocusReason);
}

void CHostWnd::hideEvent(QHideEvent* event) {
    CControl::hideEvent(event);
    if (isWindow()) return;
    QWidget* focused = QApplication::focusWidget();
    // The focus has already moved to a visible widget outside this window, so it is not pulled
    // back.
    if (focused && !isAncestorOf(focused) && focused->isVisible()) return;
    QPointer<QWidget> before = focusBefore_;
    focusBefore_ = nullptr;
    if (before && before->isVisible() && before->isEnabled()) {
        // The earlier widget may have been deleted, hidden or disabled meanwhile; the enclosing
        // host's first tab stop then takes the focus.
        before->setFocus(Qt::OtherFocusReason);
    } else if (auto* owner = dynamic_cast<CHostWnd*>(parentWidget() ? HostOf(parentWidget()) : nullptr)) {
        if (QWidget* first = owner->FirstTabStop()) first->setFocus(Qt::OtherFocusReason);
    }
}

CDialog::CDialog(const QString& layoutId) : CHostWnd(layoutId) {}

CDialog::~CDialog() {
    // Deleting a dialog while DoModal is running ends its loop, and the caller gets kIdCancel.
    if (loop_) loop_->exit(kIdCancel);
}

Qt::WindowFlags CDialog::TopLevelFlags() const { return Qt::Dialog | Qt::FramelessWindowHint; }

// Blocks in a nested event loop until EndDialog or the destructor ends it, and returns that
// result, or -1 when the window cannot be created. A dialog that already exists is shown again
// without being rebuilt.
int CDialog::DoModal(CHostWnd* owner) {
    if (!IsCreated() && !Create(owner)) return -1;
    setWindowModality(Qt::ApplicationModal);
    if (owner) {
        QRect r = rect();
        r.moveCenter(owner->ScreenRect().center());
        move(r.topLeft());
    }
    show();
    raise();
    activateWindow();
    QEventLoop loop;
    loop_ = &loop;
    result_ = kIdCancel;
    QPointer<CDialog> self(this);
    const int result = loop.exec();
    // The dialog may have been deleted inside the loop. If it survives, loop_ must be cleared,
    // because it points to a local variable of this call.
    if (self) {
        loop_ = nullptr;
        hide();
    }
    return result;
}

// Outside DoModal there is no loop to end, so this just stores the result and hides the dialog.
void CDialog::EndDialog(int result) {
    result_ = result;
    if (loop_) loop_->exit(result);
    hide();
}

void CDialog::DispatchCommand(CControl* control) {
    QPointer<CDialog> self(this);
    // Registered handlers run first, while the dialog is still open. For IDOK and IDCANCEL the
    // result set below replaces one that a handler passed to EndDialog, since the last exit code
    // counts.
    CHostWnd::DispatchCommand(control);
    if (!self) return;
    if (control->Name() == QLatin1String("IDOK")) EndDialog(kIdOk);
    if (control->Name() == QLatin1String("IDCANCEL")) EndDialog(kIdCancel);
}

// Both keys end the dialog directly, without clicking a control, so no command handlers run.
void CDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        EndDialog(kIdCancel);
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        EndDialog(kIdOk);
        return;
    }
    CHostWnd::keyPressEvent(event);
}

void CDialog::closeEvent(QCloseEvent* event) {
    EndDialog(kIdCancel);
    event->accept();
}

int RunMessageLoop(CHostWnd* mainWindow) {
    if (!mainWindow) return 0;
    QEventLoop loop;
    // The loop ends when the window object is destroyed; hiding or minimizing it does not end it.
    // DestroyWindow leads here through its deferred deletion.
    QObject::connect(mainWindow, &QObject::destroyed, &loop, [&loop] { loop.exit(0); });
    return loop.exec();
}

}  // namespace tarvel::toolkit
