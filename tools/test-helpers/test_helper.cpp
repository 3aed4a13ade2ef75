// A helper that tests start as a separate process. Modes:
//   ini-write PATH PREFIX COUNT   writes PREFIX0..PREFIX<COUNT-1> into [keys] of the INI file PATH
//   hold-lock                     takes the instance lock; prints "held" (and waits to be killed)
//                                 or "exists"
//   wait-lock MS                  takes the instance lock in the background as a restarted copy
//                                 does; prints "waiting", then "held" (and waits) or "timeout"
//   restart KIND                  restarts itself with the word for KIND (Restart(false, KIND))
// Started with a restart word ("update", "change", "change1") it writes its pid and arguments to
// the file named by TARVEL_TEST_RECORD and ends; with TARVEL_TEST_FD set, also whether that
// descriptor was open when it started ("inherited=0" or "inherited=1").
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "services/ini_file.h"
#include "services/process_helpers.h"

namespace {

using namespace tarvel;

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

[[noreturn]] void WaitToBeKilled() {
    for (;;) ::pause();
}

int Record(int argc, char** argv) {
    const char* path = std::getenv("TARVEL_TEST_RECORD");
    if (!path) return 2;
    const char* fd = std::getenv("TARVEL_TEST_FD");
    const bool inherited = fd && ::fcntl(std::atoi(fd), F_GETFD) != -1;
    const std::string tmp = std::string(path) + ".part";
    {
        std::ofstream out(tmp);
        out << "pid=" << ::getpid() << "\nargc=" << argc - 1 << "\n";
        for (int i = 1; i < argc; ++i) out << "arg" << i << "=" << argv[i] << "\n";
        if (fd) out << "inherited=" << inherited << "\n";
    }
    std::rename(tmp.c_str(), path);  // the test sees the whole record or nothing
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "update" || mode == "change" || mode == "change1") return Record(argc, argv);

    if (mode == "ini-write" && argc == 5) {
        services::CIniFile ini(true, argv[2]);
        const int count = std::atoi(argv[4]);
        int failures = 0;
        for (int i = 0; i < count; ++i)
            if (!ini.WriteInt("keys", argv[3] + std::to_string(i), i)) ++failures;
        return failures == 0 ? 0 : 1;
    }
    if (mode == "hold-lock") {
        platform::CInstanceLock lock;
        if (!lock.TryAcquire()) {
            Say(lock.AlreadyExists() ? "exists" : "error");
            return 1;
        }
        Say("held");
        WaitToBeKilled();
    }
    if (mode == "wait-lock" && argc == 3) {
        platform::CInstanceLock lock;
        lock.AcquireInBackground(std::chrono::milliseconds(std::atoi(argv[2])));
        Say("waiting");
        if (!lock.WaitForBackground()) {
            Say("timeout");
            return 1;
        }
        Say("held");
        WaitToBeKilled();
    }
    if (mode == "restart" && argc == 3) {
        services::SetRestartProgram(platform::ExecutablePath());
        services::Restart(std::atoi(argv[2]) == 2 ? services::RestartReason::kPlaceRefused
                                                   : services::RestartReason::kSignedInElsewhere);
        return 3;  // only reached when the new copy could not be started
    }
    std::fprintf(stderr, "usage: tarvel-test-helper ini-write|hold-lock|wait-lock|restart ...\n");
    return 2;
}
