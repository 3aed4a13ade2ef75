/*
 * Creates the files, archives and digests that the update tests work on, and reads folders back
 * for comparison. Snapshot combines ReadFile and Md5Of into one sorted list, so two states of a
 * folder can be compared as plain values. WriteFile and MakeZip report trouble through gtest
 * assertions, which end the helper but not the test that called it.
 */
#include "update_fixtures.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvel::testing {
namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // caught by the check below.
    out.close();
    ASSERT_TRUE(out) << "cannot write " << path;
    // chmod sets the mode exactly, while the mode of a newly created file depends on the umask.
    if (mode != 0) ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as existing even when its target is
    // gone. The error code keeps a failed lookup from throwing.
    return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> Snapshot(const std::string& folder) {
    std::vector<std::string> entries;
    // The iterator does not enter linked folders, though such a link is listed like a folder. It
    // throws when the folder itself is missing.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_directory()) {
            entries.push_back(name + "/");
        } else {
            entries.push_back(name + " " + Md5Of(ReadFile(entry.path().string())));
        }
    }
    // Directory order is unspecified, so two snapshots could not be compared without sorting.
    std::sort(entries.begin(), entries.end());
    return entries;
}

void MakeZip(const std::string& path, const std::vector<ZipItem>& items) {
    fs::create_directories(fs::path(path).parent_path());
    int error = 0;
    // ZIP_TRUNCATE drops the content of an archive already at this path, so just the given items
    // end up in it.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << "zip_open " << path << " error " << error;
    for (const ZipItem& item : items) {
        zip_int64_t index = -1;
        if (item.folder) {
            index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip keeps the buffer until zip_close: hand it a copy it frees itself.
            void* copy = std::malloc(item.content.size() + 1);
            std::copy(item.content.begin(), item.content.end(), static_cast<char*>(copy));
            // The final 1 hands the buffer to libzip, which frees it with free(), so it has to
            // come from malloc. The extra byte allocated keeps the request above zero for empty
            // content.
            zip_source_t* source = zip_source_buffer(archive, copy, item.content.size(), 1);
            ASSERT_NE(source, nullptr);
            index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            // zip_file_add takes over the source only on success; after a failure it still belongs
            // to this function.
            if (index < 0) zip_source_free(source);
        }
        ASSERT_GE(index, 0) << "cannot add " << item.name << ": " << zip_strerror(archive);
        const zip_uint32_t mode = item.folder ? (S_IFDIR | 0755) : (S_IFREG | (item.executable ? 0755 : 0644));
        // For Unix entries the upper 16 bits of the attributes hold the file mode: an executable
        // has mode 0x81ED, stored as 0x81ED0000.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16);
        if (!item.folder) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    // libzip compresses and writes the data here, so errors in doing so show up only now.
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

std::string Md5Of(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // Each byte gives two digits, high half first: 0xd4 gives 13 and 4, so "d4". The 16 bytes
        // of MD5 become 32 characters.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

}  // namespace tarvel::testing
