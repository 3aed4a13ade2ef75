// The origin page server: a small plain-HTTP site that demos and tests fetch through proxies.
#pragma once

#include "exchange.h"

namespace tarvel::sim {

// "GET /" answers a short text naming the simulator; "/bytes?n=N" answers N filler bytes;
// anything else 404.
SimReply AnswerOrigin(const SimRequest& request);

// The text of "GET /".
inline constexpr const char* kOriginText = "tarvel-sim origin page\n";

}  // namespace tarvel::sim
