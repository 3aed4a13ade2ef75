// Unpacking an update archive into the temporary folder.
#pragma once

#include <string>

#include "vocabulary/result.h"

namespace tarvel::update {

// Writes every item of the ZIP archive at zipPath, in archive order, to destFolder (ending in "/")
// + the item's stored name; folder items only make folders. An item whose name is absolute or
// holds ".." stops the extraction before anything of it is written: *refusedItem gets its name.
// A file becomes executable (0755) when the archive marks it so or when the installed copy it
// will replace (installedFolder + name) is; otherwise 0644. Failed, with the reason, when the
// archive cannot be read, holds such an item, or an item cannot be written.
vocabulary::Result ExtractArchive(const std::string& zipPath, const std::string& destFolder,
                                  const std::string& installedFolder, std::string* refusedItem);

}  // namespace tarvel::update
