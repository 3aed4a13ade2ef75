// The saved-forwards file: any content decodes without harm, and records written out read back
// unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "forwarding/saved_forwards.h"
#include "forwarding/saved_list.h"
#include "fuzz_check.h"
#include "services/ciphers.h"

using namespace tarvel::forwarding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    // The file holds the scrambled list text.
    const std::string json = tarvel::services::UnscrambleText(raw, tarvel::services::ForwardsMask());
    ParseNestedForwardRecords(json);
    const std::vector<ForwardRecord> records = ParseForwardRecords(json);
    for (const ForwardRecord& r : records) RelayParamsOf(r);
    // The reader of the writer's own layout reads what the JSON library reads, or leaves the text to it.
    std::vector<ForwardRecord> laidOut;
    std::vector<std::string> elements;
    if (ReadWrittenList(json, laidOut, elements)) FUZZ_CHECK(laidOut == records && elements.size() == records.size());

    // Records made from the input: what is written reads back as it was.
    ForwardRecord made{{"ip", raw.substr(0, size / 2)}, {"listenPort", raw.substr(size / 2)}};
    const std::vector<ForwardRecord> back = ParseForwardRecords(WriteForwardRecords({made}));
    FUZZ_CHECK(back.size() == 1 && back[0] == made);
    // ... and the writer's own layout is always read without the JSON library, to the same records.
    FUZZ_CHECK(ReadWrittenList(WriteForwardRecords({made, made}), laidOut, elements) &&
               laidOut == std::vector<ForwardRecord>({made, made}) && elements.size() == 2);
    return 0;
}
