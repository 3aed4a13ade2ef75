/*
 * Hands a non-empty link, converted from UTF-8, to the toolkit.
 */
#include "ui/view_util.h"

#include "toolkit/control.h"

namespace tarvel::ui {
void OpenLink(const std::string& url) {
    if (!url.empty()) toolkit::OpenUrl(Widen(url));
}

}  // namespace tarvel::ui
