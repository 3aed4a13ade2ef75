// What the reporter learns about a crash, and the readable report made of it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/crash_block.h"
#include "symbolizer.h"

namespace tarvel::crashreport {

struct CrashData {
    pid_t pid = 0;
    std::uint32_t context = 0;  // address of the crash block in the crashed process
    std::string commandLine;    // as the reporter was started: "path" pid=0x... context=0x...
    std::string blockError;     // why the block could not be read (then only the above is known)
    std::array<unsigned char, services::crash_block::kSize> block{};
    std::optional<services::crash_block::CrashExceptionInfo> exception;
    std::string reportText;
    std::uint32_t threadId = 0;
    std::vector<ResolvedFrame> frames;
    std::vector<std::string> notes;  // parts of the block that could not be read or made no sense
};

// Reads the crash block at context in process pid and everything it points at, and resolves
// the crashing thread's frames through the process's memory map.
CrashData CollectCrash(pid_t pid, std::uint32_t context, const std::string& commandLine);

std::string FormatReport(const CrashData& crash);

// "crash-YYYYMMDD-HHMMSS-PID.txt" from the block's crash time (the reporter's clock when the
// block could not be read).
std::string ReportFileName(const CrashData& crash);

// Block field readers.
std::uint32_t BlockWord(const CrashData& crash, std::size_t offset);
std::string BlockText(const CrashData& crash, std::size_t offset);

}  // namespace tarvel::crashreport
