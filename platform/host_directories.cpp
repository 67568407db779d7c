/*
 * Walks a relative path with mkdirat and openat, holding one directory descriptor at a time, and
 * makes and removes a temporary directory.
 */
#include "platform/host_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qmx {

bool MakeDirectoriesBelow(const std::string& root, const std::string& relative) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    size_t start = 0;
    bool ok = true;
    while (ok && start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // Directories made before the ".." stay: "a/../b" leaves "a" behind and returns false.
        if (part == "..") {
            ok = false;
            break;
        }
        // EEXIST may also mean a file or a link; the open below, with O_DIRECTORY and O_NOFOLLOW,
        // refuses those.
        if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) {
            ok = false;
            break;
        }
        const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        // A failed open leaves -1 here, which ends the loop and skips the last close.
        dir = next;
        ok = dir >= 0;
    }
    if (dir >= 0) ::close(dir);
    return ok;
}

std::string MakePrivateDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qmx-null-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return {};
    return std::string(buffer.data());
}

void RemovePrivateDirectory(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace qmx
