// The simulator's own upstream proxies, which the proxies it lists point at: SOCKS5 with
// username/password authentication (RFC 1929) and HTTP with Basic proxy authorization (CONNECT
// tunnels and absolute-URI requests). One thread per connection; bytes move with splice(2).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::sim {

struct UpstreamCounters {
    std::atomic<uint64_t> socks5Accepted{0};  // authenticated and connected
    std::atomic<uint64_t> socks5Refused{0};   // wrong or missing credentials
    std::atomic<uint64_t> httpAccepted{0};
    std::atomic<uint64_t> httpRefused{0};
    std::atomic<uint64_t> connectFailed{0};   // authenticated, but the target did not answer
    std::atomic<uint64_t> bytesRelayed{0};
};

class CUpstreamProxies {
public:
    using Credentials = std::vector<std::pair<std::string, std::string>>;  // user, password

    // Opens both listeners on address (port 0: any free port) and starts accepting.
    bool Start(const std::string& address, int socks5Port, int httpPort, Credentials accepted,
               std::string* error);

    int Socks5Port() const { return socks5Port_; }
    int HttpPort() const { return httpPort_; }
    const UpstreamCounters& Counters() const { return counters_; }

private:
    void AcceptLoop(int listener, bool socks5);
    void ServeSocks5(int client);
    void ServeHttp(int client);
    bool Accepts(const std::string& user, const std::string& password) const;

    Credentials accepted_;
    int socks5Port_ = 0;
    int httpPort_ = 0;
    std::atomic<int> openConnections_{0};
    UpstreamCounters counters_;
};

}  // namespace tarvel::sim
