// A failure-injection seam for the pump's socket calls, for tests: the n-th call of one kind from
// the moment it is armed fails with a chosen errno (or throws, as a handler that throws would).
// Disarmed, each call costs one relaxed atomic load.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tarvel::engine {

enum class PumpCall : uint8_t {
    kRecv,       // copy mode: socket into the buffer
    kSend,       // copy mode: buffer out to the socket
    kSpliceIn,   // socket into the pipe
    kSpliceOut,  // pipe out to the socket
};

// Fails the nth (1 = the next) call of kind call with error; error 0 makes that call throw a
// std::runtime_error("injected pump failure") instead. One fault at a time; it fires once.
void ArmPumpFault(PumpCall call, uint64_t nth, int error);
// True when the armed fault had not fired yet.
bool DisarmPumpFault();

namespace pumpfault {
extern std::atomic<bool> g_armed;
// Counts the call; true (with errno set) when it is the one to fail.
bool Hit(PumpCall call);
}  // namespace pumpfault

// The pump's socket calls, each through the seam.
inline bool PumpFaultHit(PumpCall call) {
    return pumpfault::g_armed.load(std::memory_order_relaxed) && pumpfault::Hit(call);
}
inline ssize_t PumpRecv(int fd, char* buffer, size_t n) {
    return PumpFaultHit(PumpCall::kRecv) ? -1 : ::recv(fd, buffer, n, 0);
}
inline ssize_t PumpSend(int fd, const char* data, size_t n) {
    return PumpFaultHit(PumpCall::kSend) ? -1 : ::send(fd, data, n, MSG_NOSIGNAL);
}
// call is kSpliceIn or kSpliceOut.
inline ssize_t PumpSplice(PumpCall call, int in, int out, size_t n) {
    return PumpFaultHit(call) ? -1 : ::splice(in, nullptr, out, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

}  // namespace tarvel::engine
