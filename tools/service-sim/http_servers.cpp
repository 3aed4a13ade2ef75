/*
 * Accepts HTTP and HTTPS connections and hands each request to a Handler as a plain SimRequest.
 * AddTls and AddPlain bind at once and report the port, but nothing is accepted until Run starts
 * the listeners and the threads. CListener makes one CSession per socket, which goes round through
 * reading, the handler, an optional wait and writing until the connection ends. Pending operations
 * hold a shared_ptr to their owner, so a session is destroyed once its last callback returns
 * without starting another.
 */
#include <utility>  // before Asio (C++20 with Boost 1.74)

#include "http_servers.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarvel::sim {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr auto kReadTime = std::chrono::seconds(60);
constexpr auto kWriteTime = std::chrono::seconds(60);
// 4 MiB. A larger body makes the parser report an error, and the connection ends without an
// answer.
constexpr size_t kBodyLimit = 4 * 1024 * 1024;
constexpr size_t kFillerSize = 64 * 1024;

// One read-only block shared by all connections. It is static because asynchronous writes point
// into it after the caller has returned.
const std::vector<char>& Filler() {
    static const std::vector<char> filler(kFillerSize, 'x');
    return filler;
}

// One connection: owns its stream, buffer, timer and the reply in progress. Requests on one
// connection are answered in order; keep-alive is honoured.
template <class Stream>
class CSession : public std::enable_shared_from_this<CSession<Stream>> {
public:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    // The extra arguments go to the stream: the TLS stream needs its ssl::context, the plain one
    // needs nothing.
    template <class... Args>
    CSession(Handler handler, std::string peer, tcp::socket&& socket, Args&... args)
        : stream_(std::move(socket), args...),
          timer_(stream_.get_executor()),
          handler_(std::move(handler)),
          peer_(std::move(peer)) {}

    // Covers exchanges that never reach Answer, so a handler's onDone still runs when the
    // connection fails first.
    ~CSession() { Finish(); }

    // Moves the work onto the connection's strand. It cannot be done in the constructor, as
    // shared_from_this needs a shared_ptr that already owns the object.
    void Start() {
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
    }

private:
    // Deadlines and the raw socket belong to the tcp_stream, which for TLS lies below the
    // encryption layer.
    auto& Lowest() { return beast::get_lowest_layer(stream_); }

