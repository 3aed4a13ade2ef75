#include "app/startup.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/window_start.h"
#include "headless/headless_run.h"
#include "platform/file_write.h"
#include "platform/instance_lock.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "services/crash_handler.h"
#include "services/firewall.h"
#include "services/ini_file.h"
#include "services/logger.h"
#include "services/process_helpers.h"
#include "services/settings.h"

namespace tarvel::app {
namespace {

// How long a later copy keeps asking a running copy that has recorded its window to show it.
constexpr std::chrono::seconds kRunningCopyAnswerTime{3};

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: tarvel [--version | --help]\n"
                 "       tarvel --headless [--email ADDRESS [--remember]]\n"
                 "\n"
                 "Desktop client of the Tarvel static proxy service: sign in, see the account's\n"
                 "proxies and bind them to local ports for other programs.\n"
                 "\n"
                 "  --version         print the program version and exit\n"
                 "  --help            print this text and exit\n"
                 "  --headless        run without a window (servers): sign in, restore the saved\n"
                 "                    forwards, serve the local API and keep the session alive;\n"
                 "                    SIGINT or SIGTERM signs out and ends\n"
                 "  --email ADDRESS   with --headless: sign in as ADDRESS, the password taken from\n"
                 "                    TARVEL_PASSWORD or one line on standard input (never from\n"
                 "                    the command line); without it the sign-in remembered in\n"
                 "                    user.ini is used\n"
                 "  --remember        with --email: remember the password in user.ini\n"
                 "\n"
                 "Environment:\n"
                 "  TARVEL_API_HOST   service API host (host or host:port)\n"
                 "  TARVEL_SITE_HOST  site host for the links the client opens\n"
                 "  TARVEL_CA_FILE    extra CA bundle the service certificate is verified against\n"
                 "  TARVEL_LOCAL_IP   local IP address to offer instead of the adapter search\n"
                 "  TARVEL_PASSWORD   the password for --headless --email\n"
                 "\n"
                 "Exit status of --headless: 0 signed out after SIGINT or SIGTERM; 1 sign-in\n"
                 "refused or service unreachable; 2 bad options or nothing to sign in with;\n"
                 "3 the account signed in on another device (221); 4 use from this place\n"
                 "refused (224); 5 another copy runs.\n"
                 "\n"
                 "Only one copy runs per user session; starting another brings the running\n"
                 "copy's window to the front.\n");
}

enum class Parsed { kRun, kHelp, kVersion, kError };

// Options of both modes; other words (the restart words) are left to the window mode.
Parsed ParseOptions(const std::vector<std::string>& args, headless::HeadlessOptions* headless, std::string* error) {
    bool words = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") return Parsed::kHelp;
        if (arg == "--version") return Parsed::kVersion;
        if (arg == "--headless") {
            headless->enabled = true;
        } else if (arg == "--remember") {
            headless->remember = true;
        } else if (arg == "--email" || arg.rfind("--email=", 0) == 0) {
            headless->email = arg == "--email" ? (i + 1 < args.size() ? args[++i] : std::string()) : arg.substr(8);
            if (headless->email.empty()) {
                *error = "--email needs an address";
                return Parsed::kError;
            }
        } else if (arg == "--password" || arg.rfind("--password=", 0) == 0) {
            *error = "the password is not taken from the command line, where other users can read it: "
                     "use TARVEL_PASSWORD or standard input";
            return Parsed::kError;
        } else if (!arg.empty() && arg[0] == '-') {
            *error = "unknown option " + arg;
            return Parsed::kError;
        } else {
            words = true;
        }
    }
    if (!headless->enabled && (!headless->email.empty() || headless->remember)) {
        *error = "--email and --remember go with --headless";
        return Parsed::kError;
    }
    if (headless->enabled && words) {
        *error = "--headless takes no arguments besides its options";
        return Parsed::kError;
    }
    return Parsed::kRun;
}

