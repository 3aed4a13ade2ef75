// The program's log: one file per day under program folder + "log/", written by a writer thread.
// Lines carry a level (0 TRACE .. 6 FATAL), the tag, the message and where it was written from.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::services::log {

enum Level { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kAlarm = 5, kFatal = 6 };

inline constexpr const char* kLoggerName = "soui";

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ALARM", "FATAL"; "" for other numbers.
const char* LevelName(int level);

// Starts the writer thread; files go to folder (created when missing). Empty folder: program
// folder + "log/". Starting twice is harmless.
void Start(const std::string& folder = {});
// Writes what is queued and stops the writer thread. Also done at process exit.
void Stop();
// Blocks until every line queued so far is in the file.
void Flush();
bool Running();
// Lines below this level are dropped (default: TRACE, everything).
void SetMinLevel(int level);
bool Accepts(int level);
// Also copy every line to standard error (the headless mode uses this).
void SetEcho(bool echo);
// Path of today's file (empty when not running).
std::string CurrentFile();

// Queues one line. Without a running logger the line goes to standard error as
// "message function file:line".
void Write(int level, std::string_view tag, std::string_view message, const char* file, int line,
           const char* function);

// The main window's log line: text + "  code:" + code; a message of 10240 bytes or more is
// logged as an empty message.
std::string FormatCodeMessage(int code, std::string_view text);
void WriteCode(int code, std::string_view text, const char* file, int line,
               const char* function = "CMainDlg::WriteLog");

}  // namespace tarvel::services::log

#define TARVEL_LOG(level, message) \
    ::tarvel::services::log::Write((level), ::tarvel::services::log::kLoggerName, (message), __FILE__, __LINE__, __func__)
