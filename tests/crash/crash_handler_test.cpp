// Real crashes: a test program installs the crash handler and faults; the reporter (the real
// crashreport, or a recording stand-in) is started from a program folder the test prepares.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "services/settings.h"
#include "support/temp_folder.h"

// Checks crash handling from the outside, by spawning programs and reading what they leave behind.
// The fixture lays out a temporary program folder, cache folder and reporter log path, and a test
// links a reporter into the program folder before it starts the crash program. The wait status
// shows how the process ended. The evidence then comes from files: the report in the cache folder,
// or the log of the recording reporter. Lines and FramesOf turn that text into comparable pieces,
// and the process id kept by Run ties file names and arguments to the process that ended.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, not an error. The polling in the done-signal
// test relies on this while the log may not be written yet.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A final newline adds no empty last line: "a\nb\n" gives two entries. The tests that count log
// lines depend on that.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class CrashHandlerTest : public testing::Test {
protected:
    void SetUp() override {
        // A space in the folder: the reporter's path must reach it as one argument.
        programFolder_ = root_ / "program folder";
        fs::create_directories(programFolder_);
        cache_ = root_ / "cache";
        reporterLog_ = root_ / "reporter.log";
    }

    // Call it at most once per test and before the crash: create_symlink throws if the name is
    // already taken. Without the call the program folder stays empty, which is how the missing
    // reporter is tested.
    void UseReporter(const std::string& program) {
        fs::create_symlink(program, programFolder_ / "crashreport");
    }

    // Runs the crash program to its end; its wait status.
    // Runs a program to its end with the test's cache folder; its wait status.
    int Run(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache_.string(),
                                        "TARVEL_TEST_REPORTER_LOG=" + reporterLog_.string()};
        // The inherited cache setting is left out so that the test's own value is the only one.
        // Otherwise a report could land in the real user's cache.
        for (char** e = environ; *e; ++e) {
            if (std::string_view(*e).starts_with("XDG_CACHE_HOME=")) continue;
            env.push_back(*e);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp, argv;
        // The pointers refer to the strings' own buffers, so env and args must not grow or change
        // from here until the spawn. Both arrays end with a null pointer, as posix_spawn requires.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        // Each Run overwrites this, so it names the last program started, which is the reporter
        // itself when a test runs that directly.
        crasherPid_ = pid;
        int status = 0;
        // Only the direct child is waited for. A reporter started by that child may still be
        // running when Run returns.
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return status;
    }

    // Runs the crash program in the given mode with the prepared program folder.
    int RunCrasher(const std::string& mode, const std::vector<std::string>& extraEnv = {}) {
        return Run({CRASHER, mode, programFolder_.string() + "/"}, extraEnv);
    }

    std::vector<fs::path> Reports() const {
        std::vector<fs::path> reports;
        const fs::path folder = cache_ / "tarvel" / "x-temp";
        // directory_iterator throws on a missing folder, so a cache that was never created counts
        // as no reports.
        if (!fs::exists(folder)) return reports;
        for (const auto& entry : fs::directory_iterator(folder)) reports.push_back(entry.path());
        return reports;
    }

    // Uses EXPECT checks because gtest's ASSERT macros can't be used in a function that returns a
    // value. With no report or several it records a failure and returns an empty text, so
    // reports[0] is never read from an empty list.
    std::string OnlyReport() {
        const auto reports = Reports();
        EXPECT_EQ(reports.size(), 1u);
        if (reports.size() != 1) return {};
        // With process id 1234, a name such as crash-00000000-000000-1234.txt matches: eight
        // digits, six digits, then the id of the crashed process.
        EXPECT_TRUE(
            std::regex_match(reports[0].filename().string(),
                             std::regex("crash-\\d{8}-\\d{6}-" + std::to_string(crasherPid_) + "\\.txt")))
            << reports[0];
        // The mask keeps only the nine read, write and execute bits, so the mode must be exactly
        // 0600: a file readable by the group or others fails.
        EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        return ReadFile(reports[0]);
    }

    // Must stay declared before root_, because members are initialised in declaration order and
    // root_ reads its path from here.
    tarvel::testing::CTempFolder temp_;
    fs::path root_ = temp_.WithoutSlash();
    fs::path programFolder_, cache_, reporterLog_;
    pid_t crasherPid_ = -1;
};

// WTERMSIG has a meaning only after WIFSIGNALED is true, hence the order. A process that calls
// exit(11) doesn't pass for signal 11, since it ended normally.
bool EndedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

