// The update manifest and move.xml. Whatever a manifest names, only safe relative paths pass the
// path rules; the record written for any names and digests reads back as the same items.
#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "update/manifest.h"
#include "update/move_record.h"

using namespace tarvel::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Manifest manifest;
    std::vector<UpdateItem> items;
    if (ParseManifest(text, &manifest)) {
        for (const ManifestEntry& e : manifest.files) {
            if (IsSafeFilePath(e.path)) {
                const std::string slashed = ToSlashes(e.path);
                FUZZ_CHECK(!slashed.empty() && slashed.front() != '/' && slashed.find('\0') == std::string::npos);
                for (size_t from = 0; from <= slashed.size();) {
                    const size_t to = std::min(slashed.find('/', from), slashed.size());
                    FUZZ_CHECK(slashed.compare(from, to - from, "..") != 0);
                    from = to + 1;
                }
            }
            items.push_back({InstalledName(e.path), e.md5});
        }
    }
    // Names and digests straight from the input too: two halves.
    items.push_back({text.substr(0, size / 2), text.substr(size / 2)});

    const std::string record = MoveRecordText(items);
    pugi::xml_document doc;
    FUZZ_CHECK(doc.load_buffer(record.data(), record.size()));
    size_t i = 0;
    for (pugi::xml_node file : doc.child("update").children("file")) {
        FUZZ_CHECK(i < items.size());
        // XML cannot carry every control character; what it can carry comes back unchanged.
        const std::string& name = items[i].name;
        bool plain = true;
        for (unsigned char c : name) plain = plain && (c >= 0x20 || c == '\t');
        if (plain && name.find('\r') == std::string::npos) FUZZ_CHECK(file.attribute("path").value() == name);
        ++i;
    }
    FUZZ_CHECK(i == items.size());
    return 0;
}
