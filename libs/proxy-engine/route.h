// Where a listener sends its new connections. Replaced as a whole when the listener is retargeted;
// open sessions keep the one they started with.
#pragma once

#include <utility>  // before Asio (Boost 1.74 under C++20)

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tarvel::engine {

struct CRoute {
    boost::asio::ip::tcp::endpoint upstream;
    std::string user;
    std::string password;
    bool httpUpstream = false;
    int handshakeTimeoutMs = 10000;
    int connectTimeoutMs = 15000;
    int idleTimeoutMs = 60000;
    int halfcloseTimeoutMs = 30000;
    int maxConnsPerPeer = 512;
};

}  // namespace tarvel::engine
