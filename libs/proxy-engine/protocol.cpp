/*
 * Turns bytes into decisions for both sides of the relay: it parses what a local client asks for
 * over SOCKS5, SOCKS4/4a or HTTP, and builds and parses the messages that open a tunnel through an
 * upstream proxy. The parsers take a view of the bytes gathered so far and keep nothing between
 * calls: on kNeedMore the caller reads more and parses again from the start, on kOk it drops the
 * consumed bytes. A parsed Target feeds Socks5Connect or HttpConnectRequest, and a Failure becomes
 * a SOCKS code or an HTTP answer. CChunkedTracker and CAnswerFramer do keep state, so they can
 * follow bodies and answers split at arbitrary places.
 */
#include "protocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace tarvel::engine {

namespace {

// Bounds what a peer can make the relay buffer while a head is unfinished; it serves client
// requests and the upstream proxy's answer to CONNECT alike.
constexpr size_t kMaxHead = 16 * 1024;

using common::IEquals;

// A header value without leading blanks and trailing blanks or CR.
std::string_view Trim(std::string_view s) { return common::TrimSet(s, common::kBlanks, " \t\r"); }

// A Content-Length value: decimal digits only, at most 18 of them.
bool ParseLength(std::string_view value, uint64_t& v) {
    // Eighteen digits stay below 10^18, which a uint64_t holds, so the sum below cannot overflow
    // and needs no check per step.
    if (value.empty() || value.size() > 18) return false;
    v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    return true;
}

// Headers that concern one connection only; a proxy must not pass them on.
bool IsHopByHop(std::string_view name) {
    for (std::string_view h : {"Connection", "Proxy-Connection", "Keep-Alive", "TE", "Upgrade"})
        if (IEquals(name, h)) return true;
    return false;
}

// Keeps a host name from breaking out of the places it is written to: a blank or control byte
// would split a request line, and '/', '@' or brackets would change how an authority reads. The
// limit of 255 lets the length fit the single length byte of a SOCKS5 request.
bool ValidDomain(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    for (char c : host) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '/' || c == '@' || c == '[' || c == ']') return false;
    }
    return true;
}

// host[:port] or [v6][:port]; fills target (kind from the host's form).
bool ParseAuthority(std::string_view a, uint16_t defaultPort, Target& t) {
    std::string_view host, port;
    // Brackets mark an IPv6 literal, whose own colons would hide the port. "[::1]:443" gives host
    // "::1" and rest ":443"; the host is stored without brackets and Target::Authority puts them
    // back.
    if (!a.empty() && a.front() == '[') {
        size_t close = a.find(']');
        if (close == std::string_view::npos) return false;
        host = a.substr(1, close - 1);
        std::string_view rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
        in6_addr a6;
        if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return false;
        t.kind = Target::Kind::kIPv6;
    } else {
        size_t colon = a.rfind(':');
        if (colon != std::string_view::npos) {
            host = a.substr(0, colon);
            port = a.substr(colon + 1);
        } else {
            host = a;
        }
        // The split was at the last colon, so one left in the host means an IPv6 address without
        // brackets: "::1" splits into ":" and "1" and is refused here instead of being read as
        // port 1.
        if (!ValidDomain(host) || host.find(':') != std::string_view::npos) return false;
        in_addr a4;
        // A dotted IPv4 address is told from a name by whether inet_pton accepts it; Socks5Connect
        // later relies on that kind to choose the address form.
        t.kind = inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1 ? Target::Kind::kIPv4 : Target::Kind::kDomain;
    }
    t.host = std::string(host);
    // Covers both "host" and "host:", which get the default port of the request form: 443 for
    // CONNECT, 80 for an http URI.
    if (port.empty()) {
        t.port = defaultPort;
        return true;
    }
    return ParsePort(port, t.port);
}

// Network byte order, high byte first: 443 is written as 0x01 0xBB.
void PutPort(std::string& out, uint16_t port) {
    out.push_back(char(port >> 8));
    out.push_back(char(port & 0xff));
}

// The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise spread
// its sign over the result. The caller must have checked that at + 1 lies inside the input.
uint16_t GetPort(std::string_view in, size_t at) {
    return uint16_t((uint8_t(in[at]) << 8) | uint8_t(in[at + 1]));
}

}  // namespace


