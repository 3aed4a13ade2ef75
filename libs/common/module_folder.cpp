/*
 * Asks the dynamic loader which loaded file holds an address, and reads the start of a file into
 * memory.
 */
#include "common/module_folder.h"

#include <dlfcn.h>

#include <fstream>

namespace tarvel::common {

std::string ModuleFolder(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname) return "./";
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::string ReadFileHead(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string text(limit, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // A file shorter than limit fails the read, so gcount() gives the length, 0 if it never
    // opened.
    text.resize(in ? text.size() : size_t(in.gcount()));
    return text;
}

}  // namespace tarvel::common
