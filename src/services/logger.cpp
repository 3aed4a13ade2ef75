/*
 * Queues finished log lines in memory and lets one writer thread append them to a file per day.
 * Write formats the line on the calling thread before it locks to push; Run takes the whole queue
 * at once and does the file work without the lock. Start and Stop frame the thread's life, and
 * Flush compares the queued and written counters. Lines written while the logger is not running go
 * straight to standard error.
 */
#include "services/logger.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/paths.h"

namespace tarvel::services::log {
namespace {

constexpr size_t kMaxMessage = 10240;

// The single state behind the functions below. mutex guards the queue, the counters and the
// running and stopping flags; the level and echo settings are atomic because they are read without
// it.
struct Logger {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::string> queue;
    uint64_t queued = 0;
    uint64_t written = 0;
    bool stopping = false;
    bool running = false;
    std::thread writer;
    std::string folder;
    std::string currentDay;
    std::string currentPath;
    FILE* file = nullptr;
    std::atomic<int> minLevel{kTrace};
    std::atomic<bool> echo{false};

    ~Logger() { StopWriter(); }

    void OpenFor(const std::tm& tm) {
        char day[16];
        std::strftime(day, sizeof day, "%Y%m%d", &tm);
        // The day comes from the time of writing, not of queuing, so a line stamped just before
        // midnight can land in the next day's file. After a restart file is null, and the same
        // day's file is reopened for appending.
        if (file && currentDay == day) return;
        if (file) std::fclose(file);
        currentDay = day;
        currentPath = folder + "soui_" + currentDay + ".log";
        file = std::fopen(currentPath.c_str(), "a");
    }

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            std::deque<std::string> batch;
            // Taking everything in one swap keeps the lock short, so callers can queue while the
            // disk is busy.
            batch.swap(queue);
            lock.unlock();
            const auto now = std::chrono::system_clock::now();
            const std::time_t t = std::chrono::system_clock::to_time_t(now);
            std::tm tm {};
            localtime_r(&t, &tm);
            OpenFor(tm);
            for (const auto& line : batch) {
                if (file) std::fwrite(line.data(), 1, line.size(), file);
                if (echo) std::fwrite(line.data(), 1, line.size(), stderr);
            }
            if (file) std::fflush(file);
            lock.lock();
            // Counted only after the flush, so Flush does not return before its lines have been
            // handed to the file.
            written += batch.size();
            drained.notify_all();
            // The queue is looked at again because lines may have been added during the write;
            // they are written before the thread ends.
            if (stopping && queue.empty()) break;
        }
        if (file) std::fclose(file), file = nullptr;
    }

    void StopWriter() {
        {
            std::lock_guard lock(mutex);
            if (!running) return;
            stopping = true;
        }
        wake.notify_all();
        // Joined without the mutex, which Run needs to finish. The flags are reset only
        // afterwards, so Start cannot launch a second thread meanwhile.
        if (writer.joinable()) writer.join();
        std::lock_guard lock(mutex);
        running = false;
        stopping = false;
    }
};

Logger& Instance() {
    static Logger logger;
    return logger;
}

std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm {};
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03d", buf, ms);
    return out;
}

const char* BaseName(const char* path) {
    if (!path) return "";
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

}  // namespace

const char* LevelName(int level) {
    static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ALARM", "FATAL"};
    return level >= 0 && level <= 6 ? kNames[level] : "";
}

void Start(const std::string& folder) {
    Logger& l = Instance();
    std::lock_guard lock(l.mutex);
    if (l.running) return;
    l.folder = folder.empty() ? platform::ProgramFolder() + "log/" : folder;
    if (l.folder.back() != '/') l.folder.push_back('/');
    platform::MakeFolders(l.folder, 0700);
    l.running = true;
    l.stopping = false;
    l.writer = std::thread([&l] { l.Run(); });
    static bool registered = false;
    if (!registered) {
        registered = true;
        // Registered after the Logger was constructed, so at exit it runs before the Logger's
        // destructor.
        std::atexit([] { Stop(); });
    }
}

void Stop() { Instance().StopWriter(); }

void Flush() {
    Logger& l = Instance();
    std::unique_lock lock(l.mutex);
    if (!l.running) return;
    // Fixes the goal at this moment: with 7 queued and 5 written it waits for 7, and later lines
    // do not raise it.
    const uint64_t target = l.queued;
    l.wake.notify_all();
    l.drained.wait(lock, [&] { return l.written >= target || !l.running; });
}

bool Running() {
    Logger& l = Instance();
    std::lock_guard lock(l.mutex);
    return l.running && !l.stopping;
}

void SetMinLevel(int level) { Instance().minLevel = level; }
bool Accepts(int level) { return Running() && level >= Instance().minLevel.load(); }
void SetEcho(bool echo) { Instance().echo = echo; }

std::string CurrentFile() {
    Logger& l = Instance();
    std::lock_guard lock(l.mutex);
    if (!l.running) return {};
    if (!l.currentPath.empty()) return l.currentPath;
    const std::time_t t = std::time(nullptr);
    std::tm tm {};
    localtime_r(&t, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &tm);
    return l.folder + "soui_" + day + ".log";
}

void Write(int level, std::string_view tag, std::string_view message, const char* file, int line,
           const char* function) {
    Logger& l = Instance();
    // Accepts locks the mutex through Running, so Write must not be called with it held.
    if (!Accepts(level)) {
        if (Running()) return;  // running but filtered
        std::string text(message);
        text += ' ';
        text += function ? function : "";
        text += ' ';
        text += file ? file : "";
        text += ':' + std::to_string(line) + '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        return;
    }
    std::string text = TimeStamp();
    text += ' ';
    text += LevelName(level);
    text += " [";
    text += tag;
    text += "] ";
    text += message;
    text += "  (";
    text += function ? function : "";
    text += ' ';
    text += BaseName(file);
    text += ':' + std::to_string(line) + ")\n";
    {
        std::lock_guard lock(l.mutex);
        // Checked again under the lock, since Stop may have begun after Accepts; a line pushed now
        // could miss the last batch.
        if (!l.running || l.stopping) return;
        l.queue.push_back(std::move(text));
        ++l.queued;
    }
    l.wake.notify_one();
}

std::string FormatCodeMessage(int code, std::string_view text) {
    std::string message(text);
    message += "  code:";
    message += std::to_string(code);
    // The limit covers the appended code too: with code 5, a text of 10231 bytes passes and one of
    // 10232 does not.
    if (message.size() >= kMaxMessage) return {};
    return message;
}

void WriteCode(int code, std::string_view text, const char* file, int line, const char* function) {
    Write(kError, kLoggerName, FormatCodeMessage(code, text), file, line, function);
}

}  // namespace tarvel::services::log
