/*
 * Unpacks one archive with libzip in two passes over its items. The first checks and collects the
 * names, so a refused name leaves the destination untouched; the second makes folders and writes
 * files in archive order. The first failure ends the work and leaves what was written before it in
 * place. Reasons travel up as text through an out parameter and become a Result at the end.
 */
#include "update/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/paths.h"
#include "update/manifest.h"

namespace tarvel::update {
namespace {

// zip_discard closes without writing anything back, which suits an archive that is just read.
struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ItemCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The upper 16 bits of the attributes hold a Unix mode if the item was made on Unix. A mode of
// 0755 shares bits with 0111 and counts as executable, 0644 does not. For other systems the answer
// is false and the installed copy decides.
bool MarkedExecutable(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
}

// Keeps a program executable when its archive carries no Unix modes. A file not installed yet
// fails the stat and gives false.
bool InstalledExecutable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// "a/b.txt" gives "a"; a path without a slash gives an empty string, for which the caller makes no
// folder.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool WriteItem(zip_t* archive, zip_uint64_t index, const std::string& target, mode_t mode, std::string* error) {
    std::unique_ptr<zip_file_t, ItemCloser> item(zip_fopen_index(archive, index, 0));
    if (!item) {
        *error = "cannot open item " + target + ": " + zip_strerror(archive);
        return false;
    }
    // Replace, never write through a link someone left in our folder.
    ::unlink(target.c_str());
    // The process's umask can take bits away from the mode given here, so fchmod sets it once more
    // after the content is written.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = "cannot create " + target + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    bool ok = true;
    while (ok) {
        const zip_int64_t n = zip_fread(item.get(), buffer.data(), buffer.size());
        if (n < 0) {
            *error = "cannot read item " + target + ": " + zip_file_strerror(item.get());
            ok = false;
            break;
        }
        if (n == 0) break;
        for (zip_int64_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *error = "cannot write " + target + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            done += w;
        }
    }
    ::fchmod(fd, mode);
    // Some file systems report a failed write as late as close, so its result counts too. An
    // earlier failure keeps its own, more exact reason.
    if (::close(fd) != 0 && ok) {
        *error = "cannot write " + target + ": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

bool ExtractInto(const std::string& zipPath, const std::string& destFolder, const std::string& installedFolder,
                 std::string* error, std::string* refusedItem) {
    error->clear();
    refusedItem->clear();
    int openError = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(zipPath.c_str(), ZIP_RDONLY, &openError));
    if (!archive) {
        zip_error_t ze;
        // A failed zip_open returns no archive to ask, so its code is turned into text through a
        // temporary error object, freed after the text was copied.
        zip_error_init_with_code(&ze, openError);
        *error = "cannot open " + zipPath + ": " + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return false;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // Every name is checked before the first byte is written.
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        const std::string name = raw ? raw : "";
        // A closing slash of either kind marks a folder item. The names are kept with forward
        // slashes, so the second pass tests for "/" alone.
        const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        if (!(folder ? IsSafeRelativePath(name) : IsSafeFilePath(name))) {
            *refusedItem = name;
            *error = "unsafe item name in " + zipPath;
            return false;
        }
        // One name is added per item or the function returns, so names[i] belongs to archive item
        // i in the second pass.
        names.push_back(ToSlashes(name));
    }
    for (zip_int64_t i = 0; i < count; ++i) {
        const std::string& name = names[static_cast<size_t>(i)];
        const std::string target = destFolder + name;
        if (name.back() == '/') {
            if (!platform::MakeFolders(target)) {
                *error = "cannot create folder " + target;
                return false;
            }
            continue;
        }
        // An archive need not list a folder before the files in it, so the parent is made for each
        // file.
        const std::string parent = ParentOf(target);
        if (!parent.empty() && !platform::MakeFolders(parent)) {
            *error = "cannot create folder " + parent;
            return false;
        }
        const zip_uint64_t index = static_cast<zip_uint64_t>(i);
        const bool executable =
            MarkedExecutable(archive.get(), index) || InstalledExecutable(installedFolder + name);
        if (!WriteItem(archive.get(), index, target, executable ? 0755 : 0644, error)) return false;
    }
    return true;
}

}  // namespace

vocabulary::Result ExtractArchive(const std::string& zipPath, const std::string& destFolder,
                                  const std::string& installedFolder, std::string* refusedItem) {
    std::string error;
    // Stays empty for failures other than a refused name, which lets the caller tell the two
    // apart. The pointer must not be null.
    refusedItem->clear();
    if (ExtractInto(zipPath, destFolder, installedFolder, &error, refusedItem)) return vocabulary::Result::Ok();
    return vocabulary::Result::Failed(error);
}

}  // namespace tarvel::update
