// One HTTP exchange as the simulator's handlers see it: the request that arrived and the reply to
// send. The servers (the only code that knows Beast) convert to and from these plain types, so the
// answering logic compiles without Asio.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::sim {

struct SimRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query
    std::string path;    // target without the query
    std::string query;   // after '?', empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    std::string peer;  // remote address, dotted
};

struct SimReply {
    int status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::string body;
    int delayMs = 0;        // wait this long before answering (or dropping)
    bool drop = false;       // close the connection without an answer
    uint64_t streamBytes = 0;  // when > 0 and body empty: send this many filler bytes
    // Called once when the exchange is over (answered, dropped or failed).
    std::function<void()> onDone;
};

using Handler = std::function<SimReply(const SimRequest&)>;

}  // namespace tarvel::sim
