/*
 * Answers the origin's requests: a fixed text at the root, update files from a folder, and a byte
 * stream of a requested length. AnswerOrigin picks by path and leaves files to AnswerFile.
 */
#include "origin.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "form.h"

namespace tarvel::sim {

SimReply AnswerOrigin(const SimRequest& request, const std::string& updateDir) {
    SimReply reply;
    reply.contentType = "text/plain; charset=utf-8";
    if (request.path == "/") {
        reply.body = kOriginText;
        return reply;
    }
    if (request.path.rfind("/update/", 0) == 0) return AnswerFile(updateDir, request.path.substr(8));
    if (request.path == "/bytes") {
        const std::string n = FormValue(ParseForm(request.query), "n", "0");
        // Fifteen digits at most, so the value always fits in 64 bits. A missing n becomes "0".
        if (n.empty() || n.size() > 15 || n.find_first_not_of("0123456789") != std::string::npos) {
            reply.status = 400;
            reply.body = "n must be a number of bytes\n";
            return reply;
        }
        reply.contentType = "application/octet-stream";
        reply.streamBytes = std::strtoull(n.c_str(), nullptr, 10);
        return reply;
    }
    reply.status = 404;
    reply.body = "not found\n";
    return reply;
}

// The reply starts as a 404, so each early return refuses with the same answer. An empty root
// refuses everything.
SimReply AnswerFile(const std::string& root, const std::string& relative) {
    SimReply reply;
    reply.contentType = "text/plain; charset=utf-8";
    reply.status = 404;
    reply.body = "not found\n";
    // Decoding and the slash change come before the checks, which must see the name as it will be
    // opened.
    std::string name = PercentDecode(relative);
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (root.empty() || name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return reply;
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == "..") return reply;
    }
    std::ifstream in(root + "/" + name, std::ios::binary);
    if (!in) return reply;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return reply;
    reply.status = 200;
    reply.body = content.str();
    const bool xml = name.size() >= 4 && name.compare(name.size() - 4, 4, ".xml") == 0;
    reply.contentType = xml ? "text/xml; charset=utf-8" : "application/octet-stream";
    return reply;
}

}  // namespace tarvel::sim
