/*
 * Installs the out-of-date files of a manifest as a chain of steps, where a step that returns
 * false ends the run. SelectItems fills two lists side by side: the archives to fetch, and the
 * installed names with their digests. Archives are downloaded and unpacked below the temporary
 * folder and the results hashed there, so a damaged download is found before an installed file is
 * moved. DownloadFiles calls back into OnDownload, which writes to the single descriptor file_ and
 * signals its own failures through cancel_, the flag the downloader was given. stopped_ outlasts a
 * run, while cancel_ is set anew by the next.
 */
#include "update/update_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "services/logger.h"
#include "update/file_digest.h"
#include "update/startup_cleanup.h"
#include "update/update_paths.h"
#include "update/zip_extract.h"

namespace tarvel::update {
namespace {

// Creates every missing folder of base + the folder part of relative ("/"-separated), one level
// at a time; base must exist. 0, or the errno of the level that failed.
int MakeParents(const std::string& base, const std::string& relative) {
    // Cuts at each slash, so the file name after the last one is not created: "a/b/c.bin" makes
    // base + "a", then base + "a/b". Without a slash nothing is touched and the result is 0.
    for (size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1)) {
        const std::string level = base + relative.substr(0, at);
        // EEXIST is accepted because an earlier file may have made the folder, but mkdir gives it
        // for a plain file too, hence the look at the type below.
        if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        struct stat st {};
        if (::stat(level.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return 0;
}

}  // namespace

CUpdateClient::CUpdateClient(const std::string& programFolder, common::IClock& clock)
    : programFolder_(programFolder.empty() ? platform::ProgramFolder() : programFolder), clock_(clock) {
    // Paths are joined by plain concatenation, so the slash must be there first: "/opt/app"
    // becomes "/opt/app/" and the temporary folder "/opt/app/autoTemp/".
    if (programFolder_.back() != '/') programFolder_.push_back('/');
    tempFolder_ = TempFolderOf(programFolder_);
    CleanUpAfterUpdate(programFolder_);
}

CUpdateClient::~CUpdateClient() { CloseFile(); }

void CUpdateClient::Status(const std::string& text) {
    if (callbacks_.StatusCallback) callbacks_.StatusCallback(text);
}

void CUpdateClient::Progress(int percent) {
    if (callbacks_.ProgressCallback) callbacks_.ProgressCallback(percent);
}

// May be called repeatedly: -1 marks "nothing open", so a descriptor number the system has since
// given to something else is not closed by mistake.
void CUpdateClient::CloseFile() {
    if (file_ >= 0) ::close(file_);
    file_ = -1;
}

void CUpdateClient::Run(const std::string& manifestText) {
    manifest_ = Manifest();
    localFiles_.clear();
    items_.clear();
    archives_.clear();
    // Clears what a failed download of an earlier run left in cancel_, yet keeps it set once Stop
    // was called.
    cancel_ = stopped_.load();
    lastError_.clear();
    // Must follow the assignment above: a Stop between its load and its store has its cancel_
    // overwritten, but stopped_ is still seen here.
    if (stopped_) return;

    if (!ParseManifest(manifestText, &manifest_)) {
        Status("Failed to parse data");
        return;
    }
    if (callbacks_.VersionTextCallback) {
        callbacks_.VersionTextCallback(manifest_.texts[0], manifest_.texts[1], manifest_.texts[2]);
    }
    // A path that could reach outside the program folder refuses the whole manifest.
    for (const ManifestEntry& entry : manifest_.files) {
        // Both names are joined to a folder later, the archive's for the download and the
        // installed one for verifying and placing, so both are checked.
        if (!IsSafeFilePath(entry.path) || !IsSafeFilePath(InstalledName(entry.path))) {
            Status("Refused unsafe file path: " + entry.path);
            return;
        }
    }
    if (!BuildLocalFileTable(programFolder_, &localFiles_)) {
        Status("Failed to get local file");
        return;
    }
    if (!SelectItems()) {
        TARVEL_LOG(services::log::kInfo, "update: every file of the manifest is installed already");
        if (callbacks_.ResultCallback) callbacks_.ResultCallback(kResultNothingToUpdate);
        return;
    }
    TARVEL_LOG(services::log::kInfo, "update: " + std::to_string(items_.size()) + " of " +
                                         std::to_string(manifest_.files.size()) + " files to install");
    if (callbacks_.ShowCallback) callbacks_.ShowCallback(1);
    // Only a real folder inside the program folder: never follow a link to another place.
    struct stat st {};
    errno = 0;
    // The closing slash is cut off because lstat would otherwise resolve a link and describe the
    // folder it points to.
    if (!platform::MakeFolders(tempFolder_) || ::lstat(tempFolder_.substr(0, tempFolder_.size() - 1).c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        Status("create dir fail:" + std::to_string(errno != 0 ? errno : ENOTDIR));
        return;
    }
    // Extract and Verify do not look at stopped_ themselves, so it is tested between the steps.
    // After this line it is not read again: a Stop that comes later does not interrupt the placing
    // of files.
    if (!Download() || stopped_ || !Extract() || stopped_ || !Verify() || stopped_) return;
    if (!WriteMoveRecord(programFolder_, items_)) return;  // logged by the writer
    if (!Place()) return;
    TARVEL_LOG(services::log::kInfo, "update: " + std::to_string(items_.size()) + " files installed");
    if (callbacks_.ResultCallback) callbacks_.ResultCallback(kResultInstalled);
}

bool CUpdateClient::SelectItems() {
    for (const ManifestEntry& entry : manifest_.files) {
        if (localFiles_.count(entry.md5) != 0) continue;
        items_.push_back({InstalledName(entry.path), entry.md5});
        archives_.push_back(entry.path);
    }
    return !items_.empty();
}

bool CUpdateClient::Download() {
    DownloadList list;
    list.baseUrl = manifest_.url;
    for (const std::string& archive : archives_) list.files.push_back({archive});
    const bool ok = DownloadFiles(list, *this, &cancel_, clock_);
    CloseFile();
    lastError_ = list.error;
    // A cancelled download adds no text: either Stop was called, or OnDownload has already
    // reported the reason before it set cancel_.
    if (!ok && !cancel_) Status(lastError_);
    return ok;
}

void CUpdateClient::OnDownload(const char* data, size_t size, DownloadList& list, int event) {
    DownloadFile& file = list.files[list.index];
    const std::string number = std::to_string(list.index + 1) + "/" + std::to_string(list.files.size());
    switch (event) {
    case kFileStarted: {
        CloseFile();
        const std::string relative = ToSlashes(file.path);
        const std::string path = tempFolder_ + relative;
        if (const int err = MakeParents(tempFolder_, relative); err != 0) {
            Status("create dir fail:" + std::to_string(err));
            cancel_ = true;
            return;
        }
        ::unlink(path.c_str());  // always a new file, never through a link left there
        file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (file_ < 0) {
            Status("Whether the file is occupied:" + path + "  error code:" + std::to_string(errno));
            // The handler returns nothing, so this flag is how a local failure reaches the
            // downloader. It also keeps the chunk branch from writing with file_ at -1.
            cancel_ = true;
            return;
        }
        Status("State: Querying " + number);
        break;
    }
    case kFileChunk: {
        if (cancel_) return;
        // write may take fewer bytes than asked, so the rest is offered again. A result of 0 sets
        // no errno and is reported as ENOSPC.
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::write(file_, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                Status("File write failed:" + std::to_string(n < 0 ? errno : ENOSPC));
                CloseFile();
                cancel_ = true;
                return;
            }
            done += static_cast<size_t>(n);
        }
        file.received += static_cast<int64_t>(size);
        Status("State: Updating  " + number);
        const double n = static_cast<double>(list.files.size());
        // Downloads fill 0-80 of the bar in equal parts per file, whatever their size. With 4
        // files, index 1 and half of it received: 1 * 80 / 4 + 0.5 * 80 / 4 = 30. An unknown
        // length counts as a whole file, which gives 40 from the first chunk on.
        const double share = file.contentLength > 0 && file.received < file.contentLength
                                 ? static_cast<double>(file.received) / static_cast<double>(file.contentLength)
                                 : 1.0;
        Progress(static_cast<int>(static_cast<double>(list.index) * 80.0 / n + share * 80.0 / n));
        break;
    }
    case kFileComplete:
        CloseFile();
        file.done = true;
        break;
    case kFileReadError:
        if (!cancel_) CloseFile();
        break;
    default:
        break;
    }
}

bool CUpdateClient::Extract() {
    const size_t count = archives_.size();
    for (size_t k = 1; k <= count; ++k) {
        Status("Extracting " + std::to_string(k) + "/" + std::to_string(count));
        Progress(static_cast<int>(80 + k * 10 / count));
        std::string refused;
        const auto extracted = ExtractArchive(tempFolder_ + ToSlashes(archives_[k - 1]), tempFolder_, programFolder_, &refused);
        if (!extracted) {
            if (!refused.empty()) Status("Refused unsafe zip item: " + refused);
            TARVEL_LOG(services::log::kError, "update: " + extracted.Error());
            return false;
        }
    }
    return true;
}

// Hashes the unpacked files, not the archives, against the manifest's digests and stops at the
// first mismatch. Rounding up makes the bar end at exactly 100: three files give 94, 97 and 100.
bool CUpdateClient::Verify() {
    const size_t n = items_.size();
    for (size_t k = 0; k < n; ++k) {
        // Verification fills the last tenth of the bar, after extraction's 80-90.
        Progress(std::min(90 + static_cast<int>(std::ceil((k + 1) * 10.0 / static_cast<double>(n))), 100));
        Status("Verifying file...");
        if (FileMd5(tempFolder_ + ToSlashes(items_[k].name)) != items_[k].md5) {
            Status(items_[k].name + " Md5 file verification error");
            return false;
        }
    }
    return true;
}

// Works in two passes, first the old files aside, then the new ones in. Both use rename, which
// needs source and target on one file system; the temporary folder lies inside the program folder
// for that.
bool CUpdateClient::Place() {
    for (const UpdateItem& item : items_) {
        const std::string installed = programFolder_ + ToSlashes(item.name);
        // A running program can be moved but not rewritten in place; a new file has nothing to move.
        std::rename(installed.c_str(), (installed + kAsideSuffix).c_str());
    }
    for (const UpdateItem& item : items_) {
        const std::string relative = ToSlashes(item.name);
        const std::string installed = programFolder_ + relative;
        // A new file may belong to a folder that the installed program does not have yet.
        const int parents = MakeParents(programFolder_, relative);
        if (parents != 0 || std::rename((tempFolder_ + relative).c_str(), installed.c_str()) != 0) {
            TARVEL_LOG(services::log::kError, "update: cannot place " + installed + ": " +
                                                  std::strerror(parents != 0 ? parents : errno));
            return false;
        }
    }
    return true;
}

}  // namespace tarvel::update