// Accepts 1 to 65535 in at most five digits, so v reaches 99999 at most and cannot overflow before
// the range check. port is written only on success.
bool ParsePort(std::string_view s, uint16_t& port) {
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = uint16_t(v);
    return true;
}

// The form used in a CONNECT line and its Host header: "example.com:443", or "[::1]:443" for IPv6,
// where the brackets keep the address apart from the port.
std::string Target::Authority() const {
    std::string s = kind == Kind::kIPv6 ? "[" + host + "]" : host;
    return s + ":" + std::to_string(port);
}

// Translates a failure into the reply code for a local SOCKS5 client. Faults of the upstream proxy
// without a fitting code, such as being unreachable, fall to 0x01, general failure.
uint8_t Socks5Code(Failure f) {
    switch (f) {
    case Failure::kUpstreamAuth:
    case Failure::kNotAllowed: return 0x02;
    case Failure::kTargetUnreachable: return 0x04;
    case Failure::kTargetRefused: return 0x05;
    case Failure::kUpstreamTimeout:
    case Failure::kTargetTimeout: return 0x06;
    default: return 0x01;
    }
}

// The opposite direction, for a code the upstream proxy sent. It is not an exact inverse: 0x03
// (network unreachable) and 0x04 (host unreachable) both become kTargetUnreachable, which
// Socks5Code gives to the client as 0x04.
Failure FailureFromSocks5(uint8_t rep) {
    switch (rep) {
    case 0x02: return Failure::kNotAllowed;
    case 0x03:
    case 0x04: return Failure::kTargetUnreachable;
    case 0x05: return Failure::kTargetRefused;
    case 0x06: return Failure::kTargetTimeout;
    default: return Failure::kGeneral;
    }
}

std::string HttpResponse(int status, std::string_view reason, std::string_view text) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " ";
    r += reason;
    // The extra one counts the LF added after the text: the 23 characters of "malformed proxy
    // request" are announced as 24. FailureText cuts the body out of this answer at the first
    // blank line and strips that LF, so the layout here matters to it too.
    r += "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size() + 1) +
         "\r\nConnection: close\r\n\r\n";
    r += text;
    r += "\n";
    return r;
}

// These texts also appear in the live state through FailureText, as one field of a TAB-separated
// line, so a text must hold no TAB or line break.
std::string HttpFailureResponse(Failure f) {
    switch (f) {
    case Failure::kUpstreamUnreachable: return HttpResponse(502, "Bad Gateway", "upstream proxy unreachable");
    case Failure::kUpstreamTimeout: return HttpResponse(504, "Gateway Timeout", "upstream proxy did not answer in time");
    case Failure::kUpstreamAuth: return HttpResponse(502, "Bad Gateway", "upstream proxy refused the credentials");
    case Failure::kUpstreamProtocol: return HttpResponse(502, "Bad Gateway", "upstream proxy sent an invalid answer");
    case Failure::kTargetRefused: return HttpResponse(502, "Bad Gateway", "target refused the connection");
    case Failure::kTargetUnreachable: return HttpResponse(502, "Bad Gateway", "target unreachable");
    case Failure::kTargetTimeout: return HttpResponse(504, "Gateway Timeout", "target did not answer in time");
    case Failure::kNotAllowed: return HttpResponse(502, "Bad Gateway", "upstream proxy refused the target");
    case Failure::kNoMember: return HttpResponse(502, "Bad Gateway", "every proxy of the pool is down");
    case Failure::kGeneral: break;
    }
    // Reached for kGeneral and for a number outside the enum, which FailureText can produce
    // because it casts a plain int.
    return HttpResponse(502, "Bad Gateway", "upstream proxy could not open the tunnel");
}

// The version byte opens both SOCKS protocols. Everything else is taken for HTTP, and
// ParseHttpRequestHead then refuses what cannot be a request.
LocalProtocol DetectLocal(uint8_t b) {
    if (b == 5) return LocalProtocol::kSocks5;
    if (b == 4) return LocalProtocol::kSocks4;
    return LocalProtocol::kHttp;
}

// Layout: version, number of methods, then one byte per method. For 05 02 00 02, n is 2, consumed
// becomes 4 and the 00 sets offersNoAuth. A greeting without method 00 is still kOk; the caller
// then answers that no method is acceptable.
Parse ParseSocks5Greeting(std::string_view in, size_t& consumed, bool& offersNoAuth) {
    if (in.size() < 2) return Parse::kNeedMore;
    if (uint8_t(in[0]) != 5 || uint8_t(in[1]) == 0) return Parse::kBad;
    size_t n = uint8_t(in[1]);
    if (in.size() < 2 + n) return Parse::kNeedMore;
    offersNoAuth = std::find(in.begin() + 2, in.begin() + 2 + n, '\0') != in.begin() + 2 + n;
    consumed = 2 + n;
    return Parse::kOk;
}