// Start and size of a function in the crash program, from nm (binutils comes with the compiler).
bool FunctionRange(const std::string& name, std::uint64_t* start, std::uint64_t* size) {
    // -S adds the symbol size and -C demangles, so names can be compared in the form
    // "CrashByNullWrite()". If nm is missing, the shell still starts but prints no symbols, and
    // the result is false.
    FILE* nm = popen(("nm -S -C --defined-only '" + std::string(CRASHER) + "' 2>/dev/null").c_str(), "r");
    if (!nm) return false;
    char line[1024];
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), nm)) {
        char type = 0;
        char symbol[512] = {};
        // The last field reads to the end of the line because demangled names can hold spaces, and
        // 511 leaves room for the closing zero. start and size are also overwritten by lines that
        // don't match, so they count only when the function returns true.
        if (std::sscanf(line, "%" SCNx64 " %" SCNx64 " %c %511[^\n]", start, size, &type, symbol) == 4 &&
            name == symbol) {
            found = true;
        }
    }
    pclose(nm);
    return found;
}

// The frame lines of a report: "  #N  0xADDRESS  module+0xOFFSET function+0xN".
struct Frame {
    // function stays empty when the frame line names only a module.
    std::string module, function;
    std::uint64_t offset = 0;
};
std::vector<Frame> FramesOf(const std::string& report) {
    std::vector<Frame> frames;
    // For "  #0  0x5000  app+0x1a0 main+0x10" the groups give module app, offset 1a0 (416) and
    // function main. The function group may hold spaces, and the function part is optional. The
    // regex is static so it is compiled once.
    static const std::regex line(R"(  #\d+ +0x[0-9a-f]+  (\S+)\+0x([0-9a-f]+)(?: (.*)\+0x[0-9a-f]+)?)");
    for (const std::string& l : Lines(report)) {
        std::smatch m;
        // The whole line must match, so all other report lines are passed over and the frames keep
        // their order.
        if (std::regex_match(l, m, line)) {
            frames.push_back({m[1], m[3], std::stoull(m[2], nullptr, 16)});
        }
    }
    return frames;
}

std::string CrasherName() { return fs::path(CRASHER).filename().string(); }

TEST_F(CrashHandlerTest, NullWriteReportHoldsTheRecordAndTheReportText) {
    UseReporter(CRASHREPORT);
    const int status = RunCrasher("null");
    EXPECT_TRUE(EndedBy(status, SIGSEGV)) << status;
    const std::string report = OnlyReport();

    char pidArgument[32];
    // Padded to eight hex digits: process id 1234 becomes pid=0x000004d2.
    std::snprintf(pidArgument, sizeof(pidArgument), "pid=0x%08x", static_cast<unsigned>(crasherPid_));
    // The text stops at the context value because that address isn't known to the test. The path
    // is expected in quotes because the folder name holds a space.
    const std::string commandStart =
        "Command line: \"" + (programFolder_ / "crashreport").string() + "\" " + pidArgument + " context=0x";
    EXPECT_NE(report.find(commandStart), std::string::npos) << report;
    const std::string expected[] = {
        "Process id: " + std::to_string(crasherPid_),
        "Process id in block: " + std::to_string(crasherPid_),
        "Signal: 11 (SIGSEGV), code 1, fault address 0x0000000000000000",
        "Application id: tarvel_id",
        "Application name: tarvel",
        "Version: " + tarvel::services::Version(),
        "Executable: " + std::string(CRASHER),
        "Executable file name: " + CrasherName(),
        "Faulting module: " + CrasherName(),
        "Reserved text 1: ",
        "Reserved text 2: ",
        "Report: type=" + CrasherName() + "&channel=dev&report=x-man",
    };
    const auto lines = Lines(report);
    // Each entry must equal a complete line, in any order. The two reserved texts must therefore
    // be empty here, with nothing after the label's space.
    for (const std::string& line : expected) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << report;
    }
    // Fixed block fields, and the report text length + 2.
    const std::string textLength =
        std::to_string(("type=" + CrasherName() + "&channel=dev&report=x-man").size() + 2);
    // For a crash program called "crasher" the text has 5 + 7 + 25 = 37 characters, so the length
    // must read 39. Addresses, the extra data length and the handle vary, so only their form is
    // checked.
    EXPECT_TRUE(std::regex_search(report, std::regex("size 3780, exception info 0x[0-9a-f]{8}, report text "
                                                     "0x[0-9a-f]{8} length " +
                                                     textLength +
                                                     ", extra data 0x[0-9a-f]{8} length \\d+, one 1, "
                                                     "assertion info 0x00000000, done handle \\d+, zero 0, "
                                                     "reserved text 2 present 0")))
        << report;
    EXPECT_EQ(report.find("Note:"), std::string::npos) << report;
}

