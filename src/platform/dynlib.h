// Loading a shared library at run time and finding its C functions.
#pragma once

#include <string>

namespace tarvel::platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    explicit DynamicLibrary(const std::string& path) { Open(path); }
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // dlopen with RTLD_NOW | RTLD_LOCAL; false (and Error() says why) when it cannot be loaded.
    bool Open(const std::string& path);
    bool IsOpen() const { return handle_ != nullptr; }
    // nullptr when the library is not open or lacks the symbol.
    void* Symbol(const char* name) const;
    template <class Fn>
    Fn Function(const char* name) const {
        return reinterpret_cast<Fn>(Symbol(name));
    }
    const std::string& Error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

// Program folder + "lib" + name + ".so" (the Linux form of "name.dll").
std::string LibraryPath(const std::string& name);

}  // namespace tarvel::platform