Parse ParseSocks5Request(std::string_view in, size_t& consumed, Target& t, uint8_t& replyCode) {
    // Zero tells the caller to close without an answer when the result is kBad; a nonzero code is
    // to be sent with Socks5Reply first.
    replyCode = 0;
    // Five bytes, because the fifth is the length of a domain name and is read before the total
    // size is known.
    if (in.size() < 5) return Parse::kNeedMore;
    if (uint8_t(in[0]) != 5 || uint8_t(in[2]) != 0) return Parse::kBad;
    uint8_t cmd = uint8_t(in[1]), atyp = uint8_t(in[3]);
    size_t addr_len;
    switch (atyp) {
    case 1: addr_len = 4; break;
    case 4: addr_len = 16; break;
    case 3:
        // For a name, addr_len includes the length byte itself: a name of 5 bytes gives 6, so the
        // request is 4 + 6 + 2 = 12 bytes and its port stands at offset 10.
        addr_len = 1 + uint8_t(in[4]);
        if (uint8_t(in[4]) == 0) return Parse::kBad;
        break;
    default: replyCode = 0x08; return Parse::kBad;
    }
    size_t total = 4 + addr_len + 2;
    if (in.size() < total) return Parse::kNeedMore;
    // Only CONNECT (1) is served. The check waits until the whole request is here, so the refusal
    // answers a complete request.
    if (cmd != 1) {
        replyCode = 0x07;
        return Parse::kBad;
    }
    char text[INET6_ADDRSTRLEN];
    if (atyp == 1) {
        inet_ntop(AF_INET, in.data() + 4, text, sizeof text);
        t.kind = Target::Kind::kIPv4;
        t.host = text;
    } else if (atyp == 4) {
        inet_ntop(AF_INET6, in.data() + 4, text, sizeof text);
        t.kind = Target::Kind::kIPv6;
        t.host = text;
    } else {
        t.kind = Target::Kind::kDomain;
        t.host = std::string(in.substr(5, addr_len - 1));
        if (!ValidDomain(t.host)) {
            replyCode = 0x01;
            return Parse::kBad;
        }
    }
    t.port = GetPort(in, 4 + addr_len);
    if (t.port == 0) {
        replyCode = 0x01;
        return Parse::kBad;
    }
    consumed = total;
    return Parse::kOk;
}

std::string Socks5Reply(uint8_t code) { return std::string("\x05", 1) + char(code) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8); }

// Layout: version, command, port (2), address (4), a user id ended by NUL and, for 4a, a host name
// ended by NUL. On kBad, reject says whether the client gets a SOCKS4 refusal or just a closed
// connection. The user id is skipped, not checked.
Parse ParseSocks4Request(std::string_view in, size_t& consumed, Target& t, bool& reject) {
    reject = false;
    // Eight fixed bytes and at least the NUL that ends an empty user id.
    if (in.size() < 9) return Parse::kNeedMore;
    if (uint8_t(in[0]) != 4) return Parse::kBad;
    constexpr size_t kMaxField = 255;
    size_t user_end = in.find('\0', 8);
    // Without a limit, a client that never sends the NUL could make the buffer grow forever: past
    // 8 + 255 bytes the request is refused instead of waited for.
    if (user_end == std::string_view::npos) return in.size() > 8 + kMaxField ? Parse::kBad : Parse::kNeedMore;
    t.port = GetPort(in, 2);
    const auto* ip = reinterpret_cast<const uint8_t*>(in.data() + 4);
    size_t end = user_end + 1;
    // An address 0.0.0.x with x not zero cannot be a real target; SOCKS4a uses it to say that the
    // client leaves the name lookup to the proxy.
    if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {  // 4a: the name follows
        size_t name_end = in.find('\0', end);
        if (name_end == std::string_view::npos) return in.size() - end > kMaxField ? Parse::kBad : Parse::kNeedMore;
        t.kind = Target::Kind::kDomain;
        t.host = std::string(in.substr(end, name_end - end));
        end = name_end + 1;
        if (!ValidDomain(t.host)) {
            reject = true;
            return Parse::kBad;
        }
    } else {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, ip, text, sizeof text);
        t.kind = Target::Kind::kIPv4;
        t.host = text;
    }
    // Checked last, after both fields were found complete, so that a refused command or port 0
    // gets its answer only once the request has fully arrived.
    if (uint8_t(in[1]) != 1 || t.port == 0) {
        reject = true;
        return Parse::kBad;
    }
    consumed = end;
    return Parse::kOk;
}

