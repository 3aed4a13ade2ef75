#include "services/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/paths.h"
#include "services/crash_block.h"
#include "services/encodings.h"
#include "services/logger.h"
#include "services/settings.h"

extern char** environ;

namespace tarvel::services {
namespace {

namespace cb = crash_block;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr std::size_t kReportTextCapacity = 1024;
constexpr std::size_t kPageSize = 4096;

// Everything the crash block points at, so it all lies below 4 GiB.
struct Arena {
    alignas(16) unsigned char block[cb::kSize];
    cb::CrashExceptionInfo exception;
    cb::CrashFrames frames;
    char reportText[kReportTextCapacity + 2];
};

// The arena mapping: a guard page, the alternate signal stack above it, then the arena.
constexpr std::size_t RoundUp(std::size_t n) { return (n + kPageSize - 1) / kPageSize * kPageSize; }
constexpr std::size_t kMappingSize = kPageSize + kAltStackSize + RoundUp(sizeof(Arena));

// Prepared at install time; the handler only reads it.
struct HandlerState {
    CrashInfoRecord record{};
    Arena* arena = nullptr;
    unsigned char* altStack = nullptr;
    std::uint32_t reportTextLength = 0;
    char16_t executableNameWide[cb::kTextField] = {};
    char reporterPath[4096] = {};
    char pidArgument[32] = {};
    char contextArgument[32] = {};
    char* argv[4] = {};
    int doneRead = -1;   // the handler waits on this
    int doneWrite = -1;  // the reporter inherits this one
    int goRead = -1;     // the reporter's child waits on this before it starts the reporter
    int goWrite = -1;
};

HandlerState g_state;
std::mutex g_installMutex;
bool g_installed = false;
// Thread id of the first crashing thread; 0 until a crash.
std::atomic<pid_t> g_crashingThread{0};
// Set while the crashing thread unwinds its stack; a fault then returns to the recovery point.
std::atomic<bool> g_unwinding{false};
sigjmp_buf g_unwindRecovery;

// ---- helpers usable inside the signal handler ----

void Put32(std::size_t offset, std::uint32_t value) { std::memcpy(g_state.arena->block + offset, &value, 4); }

std::uint32_t Address32(const void* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

void PutText(std::size_t offset, const char* text, std::size_t fieldSize) {
    std::size_t n = strnlen(text, fieldSize);
    if (n >= cb::kTextField) n = cb::kTextField - 1;
    std::memcpy(g_state.arena->block + offset, text, n);
}

// Writes "prefix0x%08x" into out.
void FormatHex32(char* out, const char* prefix, std::uint32_t value) {
    std::size_t i = 0;
    for (; prefix[i]; ++i) out[i] = prefix[i];
    out[i++] = '0';
    out[i++] = 'x';
    for (int shift = 28; shift >= 0; shift -= 4) out[i++] = "0123456789abcdef"[(value >> shift) & 0xf];
    out[i] = 0;
}

// Reads own memory without faulting: false when the range is not readable.
bool ReadOwnMemory(std::uint64_t address, void* out, std::size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) == static_cast<long>(size);
}

// Frames from the unwinder, which follows the modules' call-frame information and so also
// crosses code built without frame pointers (the C library, optimised builds). It was used once
// at install time, so nothing is loaded now. A fault while unwinding a damaged stack comes back
// here through the handler; the frame-pointer walk is used then.
std::uint32_t UnwindFrames(std::uint64_t rip, std::uint64_t* out) {
    void* raw[cb::kMaxFrames + 16];
    volatile int got = 0;
    sigset_t faults;
    sigemptyset(&faults);
    for (const int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaddset(&faults, s);
    if (sigsetjmp(g_unwindRecovery, 1) == 0) {
        g_unwinding.store(true);
        pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
        got = backtrace(raw, static_cast<int>(std::size(raw)));
        pthread_sigmask(SIG_BLOCK, &faults, nullptr);
    }
    g_unwinding.store(false);
    // The handler's own frames and the signal trampoline come first; the crashed code starts
    // at the faulting instruction.
    std::uint32_t count = 0;
    for (int i = 0; i < got; ++i) {
        if (count == 0 && reinterpret_cast<std::uintptr_t>(raw[i]) != rip) continue;
        if (count == cb::kMaxFrames) break;
        out[count++] = reinterpret_cast<std::uintptr_t>(raw[i]);
    }
    return count;
}

// The faulting instruction, then return addresses found by following the saved frame
// pointers; stops at the first frame that is not readable or does not lie further up the stack.
std::uint32_t FramePointerWalk(const greg_t* regs, std::uint64_t* out) {
    out[0] = static_cast<std::uint64_t>(regs[REG_RIP]);
    std::uint32_t count = 1;
    std::uint64_t frame = static_cast<std::uint64_t>(regs[REG_RBP]);
    std::uint64_t lowest = static_cast<std::uint64_t>(regs[REG_RSP]);
    // A call through a bad pointer faults before the callee saved anything: the return address
    // into the caller is still on top of the stack.
    unsigned char code;
    std::uint64_t top;
    if (!ReadOwnMemory(out[0], &code, 1) && ReadOwnMemory(lowest, &top, sizeof(top)) && top != 0) {
        out[count++] = top;
    }
    constexpr std::uint64_t kMaxFrameSize = 16u << 20;
    while (count < cb::kMaxFrames) {
        if (frame == 0 || (frame & 7) != 0 || frame < lowest || frame - lowest > kMaxFrameSize) break;
        std::uint64_t saved[2];  // caller's frame pointer, return address
        if (!ReadOwnMemory(frame, saved, sizeof(saved)) || saved[1] == 0) break;
        out[count++] = saved[1];
        lowest = frame + 16;
        frame = saved[0];
    }
    return count;
}

void WalkFrames(const ucontext_t* context, pid_t tid) {
    cb::CrashFrames& out = g_state.arena->frames;
    out.magic = cb::kFramesMagic;
    out.threadId = static_cast<std::uint32_t>(tid);
    const greg_t* regs = context->uc_mcontext.gregs;
    out.count = UnwindFrames(static_cast<std::uint64_t>(regs[REG_RIP]), out.frames);
    // A jump to a bad address leaves the unwinder without information: walk by hand.
    if (out.count < 2) out.count = FramePointerWalk(regs, out.frames);
}

// Copies the file name of the mapped file that contains address from /proc/self/maps.
void FindModuleName(std::uint64_t address, char* out, std::size_t outSize) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[2048];
    char line[1024];
    std::size_t lineLength = 0;
    bool found = false;
    auto parseHex = [](const char*& p) {
        std::uint64_t v = 0;
        for (;; ++p) {
            const char c = *p;
            if (c >= '0' && c <= '9')
                v = v * 16 + static_cast<std::uint64_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v = v * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
            else
                return v;
        }
    };
    auto handleLine = [&]() {
        line[lineLength] = 0;
        const char* p = line;
        const std::uint64_t start = parseHex(p);
        if (*p++ != '-') return;
        const std::uint64_t end = parseHex(p);
        if (address < start || address >= end) return;
        found = true;
        // Permissions, offset, device and inode come before the path; anonymous mappings have
        // no path.
        for (int column = 0; column < 4; ++column) {
            while (*p == ' ') ++p;
            while (*p && *p != ' ') ++p;
        }
        while (*p == ' ') ++p;
        const char* name = p;
        for (const char* q = p; *q; ++q) {
            if (*q == '/') name = q + 1;
        }
        std::size_t n = 0;
        for (; name[n] && n + 1 < outSize; ++n) out[n] = name[n];
        out[n] = 0;
    };
    while (!found) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got && !found; ++i) {
            if (chunk[i] == '\n') {
                handleLine();
                lineLength = 0;
            } else if (lineLength + 1 < sizeof(line)) {
                line[lineLength++] = chunk[i];
            }
        }
    }
    close(fd);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t days, int& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(yoe + era * 400) + (month <= 2 ? 1 : 0);
}

void PutSystemTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t days = now.tv_sec / 86400;
    const std::int64_t secondOfDay = now.tv_sec % 86400;
    int year = 1970;
    unsigned month = 1, day = 1;
    CivilFromDays(days, year, month, day);
    cb::CrashSystemTime t{};
    t.year = static_cast<std::uint16_t>(year);
    t.month = static_cast<std::uint16_t>(month);
    t.dayOfWeek = static_cast<std::uint16_t>((days + 4) % 7);  // 1970-01-01 was a Thursday
    t.day = static_cast<std::uint16_t>(day);
    t.hour = static_cast<std::uint16_t>(secondOfDay / 3600);
    t.minute = static_cast<std::uint16_t>(secondOfDay / 60 % 60);
    t.second = static_cast<std::uint16_t>(secondOfDay % 60);
    t.milliseconds = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
    std::memcpy(g_state.arena->block + cb::kSystemTime, &t, sizeof(t));
}

void PutContext(const ucontext_t* context) {
    const greg_t* regs = context->uc_mcontext.gregs;
    const int order[14] = {REG_RIP, REG_RSP, REG_RBP, REG_RAX, REG_RBX, REG_RCX, REG_RDX,
                           REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11, REG_EFL};
    std::uint32_t words[cb::kContextWords];
    for (int i = 0; i < 14; ++i) {
        const auto v = static_cast<std::uint64_t>(regs[order[i]]);
        words[2 * i] = static_cast<std::uint32_t>(v);
        words[2 * i + 1] = static_cast<std::uint32_t>(v >> 32);
    }
    std::memcpy(g_state.arena->block + cb::kContext, words, sizeof(words));
}

