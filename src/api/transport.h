// The one road to the service: one HTTP exchange at a time, process-wide, over libcurl.
#pragma once

#include <string>

namespace tarvel::api {

struct TransportResult {
    bool ok = false;
    // ok: the answer body (any HTTP status), as UTF-8 text. Not ok: the failure text, which starts
    // "url=" + URL + ", error info=" and never carries request data (body, token, TLS records).
    std::string text;
};

// Sends one request: a POST of body when body is not empty, a GET otherwise, always with the four
// fixed headers. Blocks; callable from any thread; exchanges never overlap. libcurl's global
// initialisation is the process entry's job.
TransportResult PostForm(const std::string& url, const std::string& body);

// PostForm for the endpoint functions: out receives the text whatever the outcome.
bool HttpRequest(std::string& out, const std::string& url, const std::string& body);

}  // namespace tarvel::api
