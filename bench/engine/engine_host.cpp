// Hosts the relay engine for measurements: loads libtarvelProxy.so the way the client does, starts
// one relay (or one pool port) and waits for SIGTERM/SIGINT.
//   tarvel-engine-host LIBRARY LISTEN_ADDR LISTEN_PORT UPSTREAM_IP UPSTREAM_PORT [USER PASSWORD]
//   tarvel-engine-host LIBRARY --pool STRATEGY LISTEN_ADDR LISTEN_PORT USER UPSTREAM_PORT...
//       a pool port over proxies on 127.0.0.1 with that user (password from TARVEL_BENCH_PASSWORD)
// The password may also come from TARVEL_BENCH_PASSWORD, so it never shows in a process list.
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int StartPool(void* lib, int argc, char** argv) {
    using StartPoolFn = int (*)(const char*, int, const char*, int, const char*, int, const char*, int);
    auto start = reinterpret_cast<StartPoolFn>(dlsym(lib, "StartPool"));
    if (!start || argc < 8) return 1;
    const char* env_pass = std::getenv("TARVEL_BENCH_PASSWORD");
    const std::string strategy = argv[3], addr = argv[4], port = argv[5], user = argv[6], pass = env_pass ? env_pass : "";
    std::string members;
    for (int i = 7; i < argc; ++i) members += std::string("127.0.0.1\t") + argv[i] + "\t" + user + "\t" + pass + "\n";
    return start(addr.data(), int(addr.size()), port.data(), int(port.size()), members.data(), int(members.size()),
                 strategy.data(), int(strategy.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s LIBRARY LISTEN_ADDR LISTEN_PORT UPSTREAM_IP UPSTREAM_PORT [USER [PASSWORD]]\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    using StartIpFn = int (*)(const char*, int, const char*, int, const char*, int, const char*, int, const char*,
                              int, const char*, int);
    auto start = reinterpret_cast<StartIpFn>(dlsym(lib, "StartIp"));
    if (!start) return 1;
    std::string user = argc > 6 ? argv[6] : "";
    const char* env_pass = std::getenv("TARVEL_BENCH_PASSWORD");
    std::string pass = argc > 7 ? argv[7] : env_pass ? env_pass : "";
    std::string addr = argv[2], port = argv[3], ip = argv[4], uport = argv[5];
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const bool pool = std::string(argv[2]) == "--pool";
    int rc = pool ? StartPool(lib, argc, argv) : start(user.data(), int(user.size()), pass.data(), int(pass.size()), ip.data(), int(ip.size()),
                   uport.data(), int(uport.size()), addr.data(), int(addr.size()), port.data(), int(port.size()));
    if (rc != 0) {
        std::fprintf(stderr, "%s returned %d\n", pool ? "StartPool" : "StartIp", rc);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
