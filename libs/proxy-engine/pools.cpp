#include "pools.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace tarvel::engine {

namespace {

// Enough to serve the tunnels that move data at the same moment on one thread; beyond that, pipes
// and buffers are freed instead of kept.
constexpr size_t kKeepPipes = 32;
constexpr size_t kKeepBuffers = 8;

struct CPools {
    std::vector<CPipe> pipes;
    std::vector<char*> buffers;
    ~CPools() {
        for (CPipe& p : pipes) {
            ::close(p.r);
            ::close(p.w);
        }
        for (char* b : buffers) delete[] b;
    }
};

CPools& Pools() {
    thread_local CPools pools;
    return pools;
}

}  // namespace

bool AcquirePipe(CPipe& pipe) {
    auto& pool = Pools().pipes;
    if (!pool.empty()) {
        pipe = pool.back();
        pool.pop_back();
        return true;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    ::fcntl(fds[1], F_SETPIPE_SZ, int(kPipeSize));  // best effort: the default size works too
    pipe.r = fds[0];
    pipe.w = fds[1];
    return true;
}

void ReleasePipe(CPipe& pipe, bool clean) {
    if (!pipe.Open()) return;
    // A pipe that is closed anyway does not touch the pool: a session destroyed off its thread
    // (at the end of the process) must not create or reach another thread's pool.
    if (auto* pool = clean ? &Pools().pipes : nullptr; pool && pool->size() < kKeepPipes) {
        pool->push_back(pipe);
    } else {
        ::close(pipe.r);
        ::close(pipe.w);
    }
    pipe = CPipe{};
}

char* AcquireBuffer() {
    auto& pool = Pools().buffers;
    if (pool.empty()) return new char[kCopyBufferSize];
    char* b = pool.back();
    pool.pop_back();
    return b;
}

void ReleaseBuffer(char*& buffer) {
    if (!buffer) return;
    auto& pool = Pools().buffers;
    if (pool.size() < kKeepBuffers) pool.push_back(buffer);
    else delete[] buffer;
    buffer = nullptr;
}

}  // namespace tarvel::engine
