// While one of these lives, every file write of this process fails beyond a few bytes (EFBIG), as
// on a full disk; the limit before it comes back when it goes.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace tarvel::testing {

class CFailingWrites {
public:
    CFailingWrites() {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit tiny = saved_;
        tiny.rlim_cur = 16;
        active_ = ::setrlimit(RLIMIT_FSIZE, &tiny) == 0;
    }
    ~CFailingWrites() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
    CFailingWrites(const CFailingWrites&) = delete;
    CFailingWrites& operator=(const CFailingWrites&) = delete;
    bool Active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

}  // namespace tarvel::testing
