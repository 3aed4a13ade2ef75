/*
 * Turns the command line into an Options value and holds the help text that describes it.
 * ParseOptions walks the arguments once from left to right, handling plain flags first and then
 * the options that take a value, with port numbers checked by ParsePort. Fields that no argument
 * names keep the defaults from the struct. The first bad argument ends the parse with a message,
 * and a rule that spans two options is checked after the loop.
 */
#include "options.h"

#include <cstdlib>

namespace tarvel::sim {
namespace {

// Accepts one to five digits with a value up to 65535, so "65535" passes and "65536" does not. The
// length limit keeps the number at 99999 or less, which atoi can hold. 0 is allowed and stands for
// any free port. On failure *port is left as it was.
bool ParsePort(const std::string& text, int* port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int value = std::atoi(text.c_str());
    if (value > 65535) return false;
    *port = value;
    return true;
}

}  // namespace

// Returns a string literal, so the caller must not free it. Nothing ties the text to the parser or
// to the defaults in Options: an option or default changed there has to be changed here by hand.
const char* UsageText() {
    return R"(Usage: tarvel-sim [options]

A simulated Tarvel service for tests and demos: the HTTPS web API with enciphered answers,
upstream proxies (SOCKS5 and HTTP, both with username and password), a small origin page and a
loopback control endpoint. When ready it prints one line:
  tarvel-sim ready api=IP:PORT control=IP:PORT ca=FILE origin=IP:PORT socks5=IP:PORT http=IP:PORT
and serves until SIGTERM or SIGINT.

Options:
  --listen ADDR          IPv4 address of the API, origin and proxies (default 127.0.0.1)
  --api-port N           HTTPS API port (default 0: any free port)
  --control-port N       control endpoint port, always on 127.0.0.1 (default 0)
  --origin-port N        origin page port (default 0)
  --socks5-port N        SOCKS5 upstream port (default 0)
  --http-port N          HTTP upstream port (default 0)
  --cert-dir DIR         take ca.pem, server.pem, server.key from DIR, or make them there
                         (default: a new temporary folder, removed at exit)
  --accounts FILE        accounts JSON (default: the demo account demo@tarvel.test / demo1234)
  --upstream-user U      user name the upstream proxies accept (default: every whitelist
  --upstream-pass P      account of the accounts; the demo's is tarvel-demo / px-demo-5521)
  --list-target T        where listed proxies point: socks5 (default), http, or HOST:PORT
  --site-host HOST       "frontend_domain" of the site configuration (default www.tarvel.test)
  --public-ip IP         the "/ip/json" answer (default: the caller's address)
  --update-dir DIR       serve the files of DIR under "/update/" on the API (HTTPS) and
                         on the origin (plain HTTP): update manifests and packages
  --proxy-gates          give each listed proxy (that points at the SOCKS5 upstream) a port
                         of its own in front of it, which /control/proxy stops, makes refuse
                         every credential, or brings back
  --ready-file FILE      also write the ready line to FILE (written whole, then renamed)
  --threads N            threads of the HTTP servers (default 2)
  --exit-with-parent     end when the process that started it ends (tests)
  --verbose              one line per API request on stderr (never a password or token)
  --help                 this text

Control endpoint (plain HTTP, JSON):
  POST /control/next   {"path","code","msg","status","body","delay_ms","drop","times"}
  POST /control/set    {"refuse_place":bool} {"email","remaining"} {"email","password"}
                       {"update":{...}} {"site_host"} {"public_ip"}
  POST /control/reset
  POST /control/proxy  {"port": gate port, "mode": "stop"|"refuse"|"serve"} (--proxy-gates)
  GET  /control/proxy  {"ports": [every gate's port]}
  GET  /control/state
)";
}

// An option given twice keeps its last value. On failure *options may already hold the values of
// earlier arguments, so the caller should not go on to use it; main exits in that case.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // The flags are matched before the check for a following value and use continue, so they
        // consume one argument and may stand last on the line.
        if (name == "--help" || name == "-h") {
            options->help = true;
            continue;
        }
        if (name == "--verbose") {
            options->verbose = true;
            continue;
        }
        if (name == "--proxy-gates") {
            options->proxyGates = true;
            continue;
        }
        if (name == "--exit-with-parent") {
            options->exitWithParent = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            *error = "missing value after " + name;
            return false;
        }
        // Steps past the value so that the loop does not read it as an option name. The value is
        // taken as it stands, even if it begins with dashes.
        const std::string& value = args[++i];
        // Lets the five port options share one check and one message. It stays null for other
        // names, which then go through the chain below. A new port option needs only a line in
        // this group.
        int* port = nullptr;
        if (name == "--api-port") port = &options->apiPort;
        if (name == "--control-port") port = &options->controlPort;
        if (name == "--origin-port") port = &options->originPort;
        if (name == "--socks5-port") port = &options->socks5Port;
        if (name == "--http-port") port = &options->httpPort;
        if (port) {
            if (!ParsePort(value, port)) {
                *error = "not a port: " + value;
                return false;
            }
        } else if (name == "--listen") {
            options->listen = value;
        } else if (name == "--cert-dir") {
            options->certDir = value;
        } else if (name == "--accounts") {
            options->accountsFile = value;
        } else if (name == "--upstream-user") {
            options->upstreamUser = value;
        } else if (name == "--upstream-pass") {
            options->upstreamPass = value;
        } else if (name == "--list-target") {
            options->listTarget = value;
        } else if (name == "--site-host") {
            options->siteHost = value;
        } else if (name == "--public-ip") {
            options->publicIp = value;
        } else if (name == "--update-dir") {
            options->updateDir = value;
        } else if (name == "--ready-file") {
            options->readyFile = value;
        } else if (name == "--threads") {
            // atoi gives 0 for text that does not start with a number, so "abc" is refused by the
            // lower bound.
            options->threads = std::atoi(value.c_str());
            if (options->threads < 1 || options->threads > 64) {
                *error = "--threads must be 1..64";
                return false;
            }
        } else {
            *error = "unknown option " + name + " (see --help)";
            return false;
        }
    }
    // Checked after the loop because the two options may come in either order. Both empty is fine,
    // and main then uses the whitelist accounts; a user name without a password is refused.
    if (options->upstreamUser.empty() != options->upstreamPass.empty()) {
        *error = "--upstream-user and --upstream-pass go together";
        return false;
    }
    return true;
}

}  // namespace tarvel::sim
