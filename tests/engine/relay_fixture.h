// Real parts for the engine's tests: a keep-alive HTTP origin of our own, child processes
// (microsocks, tinyproxy, curl), raw loopback sockets, and the engine library loaded from a folder
// of its own (with its own config.dat).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace tarvel::enginetest {

// A port that was free a moment ago on 127.0.0.1.
int FreePort();
// True once something accepts on 127.0.0.1:port (waits up to 5 s).
bool WaitForPort(int port);

// The byte stream the origin serves for "/bytes?n=N": xorshift64 words from a fixed seed.
class CPattern {
public:
    void Fill(char* out, size_t n);
    // Checks the next n bytes against the stream; false at the first difference.
    bool Check(const char* in, size_t n);

private:
    uint64_t Next();
    uint64_t state_ = 0x9E3779B97F4A7C15ull;
    uint64_t word_ = 0;
    int left_ = 0;  // bytes of word_ not yet used
};

// HTTP/1.1 origin on 127.0.0.1 with keep-alive, one thread per connection:
//   GET /          -> 200 "origin NAME"
//   GET /bytes?n=N -> 200 with N bytes of CPattern
//   POST /echo     -> 200 "NAME got N bytes: <first 64 bytes>" (Content-Length or chunked body)
// Its raw port reads until the peer ends its side, then answers "read N bytes" and closes.
// An origin with split writes sends each answer's head and body in two writes with Nagle's
// algorithm on, as file servers do: a peer that holds the connection open after the answer then
// sees the body only once the head is acknowledged.
class COrigin {
public:
    enum class Writes { Joined, Split };
    // What the HTTP port saw of one connection: the Connection header of each request in turn (in
    // lower case, "" when there was none), and whether the connection has ended since.
    struct CSeenConnection {
        std::vector<std::string> connectionHeaders;
        bool ended = false;
    };

    explicit COrigin(std::string name, Writes writes = Writes::Joined);
    ~COrigin();
    int Port() const { return port_; }
    int RawPort() const { return rawPort_; }
    // Connections accepted so far on the HTTP port.
    int Connections() const { return connections_.load(); }
    // The HTTP port's connections in the order they were accepted.
    std::vector<CSeenConnection> Seen();

private:
    void Serve(int listen_fd, bool raw);
    void HandleHttp(int fd, size_t seen);
    void HandleRaw(int fd);

    std::string name_;
    Writes writes_;
    std::vector<CSeenConnection> seen_;  // under mutex_
    int listenFd_ = -1, rawFd_ = -1;
    int port_ = 0, rawPort_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<int> openFds_;
    std::vector<std::thread> threads_;
};

// A child process, ended with SIGTERM (then SIGKILL) when this goes away.
class CChild {
public:
    CChild() = default;
    explicit CChild(const std::vector<std::string>& argv);
    ~CChild();
    CChild(CChild&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    CChild& operator=(CChild&& o) noexcept;
    pid_t Pid() const { return pid_; }
    void Stop();

private:
    pid_t pid_ = -1;
};

// Runs a program to its end; returns its exit code (-1 when it could not run) and its stdout.
int RunCapture(const std::vector<std::string>& argv, std::string& out, std::string* err = nullptr);

// A temporary folder, removed with its files.
class CTempDir : public tarvel::testing::CTempFolder {
public:
    std::string Write(const std::string& name, const std::string& text) const;
};

// microsocks with -u/-P on a free loopback port.
struct CMicrosocks {
    CMicrosocks(const std::string& user, const std::string& pass);
    int port;
    CChild child;
};

// tinyproxy with BasicAuth on a free loopback port, from a temporary config file.
struct CTinyproxy {
    CTinyproxy(const std::string& user, const std::string& pass);
    CTempDir dir;
    int port;
    CChild child;
};

// A small SOCKS5 upstream of our own with username/password: copies through 64 KiB buffers (fast
// enough for bulk tests) and passes a half-close on (microsocks ends both directions when one side
// ends). Thread per connection; targets on 127.0.0.1 only.
class CSocksUpstream {
public:
    CSocksUpstream(std::string user, std::string pass);
    ~CSocksUpstream();
    int Port() const { return port_; }

private:
    void Handle(int fd);
    std::string user_, pass_;
    int listenFd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> openFds_;
    std::vector<std::thread> threads_;
};

// The engine library, copied into a folder of its own beside an optional config.dat, and loaded.
class CEngineLib {
public:
    explicit CEngineLib(const std::string& config_dat = "");
    ~CEngineLib();
    bool Loaded() const { return start_ && stop_; }
    const std::string& Folder() const { return dir_.Path(); }

    int StartIp(const std::string& user, const std::string& pass, const std::string& ip, const std::string& port,
                const std::string& listen_addr, const std::string& listen_port);
    int StopIp(const std::string& listen_addr, const std::string& listen_port);
    // Starts a relay on a free loopback port to 127.0.0.1:upstream_port; returns the port (0 on failure).
    int Relay(int upstream_port, const std::string& user, const std::string& pass);

private:
    using StartFn = int (*)(const char*, int, const char*, int, const char*, int, const char*, int, const char*, int,
                            const char*, int);
    using StopFn = int (*)(const char*, int, const char*, int);
    CTempDir dir_;
    void* handle_ = nullptr;
    StartFn start_ = nullptr;
    StopFn stop_ = nullptr;
};

// A blocking loopback TCP client with a receive time-out.
class CClient {
public:
    explicit CClient(int port, int timeout_ms = 5000);
    ~CClient();
    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    bool Send(const std::string& data);
    void ShutdownWrite();
    // Reads exactly n bytes (false on end, error or time-out).
    bool ReadExact(size_t n, std::string& out);
    // Reads until the peer closes (or errors / times out); true when it was a clean end or reset.
    bool ReadToEnd(std::string& out);
    // Reads up to and including "\r\n\r\n".
    bool ReadHead(std::string& out);

private:
    int fd_ = -1;
};

// SOCKS5 handshake without authentication to 127.0.0.1:target_port; returns the reply code
// (-1 when the relay closed or answered something else).
int Socks5Connect(CClient& c, const std::string& host, int target_port);
// A minimal HTTP/1.1 GET through an open tunnel; returns the body ("" on failure).
std::string HttpGet(CClient& c, const std::string& path, const std::string& host = "x");

// curl's path.
std::string Curl();

}  // namespace tarvel::enginetest
