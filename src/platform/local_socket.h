// A local (AF_UNIX) stream socket for one-line requests between copies of the program, such as a
// second copy asking the running one to show its window. Only processes of the same user are
// heard (peer credentials are checked), and the socket lives in the per-user runtime folder.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "vocabulary/result.h"

namespace tarvel::platform {

// RuntimeFolder() + "/" + kInstanceGuid + ".sock" (empty when there is no runtime folder).
std::string InstanceSocketPath();

class CLocalSocketServer {
public:
    using LineHandler = std::function<void(const std::string& line)>;

    CLocalSocketServer() = default;
    ~CLocalSocketServer() { Stop(); }
    CLocalSocketServer(const CLocalSocketServer&) = delete;
    CLocalSocketServer& operator=(const CLocalSocketServer&) = delete;

    // Listens on path (a stale socket file there is replaced: start the server only while holding
    // the instance lock). Every line received (without its line end, at most 4096 bytes) is passed
    // to onLine on the server's own thread; onLine must not call Stop (it would wait for itself).
    vocabulary::Result Start(const std::string& path, LineHandler onLine);
    // Stops the thread and removes the socket file.
    void Stop();
    bool Running() const { return listenFd_ >= 0; }

private:
    void Run();

    std::string path_;
    LineHandler onLine_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

// Connects to path and sends line + "\n". Failed, with the reason, when nobody listens.
vocabulary::Result SendLocalLine(const std::string& path, const std::string& line,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace tarvel::platform
