/*
 * Runs the simulator as a child process and speaks plain HTTP to it. Start forks the program with
 * its stdout on a pipe, waits for one line of the form "tarvel-sim ready name=value ...", and
 * stores the pairs in values_, from which Value, Port and Control take their addresses. Each
 * failure after the fork goes through Stop, which reaps the child and clears that state, so the
 * object can be started again. PlainHttpRequest stands apart and needs only a loopback port.
 */
#include "sim_launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace tarvel::sim {
namespace {

constexpr int kReadyTimeoutMs = 15000;

// True also when the other end has hung up, so the caller's next read reports the end of the
// stream. A signal restarts the wait with the full timeoutMs.
bool WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

CSimProcess::~CSimProcess() { Stop(); }

bool CSimProcess::Start(const std::vector<std::string>& args, std::string* error,
                        const std::string& program) {
    // One object holds one child, so a second Start ends the first child before its pid and pipe
    // are overwritten.
    Stop();
    std::string path = program;
    if (path.empty()) {
        const char* from_env = std::getenv("TARVEL_SIM_BIN");
        // An empty TARVEL_SIM_BIN counts as unset.
        path = from_env && *from_env ? from_env : TARVEL_SIM_DEFAULT_BIN;
    }
    int fds[2];
    // Close-on-exec drops both pipe ends in the child at execv, while the copy made by dup2 on
    // stdout stays open. The pipe therefore ends when the child's stdout does.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = "pipe failed";
        return false;
    }
    std::vector<std::string> argv_text;
    argv_text.push_back(path);
    // Process-wide, unlike a parent-death signal, which follows the thread that forked.
    argv_text.push_back("--exit-with-parent");
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only after argv_text is complete, since a growing vector could move
    // its strings. All of this happens before fork because allocating in the child of a threaded
    // process could deadlock.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        if (error) *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives execv; a SIGTERM blocked in the calling thread would stay
        // blocked in the child and Stop would have to wait for its SIGKILL.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the parent, which then sees the pipe end and reports that the program ended before
        // it was ready.
        _exit(127);
    }
    // While the parent held this write end, read could not report the end of the stream after the
    // child's death.
    close(fds[1]);
    pid_ = pid;
    stdoutFd_ = fds[0];

    // Read the one ready line.
    std::string line;
    // One deadline covers all reads, so a line that trickles in pieces can't stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        char buffer[512];
        if (left <= 0 || !WaitReadable(stdoutFd_, static_cast<int>(left))) {
            if (error) *error = "tarvel-sim printed no ready line in time (" + path + ")";
            Stop();
            return false;
        }
        const ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
        if (n <= 0) {
            if (error) *error = "tarvel-sim ended before it was ready (" + path + "); see its stderr";
            Stop();
            return false;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    readyLine_ = line.substr(0, line.find('\n'));
    std::istringstream words(readyLine_);
    std::string word;
    words >> word;
    std::string ready;
    words >> ready;
    if (word != "tarvel-sim" || ready != "ready") {
        if (error) *error = "unexpected first line: " + readyLine_;
        Stop();
        return false;
    }
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) values_[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return true;
}

void CSimProcess::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        bool ended = false;
        // 500 tries with 10 ms sleeps make the 5 seconds of grace; waitpid with WNOHANG returns 0
        // while the child still runs.
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // Marks the child as gone, so a later Stop can't signal a process that has been given the
        // same number.
        pid_ = -1;
    }
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
        stdoutFd_ = -1;
    }
    values_.clear();
    readyLine_.clear();
}

std::string CSimProcess::Value(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
}

int CSimProcess::Port(const std::string& name) const {
    const std::string value = Value(name);
    const size_t colon = value.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(value.c_str() + colon + 1);
}

int CSimProcess::Control(const std::string& method, const std::string& path,
                         const std::string& jsonBody, std::string* body) const {
    return PlainHttpRequest(Port("control"), method, path, jsonBody, "application/json", body);
}

int PlainHttpRequest(int port, const std::string& method, const std::string& target,
                     const std::string& body, const std::string& contentType,
                     std::string* responseBody, int timeoutMs) {
    if (port <= 0) return 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return 0;
    }
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    // A POST without a body still announces Content-Length: 0, so the server need not wait for
    // one.
    if (!body.empty() || method == "POST") {
        request += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n";
    }
    request += "\r\n" + body;
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return 0;
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[16384];
    for (;;) {
        // The limit applies to each wait. Running into it ends the reading but keeps what has
        // arrived, and the checks below decide whether that is an answer.
        if (!WaitReadable(fd, timeoutMs)) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // The server's close marks the end of the body, as asked with Connection: close;
        // Content-Length and chunked coding are not interpreted.
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    const size_t head_end = answer.find("\r\n\r\n");
    if (answer.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) return 0;
    // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi starts at index 9 and stops
    // after 200.
    const size_t space = answer.find(' ');
    const int status = std::atoi(answer.c_str() + space + 1);
    if (responseBody) *responseBody = answer.substr(head_end + 4);
    return status;
}

}  // namespace tarvel::sim
