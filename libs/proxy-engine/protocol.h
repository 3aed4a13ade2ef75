// The wire formats the relay speaks: the local side (SOCKS5, SOCKS4/4a, HTTP proxy requests) and the
// upstream side (SOCKS5 with username/password, HTTP CONNECT with Basic authorization).
// Pure functions over byte strings, so every parser is tested without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace tarvel::engine {

// Where a client wants to go. host is an IPv4/IPv6 literal (without brackets) or a domain name.
struct Target {
    enum class Kind { kIPv4, kIPv6, kDomain };
    Kind kind = Kind::kDomain;
    std::string host;
    uint16_t port = 0;

    // "host:port", IPv6 in brackets: the authority form of an HTTP CONNECT line.
    std::string Authority() const;
    bool operator==(const Target& o) const { return kind == o.kind && host == o.host && port == o.port; }
};

// Outcome of a parser run over the bytes received so far.
enum class Parse { kNeedMore, kOk, kBad };

// Why a tunnel could not be opened, and how each local protocol says so.
enum class Failure {
    kUpstreamUnreachable,  // the upstream proxy refused or dropped the connection
    kUpstreamTimeout,      // no answer from the upstream proxy in time
    kUpstreamAuth,         // the upstream proxy refused our credentials
    kUpstreamProtocol,     // the upstream proxy answered something we cannot read
    kTargetRefused,
    kTargetUnreachable,
    kTargetTimeout,
    kNotAllowed,
    kGeneral,
    kNoMember,  // every proxy of a pool is down: nothing was dialled (a general failure to the client)
};
// SOCKS5 reply code (RFC 1928) for a failure.
uint8_t Socks5Code(Failure f);
// Failure for a non-zero SOCKS5 reply code from the upstream.
Failure FailureFromSocks5(uint8_t rep);
// The HTTP answer a local HTTP client gets: 504 for time-outs, 502 otherwise, with a short text.
std::string HttpFailureResponse(Failure f);
// A complete HTTP/1.1 answer with a plain-text body, closing the connection.
std::string HttpResponse(int status, std::string_view reason, std::string_view text);

// ---- local side ----

// First byte 5: SOCKS5, 4: SOCKS4/4a, anything else: HTTP.
enum class LocalProtocol { kSocks5, kSocks4, kHttp };
LocalProtocol DetectLocal(uint8_t firstByte);

// SOCKS5 greeting: VER NMETHODS METHODS. Sets consumed and whether "no authentication" is offered.
Parse ParseSocks5Greeting(std::string_view in, size_t& consumed, bool& offersNoAuth);

// SOCKS5 request: VER CMD RSV ATYP ADDR PORT. On kBad, replyCode says what to answer (0 = just close).
Parse ParseSocks5Request(std::string_view in, size_t& consumed, Target& target, uint8_t& replyCode);
std::string Socks5Reply(uint8_t code);

// SOCKS4 / 4a CONNECT: VN CD PORT IP USERID NUL [DOMAIN NUL]. kBad with reject=true means answer 0x5B.
Parse ParseSocks4Request(std::string_view in, size_t& consumed, Target& target, bool& reject);
std::string Socks4Reply(bool granted);

// How a request's body is delimited.
struct BodyFraming {
    enum class Kind { kNone, kLength, kChunked };
    Kind kind = Kind::kNone;
    uint64_t length = 0;
};

// An HTTP proxy request head: "CONNECT host:port" or an absolute-URI request ("GET http://h/p").
struct HttpRequestHead {
    bool connect = false;
    Target target;
    // For absolute-URI requests: the head as the origin gets it (origin-form line, proxy headers
    // dropped, Host set to the URI's authority).
    std::string forwardHead;
    BodyFraming body;
    bool headRequest = false;  // method HEAD: its answer has no body
    // The client ends its connection after this answer (HTTP/1.1 "Connection: close", or HTTP/1.0
    // without keep-alive): the forwarded head then closes the relay's upstream connection too.
    bool close = false;
};
// On Bad, status is the HTTP status to answer with (400, 405, 431, 501).
Parse ParseHttpRequestHead(std::string_view in, size_t& consumed, HttpRequestHead& head, int& status);

// Follows a chunked body as it passes through, without changing it.
class CChunkedTracker {
public:
    // Takes bytes that follow the head; returns how many of them belong to the body (the rest starts
    // the next message). Sets failed on a malformed body.
    size_t Feed(std::string_view in);
    bool Done() const { return state_ == State::kDone; }
    bool Failed() const { return state_ == State::kFailed; }

private:
    enum class State { kSize, kSizeExt, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kTrailerLf, kLastLf, kDone, kFailed };
    State state_ = State::kSize;
    uint64_t left_ = 0;
    int digits_ = 0;
    bool trailerEmpty_ = true;
};

// Follows an origin's answers to the requests forwarded on one connection as they pass back,
// without changing them, so that the relay knows when every answer it waits for is complete.
class CAnswerFramer {
public:
    // A request was forwarded; headRequest when its method was HEAD.
    void Expect(bool headRequest) { expected_.push_back(headRequest); }
    // Requests whose answers are not complete yet.
    size_t Outstanding() const { return expected_.size(); }
    // No byte of the next answer has passed yet.
    bool BetweenAnswers() const { return state_ == State::kHead && head_.empty(); }
    // How many of the next bytes may pass unseen: the rest of a body of known length, or everything
    // (UINT64_MAX) for an answer that ends with the connection. 0 when the bytes must go through Feed.
    uint64_t Opaque() const;
    // Records n bytes passed unseen (at most Opaque()).
    void Skip(uint64_t n);
    // Takes answer bytes; false when they cannot be answers to the requests sent (a malformed head,
    // a broken chunked body, bytes nobody asked for). After false the framer stays failed.
    bool Feed(std::string_view in);

private:
    enum class State { kHead, kLength, kChunked, kUntilClose, kFailed };
    bool StartBody();  // the head in head_ is complete: pick how its body ends
    void Complete();

    std::deque<bool> expected_;
    State state_ = State::kHead;
    std::string head_;
    uint64_t left_ = 0;
    CChunkedTracker chunks_;
};

// ---- upstream side ----

// Greeting offering username/password when we have credentials, else no authentication only.
std::string Socks5Greeting(bool withCredentials);
// RFC 1929 sub-negotiation. User name and password are at most 255 bytes (checked by the caller).
std::string Socks5Auth(std::string_view user, std::string_view password);
std::string Socks5Connect(const Target& target);
// Two-byte method choice / auth status. method is the chosen method; status the auth result.
Parse ParseTwoBytes(std::string_view in, uint8_t version, uint8_t& value);
// SOCKS5 CONNECT reply; consumed covers the bound address.
Parse ParseSocks5Reply(std::string_view in, size_t& consumed, uint8_t& rep);

std::string HttpConnectRequest(const Target& target, std::string_view user, std::string_view password);
// The upstream's answer head to CONNECT; status is its status code.
Parse ParseHttpResponseHead(std::string_view in, size_t& consumed, int& status);

std::string Base64(std::string_view in);

// A decimal port 1..65535, nothing else.
bool ParsePort(std::string_view text, uint16_t& port);

}  // namespace tarvel::engine
