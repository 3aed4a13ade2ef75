// Where a listener sends its new connections. Replaced as a whole when the listener is retargeted;
// open sessions keep the one they started with. The figures belong to the route: a listener
// retargeted to another proxy reports that proxy's connections and bytes from zero, while the
// sessions still open to the old one add to the old figures, which nobody reports any more.
#pragma once

#include <utility>  // before Asio (Boost 1.74 under C++20)

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "listener_stats.h"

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
    // Never null; shared by the routes of one proxy (the same upstream, user and password).
    std::shared_ptr<CListenerStats> stats = std::make_shared<CListenerStats>();
};

}  // namespace tarvel::engine