// The leading byte of the answer is 0, not the version 4; the port and address fields stay zero.
std::string Socks4Reply(bool granted) {
    std::string r(8, '\0');
    r[1] = granted ? char(0x5A) : char(0x5B);
    return r;
}

Parse ParseHttpRequestHead(std::string_view in, size_t& consumed, HttpRequestHead& head, int& status) {
    status = 400;
    size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (in.size() > kMaxHead) {
            status = 431;
            return Parse::kBad;
        }
        // A first line that cannot be an HTTP request is refused before its head completes.
        size_t sp = in.find(' ');
        // Only the method is examined: everything before the first space, or all bytes while there
        // is none. A TLS handshake, which starts with byte 0x16, fails on its first byte instead
        // of waiting for a blank line.
        size_t probe = std::min(in.size(), sp == std::string_view::npos ? in.size() : sp);
        for (size_t i = 0; i < probe; ++i)
            if (in[i] < 'A' || in[i] > 'Z') return Parse::kBad;
        // Seventeen letters without a space are not taken for a method that is still arriving.
        if (sp == std::string_view::npos && in.size() > 16) return Parse::kBad;
        // Lines ended by a bare LF: the CRLF CRLF that would end this head never comes.
        for (size_t lf = in.find('\n'); lf != std::string_view::npos; lf = in.find('\n', lf + 1))
            if (lf == 0 || in[lf - 1] != '\r') return Parse::kBad;
        return Parse::kNeedMore;
    }
    // The limit above covers only an unfinished head; this one catches a long head whose end was
    // already there when it was parsed.
    if (end + 4 > kMaxHead) {
        status = 431;
        return Parse::kBad;
    }
    // Keeps the CRLF of the last header line but not the blank line. Every line in text therefore
    // ends with CRLF: the look at text[i + 1] after a CR stays inside, and each search for a line
    // end below succeeds.
    std::string_view text = in.substr(0, end + 2);
    // A lone CR or LF, or a NUL, could end a line for the origin where it does not end one here: the
    // two would then disagree on where headers and bodies begin.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0' || (c == '\r' && text[i + 1] != '\n') || (c == '\n' && (i == 0 || text[i - 1] != '\r')))
            return Parse::kBad;
        // Other control bytes have no place in a path or a header value (a tab only between words).
        if ((uint8_t(c) < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == '\x7f') return Parse::kBad;
    }
    size_t line_end = text.find("\r\n");
    std::string_view line = text.substr(0, line_end);
    size_t sp1 = line.find(' ');
    // Searching the last space from the right leaves surplus spaces inside uri, where the test
    // below refuses them; a line with a single space has no version and fails here.
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return Parse::kBad;
    std::string_view method = line.substr(0, sp1);
    std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (method.empty() || uri.empty() || uri.find_first_of(" \t") != std::string_view::npos) return Parse::kBad;
    for (char c : method)
        if (c < 'A' || c > 'Z') return Parse::kBad;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        status = 505;
        return Parse::kBad;
    }

    head = HttpRequestHead{};
    head.headRequest = method == "HEAD";
    std::string_view path = "/";
    std::string_view authority;
    if (method == "CONNECT") {
        head.connect = true;
        if (!ParseAuthority(uri, 443, head.target)) return Parse::kBad;
    } else {
        constexpr std::string_view kScheme = "http://";
        if (uri.size() <= kScheme.size() || !IEquals(uri.substr(0, kScheme.size()), kScheme)) {
            // A path alone is what a client sends to an origin server, not to a proxy, hence 400;
            // another scheme or form is well understood but not served, hence 501.
            status = uri.front() == '/' ? 400 : 501;
            return Parse::kBad;
        }
        std::string_view rest = uri.substr(kScheme.size());
        size_t slash = rest.find_first_of("/?#");
        authority = rest.substr(0, slash);
        if (slash != std::string_view::npos) path = rest.substr(slash);
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        if (!ParseAuthority(authority, 80, head.target)) return Parse::kBad;
        if (path.front() != '/') path = "/";  // "http://host?q" has an empty path
    }

    // Header lines, then the names that "Connection" lists: those are for this hop only.
    std::vector<std::string_view> lines;
    // Two passes are needed, since a Connection header may come after the headers it names. The
    // views point into the caller's input, which must stay unchanged until this method returns.
    std::vector<std::string_view> hop_names;
    bool asks_close = false, asks_keep_alive = false;
    for (size_t pos = line_end + 2; pos < text.size();) {
        size_t eol = text.find("\r\n", pos);
        std::string_view h = text.substr(pos, eol - pos);
        pos = eol + 2;
        size_t colon = h.find(':');
        // A line that starts with a blank continues the previous header in an old folded form. It
        // is refused, as is a blank before the colon below, because servers differ in how they
        // read them.
        if (colon == std::string_view::npos || colon == 0 || h.front() == ' ' || h.front() == '\t') return Parse::kBad;
        std::string_view name = h.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) return Parse::kBad;
        lines.push_back(h);
        if (!IEquals(name, "Connection")) continue;
        for (std::string_view list = h.substr(colon + 1); !list.empty();) {
            size_t comma = list.find(',');
            std::string_view token = Trim(list.substr(0, comma));
            if (!token.empty()) hop_names.push_back(token);
            asks_close = asks_close || IEquals(token, "close");
            asks_keep_alive = asks_keep_alive || IEquals(token, "keep-alive");
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }

    bool chunked = false, has_length = false;
    uint64_t length = 0;
    std::string headers;
    for (std::string_view h : lines) {
        size_t colon = h.find(':');
        std::string_view name = h.substr(0, colon);
        std::string_view value = Trim(h.substr(colon + 1));
        const bool length_header = IEquals(name, "Content-Length");
        const bool encoding_header = IEquals(name, "Transfer-Encoding");
        if (length_header) {
            uint64_t v = 0;
            // A repeated Content-Length is accepted only with the same value; with two different
            // ones the relay and the origin could disagree on where the body ends.
            if (!ParseLength(value, v) || (has_length && v != length)) return Parse::kBad;
            has_length = true;
            length = v;
        } else if (encoding_header) {
            if (!IEquals(value, "chunked")) {
                status = 501;
                return Parse::kBad;
            }
            chunked = true;
        }
        // A CONNECT head goes no further than this relay, so its headers are checked for framing
        // but not collected.
        if (head.connect) continue;
        // Host is written anew from the URI's authority, so the two cannot contradict each other.
        // Proxy-Authorization was meant for this proxy and must not reach the origin.
        if (IsHopByHop(name) || IEquals(name, "Proxy-Authorization") || IEquals(name, "Host")) continue;
        // The body is forwarded as it came, so the headers that frame it stay whatever Connection says.
        if (!length_header && !encoding_header &&
            std::any_of(hop_names.begin(), hop_names.end(), [&](std::string_view n) { return IEquals(n, name); }))
            continue;
        headers.append(h);
        headers += "\r\n";
    }
    if (chunked && has_length) return Parse::kBad;  // ambiguous framing: refuse rather than guess
    if (chunked) head.body.kind = BodyFraming::Kind::kChunked;
    else if (has_length && length > 0) head.body = {BodyFraming::Kind::kLength, length};

    if (!head.connect) {
        // HTTP/1.1 stays open unless "close" is asked; HTTP/1.0 ends unless "keep-alive" is asked.
        // When both are listed, "close" wins.
        head.close = asks_close || (version == "HTTP/1.0" && !asks_keep_alive);
        std::string& f = head.forwardHead;
        f.reserve(line.size() + headers.size() + authority.size() + 40);
        f.append(method);
        f += ' ';
        f.append(path);
        f += ' ';
        f.append(version);
        f += "\r\nHost: ";
        f.append(authority);
        f += "\r\n";
        f += headers;
        // The client's Connection header was for its own hop. The upstream connection is the
        // relay's: it says itself when that one ends, or the origin would hold it open after the
        // answer (and a last small write of the origin could wait on a delayed acknowledgement).
        if (head.close) f += "Connection: close\r\n";
        f += "\r\n";
    }
    consumed = end + 4;
    return Parse::kOk;
}

