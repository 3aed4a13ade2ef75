// For tests in any folder: starts tarvel-sim as a child process, reads its ready line and talks
// to its control endpoint. Link tarvel_sim_launcher.
//
//   tarvel::sim::CSimProcess sim;
//   ASSERT_TRUE(sim.Start({}, &error)) << error;
//   setenv("TARVEL_API_HOST", sim.Api().c_str(), 1);  setenv("TARVEL_CA_FILE", sim.Ca().c_str(), 1);
//   sim.Control("POST", "/control/next", R"({"path":"/web_v1/ip-proxy/heartbeat","code":"221"})");
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tarvel::sim {

class CSimProcess {
public:
    CSimProcess() = default;
    ~CSimProcess();
    CSimProcess(const CSimProcess&) = delete;
    CSimProcess& operator=(const CSimProcess&) = delete;

    // Starts the program (default: the built tarvel-sim, or $TARVEL_SIM_BIN) with args and waits
    // up to 15 s for its ready line. The child ends when this process ends (any thread may
    // start it).
    bool Start(const std::vector<std::string>& args, std::string* error, const std::string& program = {});
    // SIGTERM, then SIGKILL after 5 s; waits for the child. Safe to call twice.
    void Stop();
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Values of the ready line: "127.0.0.1:PORT" texts and the CA file.
    std::string Api() const { return Value("api"); }
    std::string ControlAddress() const { return Value("control"); }
    std::string Ca() const { return Value("ca"); }
    std::string Origin() const { return Value("origin"); }
    std::string Socks5() const { return Value("socks5"); }
    std::string Http() const { return Value("http"); }
    int Port(const std::string& name) const;  // "api", "control", "origin", "socks5", "http"
    const std::string& ReadyLine() const { return readyLine_; }

    // One request to the control endpoint. Returns the HTTP status (0 when the exchange failed)
    // and the body in *body when given.
    int Control(const std::string& method, const std::string& path, const std::string& jsonBody = {},
                std::string* body = nullptr) const;

private:
    std::string Value(const std::string& name) const;

    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string readyLine_;
    std::map<std::string, std::string> values_;
};

// One plain-HTTP/1.1 exchange with 127.0.0.1:port (Connection: close). Returns the status, 0 on
// failure; *responseBody gets the body.
int PlainHttpRequest(int port, const std::string& method, const std::string& target,
                     const std::string& body, const std::string& contentType,
                     std::string* responseBody, int timeoutMs = 30000);

}  // namespace tarvel::sim
