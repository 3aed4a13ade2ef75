// Slow work runs on one new thread per operation, detached at once. The starting thread hands
// the new thread copies of the arguments (captured by value in the body); nobody joins it.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace tarvel::core {

// Starts body on a new thread held in handle only until it is detached. Returns false when the
// system cannot create a thread (the operation then does not run).
template <class Body>
bool StartOperation(std::thread& handle, Body&& body) {
    try {
        handle = std::thread(std::forward<Body>(body));
    } catch (const std::system_error&) {
        return false;
    }
    handle.detach();
    return true;
}

}  // namespace tarvel::core