// Follows a chunked body without storing it, resuming in the middle of a size, a line end or a
// chunk. For "4", CRLF, "Wiki", CRLF, "0", CRLF, CRLF it ends in kDone after 14 bytes. The result
// is the number of bytes used; after kDone the rest belongs to the next message.
size_t CChunkedTracker::Feed(std::string_view in) {
    size_t i = 0;
    while (i < in.size() && state_ != State::kDone && state_ != State::kFailed) {
        char c = in[i];
        switch (state_) {
        case State::kSize: {
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d >= 0) {
                // Fifteen hex digits are 60 bits, so left_ cannot overflow. Leading zeros count
                // towards the limit too.
                if (++digits_ > 15) {
                    state_ = State::kFailed;
                    break;
                }
                left_ = left_ * 16 + uint64_t(d);
                ++i;
            } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                state_ = State::kSizeExt;
                ++i;
            } else if (digits_ > 0 && c == '\r') {
                state_ = State::kSizeLf;
                ++i;
            } else {
                state_ = State::kFailed;
            }
            break;
        }
        case State::kSizeExt:
            if (c == '\r') state_ = State::kSizeLf;
            else if (c == '\n') state_ = State::kFailed;
            ++i;
            break;
        case State::kSizeLf:
            if (c != '\n') {
                state_ = State::kFailed;
                break;
            }
            ++i;
            // Only the digit count needs a reset: left_ is back at 0 when a chunk's data ends,
            // ready for the next size.
            digits_ = 0;
            if (left_ == 0) {
                state_ = State::kTrailer;
                trailerEmpty_ = true;
            } else {
                state_ = State::kData;
            }
            break;
        case State::kData: {
            // Chunk data is jumped over in one step, not byte by byte, and may end with the input;
            // left_ carries the rest into the next call.
            uint64_t take = std::min<uint64_t>(left_, in.size() - i);
            i += size_t(take);
            left_ -= take;
            if (left_ == 0) state_ = State::kDataCr;
            break;
        }
        case State::kDataCr:
            state_ = c == '\r' ? State::kDataLf : State::kFailed;
            ++i;
            break;
        case State::kDataLf:
            state_ = c == '\n' ? State::kSize : State::kFailed;
            ++i;
            break;
        case State::kTrailer:
            // A CR at the start of a line means the blank line that ends the body; after other
            // characters it only ends one trailer line, and trailerEmpty_ tells the two apart.
            if (c == '\r') state_ = trailerEmpty_ ? State::kLastLf : State::kTrailerLf;
            else trailerEmpty_ = false;
            ++i;
            break;
        case State::kTrailerLf:
            if (c != '\n') {
                state_ = State::kFailed;
                break;
            }
            state_ = State::kTrailer;
            trailerEmpty_ = true;
            ++i;
            break;
        case State::kLastLf:
            state_ = c == '\n' ? State::kDone : State::kFailed;
            ++i;
            break;
        case State::kDone:
        case State::kFailed: break;
        }
    }
    return i;
}

