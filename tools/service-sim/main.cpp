// tarvel-sim: the simulated service the client's integration tests, end-to-end tests and demo
// run against. See README.md beside this file.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <json/json.h>

#include <chrono>
#include <sstream>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "certs.h"
#include "http_servers.h"
#include "options.h"
#include "origin.h"
#include "sim_service.h"
#include "proxy_gates.h"
#include "upstream_proxies.h"

using namespace tarvel::sim;

namespace {

// Returns 1, the exit status for a failed start, so main can report an error and leave in the one
// statement "return Fail(...)".
int Fail(const std::string& text) {
    std::fprintf(stderr, "tarvel-sim: %s\n", text.c_str());
    return 1;
}

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Undoes the temporary certificate folder. The files and the lock go first because rmdir removes
// only an empty folder. Results are ignored, so a file that is already gone does not stop the
// rest. main calls this only for a folder it made itself, never for one given with --cert-dir.
void RemoveMadeCerts(const CertFiles& files, const std::string& dir) {
    unlink(files.ca.c_str());
    unlink(files.cert.c_str());
    unlink(files.key.c_str());
    unlink((dir + "/.lock").c_str());
    rmdir(dir.c_str());
}

// Written whole under a temporary name, then renamed, so a script polling for the file never
// reads half a line.
bool WriteReadyFile(const std::string& path, const std::string& line) {
    const std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file) return false;
    // The result is kept rather than returned at once, so the file is closed either way. Output is
    // buffered, so a full disk may show only when fclose flushes it; both results must be good
    // before the rename.
    const bool written = std::fputs(line.c_str(), file) >= 0;
    if (std::fclose(file) != 0 || !written) return false;
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Works out the address that listed proxies point at. It reads the upstream ports from the proxies
// object, so main calls it only after Start has succeeded.
bool ParseTarget(const Options& options, const CUpstreamProxies& proxies, ProxyTarget* target,
                 std::string* error) {
    // A wildcard listen address is reached through loopback.
    target->ip = options.listen == "0.0.0.0" ? "127.0.0.1" : options.listen;
    if (options.listTarget == "socks5") {
        target->port = proxies.Socks5Port();
    } else if (options.listTarget == "http") {
        target->port = proxies.HttpPort();
    } else {
        const size_t colon = options.listTarget.rfind(':');
        const std::string port = colon == std::string::npos ? "" : options.listTarget.substr(colon + 1);
        if (colon == 0 || port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
            *error = "--list-target must be socks5, http or HOST:PORT";
            return false;
        }
        target->ip = options.listTarget.substr(0, colon);
        target->port = std::atoi(port.c_str());
    }
    return true;
}

// POST /control/proxy {"port": N, "mode": "stop"|"refuse"|"serve"}: one listed proxy's gate;
// GET /control/proxy: {"ports": [every gate's port]}.
SimReply ControlGate(CProxyGates& gates, const SimRequest& request) {
    SimReply reply;
    reply.contentType = "application/json";
    Json::Value body;
    Json::CharReaderBuilder builder;
    std::string parseError;
    std::istringstream in(request.body);
    CProxyGates::Mode mode;
    // GET ignores the body and only lists ports. main opens gates only under --proxy-gates.
    if (request.method == "GET") {
        Json::Value ports(Json::arrayValue);
        for (int port : gates.Ports()) ports.append(port);
        Json::Value root;
        root["ports"] = ports;
        reply.body = Json::writeString(Json::StreamWriterBuilder(), root);
        return reply;
    }
    // The order of these tests matters. The body is parsed before it is inspected, and it must be
    // an object before members are looked up by name. A missing member reads as null and fails its
    // type test. ParseMode comes last and fills mode, which is used only once the whole condition
    // has passed.
    if (request.method != "POST" || !Json::parseFromStream(builder, in, &body, &parseError) || !body.isObject() ||
        !body["port"].isInt() || !body["mode"].isString() || !CProxyGates::ParseMode(body["mode"].asString(), &mode)) {
        reply.status = 400;
        reply.body = "{\"error\":\"POST {\\\"port\\\": N, \\\"mode\\\": \\\"stop|refuse|serve\\\"}\"}";
        return reply;
    }
    if (!gates.Set(body["port"].asInt(), mode)) {
        reply.status = 404;
        reply.body = "{\"error\":\"no gate on that port (start with --proxy-gates)\"}";
        return reply;
    }
    reply.body = "{\"ok\":true}";
    return reply;
}

}  // namespace

