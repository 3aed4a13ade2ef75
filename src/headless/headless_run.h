// `tarvel --headless`: the client without a window, for machines without a desktop.
#pragma once

#include <memory>

#include "core/model.h"
#include "headless/headless_options.h"

namespace tarvel::headless {

// Runs the headless client on the calling thread with the model that process entry made (and
// stored in the controller); anotherCopyRuns: the single-instance lock is held by another copy.
// Ends the process with one of the statuses of headless_options.h once the log is flushed; the
// model's and the libraries' threads are never joined (relays live until the process ends), so
// nothing is torn down under them.
[[noreturn]] void RunHeadless(const std::shared_ptr<core::CModel>& model, const HeadlessOptions& options,
                              bool anotherCopyRuns);

}  // namespace tarvel::headless
