// One loopback port that speaks both HTTPS and plain HTTP, as a real update server does on 443
// and 80 of one host: each connection goes to the simulator's HTTPS API when its first byte opens
// a TLS handshake, otherwise to its plain-HTTP origin. The client's second pass only swaps the
// scheme, so both passes must find the same host and port.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvel::testing {

class CPortMux {
public:
    CPortMux(int tlsPort, int plainPort);
    ~CPortMux();
    CPortMux(const CPortMux&) = delete;
    CPortMux& operator=(const CPortMux&) = delete;

    int Port() const { return port_; }  // 0 when it could not listen
    int TlsConnections() const { return tls_.load(); }
    int PlainConnections() const { return plain_.load(); }

private:
    void Accept();
    void Serve(int client);

    int tlsPort_, plainPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> tls_{0}, plain_{0};
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tarvel::testing
