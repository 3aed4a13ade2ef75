// Toasts: short messages over the bottom of the main window that go away by themselves.
#pragma once

#include <QFontMetrics>
#include <QString>

namespace tarvel::common {
class IClock;
}

namespace tarvel::toolkit {

class CHostWnd;

inline constexpr int kToastTimerId = 100;
inline constexpr int kToastLifeMs = 3000;
inline constexpr int kToastMaxWidth = 800;
// How often a toast looks at its clock to see whether its life is over.
inline constexpr int kToastTickMs = 50;

// The toast layout (start-up sets "layout:dlg_anim_tip").
void SetToastLayout(const QString& layoutId);
QString ToastLayout();

// The clock toasts measure their life on (the system clock unless set; tests hand in their own).
void SetToastClock(common::IClock& clock);

// The text a toast shows and the width used to place it. A text up to maxWidth pixels wide is
// kept whole with its own width. A wider one is cut to the first prefix wider than maxWidth (or
// the text less its last character when no shorter prefix is that wide), width maxWidth.
QString CutToastText(const QString& text, const QFontMetrics& metrics, int maxWidth, int* width);

// Shows text in a new toast over owner: a child window centred 14 pixels right of the middle,
// its top 137 pixels above the owner's bottom, top-most, not activated; it destroys itself
// once kToastLifeMs have passed on the toast clock (timer kToastTimerId looks every kToastTickMs).
// Several toasts may show at once. Nothing for an empty text (nullptr).
CHostWnd* ShowToast(CHostWnd* owner, const QString& text);

}  // namespace tarvel::toolkit