// How many of the coming bytes are plain body and can be moved without being looked at. The caller
// reports them with Skip instead of passing them to Feed; 0 means the next bytes must go through
// Feed.
uint64_t CAnswerFramer::Opaque() const {
    if (state_ == State::kUntilClose) return UINT64_MAX;
    return state_ == State::kLength ? left_ : 0;
}

void CAnswerFramer::Skip(uint64_t n) {
    // In kUntilClose there is nothing to count down, so the call has no effect there.
    if (state_ != State::kLength) return;
    left_ -= std::min(left_, n);
    if (left_ == 0) Complete();
}

// expected_ holds one entry per answer still due, in request order. The entry stays until its
// answer has ended, so interim answers before the final one do not use it up.
void CAnswerFramer::Complete() {
    expected_.pop_front();
    state_ = State::kHead;
    head_.clear();
}

// Tracks where each answer on the connection ends. One input may hold the end of one body and the
// next head, so the loop goes on until the input is used up. Once false is returned, the state
// stays failed.
bool CAnswerFramer::Feed(std::string_view in) {
    // An origin may send a long cookie or two, but not an endless head.
    constexpr size_t kMaxAnswerHead = 64 * 1024;
    while (!in.empty()) {
        switch (state_) {
        case State::kFailed: return false;
        case State::kUntilClose: return true;
        case State::kLength: {
            uint64_t take = std::min<uint64_t>(left_, in.size());
            in.remove_prefix(size_t(take));
            Skip(take);
            break;
        }
        case State::kChunked: {
            size_t take = chunks_.Feed(in);
            in.remove_prefix(take);
            if (chunks_.Failed()) state_ = State::kFailed;
            else if (chunks_.Done()) Complete();
            break;
        }
        case State::kHead: {
            // Bytes arrived although no request is waiting for an answer, so they cannot be
            // matched to one.
            if (expected_.empty()) {
                state_ = State::kFailed;
                break;
            }
            const size_t had = head_.size();
            head_.append(in.substr(0, kMaxAnswerHead + 4 - had));
            // The blank line may be split between two inputs, so the search goes back three bytes:
            // with CR LF CR already stored, a single LF completes it.
            size_t end = head_.find("\r\n\r\n", had < 3 ? 0 : had - 3);
            if (end == std::string::npos) {
                if (head_.size() > kMaxAnswerHead) state_ = State::kFailed;
                in.remove_prefix(head_.size() - had);
                break;
            }
            // Only bytes of this input are removed: the had bytes came from earlier calls. With 10
            // stored and the blank line ending at byte 30 of head_, 20 are taken and the rest is
            // body.
            in.remove_prefix(end + 4 - had);
            head_.resize(end + 4);
            if (!StartBody()) state_ = State::kFailed;
            break;
        }
        }
    }
    return state_ != State::kFailed;
}

