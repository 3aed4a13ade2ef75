/*
 * Gathers what can be learned about a crashed process and turns it into report text and a file
 * name. CollectCrash copies the fixed-size crash block first, then ReadPointedData follows the
 * addresses stored in it, so the process must still exist at that stage. Parts that fail become
 * notes instead of ending the run, while an unreadable block leaves just blockError and the
 * arguments. FormatReport and ReportFileName then work from the filled CrashData.
 */
#include "crash_report.h"

#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "remote_memory.h"
#include "services/crash_handler.h"

namespace tarvel::crashreport {
namespace {

namespace cb = services::crash_block;

// Longest report text the reporter accepts from the crashed process.
constexpr std::uint32_t kMaxReportText = 64 * 1024;

std::string Hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", v);
    return text;
}

std::string Hex64(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016" PRIx64, v);
    return text;
}

std::string SignalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal " + std::to_string(signal);
    }
}

// Copies the bytes out because the block is a plain byte array with no alignment promised for the
// struct.
cb::CrashSystemTime BlockTime(const CrashData& crash) {
    cb::CrashSystemTime t{};
    std::memcpy(&t, crash.block.data() + cb::kSystemTime, sizeof(t));
    return t;
}

// Handles the exception information, the report text and the frame list independently, so damage
// to one of the first two still lets the later ones be read. The frame list comes last because its
// failures return early.
void ReadPointedData(CrashData& crash) {
    const pid_t pid = crash.pid;
    std::string error;
    // A zero address means there is no exception information and leaves no note; a nonzero one
    // that cannot be read does.
    if (const std::uint32_t at = BlockWord(crash, cb::kExceptionInfo); at != 0) {
        cb::CrashExceptionInfo info{};
        if (ReadRemote(pid, at, &info, sizeof(info), &error)) {
            crash.exception = info;
        } else {
            crash.notes.push_back("exception information at " + Hex32(at) + " unreadable: " + error);
        }
    }

    const std::uint32_t textAt = BlockWord(crash, cb::kReportText);
    const std::uint32_t textLength = BlockWord(crash, cb::kReportTextLength);
    // The stored length is two more than the bytes read here. Testing for at least 2 first keeps
    // the unsigned subtraction from wrapping: a length of 1 would become 4294967295. The largest
    // accepted length is 65538, for 65536 bytes of text.
    if (textAt != 0 && textLength >= 2 && textLength - 2 <= kMaxReportText) {
        std::string text(textLength - 2, '\0');
        if (ReadRemote(pid, textAt, text.data(), text.size(), &error)) {
            // Keeps the text up to the first null byte, or all of it when there is none.
            crash.reportText = text.substr(0, text.find('\0'));
        } else {
            crash.notes.push_back("report text at " + Hex32(textAt) + " unreadable: " + error);
        }
    } else {
        crash.notes.push_back("report text missing or of impossible length " + std::to_string(textLength));
    }

    const std::uint32_t extraAt = BlockWord(crash, cb::kExtraData);
    const std::uint32_t extraLength = BlockWord(crash, cb::kExtraDataLength);
    if (extraAt == 0) return;
    cb::CrashFrames frames{};
    // The order matters. The length is bounded before the read because frames is a fixed buffer,
    // and magic and count have meaning only after the read. The count is limited before it is
    // multiplied. Each address takes 8 bytes, so 3 frames need exactly the header size plus 24.
    if (extraLength < cb::kFramesHeaderSize || extraLength > sizeof(frames) ||
        !ReadRemote(pid, extraAt, &frames, extraLength, &error) || frames.magic != cb::kFramesMagic ||
        frames.count > cb::kMaxFrames || cb::kFramesHeaderSize + 8 * frames.count != extraLength) {
        crash.notes.push_back("frame list at " + Hex32(extraAt) + " unreadable or damaged");
        return;
    }
    crash.threadId = frames.threadId;
    const std::vector<std::uint64_t> addresses(frames.frames, frames.frames + frames.count);
    // Resolving needs the process's memory map, so it happens here during collection and not when
    // the report is formatted.
    crash.frames = CSymbolizer(pid).ResolveStack(addresses);
}

}  // namespace

// Uses memcpy so that offset need not be aligned. The offset is not checked: it must leave four
// bytes inside the block.
std::uint32_t BlockWord(const CrashData& crash, std::size_t offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, crash.block.data() + offset, 4);
    return v;
}

// Stops at the first null byte or after kTextField bytes, so a completely filled field without a
// terminator does not run into the next one.
std::string BlockText(const CrashData& crash, std::size_t offset) {
    const char* text = reinterpret_cast<const char*>(crash.block.data() + offset);
    return std::string(text, strnlen(text, cb::kTextField));
}

CrashData CollectCrash(pid_t pid, std::uint32_t context, const std::string& commandLine) {
    CrashData crash;
    crash.pid = pid;
    crash.context = context;
    crash.commandLine = commandLine;
    if (!ReadRemote(pid, context, crash.block.data(), crash.block.size(), &crash.blockError)) {
        // A failed read may have filled part of the block. Zeroing it makes the year 0, which
        // sends ReportFileName to the reporter's own clock.
        crash.block.fill(0);
        return crash;
    }
    // A wrong size is noted but does not stop the collection, since the remaining fields may still
    // help.
    if (BlockWord(crash, cb::kSizeField) != cb::kSizeFieldValue) {
        crash.notes.push_back("block size field is " + std::to_string(BlockWord(crash, cb::kSizeField)) +
                              ", not " + std::to_string(cb::kSizeFieldValue));
    }
    ReadPointedData(crash);
    return crash;
}

