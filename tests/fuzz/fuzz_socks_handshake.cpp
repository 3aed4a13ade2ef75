// The local SOCKS handshakes: greeting, SOCKS5 request, SOCKS4/4a request. A request that parses
// names a target that, written back as our own upstream request, parses to the same target.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "protocol.h"

using namespace tarvel::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t used = 0;
    bool no_auth = false;
    if (ParseSocks5Greeting(in, used, no_auth) == Parse::kOk) FUZZ_CHECK(used <= in.size());

    Target t;
    uint8_t code = 0;
    used = 0;
    if (ParseSocks5Request(in, used, t, code) == Parse::kOk) {
        FUZZ_CHECK(used <= in.size() && t.port != 0);
        const std::string again = Socks5Connect(t);
        Target back;
        size_t used_again = 0;
        FUZZ_CHECK(ParseSocks5Request(again, used_again, back, code) == Parse::kOk);
        FUZZ_CHECK(back == t && used_again == again.size());
    }

    bool reject = false;
    used = 0;
    if (ParseSocks4Request(in, used, t, reject) == Parse::kOk) FUZZ_CHECK(used <= in.size() && t.port != 0);
    return 0;
}
