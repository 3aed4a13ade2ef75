/*
 * Hashes files with MD5 and, by walking a folder tree, builds a table that finds a path by its
 * content. BuildLocalFileTable clears the table and AddFolder fills it, calling itself for
 * sub-folders with a longer prefix. As the digest is the key, files with equal content share one
 * entry, which holds the path visited last.
 */
#include "update/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "update/update_paths.h"

namespace tarvel::update {
namespace fs = std::filesystem;

std::string FileMd5(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    char block[1024];
    while (ok) {
        const ssize_t n = ::read(fd, block, sizeof block);
        // A read broken off by a signal is repeated; another error clears ok, so the digest of
        // half a file is never returned.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), block, static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: byte 0x3a gives "3", then "a".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

namespace {

bool AddFolder(const fs::path& folder, const std::string& prefix, std::map<std::string, std::string>* table) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code typeEc;
        // is_directory looks through links, hence the second test: a link to a parent folder would
        // otherwise lead the walk round in circles.
        if (it->is_directory(typeEc) && !it->is_symlink(typeEc)) {
            // A sub-folder that cannot be listed is left out; only the top folder must be readable.
            if (name != kTempFolderName) AddFolder(it->path(), prefix + name + "/", table);
            continue;
        }
        if (name.find("_tmp") != std::string::npos) continue;
        (*table)[FileMd5(it->path().string())] = prefix + name;
    }
    return true;
}

}  // namespace

bool BuildLocalFileTable(const std::string& folder, std::map<std::string, std::string>* table) {
    table->clear();
    return AddFolder(folder, std::string(), table);
}

}  // namespace tarvel::update
