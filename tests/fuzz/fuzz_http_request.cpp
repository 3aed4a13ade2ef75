// HTTP proxy request heads, the chunked body tracker and the framer of the origin's answers. What
// an absolute-URI request becomes for the origin is one clean head: CRLF line ends only, no NUL,
// no header for this hop only. The trackers give the same result whether bytes come whole or in
// two pieces. The one Connection header it may carry is the relay's own "close", when the client
// ends its connection after the answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol.h"

using namespace tarvel::engine;

namespace {

bool HasLine(std::string_view head, std::string_view name) {
    for (size_t pos = head.find("\r\n"); pos != std::string_view::npos; pos = head.find("\r\n", pos + 2)) {
        std::string_view rest = head.substr(pos + 2);
        if (rest.size() <= name.size() || rest[name.size()] != ':') continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) same = (rest[i] | 0x20) == (name[i] | 0x20);
        if (same) return true;
    }
    return false;
}

void CheckForwardHead(const HttpRequestHead& head) {
    const std::string& f = head.forwardHead;
    FUZZ_CHECK(f.size() >= 4 && f.compare(f.size() - 4, 4, "\r\n\r\n") == 0);
    FUZZ_CHECK(f.find("\r\n\r\n") == f.size() - 4);
    for (size_t i = 0; i < f.size(); ++i) {
        FUZZ_CHECK(f[i] != '\0');
        if (f[i] == '\n') FUZZ_CHECK(i > 0 && f[i - 1] == '\r');
        if (f[i] == '\r') FUZZ_CHECK(i + 1 < f.size() && f[i + 1] == '\n');
    }
    for (std::string_view hop : {"keep-alive", "te", "upgrade", "proxy-connection", "proxy-authorization"})
        FUZZ_CHECK(!HasLine(f, hop));
    constexpr std::string_view kOwnClose = "\r\nConnection: close\r\n\r\n";
    const bool own_close = f.size() >= kOwnClose.size() && f.ends_with(kOwnClose);
    FUZZ_CHECK(own_close == head.close);
    FUZZ_CHECK(!HasLine(own_close ? std::string_view(f).substr(0, f.size() - kOwnClose.size() + 2) : f, "connection"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t split = size ? data[0] % (size + 1) : 0;

    HttpRequestHead head;
    size_t used = 0;
    int status = 0;
    std::string_view body = in;
    if (ParseHttpRequestHead(in, used, head, status) == Parse::kOk) {
        FUZZ_CHECK(used <= in.size());
        if (!head.connect) CheckForwardHead(head);
        body = in.substr(used);
    }

    CChunkedTracker whole, pieces;
    const size_t taken = whole.Feed(body);
    size_t taken_pieces = pieces.Feed(body.substr(0, std::min(split, body.size())));
    if (taken_pieces == std::min(split, body.size())) taken_pieces += pieces.Feed(body.substr(taken_pieces));
    FUZZ_CHECK(taken <= body.size());
    FUZZ_CHECK(whole.Done() == pieces.Done() && whole.Failed() == pieces.Failed());
    if (whole.Done()) FUZZ_CHECK(taken == taken_pieces);

    CAnswerFramer one, two;
    for (int i = 0; i < 3; ++i) {
        one.Expect(i == 1);
        two.Expect(i == 1);
    }
    const bool ok_one = one.Feed(in);
    bool ok_two = true;
    for (std::string_view piece : {in.substr(0, split), in.substr(split)}) {
        while (ok_two && !piece.empty() && two.Opaque() && two.Opaque() != UINT64_MAX) {
            const size_t n = size_t(std::min<uint64_t>(two.Opaque(), piece.size()));
            two.Skip(n);
            piece.remove_prefix(n);
        }
        ok_two = ok_two && two.Feed(piece);
    }
    FUZZ_CHECK(ok_one == ok_two);
    if (ok_one) FUZZ_CHECK(one.Outstanding() == two.Outstanding() && one.Opaque() == two.Opaque());
    return 0;
}