// Ends the simulator (through the signal the main thread waits for) once its parent process is
// gone, so a test that dies does not leave it running.
void WatchParent() {
    // Taken before the thread starts, as the value to compare with. When a parent ends, the system
    // gives the process a new one, so getppid changes; the thread notices within about 250 ms.
    // SIGTERM is blocked in every thread, so it stays pending until main reaches sigwait, even if
    // it is sent during startup.
    const pid_t parent = getppid();
    std::thread([parent] {
        while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        kill(getpid(), SIGTERM);
    }).detach();
}

int main(int argc, char** argv) {
    // Signals are taken by the main thread only (sigwait below); writes to closed sockets must
    // not end the process.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    // New threads inherit this mask, so it has to be set before the first one starts, which may be
    // the one in WatchParent. A thread without it could take SIGTERM with the default action and
    // end the process before the cleanup at the bottom of main.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Options options;
    std::string error;
    if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        return Fail(error);
    }
    // Looked at only after the whole command line has parsed, so --help beside a bad option still
    // reports the error.
    if (options.help) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    if (options.exitWithParent) WatchParent();

    // Certificates: given folder, or a private temporary one.
    std::string certDir = options.certDir;
    bool temporary_dir = false;
    if (certDir.empty()) {
        const char* tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp needs the six X's at the end and overwrites
        // them in place with the name it chose, so pattern holds the real path afterwards.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvel-sim-XXXXXX";
        if (!mkdtemp(pattern.data())) return Fail("cannot make a temporary folder for the certificates");
        certDir = pattern;
        temporary_dir = true;
    }
    CertFiles certs;
    if (!EnsureCertificates(certDir, &certs, &error)) return Fail(error);

    // The accounts come first (their whitelist accounts are the upstreams' default credentials),
    // with a placeholder address for their proxies; the upstream listeners next, then the
    // proxies are pointed at them.
    std::vector<Account> accounts;
    ProxyTarget target;
    CUpstreamProxies proxies;
    CUpstreamProxies::Credentials credentials;
    // Credentials given on the command line replace the whitelist accounts rather than add to
    // them: the loop further down runs only while this list is empty.
    if (!options.upstreamUser.empty()) credentials.emplace_back(options.upstreamUser, options.upstreamPass);
    ProxyTarget placeholder;
    if (!options.accountsFile.empty()) {
        if (!LoadAccounts(options.accountsFile, placeholder, NowSeconds(), &accounts, &error)) {
            return Fail(error);
        }
    } else {
        accounts = DemoAccounts(placeholder, NowSeconds());
    }
    if (credentials.empty()) {
        for (const Account& account : accounts) {
            for (const WhitelistEntry& entry : account.whitelist) {
                credentials.emplace_back(entry.username, entry.password);
            }
        }
    }
    if (!proxies.Start(options.listen, options.socks5Port, options.httpPort, credentials, &error)) {
        return Fail(error);
    }
    // Start has run by now, so a port requested as 0 can be read back as the one in use.
    if (!ParseTarget(options, proxies, &target, &error)) return Fail(error);
    CProxyGates gates(target.ip, target.port);
    for (Account& account : accounts) {
        for (ProxyRecord& record : account.proxies) {
            // Proxies that the file placed elsewhere keep their address.
            if (record.ip == placeholder.ip && record.port == placeholder.port) {
                record.ip = target.ip;
                // With --proxy-gates each record gets a port of its own, so stopping one gate
                // leaves the other listed proxies reachable. Otherwise all of these records share
                // the target's port. Port 0 means there is nothing to connect to and ends the
                // start.
                record.port = options.proxyGates ? gates.Open() : target.port;
                if (record.port == 0) return Fail("cannot open a gate for a listed proxy");
            }
        }
    }

    ServiceConfig config;
    // Must follow the loop above, so that the service is given the final proxy addresses and not
    // the placeholder.
    config.accounts = accounts;
    config.proxyTarget = target;
    config.siteHost = options.siteHost;
    config.publicIp = options.publicIp;
    config.verbose = options.verbose;
    config.updateDir = options.updateDir;
    CSimService service(config);
    const UpstreamCounters& counters = proxies.Counters();
    // The lambda keeps a reference to the live counters, so each call reports the values of that
    // moment. Every counter is loaded separately, so under traffic the numbers need not belong to
    // the same instant.
    service.SetStateExtra([&counters](Json::Value* state) {
        Json::Value upstream(Json::objectValue);
        upstream["socks5_accepted"] = static_cast<Json::UInt64>(counters.socks5Accepted.load());
        upstream["socks5_refused"] = static_cast<Json::UInt64>(counters.socks5Refused.load());
        upstream["http_accepted"] = static_cast<Json::UInt64>(counters.httpAccepted.load());
        upstream["http_refused"] = static_cast<Json::UInt64>(counters.httpRefused.load());
        upstream["connect_failed"] = static_cast<Json::UInt64>(counters.connectFailed.load());
        upstream["bytes_relayed"] = static_cast<Json::UInt64>(counters.bytesRelayed.load());
        (*state)["upstream"] = upstream;
    });

    CHttpServers servers;
    int apiPort = 0;
    int controlPort = 0;
    int originPort = 0;
    if (!servers.AddTls(options.listen, options.apiPort, certs.cert, certs.key,
                        [&service](const SimRequest& r) { return service.HandleApi(r); }, &apiPort,
                        &error) ||
        !servers.AddPlain("127.0.0.1", options.controlPort,
                          [&service, &gates](const SimRequest& r) {
                              // Answered here because the gates belong to main; the other control
                              // paths go to the service.
                              if (r.path == "/control/proxy") return ControlGate(gates, r);
                              return service.HandleControl(r);
                          },
                          &controlPort, &error) ||
        !servers.AddPlain(options.listen, options.originPort,
                          [&service, &options](const SimRequest& r) {
                              service.CountOriginRequest();
                              return AnswerOrigin(r, options.updateDir);
                          },
                          &originPort, &error)) {
        if (temporary_dir) RemoveMadeCerts(certs, certDir);
        return Fail(error);
    }
    servers.Run(options.threads);

    const std::string host = options.listen;
    // Built from the bound ports, not the requested ones, so a script that asked for port 0 learns
    // the real number. The field names and their order also appear in UsageText and should change
    // together with it.
    const std::string ready = "tarvel-sim ready api=" + host + ":" + std::to_string(apiPort) +
                              " control=127.0.0.1:" + std::to_string(controlPort) + " ca=" + certs.ca +
                              " origin=" + host + ":" + std::to_string(originPort) + " socks5=" + host +
                              ":" + std::to_string(proxies.Socks5Port()) + " http=" + host + ":" +
                              std::to_string(proxies.HttpPort()) + "\n";
    if (!options.readyFile.empty() && !WriteReadyFile(options.readyFile, ready)) {
        if (temporary_dir) RemoveMadeCerts(certs, certDir);
        return Fail("cannot write " + options.readyFile);
    }
    std::fputs(ready.c_str(), stdout);
    // Standard output is fully buffered when it is a pipe, and main blocks next, so without the
    // flush a waiting parent would not see the line.
    std::fflush(stdout);

    int signal_number = 0;
    // Takes one of the blocked signals, returning at once if one is already pending.
    sigwait(&stop_signals, &signal_number);
    if (options.verbose) std::fprintf(stderr, "tarvel-sim: stopping on signal %d\n", signal_number);
    if (temporary_dir) RemoveMadeCerts(certs, certDir);
    // _Exit does not flush the standard streams, so this is done by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    // Connection threads are detached; end without running their destructors.
    std::_Exit(0);
}
