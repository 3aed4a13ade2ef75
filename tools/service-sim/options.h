// tarvel-sim's command line.
#pragma once

#include <string>
#include <vector>

namespace tarvel::sim {

struct Options {
    std::string listen = "127.0.0.1";
    int apiPort = 0;
    int controlPort = 0;
    int originPort = 0;
    int socks5Port = 0;
    int httpPort = 0;
    std::string certDir;        // empty: a new temporary folder, removed at exit
    std::string accountsFile;   // empty: the demo account
    std::string upstreamUser;   // empty: every whitelist account of the accounts
    std::string upstreamPass;
    std::string listTarget = "socks5";  // "socks5", "http" or host:port
    std::string siteHost = "www.tarvel.test";
    std::string publicIp;
    std::string updateDir;      // files served under "/update/"
    std::string readyFile;      // also write the ready line here
    int threads = 2;
    bool verbose = false;
    bool proxyGates = false;      // each listed proxy behind a gate of its own (tests stop one)
    bool exitWithParent = false;  // end when the process that started it ends
    bool help = false;
};

// false with *error set for an unknown option or a bad value.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// The --help text.
const char* UsageText();

}  // namespace tarvel::sim
