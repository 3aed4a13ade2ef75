// Per-thread pools of splice pipes and copy buffers. A tunnel borrows one only while bytes are
// moving and gives it back as soon as its direction is drained, so an idle tunnel holds nothing
// but its two sockets. Each engine thread has its own pools: no locks.
#pragma once

#include <cstddef>

namespace tarvel::engine {

constexpr size_t kPipeSize = 1024 * 1024;  // asked of the kernel; the default 64 KiB if refused
constexpr size_t kCopyBufferSize = 64 * 1024;

struct CPipe {
    int r = -1;
    int w = -1;
    bool Open() const { return r >= 0; }
};

// A pipe from this thread's pool, or a new one; false when none can be made (file table full).
bool AcquirePipe(CPipe& pipe);
// Back to the pool when it is empty (clean), closed otherwise. Leaves pipe closed.
void ReleasePipe(CPipe& pipe, bool clean);

// A copy buffer of kCopyBufferSize bytes, for sockets that cannot splice.
char* AcquireBuffer();
void ReleaseBuffer(char*& buffer);

}  // namespace tarvel::engine
