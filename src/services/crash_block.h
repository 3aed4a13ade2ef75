// Layout of the crash block that the crash handler fills and the crash reporter reads from the
// crashed process by address. Shared by both sides, so it holds only constants and plain types.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvel::services::crash_block {

// The block is 3812 bytes, zero-filled; its first field holds 3780.
inline constexpr std::size_t kSize = 3812;
inline constexpr std::uint32_t kSizeFieldValue = 3780;

// Field offsets. 4-byte fields are little-endian; addresses are 4 bytes wide, which is why
// everything they point at lives in a crash arena mapped below 4 GiB.
inline constexpr std::size_t kSizeField = 0;            // 4: 3780
inline constexpr std::size_t kTickCount = 4;            // 4: milliseconds since system start
inline constexpr std::size_t kAppId = 8;                // 260: application id (narrow)
inline constexpr std::size_t kVersion = 268;            // 260: version text
inline constexpr std::size_t kAppName = 788;            // 260: application name
inline constexpr std::size_t kProcessId = 1308;         // 4
inline constexpr std::size_t kExceptionInfo = 1312;     // 4: address of CrashExceptionInfo
inline constexpr std::size_t kReportText = 1316;        // 4: address of the report text
inline constexpr std::size_t kReportTextLength = 1320;  // 4: its length + 2
inline constexpr std::size_t kExtraData = 1324;         // 4: address of CrashFrames, or 0
inline constexpr std::size_t kExtraDataLength = 1328;   // 4: its length, or 0
inline constexpr std::size_t kModuleName = 1340;        // 260: file name of the faulting module
inline constexpr std::size_t kOne = 1600;               // 4: 1
inline constexpr std::size_t kAssertionInfo = 1604;     // 4: address of assertion information (0)
inline constexpr std::size_t kDoneHandle = 1608;        // 4: descriptor the reporter writes "done" to
inline constexpr std::size_t kExecutablePath = 1612;    // 260: full path of the executable
inline constexpr std::size_t kZero = 2132;              // 4: 0
inline constexpr std::size_t kSystemTime = 2136;        // 16: CrashSystemTime (UTC)
inline constexpr std::size_t kContext = 2152;           // 112: 28 words, see kContextRegisters
inline constexpr std::size_t kExecutableName = 2700;    // 520: executable file name, UTF-16
inline constexpr std::size_t kHasReserved2 = 3220;      // 4: 1 when reserved text 2 is not empty
inline constexpr std::size_t kReserved1 = 3224;         // 260
inline constexpr std::size_t kReserved2 = 3484;         // 260

inline constexpr std::size_t kTextField = 260;
inline constexpr std::size_t kContextWords = 28;

// The 28 context words are 14 registers of the crashing thread at the fault, each as its low
// 32 bits followed by its high 32 bits, in this order.
inline constexpr const char* kContextRegisters[14] = {"rip", "rsp", "rbp", "rax", "rbx", "rcx", "rdx",
                                                      "rsi", "rdi", "r8",  "r9",  "r10", "r11", "eflags"};

// Wall-clock time of the crash, UTC, as eight 16-bit words.
struct CrashSystemTime {
    std::uint16_t year;
    std::uint16_t month;      // 1..12
    std::uint16_t dayOfWeek;  // 0 = Sunday
    std::uint16_t day;        // 1..31
    std::uint16_t hour;
    std::uint16_t minute;
    std::uint16_t second;
    std::uint16_t milliseconds;
};
static_assert(sizeof(CrashSystemTime) == 16);

// The extra data block: the crashing thread's frame addresses, innermost first. frames[0] is the
// faulting instruction; the others are return addresses.
inline constexpr std::uint32_t kFramesMagic = 0x52465654;  // "TVFR"
inline constexpr std::size_t kMaxFrames = 64;
struct CrashFrames {
    std::uint32_t magic;
    std::uint32_t count;
    std::uint32_t threadId;
    std::uint32_t reserved;
    std::uint64_t frames[kMaxFrames];
};
inline constexpr std::size_t kFramesHeaderSize = 16;
static_assert(sizeof(CrashFrames) == kFramesHeaderSize + 8 * kMaxFrames);

// What the exception information address points at: the siginfo_t fields the reporter shows
// (a fixed, platform-independent copy).
struct CrashExceptionInfo {
    std::int32_t signal;
    std::int32_t code;
    std::uint64_t faultAddress;
    std::int32_t senderPid;  // for signals sent by a process (code <= 0), else 0
    std::int32_t threadId;
};
static_assert(sizeof(CrashExceptionInfo) == 24);

}  // namespace tarvel::services::crash_block
