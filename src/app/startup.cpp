#include "app/startup.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>

#include "app/window_start.h"
#include "platform/instance_lock.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "services/crash_handler.h"
#include "services/firewall.h"
#include "services/ini_file.h"
#include "services/logger.h"
#include "services/settings.h"

namespace tarvel::app {
namespace {

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: tarvel [--version | --help]\n"
                 "\n"
                 "Desktop client of the Tarvel static proxy service: sign in, see the account's\n"
                 "proxies and bind them to local ports for other programs.\n"
                 "\n"
                 "  --version   print the program version and exit\n"
                 "  --help      print this text and exit\n"
                 "\n"
                 "Environment:\n"
                 "  TARVEL_API_HOST   service API host (host or host:port)\n"
                 "  TARVEL_SITE_HOST  site host for the links the client opens\n"
                 "  TARVEL_CA_FILE    extra CA bundle the service certificate is verified against\n"
                 "  TARVEL_LOCAL_IP   local IP address to offer instead of the adapter search\n"
                 "\n"
                 "Only one copy runs per user session; starting another brings the running\n"
                 "copy's window to the front.\n");
}

// A copy that is not the first: bring the running copy's window forward, or say that it runs.
int ActAsSecondCopy(platform::CInstanceLock& lock) {
    const unsigned window = services::CIniFile(false, "config.dat").ReadUInt("LOGIN", "H", 0);
    if (window != 0) {
        std::string error;
        if (platform::SendLocalLine(platform::InstanceSocketPath(), kShowWindowLine, &error)) return 0;
        TARVEL_LOG(services::log::kWarn, "the running copy did not answer: " + error);
    }
    lock.Release();
    ShowStartupMessage("程序已经运行!", "提示");
    return 0;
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
    return commandLine == "change1" || commandLine == "change" || commandLine == "update";
}

int Main(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("tarvel %s\n", services::Version().c_str());
        return 0;
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        PrintUsage(stdout);
        return 0;
    }
    for (const std::string& arg : args) {
        if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "tarvel: unknown option %s\n\n", arg.c_str());
            PrintUsage(stderr);
            return 2;
        }
    }

    services::log::Start();

    // The model comes first: its start-up tasks run in every copy, also in one that ends below.
    core::ModelOptions options;
    options.firewallTask = [] { services::AddFirewallRules(); };
    std::shared_ptr<core::CModel> model = core::CModel::Create(kAppName, std::move(options));
    core::CController::Instance()->SetModel(model);
    const std::string commandLine = CommandLineText(args);
    model->SetCommandLine(commandLine);

    platform::CInstanceLock lock;
    if (!lock.TryAcquire()) {
        if (IsRestartWord(commandLine)) {
            // The copy that restarted us is still ending: take the lock as soon as it lets go.
            lock.AcquireInBackground();
        } else if (lock.AlreadyExists()) {
            const int code = ActAsSecondCopy(lock);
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

    const int code = RunMainWindow(model);

    curl_global_cleanup();
    model.reset();
    services::log::Flush();
    return code;
}

}  // namespace tarvel::app
