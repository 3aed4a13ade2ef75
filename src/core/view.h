// The only road from the model back to the views. The model calls these on its worker threads;
// an implementation only hands the code to its own thread (a posted message) and reads details
// from the model's response store later.
#pragma once

#include <string>

#include "vocabulary/vocabulary.h"

namespace tarvel::core {

class IView {
public:
    virtual ~IView() = default;
    // Sign-in result to the login view; text is always empty and extra 0.
    virtual void OnLoginNotify(vocabulary::LoginNotify /*code*/, const std::string& /*text*/, int /*extra*/) {}
    // Every other result, to the main view (and the site configuration also to the login view).
    virtual void OnMainNotify(vocabulary::MainNotify /*code*/, int /*extra*/) {}
};

}  // namespace tarvel::core
