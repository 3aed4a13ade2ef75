// Message boxes (start-up failures, "程序已经运行!").
#pragma once

#include <QString>

class QWidget;

namespace tarvel::toolkit {

inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbOkCancel = 0x1;
inline constexpr unsigned kMbYesNo = 0x4;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconQuestion = 0x20;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;
// With kMbYesNo: "No" is the default button (Enter answers No).
inline constexpr unsigned kMbDefaultNo = 0x100;

inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// Runs a modal message box; returns the button pressed (kIdOk or kIdCancel of host_window.h, kIdYes,
// kIdNo). Its buttons speak the current language (the tables' "common" context); assistive
// technologies meet it as a dialog named by its caption.
int MessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned type = kMbOk);

}  // namespace tarvel::toolkit