TEST_F(CrashHandlerTest, ReportNamesTheCrashingFunctionAndItsCallers) {
    UseReporter(CRASHREPORT);
    EXPECT_TRUE(EndedBy(RunCrasher("null"), SIGSEGV));
    const std::string report = OnlyReport();
    const auto frames = FramesOf(report);
    // Stops the test here if frames are missing, since frames[0] is read next.
    ASSERT_GE(frames.size(), 2u) << report;
    EXPECT_EQ(frames[0].module, CrasherName());
    EXPECT_EQ(frames[0].function, "CrashByNullWrite()") << report;
    bool mainSeen = false;
    // Starts at 1 because main must appear as a caller. Its depth is left open.
    for (std::size_t i = 1; i < frames.size(); ++i) mainSeen |= frames[i].function == "main";
    EXPECT_TRUE(mainSeen) << report;

    // The module offset itself lies in the function, as the compiler's own tools see it.
    std::uint64_t start = 0, size = 0;
    // Skips only the check against nm; the name checks above have already counted.
    if (!FunctionRange("CrashByNullWrite()", &start, &size)) GTEST_SKIP() << "nm not available";
    // The range is half open: start 0x1200 and size 0x30 accept 0x1200 up to 0x122f.
    EXPECT_GE(frames[0].offset, start);
    EXPECT_LT(frames[0].offset, start + size);
}

TEST_F(CrashHandlerTest, EachCrashKindEndsByItsOwnSignalAndNamesItsFunction) {
    struct Case {
        const char* mode;
        int signal;
        const char* signalText;
        const char* function;  // the first frame in the crash program
        const char* caller;    // a later frame, or empty
    };
    const Case cases[] = {
        {"fpe", SIGFPE, "8 (SIGFPE)", "CrashByDivision(int)", "main"},
        // The fault is inside the C library, which has no frame pointers.
        {"abort", SIGABRT, "6 (SIGABRT)", "CrashByAbort()", "main"},
        // Deep recursion overflows the stack: the handler runs on its own stack.
        {"overflow", SIGSEGV, "11 (SIGSEGV)", "Recurse(int)", "Recurse(int)"},
        // The fault is at address 0, where no code says how to unwind.
        {"call-null", SIGSEGV, "11 (SIGSEGV)", "CallThroughNull()", "main"},
        // Unwinding faults on the broken frame pointer; the faulting frame is still named.
        {"smashed", SIGSEGV, "11 (SIGSEGV)", "CrashWithSmashedFramePointer()", ""},
    };
    UseReporter(CRASHREPORT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The cases share one fixture, and OnlyReport demands exactly one report, so the previous
        // case's report has to go first.
        fs::remove_all(cache_);
        EXPECT_TRUE(EndedBy(RunCrasher(c.mode), c.signal));
        const std::string report = OnlyReport();
        EXPECT_NE(report.find(std::string("Signal: ") + c.signalText), std::string::npos) << report;
        const auto frames = FramesOf(report);
        // The top frames may belong to the C library, or to no module when the call went to
        // address 0, so the search takes the first frame inside the crash program.
        const auto own = std::find_if(frames.begin(), frames.end(),
                                      [](const Frame& f) { return f.module == CrasherName(); });
        // Must be an ASSERT, as own is dereferenced below. A failure also ends the cases still to
        // come.
        ASSERT_NE(own, frames.end()) << report;
        EXPECT_EQ(own->function, c.function) << report;
        // The search begins after the found frame, so "overflow" needs Recurse(int) at least
        // twice. An empty caller skips the check.
        if (*c.caller) {
            EXPECT_TRUE(std::any_of(own + 1, frames.end(), [&c](const Frame& f) {
                return f.function == c.caller;
            })) << report;
        }
    }
}

TEST_F(CrashHandlerTest, ReservedTextsReachTheirBlockFields) {
    UseReporter(CRASHREPORT);
    EXPECT_TRUE(EndedBy(RunCrasher("reserved"), SIGSEGV));
    const std::string report = OnlyReport();
    // The newline in the searched text makes sure nothing follows the value.
    EXPECT_NE(report.find("Reserved text 1: first reserved text\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Reserved text 2: second reserved text\n"), std::string::npos) << report;
    EXPECT_NE(report.find("reserved text 2 present 1"), std::string::npos) << report;
}

TEST_F(CrashHandlerTest, ReporterGetsPathAndArgumentsAsSeparateArguments) {
    UseReporter(RECORDING_REPORTER);
    EXPECT_TRUE(EndedBy(RunCrasher("null"), SIGSEGV));
    const auto lines = Lines(ReadFile(reporterLog_));
    ASSERT_EQ(lines.size(), 1u);
    char pidArgument[32];
    std::snprintf(pidArgument, sizeof(pidArgument), "pid=0x%08x", static_cast<unsigned>(crasherPid_));
    // The log separates arguments by tabs. Had the path been split at its space, a tab would stand
    // inside "program folder" and the match would fail.
    const std::regex expected((programFolder_ / "crashreport").string() + "\t" + pidArgument +
                              "\tcontext=0x[0-9a-f]{8}");
    EXPECT_TRUE(std::regex_match(lines[0], expected)) << lines[0];
    // The block lies below 4 GiB and is never at address 0.
    EXPECT_EQ(lines[0].find("context=0x00000000"), std::string::npos);
}

