// What assistive technologies (screen readers over the desktop's accessibility bus) learn about
// the toolkit's controls: one accessible interface for every control, with a role from its kind,
// a name from its text (or its label, its tip, the texts it holds), a description, its states
// and its actions. Installed once by InitToolkit; inert while no assistive technology listens.
#pragma once

#include <QString>

namespace tarvel::toolkit {

class CControl;

// Installs the interface factory (idempotent).
void InstallAccessibility();

// The name a control is announced by, in the current language (empty for plain panels).
QString AccessibleName(const CControl* control);
// The longer description (an edit's placeholder, a control's tip when the name is its text).
QString AccessibleDescription(const CControl* control);

// Tells listeners that a control's name or state changed (a text set, a box checked).
void NotifyAccessibleName(CControl* control);
void NotifyAccessibleState(CControl* control);
// Announces a shown alert (a toast) to the listeners.
void AnnounceAlert(CControl* control);

}  // namespace tarvel::toolkit
