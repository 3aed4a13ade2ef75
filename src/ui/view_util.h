// Small helpers every view uses: the one model, text conversions between the model's narrow
// texts (UTF-8 here) and window texts, opening links, saving a setting.
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "core/model.h"

namespace tarvel::ui {

inline std::shared_ptr<core::CModel> Model() { return core::CController::Instance()->Model(); }

// Narrow text of the model shown in a window, and a window text handed to the model.
inline QString Widen(const std::string& text) { return QString::fromStdString(text); }
inline std::string Narrow(const QString& text) { return text.toStdString(); }

// Opens a link through the toolkit's opener; an empty link opens nothing.
void OpenLink(const std::string& url);

}  // namespace tarvel::ui
