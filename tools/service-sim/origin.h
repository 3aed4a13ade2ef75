// The origin page server: a small plain-HTTP site that demos and tests fetch through proxies.
#pragma once

#include <string>

#include "exchange.h"

namespace tarvel::sim {

// "GET /" answers a short text naming the simulator; "/bytes?n=N" answers N filler bytes;
// "/update/NAME" a file of updateDir; anything else 404.
SimReply AnswerOrigin(const SimRequest& request, const std::string& updateDir);

// A file under root named by relative (percent-encoded; backslashes count as slashes), for the
// update packages. Absolute names and names with a ".." part are refused (404).
SimReply AnswerFile(const std::string& root, const std::string& relative);

// The text of "GET /".
inline constexpr const char* kOriginText = "tarvel-sim origin page\n";

}  // namespace tarvel::sim