// Reads the complete head in head_ and decides how the body ends. The order of the tests matters:
// status codes without a body come first, then Transfer-Encoding, then Content-Length, and at last
// the end of the connection. False means a head that cannot be framed.
bool CAnswerFramer::StartBody() {
    std::string_view h = head_;
    if (h.size() < 12 || h.substr(0, 7) != "HTTP/1." || (h[8] != ' ') || (h.size() > 12 && h[12] != ' ' && h[12] != '\r'))
        return false;
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (h[i] < '0' || h[i] > '9') return false;
        status = status * 10 + (h[i] - '0');
    }
    if (status < 100) return false;
    if (status == 101) {  // the connection now speaks something else, until it ends
        state_ = State::kUntilClose;
        return true;
    }
    if (status < 200) {  // an interim answer: the final one follows
        // expected_ is left alone and the state stays kHead, so the next head is read as the
        // answer to the same request.
        head_.clear();
        return true;
    }
    bool has_length = false, chunked = false, encoded = false;
    uint64_t length = 0;
    // Stops at the final CRLF. For a head with no headers, "HTTP/1.1 200" and two CRLFs, pos is 14
    // and the size 16, so the loop does not run.
    for (size_t pos = h.find("\r\n") + 2; pos + 2 < h.size();) {
        size_t eol = h.find("\r\n", pos);
        std::string_view line = h.substr(pos, eol - pos);
        pos = eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view name = line.substr(0, colon);
        std::string_view value = Trim(line.substr(colon + 1));
        if (IEquals(name, "Content-Length")) {
            uint64_t v = 0;
            if (!ParseLength(value, v) || (has_length && v != length)) return false;
            has_length = true;
            length = v;
        } else if (IEquals(name, "Transfer-Encoding")) {
            encoded = true;
            // The last coding decides; "gzip, chunked" is still chunked.
            size_t comma = value.rfind(',');
            chunked = IEquals(Trim(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
        }
    }
    // A true entry stands for an answer that ends with its head. Such an answer may still name a
    // Content-Length, so this must come before the length is used. Complete clears head_, which h
    // and its parts view, so nothing may read them afterwards.
    if (expected_.front() || status == 204 || status == 304) {
        Complete();
        return true;
    }
    if (encoded) {
        if (chunked) {
            state_ = State::kChunked;
            chunks_ = CChunkedTracker{};
        } else {
            // A body whose last coding is not chunked carries no end mark of its own; only the
            // closing connection ends it.
            state_ = State::kUntilClose;
        }
        return true;
    }
    if (has_length) {
        if (length == 0) {
            Complete();
            return true;
        }
        state_ = State::kLength;
        left_ = length;
        return true;
    }
    state_ = State::kUntilClose;
    return true;
}

std::string Socks5Greeting(bool withCredentials) {
    // With credentials both methods are offered: a server that needs none may still pick "none".
    return withCredentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

// The user name and password message: version 1, then each part behind a one-byte length, so a
// part can hold at most 255 bytes.
std::string Socks5Auth(std::string_view user, std::string_view password) {
    std::string r;
    r.reserve(3 + user.size() + password.size());
    r.push_back('\x01');
    r.push_back(char(user.size()));
    r.append(user);
    r.push_back(char(password.size()));
    r.append(password);
    return r;
}

// Relies on kind matching the text in host, as ParseAuthority and the SOCKS parsers leave it: the
// results of inet_pton are not checked here. The addresses come out in network order and are
// copied as they are.
std::string Socks5Connect(const Target& t) {
    std::string r("\x05\x01\x00", 3);
    if (t.kind == Target::Kind::kIPv4) {
        in_addr a;
        inet_pton(AF_INET, t.host.c_str(), &a);
        r.push_back('\x01');
        r.append(reinterpret_cast<const char*>(&a), 4);
    } else if (t.kind == Target::Kind::kIPv6) {
        in6_addr a;
        inet_pton(AF_INET6, t.host.c_str(), &a);
        r.push_back('\x04');
        r.append(reinterpret_cast<const char*>(&a), 16);
    } else {
        r.push_back('\x03');
        r.push_back(char(t.host.size()));
        r.append(t.host);
    }
    PutPort(r, t.port);
    return r;
}

// For the two-byte answers of a SOCKS5 server, such as its choice of method (version 5) or the
// result of the password check (version 1). It has no consumed count: after kOk the caller has two
// bytes to drop.
Parse ParseTwoBytes(std::string_view in, uint8_t version, uint8_t& value) {
    if (in.size() < 2) return Parse::kNeedMore;
    if (uint8_t(in[0]) != version) return Parse::kBad;
    value = uint8_t(in[1]);
    return Parse::kOk;
}

// kOk means that a reply was read, not that the tunnel is open: the caller must look at rep. On
// success the whole reply must be consumed, because the target's first bytes may follow it
// directly.
Parse ParseSocks5Reply(std::string_view in, size_t& consumed, uint8_t& rep) {
    if (in.size() < 2) return Parse::kNeedMore;
    if (uint8_t(in[0]) != 5) return Parse::kBad;
    rep = uint8_t(in[1]);
    // Some servers close right after a failure code without the address part.
    if (rep != 0) {
        consumed = std::min<size_t>(in.size(), 2);
        return Parse::kOk;
    }
    if (in.size() < 5) return Parse::kNeedMore;
    size_t addr;
    switch (uint8_t(in[3])) {
    case 1: addr = 4; break;
    case 4: addr = 16; break;
    case 3: addr = 1 + uint8_t(in[4]); break;
    default: return Parse::kBad;
    }
    // The bound address is measured but not used; with an IPv4 address the reply is 4 + 4 + 2 = 10
    // bytes.
    if (in.size() < 4 + addr + 2) return Parse::kNeedMore;
    consumed = 4 + addr + 2;
    return Parse::kOk;
}

std::string HttpConnectRequest(const Target& t, std::string_view user, std::string_view password) {
    std::string a = t.Authority();
    std::string r = "CONNECT " + a + " HTTP/1.1\r\nHost: " + a + "\r\n";
    // Without user and password the header is left out altogether, instead of sending encoded
    // empty credentials.
    if (!user.empty() || !password.empty()) {
        std::string cred(user);
        cred += ':';
        cred.append(password);
        r += "Proxy-Authorization: Basic " + Base64(cred) + "\r\n";
    }
    r += "\r\n";
    return r;
}

// Reads the proxy's answer to CONNECT. Only the status is taken; consumed ends right after the
// blank line, so tunnel bytes that came with the head stay in the caller's buffer.
Parse ParseHttpResponseHead(std::string_view in, size_t& consumed, int& status) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) return in.size() > kMaxHead ? Parse::kBad : Parse::kNeedMore;
    if (in.size() < 12 || in.substr(0, 7) != "HTTP/1.") return Parse::kBad;
    int s = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (in[i] < '0' || in[i] > '9') return Parse::kBad;
        s = s * 10 + (in[i] - '0');
    }
    status = s;
    consumed = end + 4;
    return Parse::kOk;
}

std::string Base64(std::string_view in) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Three bytes make four characters of six bits each: "a:b" is 0x613A62, which splits into 24,
    // 19, 41 and 34 and gives "YTpi". Writing the test as i + 2 < size keeps it right for empty
    // input, where size - 2 would wrap round.
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes left over are filled with zero bits and padded to four characters: "a"
    // gives "YQ==" and "ab" gives "YWI=".
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace tarvel::engine
