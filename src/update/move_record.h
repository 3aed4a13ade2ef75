// "move.xml": the record of the last installation, written to the program folder. Nothing reads it
// back.
#pragma once

#include <string>
#include <vector>

#include "vocabulary/result.h"

namespace tarvel::update {

struct UpdateItem {
    std::string name;  // installed name, as the manifest gives it (backslash-separated)
    std::string md5;   // expected digest, lower-case
};

// The document: the XML declaration in its short form, then <update> with one
// <file md5="..." zip="1" path="..." /> per item, in order; every line ends in CR LF.
std::string MoveRecordText(const std::vector<UpdateItem>& items);

// Writes the document to folder (ending in "/") + "move.xml", replacing an older one (written
// beside it first, then renamed). False with *error, and logged, when it cannot be written; the
// older one then stays as it was.
vocabulary::Result WriteMoveRecord(const std::string& folder, const std::vector<UpdateItem>& items);

}  // namespace tarvel::update
