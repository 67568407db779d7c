// Putting a received file's data on the disk before the next file starts (rz --o-sync).
#pragma once

#include <string>

namespace qmx {

// fsync of the regular file at the host path `path` (no symbolic link followed); false when
// it cannot be opened or synced.
bool SyncFileToDisk(const std::string& path);

}  // namespace qmx
