// The one way the client replaces a file it keeps (config.dat, user.ini, the saved forwards,
// move.xml): the new content goes to a temporary file in the same folder, is flushed to disk and
// renamed over the old file. Any failure leaves the old file as it was, byte for byte, and no
// temporary file behind.
//
// Tests can make the n-th system call of these writes fail with an errno of their choice
// (CFailFileWriteAt), to show that each writer keeps its old file and reports the failure.
#pragma once

#include <string>
#include <string_view>

#include "vocabulary/result.h"

namespace tarvel::platform {

// Replaces path with content. The file is created with mode (less the umask) or, with exactMode,
// given exactly mode. Failed, with the reason, when the file could not be replaced.
vocabulary::Result ReplaceFile(const std::string& path, std::string_view content, unsigned mode, bool exactMode);

// For tests: while an object lives, the n-th system call of ReplaceFile from its creation on
// (open, each write, fsync, close, rename; 1 = the first) fails with err. One at a time.
class CFailFileWriteAt {
public:
    CFailFileWriteAt(int n, int err);
    ~CFailFileWriteAt();
    CFailFileWriteAt(const CFailFileWriteAt&) = delete;
    CFailFileWriteAt& operator=(const CFailFileWriteAt&) = delete;
    // True once the n-th call came and was made to fail.
    bool Fired() const;
};

}  // namespace tarvel::platform
