#include "platform/port_tables.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvel::platform {
namespace {

std::atomic<uint64_t> looks{0};
// The kernel's pseudo-state of TCP sockets that are bound and nothing else (not in its headers
// for programs).
constexpr unsigned kTcpBoundInactive = 13;
// A protocol whose diagnostics the kernel refused for good is read from /proc from then on:
// asking again would make the kernel try to load its diagnostics module on every look.
std::atomic<bool> netlinkRefused[2] = {false, false};

std::atomic<bool>& Refused(int protocol) { return netlinkRefused[protocol == IPPROTO_UDP ? 1 : 0]; }

// ---- /proc/net text tables -------------------------------------------------------------------

// Appends the local port of every socket line of one /proc/net table: the second column is
// "ADDRESS:PORT" with the port in hex.
void AppendProcPorts(const char* table, PortSpan span, std::vector<uint16_t>* ports) {
    std::ifstream in(table);
    if (!in) return;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        if (!(fields >> slot >> local)) continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        try {
            const unsigned long port = std::stoul(local.substr(colon + 1), nullptr, 16);
            if (port <= 0xFFFF && span.Contains(static_cast<uint16_t>(port))) {
                ports->push_back(static_cast<uint16_t>(port));
            }
        } catch (...) {
        }
    }
}

// ---- netlink socket diagnostics --------------------------------------------------------------

// The kernel's socket filter, in 4-byte operations. A source-port comparison takes two: the
// operation, then the port in the second one's "no". yes/no are byte offsets from the operation;
// the kernel only accepts filters whose "yes" offsets, followed from the start, reach every
// operation. Landing exactly on the end accepts the socket, landing 4 bytes beyond it rejects it.
using Filter = std::vector<inet_diag_bc_op>;

void AddPortTest(Filter* filter, uint8_t code, uint16_t port, uint16_t no) {
    filter->push_back({code, 8, no});
    filter->push_back({0, 0, port});
}

// Keeps the span's source ports: the interval [first, end - 1], or, for a span that wraps past
// 65535, sport >= first (then jump to the end: accepted) or sport <= end - 1.
Filter SpanFilter(PortSpan span) {
    Filter filter;
    if (span.first == span.end) return filter;
    const uint16_t last = static_cast<uint16_t>(span.end - 1);
    if (span.end == 0 || span.first < span.end) {
        AddPortTest(&filter, INET_DIAG_BC_S_GE, span.first, 16 + 4);  // reject: past the end
        AddPortTest(&filter, INET_DIAG_BC_S_LE, last, 8 + 4);
    } else {
        AddPortTest(&filter, INET_DIAG_BC_S_GE, span.first, 12);  // no: to the second test
        filter.push_back({INET_DIAG_BC_JMP, 4, 12});              // yes: jump to the end
        AddPortTest(&filter, INET_DIAG_BC_S_LE, last, 8 + 4);
    }
    return filter;
}

class CDiagSocket {
public:
    CDiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)), openError_(errno) {}
    ~CDiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    CDiagSocket(const CDiagSocket&) = delete;
    CDiagSocket& operator=(const CDiagSocket&) = delete;

    // Dumps every socket of one family and protocol that passes the filter and appends its
    // local port. 0, or the error number of the refusal or failure.
    int Dump(uint8_t family, uint8_t protocol, const Filter& filter, std::vector<uint16_t>* ports) {
        inet_diag_req_v2 request{};
        request.sdiag_family = family;
        request.sdiag_protocol = protocol;
        request.idiag_states = States(protocol);
        return Run(SOCK_DIAG_BY_FAMILY, request, filter, ports);
    }
    // The same for TCP sockets of both families in one pass over the kernel's tables, through
    // the older TCP request, which leaves the family open.
    int DumpTcpBothFamilies(const Filter& filter, std::vector<uint16_t>* ports) {
        inet_diag_req request{};
        request.idiag_family = AF_UNSPEC;
        request.idiag_states = States(IPPROTO_TCP);
        return Run(TCPDIAG_GETSOCK, request, filter, ports);
    }

