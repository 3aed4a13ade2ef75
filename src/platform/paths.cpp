/*
 * Works out folders from the environment, the executable's link in /proc and the user id. The XDG
 * variables are read again on each call, and an empty one counts as unset. The executable's folder
 * is worked out once and kept, but an override, guarded by g_folderMutex, goes before it.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tarvel::platform {
namespace {

std::mutex g_folderMutex;
std::string g_folderOverride;

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? home : "/tmp";
}

std::string WithSlash(std::string s) {
    if (!s.empty() && s.back() != '/') s.push_back('/');
    return s;
}

}  // namespace

std::string ExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string ProgramFolder() {
    {
        std::lock_guard lock(g_folderMutex);
        if (!g_folderOverride.empty()) return g_folderOverride;
    }
    static const std::string folder = [] {
        const std::string exe = ExecutablePath();
        const auto slash = exe.rfind('/');
        // Cutting after the last slash keeps it: "/opt/t/app" gives "/opt/t/".
        return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
    }();
    return folder;
}

void SetProgramFolderForTesting(const std::string& folder) {
    std::lock_guard lock(g_folderMutex);
    // An empty folder stays empty, which lifts the override.
    g_folderOverride = WithSlash(folder);
}

std::string RuntimeFolder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        struct stat st {};
        if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return xdg;
    }
    const std::string dir = "/tmp/tarvel-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    // mkdir fails when the folder is already there, so what counts is the state found here. lstat
    // does not follow a symlink, so a link under this name is refused; so is mode 0750, as 0750 &
    // 077 leaves 050.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
        return {};
    }
    return dir;
}

std::string StateFolder() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    return (xdg && *xdg ? std::string(xdg) : HomeFolder() + "/.local/state") + "/tarvel";
}

std::string CacheFolder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    return (xdg && *xdg ? std::string(xdg) : HomeFolder() + "/.cache") + "/tarvel";
}

bool MakeFolders(const std::string& folder, unsigned mode) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Only the last folder gets this mode, even if it already existed; new parents keep the
    // default one.
    if (!ec) ::chmod(folder.c_str(), mode);
    return std::filesystem::is_directory(folder, ec);
}

}  // namespace tarvel::platform
