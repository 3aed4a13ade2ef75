/*
 * Loads a file in one go as raw bytes; a read error gives an empty text, just as a failed open or
 * an empty file does.
 */
#include "services/cfile.h"

#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace tarvel::services {

CFile::CFile(bool absolute, const std::string& name) : path_(absolute ? name : platform::ProgramFolder() + name) {}

std::string CFile::ReadAll() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return in.bad() ? std::string() : text.str();
}

}  // namespace tarvel::services
