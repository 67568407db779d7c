/*
 * Opens the path read-only just long enough to fsync it; a link as last component fails the open.
 */
#include "platform/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

namespace qmx {

bool SyncFileToDisk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace qmx