void FillBlock(int signal, const siginfo_t* info, const ucontext_t* context, pid_t tid) {
    Arena& arena = *g_state.arena;
    const CrashInfoRecord& record = g_state.record;
    std::memset(arena.block, 0, sizeof(arena.block));
    Put32(cb::kSizeField, cb::kSizeFieldValue);
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    Put32(cb::kTickCount, static_cast<std::uint32_t>(static_cast<std::uint64_t>(boot.tv_sec) * 1000 +
                                                     static_cast<std::uint64_t>(boot.tv_nsec) / 1000000));
    PutText(cb::kAppId, record.appId, sizeof(record.appId));
    PutText(cb::kVersion, record.version, sizeof(record.version));
    PutText(cb::kAppName, record.appName, sizeof(record.appName));
    Put32(cb::kProcessId, static_cast<std::uint32_t>(getpid()));

    arena.exception = {};
    arena.exception.signal = signal;
    arena.exception.code = info ? info->si_code : 0;
    arena.exception.faultAddress = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    arena.exception.senderPid = info && info->si_code <= 0 ? info->si_pid : 0;
    arena.exception.threadId = tid;
    Put32(cb::kExceptionInfo, Address32(&arena.exception));

    Put32(cb::kReportText, Address32(arena.reportText));
    Put32(cb::kReportTextLength, g_state.reportTextLength + 2);

    if (context) {
        WalkFrames(context, tid);
        Put32(cb::kExtraData, Address32(&arena.frames));
        Put32(cb::kExtraDataLength,
              static_cast<std::uint32_t>(cb::kFramesHeaderSize + 8 * arena.frames.count));
        char module[cb::kTextField] = {};
        FindModuleName(static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]), module,
                       sizeof(module));
        PutText(cb::kModuleName, module, sizeof(module));
        PutContext(context);
    }
    Put32(cb::kOne, 1);
    Put32(cb::kAssertionInfo, 0);
    Put32(cb::kDoneHandle, static_cast<std::uint32_t>(g_state.doneWrite));
    PutText(cb::kExecutablePath, record.executablePath, sizeof(record.executablePath));
    Put32(cb::kZero, 0);
    PutSystemTime();
    std::memcpy(arena.block + cb::kExecutableName, g_state.executableNameWide,
                sizeof(g_state.executableNameWide));
    Put32(cb::kHasReserved2, record.reserved2[0] != 0 ? 1 : 0);
    PutText(cb::kReserved1, record.reserved1, sizeof(record.reserved1));
    PutText(cb::kReserved2, record.reserved2, sizeof(record.reserved2));
}