// A copy that is not the first: bring the running copy's window forward, or say that it runs.
int ActAsSecondCopy(platform::CInstanceLock& lock) {
    const unsigned window = services::CIniFile(false, "config.dat").ReadUInt("LOGIN", "H", 0);
    if (window != 0) {
        // A copy that has just recorded its window opens its socket a moment later: ask again for a
        // short while before saying that it runs without showing it.
        const auto deadline = std::chrono::steady_clock::now() + kRunningCopyAnswerTime;
        std::string error;
        for (;;) {
            const auto sent = platform::SendLocalLine(platform::InstanceSocketPath(), kShowWindowLine);
            if (sent) return 0;
            error = sent.Error();
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        TARVEL_LOG(services::log::kWarn, "the running copy did not answer: " + error);
    }
    lock.Release();
    ShowStartupMessage("程序已经运行!", "提示");
    return 0;
}

// Settings, saved forwards and updates live in the program folder: say so at once when it cannot
// be written, instead of losing them silently later. The check is a real write through the one
// file writer (a small file, removed again), so that a full disk or a read-only mount is seen as
// well as the folder's permissions.
void CheckProgramFolderWritable() {
    const std::string folder = platform::ProgramFolder();
    const std::string probe = folder + ".write-check-" + std::to_string(::getpid());
    const vocabulary::Result written = platform::ReplaceFile(probe, "", 0600, false);
    if (written) {
        ::unlink(probe.c_str());
        return;
    }
    const std::string text = "the program folder " + folder +
                             " is not writable: settings, saved forwards and updates cannot be kept (" +
                             written.Error() + ")";
    std::fprintf(stderr, "tarvel: %s\n", text.c_str());
    TARVEL_LOG(services::log::kError, text);
}

}  // namespace

std::string CommandLineText(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

bool IsRestartWord(const std::string& commandLine) {
    using services::RestartReason;
    for (const RestartReason reason :
         {RestartReason::kUpdate, RestartReason::kSignedInElsewhere, RestartReason::kPlaceRefused}) {
        if (commandLine == services::RestartWord(reason)) return true;
    }
    return false;
}

int Main(const std::vector<std::string>& args) {
    headless::HeadlessOptions headlessOptions;
    std::string optionError;
    switch (ParseOptions(args, &headlessOptions, &optionError)) {
        case Parsed::kVersion:
            std::printf("tarvel %s\n", services::Version().c_str());
            return 0;
        case Parsed::kHelp:
            PrintUsage(stdout);
            return 0;
        case Parsed::kError:
            std::fprintf(stderr, "tarvel: %s\n\n", optionError.c_str());
            PrintUsage(stderr);
            return 2;
        case Parsed::kRun:
            break;
    }

    services::log::Start();
    CheckProgramFolderWritable();

    // The model comes first: its start-up tasks run in every copy, also in one that ends below.
    core::ModelOptions options;
    options.firewallTask = [] { services::AddFirewallRules(); };
    std::shared_ptr<core::CModel> model = core::CModel::Create(kAppName, std::move(options));
    // Known to the controller before its local API serves: a request that comes at once is served.
    core::CController::Instance()->SetModel(model);
    model->Start();
    const std::string commandLine = CommandLineText(args);
    model->SetCommandLine(commandLine);

    platform::CInstanceLock lock;
    if (!lock.TryAcquire()) {
        if (IsRestartWord(commandLine)) {
            // The copy that restarted us is still ending: take the lock as soon as it lets go.
            lock.AcquireInBackground();
        } else if (lock.AlreadyExists() && !headlessOptions.enabled) {
            const int code = ActAsSecondCopy(lock);
            model->Shutdown();
            services::log::Flush();
            return code;
        } else {
            TARVEL_LOG(services::log::kWarn, "single-instance lock unavailable: " + lock.Error());
        }
    }

    services::InstallCrashHandler(services::ClientCrashInfoRecord());
    curl_global_init(CURL_GLOBAL_ALL);
    const std::string folder = platform::ProgramFolder();
    if (::chdir(folder.c_str()) != 0) TARVEL_LOG(services::log::kWarn, "cannot enter the program folder " + folder);
    // Proxy settings that a run which crashed or was killed left pointing at its port are put
    // back by the copy that holds the lock (never by a second copy beside a running one).
    if (lock.Held()) model->RecoverSystemProxy();

    if (headlessOptions.enabled) headless::RunHeadless(model, headlessOptions, !lock.Held() && lock.AlreadyExists());
    const int code = RunMainWindow(model, [&lock] { return lock.Held(); });

    // Every operation thread has ended before libcurl and the process's static objects go.
    model->Shutdown();
    core::CController::Instance()->SetModel(nullptr);
    curl_global_cleanup();
    model.reset();
    services::log::Flush();
    return code;
}

}  // namespace tarvel::app
