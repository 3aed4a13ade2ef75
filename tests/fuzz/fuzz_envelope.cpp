// The service's answer envelope and its list readers, over any text an answer may hold.
#include <cstdint>
#include <string>
#include <vector>

#include "api/envelope.h"
#include "fuzz_check.h"

using namespace tarvel::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"code", "msg", "data", "token", "ip"}) {
        GetTopField(answer, key);
        GetDataField(answer, key);
    }
    std::vector<Record> records;
    FUZZ_CHECK(GetRecordList(answer, records) == !records.empty());
    records.clear();
    FUZZ_CHECK(GetNestedRecordList(answer, records) == !records.empty());
    const std::string code = AnswerCode(answer);
    FUZZ_CHECK(IsSuccess(answer) == (code == "200"));
    return 0;
}