// Waits until the reporter writes "done" or ends, with no time limit.
void WaitForReporter(pid_t reporter) {
    for (;;) {
        pollfd p{g_state.doneRead, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char c;
            const ssize_t n = read(g_state.doneRead, &c, 1);
            if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return;  // done, or every writer gone
        }
        int status = 0;
        const pid_t r = waitpid(reporter, &status, WNOHANG);
        if (r == reporter || (r < 0 && errno == ECHILD)) return;
    }
}

void RunReporter() {
    if (g_state.reporterPath[0] == 0) return;
    FormatHex32(g_state.pidArgument, "pid=", static_cast<std::uint32_t>(getpid()));
    FormatHex32(g_state.contextArgument, "context=", Address32(g_state.arena->block));
    // _Fork runs no fork handlers, so a crash inside malloc or another library lock cannot
    // deadlock here.
    const pid_t child = _Fork();
    if (child == 0) {
        // Start only once the parent allowed this process to read its memory.
        char go;
        while (read(g_state.goRead, &go, 1) < 0 && errno == EINTR) {
        }
        fcntl(g_state.doneWrite, F_SETFD, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(g_state.reporterPath, g_state.argv, environ);
        _exit(127);
    }
    if (child < 0) return;
    // Under a restricted ptrace policy only the named process may read this one; elsewhere
    // the call fails harmlessly.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
    (void)!write(g_state.goWrite, "g", 1);
    // Our copy of the write end goes, so the pipe reports the end of the reporter.
    close(g_state.doneWrite);
    WaitForReporter(child);
}

[[noreturn]] void EndAsOriginal(int signal, pid_t tid) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    syscall(SYS_tgkill, getpid(), tid, signal);
    _exit(128 + signal);
}

void OnCrash(int signal, siginfo_t* info, void* context) {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    pid_t first = 0;
    if (!g_crashingThread.compare_exchange_strong(first, tid)) {
        // A fault inside the handler itself: end now rather than wait for ourselves.
        if (first == tid) {
            if (g_unwinding.load()) siglongjmp(g_unwindRecovery, 1);
            EndAsOriginal(signal, tid);
        }
        // Another thread crashed first; its report is the one that counts.
        for (;;) pause();
    }
    FillBlock(signal, info, static_cast<const ucontext_t*>(context), tid);
    RunReporter();
    EndAsOriginal(signal, tid);
}

std::u16string ToUtf16(std::string_view utf8) {
    std::u16string out;
    for (const wchar_t wc : Utf8ToWide(utf8)) {
        const auto c = static_cast<std::uint32_t>(wc);
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

}  // namespace

std::string CrashUtf16ToUtf8(const char16_t* text, std::size_t capacity) {
    std::wstring wide;
    for (std::size_t i = 0; i < capacity && text[i]; ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < capacity && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            wide.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            ++i;
        } else {
            wide.push_back(static_cast<wchar_t>(c));
        }
    }
    return WideToUtf8(wide);
}

