/*
 * Sends text straight to descriptors 1 and 2 through one shared loop, and queries those
 * descriptors afresh on each call.
 */
#include "platform/standard_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qmx {

namespace {

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A full non-blocking descriptor (EAGAIN) ends here too, losing the remaining text.
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

bool StandardErrorIsTerminal() { return ::isatty(2) == 1; }

bool StandardErrorIsStandardOutput() {
    struct stat out {}, err {};
    if (::fstat(1, &out) != 0 || ::fstat(2, &err) != 0) return false;
    // Inode numbers are unique only within one device, so both must match.
    return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

void WriteStandardError(std::string_view text) { WriteAll(2, text); }

void WriteStandardOutput(std::string_view text) { WriteAll(1, text); }

}  // namespace qmx
