// The open sessions of one listener, so that stopping the listener closes its tunnels.
#pragma once

#include <mutex>

#include "listener_stats.h"

namespace tarvel::engine {

class CSession;

class CSessionSet {
public:
    // False once CloseAll has run: the session must not start.
    bool Add(CSession* s);
    void Remove(CSession* s);
    // Asks every session to close on its own thread; later Adds fail.
    void CloseAll();

    CListenerStats stats;

private:
    std::mutex mutex_;
    CSession* head_ = nullptr;
    bool closed_ = false;
};

}  // namespace tarvel::engine
