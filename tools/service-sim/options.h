// tarvel-sim's command line.
#pragma once

#include <string>
#include <vector>

namespace tarvel::sim {

struct Options {
    std::string listen = "127.0.0.1";
    int api_port = 0;
    int control_port = 0;
    int origin_port = 0;
    int socks5_port = 0;
    int http_port = 0;
    std::string cert_dir;        // empty: a new temporary folder, removed at exit
    std::string accounts_file;   // empty: the demo account
    std::string upstream_user;   // empty: every whitelist account of the accounts
    std::string upstream_pass;
    std::string list_target = "socks5";  // "socks5", "http" or host:port
    std::string site_host = "www.tarvel.test";
    std::string public_ip;
    std::string update_dir;      // files served under "/update/"
    std::string ready_file;      // also write the ready line here
    int threads = 2;
    bool verbose = false;
    bool exit_with_parent = false;  // end when the process that started it ends
    bool help = false;
};

// false with *error set for an unknown option or a bad value.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// The --help text.
const char* UsageText();

}  // namespace tarvel::sim