private:
    // Every state: listening, connected, closing, time-wait. TCP sockets that are only bound
    // (which kernels from 6.5 report under a state of their own) are not in the TCP table, so
    // they are left out.
    static uint32_t States(int protocol) { return protocol == IPPROTO_TCP ? ~(1u << kTcpBoundInactive) : ~0u; }

    template <class Request>
    int Run(uint16_t type, const Request& request, const Filter& filter, std::vector<uint16_t>* ports) {
        if (fd_ < 0) return openError_;
        const uint32_t seq = ++seq_;
        if (const int error = Send(type, request, filter, seq)) return error;
        alignas(nlmsghdr) char buffer[32768];  // the most the kernel puts in one dump message
        for (;;) {
            iovec part{buffer, sizeof buffer};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(fd_, &message, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return EPIPE;
            if (message.msg_flags & MSG_TRUNC) return EMSGSIZE;
            int left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != seq) continue;
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    // Both carry an error number, negative, or 0 for the end of a whole dump.
                    int code = 0;
                    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof code)) std::memcpy(&code, NLMSG_DATA(h), sizeof code);
                    return code < 0 ? -code : (h->nlmsg_type == NLMSG_ERROR ? EPROTO : 0);
                }
                if (h->nlmsg_type != type || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
                const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                ports->push_back(ntohs(msg->id.idiag_sport));
            }
        }
    }

    template <class Request>
    int Send(uint16_t type, const Request& request, const Filter& filter, uint32_t seq) {
        const size_t filterBytes = filter.size() * sizeof(inet_diag_bc_op);
        struct {
            nlmsghdr header;
            Request request;
            nlattr attribute;
        } head{};
        static_assert(sizeof head == NLMSG_LENGTH(sizeof(Request)) + sizeof(nlattr));
        // Without a filter the attribute is left out.
        const size_t headBytes = filter.empty() ? sizeof head - sizeof(nlattr) : sizeof head;
        head.header.nlmsg_len = static_cast<uint32_t>(headBytes + filterBytes);
        head.header.nlmsg_type = type;
        head.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        head.header.nlmsg_seq = seq;
        head.request = request;
        head.attribute.nla_type = INET_DIAG_REQ_BYTECODE;
        head.attribute.nla_len = static_cast<uint16_t>(sizeof(nlattr) + filterBytes);

        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        iovec parts[2] = {{&head, headBytes}, {const_cast<inet_diag_bc_op*>(filter.data()), filterBytes}};
        msghdr message{};
        message.msg_name = &kernel;
        message.msg_namelen = sizeof kernel;
        message.msg_iov = parts;
        message.msg_iovlen = filter.empty() ? 1 : 2;
        for (;;) {
            const ssize_t sent = ::sendmsg(fd_, &message, 0);
            if (sent >= 0) return static_cast<size_t>(sent) == head.header.nlmsg_len ? 0 : EMSGSIZE;
            if (errno != EINTR) return errno;
        }
    }

    int fd_;
    int openError_;
    uint32_t seq_ = 0;
};

// Both families of one protocol, sorted; 0 or the error number. TCP takes one pass over the
// kernel's tables where the kernel offers it (every pass walks the whole connection hash, the
// larger part of a look), else one per family.
int ReadNetlink(int protocol, PortSpan span, std::vector<uint16_t>* ports) {
    const Filter filter = SpanFilter(span);
    CDiagSocket diag;
    if (protocol == IPPROTO_TCP) {
        if (diag.DumpTcpBothFamilies(filter, ports) == 0) {
            std::sort(ports->begin(), ports->end());
            return 0;
        }
        ports->clear();
    }
    for (const uint8_t family : {AF_INET, AF_INET6}) {
        if (const int error = diag.Dump(family, static_cast<uint8_t>(protocol), filter, ports)) return error;
    }
    std::sort(ports->begin(), ports->end());
    return 0;
}

// Refusals that last: no netlink or no diagnostics for the protocol in this kernel, or not
// allowed. Anything else falls back for that look only.
bool Lasting(int error) {
    return error == ENOENT || error == EPROTONOSUPPORT || error == EAFNOSUPPORT || error == EOPNOTSUPP ||
           error == EACCES || error == EPERM;
}

std::vector<uint16_t> ReadPorts(int protocol, PortSpan span) {
    if (!Refused(protocol).load(std::memory_order_relaxed)) {
        std::vector<uint16_t> ports;
        const int error = ReadNetlink(protocol, span, &ports);
        if (error == 0) return ports;
        if (Lasting(error)) Refused(protocol).store(true, std::memory_order_relaxed);
    }
    return ProcLocalPorts(protocol, span);
}

}  // namespace

std::optional<std::vector<uint16_t>> NetlinkLocalPorts(int protocol, PortSpan span) {
    std::vector<uint16_t> ports;
    if (ReadNetlink(protocol, span, &ports) != 0) return std::nullopt;
    return ports;
}

std::vector<uint16_t> ProcLocalPorts(int protocol, PortSpan span) {
    const bool udp = protocol == IPPROTO_UDP;
    std::vector<uint16_t> ports;
    AppendProcPorts(udp ? "/proc/net/udp" : "/proc/net/tcp", span, &ports);
    AppendProcPorts(udp ? "/proc/net/udp6" : "/proc/net/tcp6", span, &ports);
    std::sort(ports.begin(), ports.end());
    return ports;
}

LocalPortLists LocalPorts(PortSpan span) {
    looks.fetch_add(1, std::memory_order_relaxed);
    return {ReadPorts(IPPROTO_TCP, span), ReadPorts(IPPROTO_UDP, span)};
}

std::vector<uint16_t> TcpLocalPorts() {
    looks.fetch_add(1, std::memory_order_relaxed);
    return ReadPorts(IPPROTO_TCP, {});
}

std::vector<uint16_t> UdpLocalPorts() {
    looks.fetch_add(1, std::memory_order_relaxed);
    return ReadPorts(IPPROTO_UDP, {});
}

uint64_t PortTableLooks() { return looks.load(std::memory_order_relaxed); }

}  // namespace tarvel::platform
