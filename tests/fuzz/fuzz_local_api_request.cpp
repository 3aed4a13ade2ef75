// The local API's request rules: the request target, the Host and Sec-Fetch-Site headers and the
// allow_lan setting. A target that is accepted asks for 1 to 200 proxies; an error text is JSON.
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "request_rules.h"

using namespace tarvel::httpserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    int status = 0;
    std::string reason;
    if (auto request = ParseListTarget(in, &status, &reason)) {
        const int n = std::stoi(request->args[0]);
        FUZZ_CHECK(n >= 1 && n <= kMaxNum);
        FUZZ_CHECK(request->Key().compare(0, request->args[0].size(), request->args[0]) == 0);
    } else {
        FUZZ_CHECK(status >= 400 && status < 500 && !reason.empty());
    }
    HostAllowed(in);
    FetchSiteAllowed(in);
    AllowLanSetting(in);

    const std::string json = ErrorJson(400, in);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    FUZZ_CHECK(reader->parse(json.data(), json.data() + json.size(), &value, nullptr));
    FUZZ_CHECK(value["code"].asInt() == 400);
    return 0;
}
