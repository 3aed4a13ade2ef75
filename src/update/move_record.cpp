/*
 * Builds the record as XML in memory and then writes it to the program folder in one replacement.
 * WriteMoveRecord takes its text from MoveRecordText, logs a failure and still returns it to the
 * caller.
 */
#include "update/move_record.h"

#include <pugixml.hpp>
#include <sstream>

#include "platform/file_write.h"
#include "services/logger.h"
#include "update/update_paths.h"

namespace tarvel::update {

std::string MoveRecordText(const std::vector<UpdateItem>& items) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("update");
    for (const UpdateItem& item : items) {
        pugi::xml_node file = root.append_child("file");
        file.append_attribute("md5") = item.md5.c_str();
        file.append_attribute("zip") = "1";
        file.append_attribute("path") = item.name.c_str();
    }
    std::ostringstream body;
    // pugixml would put its own declaration in front, so that is turned off and the short form is
    // added by hand below.
    doc.save(body, "\t", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    for (char c : body.str()) {
        // pugixml ends lines with a bare "\n"; a "\r" goes before each.
        if (c == '\n') text.push_back('\r');
        text.push_back(c);
    }
    return text;
}

vocabulary::Result WriteMoveRecord(const std::string& folder, const std::vector<UpdateItem>& items) {
    vocabulary::Result written = platform::ReplaceFile(folder + kMoveRecordName, MoveRecordText(items), 0666, false);
    if (!written) TARVEL_LOG(services::log::kError, "update: " + written.Error());
    return written;
}

}  // namespace tarvel::update
