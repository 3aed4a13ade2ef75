// MD5 digests of files, and the table of the installed files by digest.
#pragma once

#include <map>
#include <string>

namespace tarvel::update {

// 32 lower-case hexadecimal digits of the file's MD5, read in blocks of 1024 bytes; empty when the
// file cannot be read.
std::string FileMd5(const std::string& path);

// Digest -> relative path ("/"-separated) of every file below folder (which ends in "/"):
// names starting with "." are skipped, as are folders named "autoTemp" and files whose name holds
// "_tmp". Folders are not followed through symbolic links. False when folder cannot be listed.
bool BuildLocalFileTable(const std::string& folder, std::map<std::string, std::string>* table);

}  // namespace tarvel::update
