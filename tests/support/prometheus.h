// Prometheus's own tools for the tests of the client's /metrics (Debian's prometheus package):
// `promtool check metrics` over a scrape, and a real Prometheus server on loopback with a
// temporary configuration and storage folder, queried through its HTTP API.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/sockets.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

extern char** environ;

namespace tarvel::testing {

// What `promtool check metrics` says of a scrape: its exit status and its words (empty when the
// scrape passes). Status 127: promtool is not installed.
struct PromtoolVerdict {
    int status = -1;
    std::string output;
};

inline PromtoolVerdict PromtoolCheckMetrics(const std::string& scrape) {
    CTempFolder folder;
    const std::string in = folder.File("scrape.txt"), out = folder.File("promtool.txt");
    std::ofstream(in, std::ios::binary) << scrape;
    const int raw = std::system(("promtool check metrics < '" + in + "' > '" + out + "' 2>&1").c_str());
    PromtoolVerdict verdict;
    verdict.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream text(out);
    verdict.output.assign(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
    return verdict;
}

// A Prometheus server on 127.0.0.1 (a free port) scraping one target's /metrics every second,
// with its configuration and storage in a temporary folder; stopped on destruction.
class CPrometheus {
public:
    explicit CPrometheus(const std::string& target) {
        if (folder_.Path().empty()) return;
        port_ = FreeLoopbackPort();
        std::ofstream(folder_.File("prometheus.yml")) << "global:\n"
                                                         "  scrape_interval: 1s\n"
                                                         "  scrape_timeout: 1s\n"
                                                         "scrape_configs:\n"
                                                         "  - job_name: tarvel\n"
                                                         "    static_configs:\n"
                                                         "      - targets: ['" << target << "']\n";
        std::vector<std::string> args = {"prometheus",
                                         "--config.file=" + folder_.File("prometheus.yml"),
                                         "--storage.tsdb.path=" + folder_.File("data"),
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                         "--log.level=warn"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, folder_.File("prometheus.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawnp(&pid_, "prometheus", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CPrometheus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(20))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    CPrometheus(const CPrometheus&) = delete;
    CPrometheus& operator=(const CPrometheus&) = delete;

    bool Started() const { return pid_ > 0; }
    // Whether the server answers its readiness check within limit.
    bool WaitReady(std::chrono::seconds limit = std::chrono::seconds(60)) const {
        return Started() && WaitUntil([&] { return Get("/-/ready").find("Ready") != std::string::npos; },
                                      std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }
    // The body of GET path on the server ("" when it did not answer).
    std::string Get(const std::string& path) const {
        const std::string answer =
            ExchangeLoopback(port_, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
        const size_t body = answer.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : answer.substr(body + 4);
    }
    // The server's own log, for failure messages.
    std::string Log() const {
        std::ifstream in(folder_.File("prometheus.log"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    CTempFolder folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace tarvel::testing
