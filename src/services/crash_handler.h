// Crash capture: on a fatal signal the handler fills the crash block, starts the crash reporter
// program beside the client and waits for it, then lets the process end by the original signal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::services {

// The record the process entry hands to the installer (972 bytes, NUL-terminated narrow texts).
struct CrashInfoRecord {
    char appId[64];
    char appName[64];
    char version[64];
    char reserved1[260];
    char reserved2[260];
    char executablePath[260];
};
static_assert(sizeof(CrashInfoRecord) == 972);

// A zero-filled record with each text copied in bounded by its field (longer texts are cut so
// that the final NUL stays).
CrashInfoRecord MakeCrashInfoRecord(std::string_view appId, std::string_view appName,
                                    std::string_view version, std::string_view executablePath);
// The client's own record: "tarvel_id", "tarvel", the build's version and the running
// executable's full path (empty when it cannot be read).
CrashInfoRecord ClientCrashInfoRecord();

// One custom entry of the report: name and value as 64 UTF-16 units each (256 bytes).
struct CrashCustomEntry {
    char16_t name[64];
    char16_t value[64];
};
static_assert(sizeof(CrashCustomEntry) == 256);

// "crash-info-struct" (empty), "type" = the executable's file name, "channel" = "dev".
std::vector<CrashCustomEntry> MakeCrashCustomEntries(std::string_view executableFileName);
// name=value& for every entry but "crash-info-struct", then "report=x-man".
std::string CrashReportText(const std::vector<CrashCustomEntry>& entries);

// UTF-16 text of at most capacity units (ending at the first NUL) as UTF-8.
std::string CrashUtf16ToUtf8(const char16_t* text, std::size_t capacity);

// Where the reporter writes its reports: CacheFolder() + "/x-temp/".
std::string CrashDumpFolder();
// The reporter the handler starts: program folder + "crashreport".
std::string CrashReporterPath();

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, with an alternate
// signal stack for the calling thread. Everything the handler needs (the crash arena below
// 4 GiB, the report text, the reporter's path and arguments, the pipes) is prepared here,
// since the handler itself may only make async-signal-safe calls. Creates the dump folder.
// A second call takes the new record and keeps the rest. False (with a log line) when the
// crash arena cannot be had; nothing is installed then.
bool InstallCrashHandler(const CrashInfoRecord& record);

}  // namespace tarvel::services
