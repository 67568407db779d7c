#include "platform/held_partial.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "platform/exit_path.h"

namespace qmx {

namespace {

std::atomic<int> heldFd{-1};
// The file as it was when held: a descriptor closed and its number reused by another file
// (the log, say) is not that file.
std::atomic<dev_t> heldDev{0};
std::atomic<ino_t> heldIno{0};
std::atomic<bool> handlerAdded{false};

static_assert(std::atomic<int>::is_always_lock_free);

// "/proc/self/fd/N" without the library's formatting (not safe in a signal handler).
void FdLinkPath(int fd, char (&out)[32]) {
    const char prefix[] = "/proc/self/fd/";
    size_t at = 0;
    for (const char* p = prefix; *p != '\0'; ++p) out[at++] = *p;
    char digits[12];
    size_t n = 0;
    unsigned value = static_cast<unsigned>(fd);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < sizeof digits);
    while (n > 0) out[at++] = digits[--n];
    out[at] = '\0';
}

}  // namespace

void HoldPartial(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    heldFd.store(-1);
    heldDev.store(st.st_dev);
    heldIno.store(st.st_ino);
    heldFd.store(fd);
    if (!handlerAdded.exchange(true)) AddExitHandler(DeleteHeldPartial);
}

void ReleasePartial() { heldFd.store(-1); }

void DeleteHeldPartial() {
    const int fd = heldFd.exchange(-1);
    if (fd < 0) return;
    struct stat open {};
    if (fstat(fd, &open) != 0 || open.st_dev != heldDev.load() || open.st_ino != heldIno.load())
        return;
    // The name the kernel keeps for the descriptor; a file deleted or renamed away since no
    // longer has it, and a name that now names another file is left alone.
    char link[32];
    FdLinkPath(fd, link);
    static char path[PATH_MAX + 1];
    const ssize_t length = readlink(link, path, PATH_MAX);
    if (length <= 0 || path[0] != '/') return;
    path[length] = '\0';
    struct stat named {};
    if (lstat(path, &named) != 0 || named.st_dev != open.st_dev || named.st_ino != open.st_ino)
        return;
    unlink(path);
}

}  // namespace qmx
