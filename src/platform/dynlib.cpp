#include "platform/dynlib.h"

#include <dlfcn.h>

#include "platform/paths.h"

namespace tarvel::platform {

DynamicLibrary::~DynamicLibrary() {
    // Libraries with threads of their own (the relay engine, the local API server) are never
    // unloaded while the process runs; closing here only drops our reference.
    if (handle_) ::dlclose(handle_);
}

bool DynamicLibrary::Open(const std::string& path) {
    if (handle_) ::dlclose(handle_);
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) {
        const char* err = ::dlerror();
        error_ = err ? err : "dlopen failed";
        return false;
    }
    error_.clear();
    return true;
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (!handle_) return nullptr;
    return ::dlsym(handle_, name);
}

std::string LibraryPath(const std::string& name) { return ProgramFolder() + "lib" + name + ".so"; }

}  // namespace tarvel::platform
