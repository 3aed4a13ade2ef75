#include "origin.h"

#include <cstdlib>

#include "form.h"

namespace tarvel::sim {

SimReply AnswerOrigin(const SimRequest& request) {
    SimReply reply;
    reply.content_type = "text/plain; charset=utf-8";
    if (request.path == "/") {
        reply.body = kOriginText;
        return reply;
    }
    if (request.path == "/bytes") {
        const std::string n = FormValue(ParseForm(request.query), "n", "0");
        if (n.empty() || n.size() > 15 || n.find_first_not_of("0123456789") != std::string::npos) {
            reply.status = 400;
            reply.body = "n must be a number of bytes\n";
            return reply;
        }
        reply.content_type = "application/octet-stream";
        reply.stream_bytes = std::strtoull(n.c_str(), nullptr, 10);
        return reply;
    }
    reply.status = 404;
    reply.body = "not found\n";
    return reply;
}

}  // namespace tarvel::sim
