// The relay engine: a small fixed pool of threads, each running its own io_context, and the
// listeners opened by StartIp. Lives until the process ends.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::engine {

struct StartRequest {
    std::string_view user, password, ip, port, listenAddr, listenPort;
};

// StartIp's results.
enum StartResult { kStarted = 0, kBadArgument = 1, kCannotListen = 2, kInternalFault = 3 };

int StartRelay(const StartRequest& request);

// A pool port: members are "host TAB port TAB user TAB password" lines, strategy "rr", "ha", "lha"
// or "dh". A pool listening there already gets the new members and strategy in place; a relay
// listening there stays (kCannotListen).
struct PoolRequest {
    std::string_view listenAddr, listenPort, members, strategy;
};
int StartProxyPool(const PoolRequest& request);
// The health checker's word on a pool's member (0-based): 0 done, 1 no pool there or no such member.
int SetPoolMember(std::string_view listenAddr, std::string_view listenPort, int index, bool up, int latencyMs);
// The pool's state text (CProxyPool::AppendState); empty when no pool listens there. False for a
// bad address.
bool PoolState(std::string_view listenAddr, std::string_view listenPort, std::string& text);
// 0 when a listener was stopped, 1 when nothing listened there.
int StopRelay(std::string_view listenAddr, std::string_view listenPort);
// The state text of the listener at listen_addr:listen_port, or of every listener when both are
// empty: one StateLine per listener (none for an address nobody listens on). False for a bad address.
bool RelayState(std::string_view listenAddr, std::string_view listenPort, std::string& text);

}  // namespace tarvel::engine