    void Begin() {
        if constexpr (kTls) {
            Lowest().expires_after(kHandshakeTime);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](error_code ec) {
                                        // After a failed handshake nothing more is started, so the
                                        // session is released and its socket closed.
                                        if (!ec) self->ReadRequest();
                                    });
        } else {
            ReadRequest();
        }
    }

    void ReadRequest() {
        // A parser serves one message, so each request gets a new one. buffer_ is kept, because it
        // may already hold the first bytes of the next request.
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        // One deadline for the whole request: header, the 100 answer if there is one, and body
        // must arrive within it.
        Lowest().expires_after(kReadTime);
        // The header is read on its own so that "Expect" can be answered before the body is
        // awaited.
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](error_code ec, size_t) {
                                    self->OnHeader(ec);
                                });
    }

    // A client that asks before sending a large body ("Expect: 100-continue") is told to go on.
    void OnHeader(error_code ec) {
        // The client closed the connection between two requests, which is a normal end. On other
        // errors the session is simply let go.
        if (ec == http::error::end_of_stream) return Close();
        if (ec) return;
        const auto& req = parser_->get();
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            // Kept in a member because the message must live until the write is complete. The body
            // is read only after that.
            continue_.emplace(http::status::continue_, req.version());
            http::async_write(stream_, *continue_, [self = this->shared_from_this()](error_code writeEc, size_t) {
                if (!writeEc) self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    // Goes on with the same parser, so the header is not read again.
    void ReadBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
    }

    void OnRead(error_code ec) {
        if (ec == http::error::end_of_stream) return Close();
        if (ec) return;
        const auto& req = parser_->get();
        SimRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        const size_t mark = request.target.find('?');
        // For "/a?b=1" mark is 2, the path "/a" and the query "b=1". Without "?" mark is npos and
        // the path is the whole target.
        request.path = request.target.substr(0, mark);
        if (mark != std::string::npos) request.query = request.target.substr(mark + 1);
        for (const auto& field : req) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = req.body();
        request.peer = peer_;
        // Kept in members because Answer and OnWritten may run much later, after a delay.
        keepAlive_ = req.keep_alive();
        version_ = req.version();

        try {
            // Runs on one of the server's threads. Connections are served in parallel, so the
            // handler must guard its own shared state, and one that blocks holds up that thread.
            reply_ = handler_(request);
        } catch (const std::exception&) {
            // A fault in the answering code is a 500 for this request, not the end of the service.
            reply_ = SimReply();
            reply_.status = 500;
            reply_.contentType = "text/plain; charset=utf-8";
            reply_.body = "tarvel-sim: internal fault\n";
        }
        if (reply_.delayMs > 0) {
            // The read deadline must not end a connection that is only waiting out its delay,
            // which may be longer than 60 seconds. Answer sets a new deadline before it writes.
            Lowest().expires_never();
            timer_.expires_after(std::chrono::milliseconds(reply_.delayMs));
            timer_.async_wait([self = this->shared_from_this()](error_code waitEc) {
                if (!waitEc) self->Answer();
            });
        } else {
            Answer();
        }
    }

    // Sends the reply in one of three ways: drop, filler stream or ordinary response. It runs
    // after any delay, so a dropped request can be made to wait first.
    void Answer() {
        // The exchange counts as over once its answer is handed to the connection: a client that
        // has the answer always finds the request finished in the control state, and a client
        // that waits for each answer before its next request never shows two at once.
        Finish();
        if (reply_.drop) {
            error_code ignored;
            // Both directions are shut before closing, and no byte of an answer is sent. Errors do
            // not matter, as the client may already have left.
            Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
            Lowest().close();
            return;
        }
        Lowest().expires_after(kWriteTime);
        // A body takes precedence: streamBytes counts only when the body is empty.
        if (reply_.streamBytes > 0 && reply_.body.empty()) return StreamHead();
        // The response stays in a member until OnWritten, since async_write only refers to it.
        response_.emplace(static_cast<http::status>(reply_.status), version_);
        response_->set(http::field::server, "tarvel-sim");
        response_->set(http::field::content_type, reply_.contentType);
        response_->keep_alive(keepAlive_);
        response_->body() = std::move(reply_.body);
        // Sets Content-Length from the body, so this must come after the body is in place.
        response_->prepare_payload();
        http::async_write(stream_, *response_,
                          [self = this->shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
    }

    // A large answer of filler bytes, sent in pieces so that nothing the size of it is held.
    void StreamHead() {
        streamLeft_ = reply_.streamBytes;
        // The full length is announced before any filler is sent, so the client knows where the
        // answer ends. head_ is a member because the buffer only points at its text.
        head_ = "HTTP/1.1 " + std::to_string(reply_.status) + " OK\r\nServer: tarvel-sim\r\n" +
                "Content-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(streamLeft_) + "\r\n" + (keepAlive_ ? "" : "Connection: close\r\n") +
                "\r\n";
        net::async_write(stream_, net::buffer(head_),
                         [self = this->shared_from_this()](error_code ec, size_t) {
                             if (ec) return;
                             self->StreamMore();
                         });
    }

    // Sends one piece and calls itself again from the callback until nothing is left: 150000 bytes
    // go out as 65536, 65536 and 18928.
    void StreamMore() {
        if (streamLeft_ == 0) return OnWritten(error_code{});
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(streamLeft_, kFillerSize));
        // The deadline is renewed for each piece, so a long transfer may last far more than 60
        // seconds as long as it keeps moving.
        Lowest().expires_after(kWriteTime);
        net::async_write(stream_, net::buffer(Filler().data(), piece),
                         [self = this->shared_from_this()](error_code ec, size_t written) {
                             if (ec) return;
                             self->streamLeft_ -= written;
                             self->StreamMore();
                         });
    }

    // Both ways of sending a body end here. With keep-alive the session goes back to ReadRequest,
    // otherwise it closes.
    void OnWritten(error_code ec) {
        if (ec) return;
        response_.reset();
        if (keepAlive_) return ReadRequest();
        Close();
    }

    void Close() {
        // TLS says goodbye with a close message of its own, which gets three seconds. The empty
        // callback only keeps the session alive until then.
        if constexpr (kTls) {
            Lowest().expires_after(std::chrono::seconds(3));
            stream_.async_shutdown([self = this->shared_from_this()](error_code) {});
        } else {
            error_code ignored;
            // Closes just the sending side, so the client reads the end of the stream after the
            // last answer. The socket itself closes with the session.
            Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    // Runs onDone at most once per reply. The callback is moved out and cleared before the call,
    // so the later call from the destructor finds nothing.
    void Finish() {
        if (reply_.onDone) {
            auto done = std::move(reply_.onDone);
            reply_.onDone = nullptr;
            done();
        }
    }

    // Declared before timer_, whose constructor takes its executor from this stream.
    Stream stream_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    // Optional because Beast's messages are built anew for each exchange.
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::optional<http::response<http::empty_body>> continue_;
    Handler handler_;
    std::string peer_;
    SimReply reply_;
    bool keepAlive_ = false;
    // Beast's notation for HTTP/1.1.
    unsigned version_ = 11;
    std::string head_;
    uint64_t streamLeft_ = 0;
};

// Owns one listening socket and keeps one accept pending at a time. Its callbacks hold it by
// shared_ptr, so it must be made with make_shared.
class CListener : public std::enable_shared_from_this<CListener> {
public:
    // A null tls means plain HTTP. The context is only borrowed and must outlive the listener's
    // use of it; CHttpServers keeps it in contexts.
    CListener(net::io_context& ioc, Handler handler, ssl::context* tls)
        : ioc_(ioc), acceptor_(net::make_strand(ioc)), retry_(ioc), handler_(std::move(handler)), tls_(tls) {}

    bool Open(const std::string& address, int port, int* bound, std::string* error) {
        error_code ec;
        // Takes a literal address only and looks up no names, so "localhost" is refused here.
        const auto ip = net::ip::make_address(address, ec);
        if (ec) {
            *error = "not an IP address: " + address;
            return false;
        }
        // With port 0 the system picks a free port, and *bound then gets the real number from
        // local_endpoint.
        const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
        acceptor_.open(endpoint.protocol(), ec);
        // Lets a restarted simulator bind the port while old connections on it are still timing
        // out. Each step runs only if the one before succeeded, so ec keeps the first failure.
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
            return false;
        }
        *bound = acceptor_.local_endpoint().port();
        return true;
    }

    void Accept() {
        // Every socket gets a strand of its own. The callbacks of one session therefore never run
        // at the same time, and CSession needs no mutex.
        acceptor_.async_accept(net::make_strand(ioc_),
                               [self = shared_from_this()](error_code ec, tcp::socket socket) {
                                   self->OnAccept(ec, std::move(socket));
                               });
    }

private:
    void OnAccept(error_code ec, tcp::socket socket) {
        if (ec) {
            // Out of descriptors or similar: try again shortly instead of spinning.
            retry_.expires_after(std::chrono::milliseconds(50));
            // The accept loop goes on only through this timer or the call at the end, so one of
            // the two must always run.
            retry_.async_wait([self = shared_from_this()](error_code) { self->Accept(); });
            return;
        }
        error_code peer_ec;
        // The client may be gone already. Taking the error as a code gives an empty peer instead
        // of an exception.
        const auto remote = socket.remote_endpoint(peer_ec);
        std::string peer = peer_ec ? std::string() : remote.address().to_string();
        if (tls_) {
            // The session is not stored here; after Start its own pending operations keep it
            // alive.
            std::make_shared<CSession<TlsStream>>(handler_, std::move(peer), std::move(socket), *tls_)->Start();
        } else {
            std::make_shared<CSession<PlainStream>>(handler_, std::move(peer), std::move(socket))->Start();
        }
        Accept();
    }

    net::io_context& ioc_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    Handler handler_;
    ssl::context* tls_;
};

}  // namespace

// ioc comes first and so is destroyed last, after the listeners whose acceptors and timers belong
// to it.
struct CHttpServers::Impl {
    net::io_context ioc;
    std::vector<std::unique_ptr<ssl::context>> contexts;
    std::vector<std::shared_ptr<CListener>> listeners;
    std::vector<std::thread> threads;
};

CHttpServers::CHttpServers() : impl_(std::make_unique<Impl>()) {}

// Stops the context first, or the threads would keep serving and join would never return.
// Connections still open are not waited for.
CHttpServers::~CHttpServers() {
    impl_->ioc.stop();
    for (auto& thread : impl_->threads) {
        if (thread.joinable()) thread.join();
    }
}

// Loads the certificate before it binds, so a bad file never occupies the port. On false nothing
// is added and *error tells which step failed.
bool CHttpServers::AddTls(const std::string& address, int port, const std::string& certFile,
                          const std::string& keyFile, Handler handler, int* bound, std::string* error) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    error_code ec;
    // With these versions switched off, TLS 1.2 is the oldest one accepted.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                         ec);
    if (!ec) context->use_certificate_chain_file(certFile, ec);
    // The certificate goes first, as OpenSSL then checks that the key belongs to it.
    if (!ec) context->use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec) {
        *error = "cannot load the certificate " + certFile + ": " + ec.message();
        return false;
    }
    auto listener = std::make_shared<CListener>(impl_->ioc, std::move(handler), context.get());
    if (!listener->Open(address, port, bound, error)) return false;
    // The listener holds the plain pointer from get(). Moving the unique_ptr does not move the
    // context, so that pointer stays valid.
    impl_->contexts.push_back(std::move(context));
    impl_->listeners.push_back(std::move(listener));
    return true;
}

bool CHttpServers::AddPlain(const std::string& address, int port, Handler handler, int* bound,
                            std::string* error) {
    auto listener = std::make_shared<CListener>(impl_->ioc, std::move(handler), nullptr);
    if (!listener->Open(address, port, bound, error)) return false;
    impl_->listeners.push_back(std::move(listener));
    return true;
}

// Returns once the threads are started. Listeners must be added before this call, as only those
// present now begin to accept.
void CHttpServers::Run(int threads) {
    // Accepts are started before the threads, because run() returns at once when the context has
    // no work.
    for (auto& listener : impl_->listeners) listener->Accept();
    // At least one thread is started, even for 0 or a negative number.
    for (int i = 0; i < std::max(1, threads); ++i) {
        impl_->threads.emplace_back([this] {
            for (;;) {
                try {
                    impl_->ioc.run();
                    // run() comes back normally after stop() or when no work is left, and the
                    // thread ends. After an exception the loop calls it again, which Asio allows
                    // without a restart.
                    return;
                } catch (const std::exception&) {
                    // A handler fault must not take the whole service down; keep serving.
                }
            }
        });
    }
}

}  // namespace tarvel::sim