namespace {

// Copies UTF-16 text into a fixed field, leaving room for the final NUL.
template <std::size_t N>
void CopyUtf16(char16_t (&field)[N], std::string_view utf8) {
    const std::u16string text = ToUtf16(utf8);
    const std::size_t n = std::min(text.size(), N - 1);
    std::copy_n(text.begin(), n, field);
    field[n] = 0;
}

template <std::size_t N>
void CopyBounded(char (&field)[N], std::string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

std::string ExecutableFileName() {
    const std::string path = platform::ExecutablePath();
    if (path.empty()) return std::to_string(static_cast<long long>(std::time(nullptr)));
    return path.substr(path.rfind('/') + 1);
}

Arena* MapArena() {
    void* p =
        mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (reinterpret_cast<std::uintptr_t>(p) + kMappingSize > 0xFFFFFFFFull) {
        munmap(p, kMappingSize);
        return nullptr;
    }
    auto* base = static_cast<unsigned char*>(p);
    mprotect(base, kPageSize, PROT_NONE);  // below the alternate stack: an overflow faults
    // Touch every page now, so the crash does not need fresh memory.
    std::memset(base + kPageSize, 0, kMappingSize - kPageSize);
    g_state.altStack = base + kPageSize;
    return new (base + kPageSize + kAltStackSize) Arena{};
}

bool MakePipe(int& readEnd, int& writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}

}  // namespace

CrashInfoRecord MakeCrashInfoRecord(std::string_view appId, std::string_view appName,
                                    std::string_view version, std::string_view executablePath) {
    CrashInfoRecord record;
    std::memset(&record, 0, sizeof(record));
    CopyBounded(record.appId, appId);
    CopyBounded(record.appName, appName);
    CopyBounded(record.version, version);
    CopyBounded(record.executablePath, executablePath);
    return record;
}

CrashInfoRecord ClientCrashInfoRecord() {
    return MakeCrashInfoRecord("tarvel_id", "tarvel", Version(), platform::ExecutablePath());
}

std::vector<CrashCustomEntry> MakeCrashCustomEntries(std::string_view executableFileName) {
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"crash-info-struct", ""}, {"type", executableFileName}, {"channel", "dev"}};
    std::vector<CrashCustomEntry> entries;
    for (const auto& [name, value] : pairs) {
        CrashCustomEntry entry{};
        CopyUtf16(entry.name, name);
        CopyUtf16(entry.value, value);
        entries.push_back(entry);
    }
    return entries;
}

std::string CrashReportText(const std::vector<CrashCustomEntry>& entries) {
    std::string text;
    for (const CrashCustomEntry& entry : entries) {
        const std::string name = CrashUtf16ToUtf8(entry.name, 64);
        if (name == "crash-info-struct") continue;
        text += name + "=" + CrashUtf16ToUtf8(entry.value, 64) + "&";
    }
    return text + "report=x-man";
}

std::string CrashDumpFolder() { return platform::CacheFolder() + "/x-temp/"; }

std::string CrashReporterPath() { return platform::ProgramFolder() + "crashreport"; }

bool InstallCrashHandler(const CrashInfoRecord& record) {
    std::lock_guard lock(g_installMutex);
    if (g_crashingThread.load() != 0) return false;
    g_state.record = record;
    if (g_installed) return true;

    const std::string exeName = ExecutableFileName();
    if (!platform::MakeFolders(CrashDumpFolder(), 0700)) {
        TARVEL_LOG(log::kWarn, "crash handler: cannot create the dump folder " + CrashDumpFolder());
    }
    const std::string reportText = CrashReportText(MakeCrashCustomEntries(exeName));
    const std::string reporter = CrashReporterPath();
    if (reportText.size() > kReportTextCapacity || reporter.size() >= sizeof(g_state.reporterPath)) {
        TARVEL_LOG(log::kError, "crash handler: report text or reporter path too long");
        return false;
    }

    g_state.arena = MapArena();
    if (!g_state.arena) {
        TARVEL_LOG(log::kError, "crash handler: no memory below 4 GiB for the crash arena");
        return false;
    }
    std::memcpy(g_state.arena->reportText, reportText.c_str(), reportText.size() + 1);
    g_state.reportTextLength = static_cast<std::uint32_t>(reportText.size());
    CopyUtf16(g_state.executableNameWide, exeName);
    std::memcpy(g_state.reporterPath, reporter.c_str(), reporter.size() + 1);
    g_state.argv[0] = g_state.reporterPath;
    g_state.argv[1] = g_state.pidArgument;
    g_state.argv[2] = g_state.contextArgument;
    g_state.argv[3] = nullptr;
    if (!MakePipe(g_state.doneRead, g_state.doneWrite) || !MakePipe(g_state.goRead, g_state.goWrite)) {
        TARVEL_LOG(log::kWarn, "crash handler: no pipes; the reporter's end is awaited by its exit");
    }

    void* warm[4];
    backtrace(warm, 4);  // loads the unwinder now, not in the handler

    stack_t stack{};
    stack.ss_sp = g_state.altStack;
    stack.ss_size = kAltStackSize;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = OnCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int s : kSignals) sigaddset(&action.sa_mask, s);
    for (const int s : kSignals) sigaction(s, &action, nullptr);
    g_installed = true;
    return true;
}

}  // namespace tarvel::services
