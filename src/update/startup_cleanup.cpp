/*
 * Removes what an installation left in the program folder. The files still in the temporary folder
 * tell which set-aside files to delete, so they are listed first and the folder is removed last.
 */
#include "update/startup_cleanup.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "services/logger.h"
#include "update/update_paths.h"

namespace tarvel::update {
namespace fs = std::filesystem;
namespace {

// An error ends the listing of that folder only; names found so far are kept.
void ListFiles(const fs::path& folder, const std::string& prefix, std::vector<std::string>* files) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code typeEc;
        if (it->is_directory(typeEc) && !it->is_symlink(typeEc)) {
            ListFiles(it->path(), prefix + name + "/", files);
        } else {
            // A link to a folder lands here too: it is listed by name, not entered.
            files->push_back(prefix + name);
        }
    }
}

}  // namespace

void CleanUpAfterUpdate(const std::string& programFolder) {
    // Without the final "/": with it, a link in place of the folder would be followed.
    const std::string temp = programFolder + kTempFolderName;
    std::error_code ec;
    // symlink_status describes the link itself, not its target. A missing folder is neither link
    // nor directory and ends the clean-up below.
    const fs::file_status status = fs::symlink_status(temp, ec);
    if (fs::is_symlink(status)) {
        // Not ours: nothing must be written or removed through it. Remove the link only.
        fs::remove(temp, ec);
        return;
    }
    if (!fs::is_directory(status)) return;

    std::vector<std::string> files;
    ListFiles(temp, std::string(), &files);
    for (std::string path : files) {
        const size_t zip = path.find(".zip");
        // "res/notes.txt.zip" becomes "res/notes.txt"; a name without ".zip" stays whole.
        if (zip != std::string::npos) path.resize(zip);
        const std::string aside = programFolder + path + kAsideSuffix;
        // A file that was never set aside, or was removed under an earlier name, gives ENOENT and
        // is no failure.
        if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
            TARVEL_LOG(services::log::kWarn, "cannot remove " + aside + ": " + std::strerror(errno));
        }
    }
    fs::remove_all(temp, ec);
    if (ec) TARVEL_LOG(services::log::kWarn, "cannot remove " + temp + ": " + ec.message());
}

}  // namespace tarvel::update
