// Installs the crash handler and crashes the way its first argument says.
//   crash_crasher MODE PROGRAM_FOLDER
// Built without optimisation and with frame pointers, so the crashing functions keep their own
// frames and names.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "services/crash_handler.h"

using tarvel::services::CrashInfoRecord;

__attribute__((noinline)) void CrashByNullWrite() {
    int* volatile target = nullptr;
    *target = 42;
}

__attribute__((noinline)) void CrashByAbort() { std::abort(); }

__attribute__((noinline)) int CrashByDivision(int divisor) {
    volatile int d = divisor;
    return 1000 / d;
}

__attribute__((noinline)) int Recurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth < 0) return 0;  // never: depth only grows
    return Recurse(depth + 1) + pad[0];
}

__attribute__((noinline)) void CallThroughNull() {
    void (*volatile function)() = nullptr;
    function();
}

// The frame pointer points at unmapped memory when the fault comes, so unwinding the stack
// faults too.
__attribute__((noinline)) void CrashWithSmashedFramePointer() {
    asm volatile("mov $0x1000, %%rbp\n\tmovl $0, 0" ::: "memory");
}

// Both threads fault as close together as the scheduler allows.
__attribute__((noinline)) void CrashTwoThreads() {
    std::atomic<int> ready{0};
    auto body = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        CrashByNullWrite();
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: crash_crasher MODE PROGRAM_FOLDER\n");
        return 2;
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const std::string mode = argv[1];
    tarvel::platform::SetProgramFolderForTesting(argv[2]);

    CrashInfoRecord record = tarvel::services::ClientCrashInfoRecord();
    if (mode == "reserved") {
        std::strcpy(record.reserved1, "first reserved text");
        std::strcpy(record.reserved2, "second reserved text");
    }
    if (!tarvel::services::InstallCrashHandler(record)) return 3;

    if (mode == "null" || mode == "reserved") CrashByNullWrite();
    if (mode == "abort") CrashByAbort();
    if (mode == "fpe") return CrashByDivision(0);
    if (mode == "overflow") return Recurse(0);
    if (mode == "threads") CrashTwoThreads();
    if (mode == "call-null") CallThroughNull();
    if (mode == "smashed") CrashWithSmashedFramePointer();
    if (mode == "none") return 0;
    return 4;
}