// Builds the report as "label: value" lines, followed by registers, frames and notes.
std::string FormatReport(const CrashData& crash) {
    std::string r = "Tarvel crash report\n";
    auto line = [&r](const std::string& label, const std::string& value) {
        r += label + ": " + value + "\n";
    };
    line("Command line", crash.commandLine);
    line("Process id", std::to_string(crash.pid));
    line("Crash block", Hex32(crash.context));
    if (!crash.blockError.empty()) {
        line("Crash block unreadable", crash.blockError);
        // Everything below comes from the block, which holds just zeros at this point.
        return r;
    }
    const cb::CrashSystemTime t = BlockTime(crash);
    char time[64];
    std::snprintf(time, sizeof(time), "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.milliseconds);
    line("Time (UTC)", time);
    line("Tick count", std::to_string(BlockWord(crash, cb::kTickCount)));
    if (crash.exception) {
        const auto& e = *crash.exception;
        std::string text = std::to_string(e.signal) + " (" + SignalName(e.signal) + "), code " +
                           std::to_string(e.code) + ", fault address " + Hex64(e.faultAddress);
        if (e.senderPid != 0) text += ", sent by process " + std::to_string(e.senderPid);
        line("Signal", text);
        line("Thread id", std::to_string(e.threadId));
    }
    line("Application id", BlockText(crash, cb::kAppId));
    line("Application name", BlockText(crash, cb::kAppName));
    line("Version", BlockText(crash, cb::kVersion));
    line("Process id in block", std::to_string(BlockWord(crash, cb::kProcessId)));
    line("Executable", BlockText(crash, cb::kExecutablePath));
    // The executable name is stored as UTF-16, so this field spans two bytes for each of its
    // kTextField units, unlike the ones read through BlockText.
    char16_t wideName[cb::kTextField];
    std::memcpy(wideName, crash.block.data() + cb::kExecutableName, sizeof(wideName));
    line("Executable file name", services::CrashUtf16ToUtf8(wideName, cb::kTextField));
    line("Faulting module", BlockText(crash, cb::kModuleName));
    line("Reserved text 1", BlockText(crash, cb::kReserved1));
    line("Reserved text 2", BlockText(crash, cb::kReserved2));
    line("Report", crash.reportText);
    line("Block fields", "size " + std::to_string(BlockWord(crash, cb::kSizeField)) + ", exception info " +
                             Hex32(BlockWord(crash, cb::kExceptionInfo)) + ", report text " +
                             Hex32(BlockWord(crash, cb::kReportText)) + " length " +
                             std::to_string(BlockWord(crash, cb::kReportTextLength)) + ", extra data " +
                             Hex32(BlockWord(crash, cb::kExtraData)) + " length " +
                             std::to_string(BlockWord(crash, cb::kExtraDataLength)) + ", one " +
                             std::to_string(BlockWord(crash, cb::kOne)) + ", assertion info " +
                             Hex32(BlockWord(crash, cb::kAssertionInfo)) + ", done handle " +
                             std::to_string(BlockWord(crash, cb::kDoneHandle)) + ", zero " +
                             std::to_string(BlockWord(crash, cb::kZero)) + ", reserved text 2 present " +
                             std::to_string(BlockWord(crash, cb::kHasReserved2)));
    r += "Registers:\n";
    for (std::size_t i = 0; i < 14; ++i) {
        // Each 64-bit register is joined from two words, low word first: 0x00001000 and 0x00007fff
        // give 0x00007fff00001000. The cast must come before the shift, because shifting a 32-bit
        // value by 32 is undefined.
        const std::uint64_t v = BlockWord(crash, cb::kContext + 8 * i) |
                                static_cast<std::uint64_t>(BlockWord(crash, cb::kContext + 8 * i + 4)) << 32;
        r += std::string("  ") + cb::kContextRegisters[i] + " " + Hex64(v) + "\n";
    }
    r += "Frames of thread " + std::to_string(crash.threadId) + ":\n";
    for (std::size_t i = 0; i < crash.frames.size(); ++i) {
        char index[32];
        std::snprintf(index, sizeof(index), "  #%-2zu ", i);
        r += index + Hex64(crash.frames[i].address) + "  " + DescribeFrame(crash.frames[i]) + "\n";
    }
    // Notes come last and explain why fields above are empty, such as a missing report text.
    for (const std::string& note : crash.notes) line("Note", note);
    return r;
}

// The process id at the end keeps apart the reports of two processes that crashed within the same
// second.
std::string ReportFileName(const CrashData& crash) {
    cb::CrashSystemTime t = BlockTime(crash);
    // Year 0 marks a zeroed block or one without a time. The substitute is taken in UTC to match
    // the report's time line.
    if (t.year == 0) {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        // tm_year counts from 1900 and tm_mon from 0, so both need shifting, while the other
        // fields carry over as they are.
        t.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
        t.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
        t.day = static_cast<std::uint16_t>(tm.tm_mday);
        t.hour = static_cast<std::uint16_t>(tm.tm_hour);
        t.minute = static_cast<std::uint16_t>(tm.tm_min);
        t.second = static_cast<std::uint16_t>(tm.tm_sec);
    }
    char name[64];
    std::snprintf(name, sizeof(name), "crash-%04u%02u%02u-%02u%02u%02u-%d.txt", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, static_cast<int>(crash.pid));
    return name;
}

}  // namespace tarvel::crashreport