TEST_F(CrashHandlerTest, TwoThreadsCrashingTogetherStartOneReporter) {
    UseReporter(RECORDING_REPORTER);
    // The reporter holds on until both threads are inside the handler.
    EXPECT_TRUE(EndedBy(RunCrasher("threads", {"TARVEL_TEST_REPORTER_WAIT_THREADS=2"}), SIGSEGV));
    const auto lines = Lines(ReadFile(reporterLog_));
    // One line for the arguments and one for the thread count. A second reporter would add its own
    // lines.
    ASSERT_EQ(lines.size(), 2u) << ReadFile(reporterLog_);
    // The process id must follow the path after a single tab: a path of 20 characters puts it at
    // position 21.
    EXPECT_EQ(lines[0].find("pid=0x"), (programFolder_ / "crashreport").string().size() + 1);
    EXPECT_EQ(lines[1], "in-handler 2");
}

TEST_F(CrashHandlerTest, DoneSignalEndsTheWaitWhileTheReporterRuns) {
    UseReporter(RECORDING_REPORTER);
    // The reporter writes "done", then stays until the crashed process is gone.
    EXPECT_TRUE(EndedBy(RunCrasher("null", {"TARVEL_TEST_REPORTER_DONE_FIRST=1"}), SIGSEGV));
    // The reporter, now without its parent, notes that it outlived it.
    const std::string outlived = "outlived " + std::to_string(crasherPid_);
    std::vector<std::string> lines;
    // The reporter is not a child of this test, so waitpid can't wait for it and the log is polled
    // instead, for about ten seconds at most (1000 times 10 ms).
    for (int i = 0; i < 1000 && lines.size() < 2; ++i) {
        lines = Lines(ReadFile(reporterLog_));
        if (lines.size() < 2) usleep(10000);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], outlived);
}

TEST_F(CrashHandlerTest, MissingReporterStillEndsTheProcessByItsSignal) {
    EXPECT_TRUE(EndedBy(RunCrasher("null"), SIGSEGV));
    // Also true when the folder is missing, so the folder itself is checked separately below.
    EXPECT_TRUE(Reports().empty());
    // The dump folder exists from the start, private to the user.
    const fs::path dump = cache_ / "tarvel" / "x-temp";
    ASSERT_TRUE(fs::is_directory(dump));
    EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(CrashHandlerTest, ReporterRefusesMalformedArguments) {
    // In turn: no arguments, no context, a digit that isn't hex, swapped order, process id zero,
    // and one argument too many.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"pid=0x00000001"},
        {"pid=0x0000zz01", "context=0x00001000"},
        {"context=0x00001000", "pid=0x00000001"},
        {"pid=0x00000000", "context=0x00001000"},
        {"pid=0x00000001", "context=0x00001000", "extra"},
    };
    for (const auto& arguments : cases) {
        std::vector<std::string> args = {CRASHREPORT};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const int status = Run(args);
        // Status 2 sets a refusal apart from the 0 of a written report, and from an end by signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << testing::PrintToString(arguments);
    }
    // The cache is not cleared between the cases, so one check here covers them all.
    EXPECT_TRUE(Reports().empty());
}

TEST_F(CrashHandlerTest, UnreadableBlockStillGivesAReport) {
    // This process is alive, but nothing is mapped at 4 KiB.
    char pidArgument[32];
    std::snprintf(pidArgument, sizeof(pidArgument), "pid=0x%08x", static_cast<unsigned>(getpid()));
    // The reporter is run directly, without a crash, and must still exit with 0 although the block
    // can't be read.
    const int status = Run({CRASHREPORT, pidArgument, "context=0x00001000"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // OnlyReport doesn't fit here: it expects crasherPid_ in the file name, which is now the
    // reporter's own id and not the one passed to it.
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = ReadFile(reports[0]);
    EXPECT_NE(report.find("Process id: " + std::to_string(getpid()) + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Crash block unreadable: "), std::string::npos) << report;
}

TEST_F(CrashHandlerTest, NoCrashNoReporter) {
    UseReporter(RECORDING_REPORTER);
    const int status = RunCrasher("none");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The log would exist if the recording reporter had been started, so its absence shows that a
    // normal exit starts none.
    EXPECT_FALSE(fs::exists(reporterLog_));
}

}  // namespace
