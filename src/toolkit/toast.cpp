/*
 * Builds a toast window from the current layout, cuts and places its text, and lets a timer
 * destroy it. The layout id and the clock are process-wide settings read as a toast is shown, so a
 * change affects later toasts only. A running toast keeps a reference to its clock, which must
 * therefore outlive it.
 */
#include "toolkit/toast.h"

#include <chrono>
#include <utility>

#include "common/clock.h"
#include "services/logger.h"
#include "toolkit/accessible.h"
#include "toolkit/host_window.h"

namespace tarvel::toolkit {
namespace {

QString& Layout() {
    static QString layout = QStringLiteral("layout:dlg_anim_tip");
    return layout;
}

// Returns a reference to the pointer itself, so SetToastClock can replace it through this
// function.
common::IClock*& Clock() {
    static common::IClock* clock = &common::SystemClock();
    return clock;
}

}  // namespace

void SetToastClock(common::IClock& clock) { Clock() = &clock; }

void SetToastLayout(const QString& layoutId) { Layout() = layoutId; }

QString ToastLayout() { return Layout(); }

QString CutToastText(const QString& text, const QFontMetrics& metrics, int maxWidth, int* width) {
    const int whole = metrics.horizontalAdvance(text);
    if (whole <= maxWidth) {
        if (width) *width = whole;
        return text;
    }
    QString cut = text.left(text.size() - 1);
    // At 10 pixels a character, a 6-character text with maxWidth 35 stops at n = 4 (40 > 35) and
    // keeps 4 characters, while the reported width is 35.
    for (int n = 1; n < text.size(); ++n) {
        if (metrics.horizontalAdvance(text.left(n)) > maxWidth) {
            cut = text.left(n);
            break;
        }
    }
    if (width) *width = maxWidth;
    return cut;
}

CHostWnd* ShowToast(CHostWnd* owner, const QString& text) {
    if (text.isEmpty() || !owner) return nullptr;
    // Every toast of every view goes to the log as well: what the user was told stays readable.
    TARVEL_LOG(services::log::kInfo, "toast: " + text.toStdString());
    auto* toast = new CHostWnd(Layout());
    if (!toast->Create(owner)) {
        delete toast;
        return nullptr;
    }
    CControl* label = toast->FindChildByName(QStringLiteral("txt_tip"));
    static bool reported = false;
    // The flag is touched only when the label is missing, so the error is logged once per process;
    // the toast is still shown.
    if (!label && !std::exchange(reported, true)) {
        TARVEL_LOG(services::log::kError, ("layout " + Layout() + " has no control \"txt_tip\"").toStdString());
    }
    int width = 0;
    const QString shown = CutToastText(text, QFontMetrics(label ? label->font() : toast->font()), kToastMaxWidth, &width);
    if (label) label->SetText(shown);
    // The text must be set before this, as the window takes its width from the content.
    toast->setFixedSize(toast->ContentSize().width(), toast->height());
    toast->LayoutChildren();
    const QRect client = owner->rect();
    // QRect::bottom() is one less than the real edge, hence the + 1. An owner of 1000x600 and a
    // width of 200 give x = 414 and y = 463.
    toast->move((client.width() - width) / 2 + client.left() + 14, client.bottom() + 1 - 137);
    toast->setAttribute(Qt::WA_ShowWithoutActivating);
    toast->SetAttribute(QStringLiteral("role"), QStringLiteral("alert"));
    toast->ShowWindow();
    AnnounceAlert(toast);
    common::IClock& clock = *Clock();
    // A fixed deadline, so late or missed ticks do not lengthen the life by more than the wait for
    // the next tick.
    const auto end = clock.SteadyNow() + std::chrono::milliseconds(kToastLifeMs);
    toast->OnTimer([toast, &clock, end](int id) {
        if (id == kToastTimerId && clock.SteadyNow() >= end) toast->DestroyWindow();
    });
    toast->SetTimer(kToastTimerId, kToastTickMs);
    return toast;
}

}  // namespace tarvel::toolkit
