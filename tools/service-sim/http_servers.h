// The simulator's HTTP servers: the HTTPS API, the plain-HTTP control endpoint and the origin
// page. This is the only file that knows Boost.Beast; every answer comes from a Handler.
#pragma once

#include <memory>
#include <string>

#include "exchange.h"

namespace tarvel::sim {

class CHttpServers {
public:
    CHttpServers();
    ~CHttpServers();
    CHttpServers(const CHttpServers&) = delete;
    CHttpServers& operator=(const CHttpServers&) = delete;

    // Opens a TLS listener with the certificate chain and key files (port 0: any free port);
    // *bound receives the port.
    bool AddTls(const std::string& address, int port, const std::string& certFile,
                const std::string& keyFile, Handler handler, int* bound, std::string* error);
    // Opens a plain-HTTP listener.
    bool AddPlain(const std::string& address, int port, Handler handler, int* bound, std::string* error);
    // Serves every listener on this many threads (returns at once).
    void Run(int threads);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::sim
