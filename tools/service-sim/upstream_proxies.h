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
    std::atomic<uint64_t> socks5_accepted{0};  // authenticated and connected
    std::atomic<uint64_t> socks5_refused{0};   // wrong or missing credentials
    std::atomic<uint64_t> http_accepted{0};
    std::atomic<uint64_t> http_refused{0};
    std::atomic<uint64_t> connect_failed{0};   // authenticated, but the target did not answer
    std::atomic<uint64_t> bytes_relayed{0};
};

class CUpstreamProxies {
public:
    using Credentials = std::vector<std::pair<std::string, std::string>>;  // user, password

    // Opens both listeners on address (port 0: any free port) and starts accepting.
    bool Start(const std::string& address, int socks5_port, int http_port, Credentials accepted,
               std::string* error);

    int Socks5Port() const { return socks5_port_; }
    int HttpPort() const { return http_port_; }
    const UpstreamCounters& Counters() const { return counters_; }

private:
    void AcceptLoop(int listener, bool socks5);
    void ServeSocks5(int client);
    void ServeHttp(int client);
    bool Accepts(const std::string& user, const std::string& password) const;

    Credentials accepted_;
    int socks5_port_ = 0;
    int http_port_ = 0;
    std::atomic<int> open_connections_{0};
    UpstreamCounters counters_;
};

}  // namespace tarvel::sim
