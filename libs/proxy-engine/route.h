// Where a listener sends its new connections. Replaced as a whole when the listener is retargeted;
// open sessions keep the one they started with. The figures belong to the route: a listener
// retargeted to another proxy reports that proxy's connections and bytes from zero, while the
// sessions still open to the old one add to the old figures, which nobody reports any more.
//
// A session asks its route for the route of each upstream dial once it knows the target (Pick): a
// relay's route is its own answer; a pool's route holds the timeouts and the pool's own figures,
// and its chooser picks a proxy of the pool.
#pragma once

#include <utility>  // before Asio (Boost 1.74 under C++20)

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "listener_stats.h"
#include "protocol.h"

namespace tarvel::engine {

struct CRoute;

// Picks the route of one upstream dial among several proxies.
class CRouteChooser {
public:
    virtual ~CRouteChooser() = default;
    // Null when no proxy can take the tunnel now (every one is down, or the only one up is avoid:
    // a proxy that has just failed this tunnel).
    virtual std::shared_ptr<const CRoute> Choose(const Target& target, const CRoute* avoid = nullptr) = 0;
};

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
    // Set on a pool's route only.
    std::shared_ptr<CRouteChooser> chooser;
};

// The route of a dial to target from a session that was accepted on route `self` (shared by the
// caller); null when no proxy can take it.
inline std::shared_ptr<const CRoute> Pick(const std::shared_ptr<const CRoute>& self, const Target& target,
                                          const CRoute* avoid = nullptr) {
    return self->chooser ? self->chooser->Choose(target, avoid) : self;
}

}  // namespace tarvel::engine
