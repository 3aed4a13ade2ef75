// Each step of the headless client as one line on standard error ("tarvel: ...") and the same
// text in the log. Never give it a password or a token.
#pragma once

#include <string>

namespace tarvel::headless {

void ReportStep(const std::string& text);
// A step that went wrong: the same line, logged as an error.
void ReportFailure(const std::string& text);

}  // namespace tarvel::headless
