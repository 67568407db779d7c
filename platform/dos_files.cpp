#include "platform/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <unordered_map>
#include <utility>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/host_name_bytes.h"
#include "platform/program_state.h"

namespace qmx {

// What the services keep for one transfer (see RememberDirectories).
struct DirectoryMemo {
    using DirKey = std::pair<uint64_t, uint64_t>;  // device, inode

    std::string cwd;  // the current directory once read; "" until then
    // The names of each directory read, by their form with A-Z folded.
    std::map<DirKey, std::unordered_map<std::string, std::vector<std::string>>> names;
    // The host components of the directory part of each DOS path resolved.
    std::unordered_map<std::string, std::vector<std::string>> resolved;
    // Paths as the program holds them, and as they were typed (KnowTypedPath).
    std::unordered_map<std::string, std::string> typed;
    // The confined destination: opened once, and its components as the user named it.
    int rootFd = -1;
    uint16_t rootError = kDosPathNotFound;
    std::vector<std::string> rootParts;

    DirectoryMemo() = default;
    DirectoryMemo(const DirectoryMemo&) = delete;
    DirectoryMemo& operator=(const DirectoryMemo&) = delete;
    ~DirectoryMemo() {
        if (rootFd >= 0) ::close(rootFd);
    }
};

namespace {

DirectoryMemo* Memo() { return Program().directoryMemo.get(); }

char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    }
    return true;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasDrive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

uint16_t DosErrorOf(int error) {
    switch (error) {
        case ENOENT: return kDosFileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return kDosPathNotFound;
        case EMFILE:
        case ENFILE: return kDosTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case EEXIST:
        case ETXTBSY:
        case EBUSY: return kDosAccessDenied;
        case EBADF: return kDosInvalidHandle;
        default: return kDosGeneralFailure;
    }
}

std::string CurrentHostDir() {
    DirectoryMemo* memo = Memo();
    if (memo != nullptr && !memo->cwd.empty()) return memo->cwd;
    std::string path(PATH_MAX, '\0');
    if (getcwd(path.data(), path.size()) == nullptr) return "/";
    path.resize(std::char_traits<char>::length(path.c_str()));
    if (memo != nullptr) memo->cwd = path;
    return path;
}

// Splits an absolute host path into its components, "." dropped and ".." taken back
// (never above the root), as DOS reads a path.
// `dos`: the path is a DOS path, whose components may hold the stand-ins of host names.
void AppendComponents(std::vector<std::string>& parts, std::string_view path, bool dos = false) {
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) ++i;
        size_t start = i;
        while (i < path.size() && !IsSeparator(path[i])) ++i;
        std::string_view part = path.substr(start, i - start);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(dos ? HostComponent(part) : std::string(part));
    }
}

std::string JoinHost(const std::vector<std::string>& parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        path += '/';
        path += parts[i];
    }
    return path.empty() ? "/" : path;
}

bool StatPath(const std::string& host, struct stat& st) { return ::stat(host.c_str(), &st) == 0; }

bool IsDirectory(const std::string& host) {
    struct stat st {};
    return StatPath(host, st) && S_ISDIR(st.st_mode);
}

// The host directory a drive letter stands for, as absolute components.
std::vector<std::string> DriveRoot(char drive) {
    std::string name = "QMX_DRIVE_";
    name += FoldCase(drive);
    std::string root = GetEnv(name);
    std::vector<std::string> parts;
    if (!root.empty() && root[0] != '/') AppendComponents(parts, CurrentHostDir());
    AppendComponents(parts, root);
    return parts;
}

bool IsInside(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
    if (inner.size() < outer.size()) return false;
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

std::string Folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) c = FoldCase(c);
    return folded;
}

DirectoryMemo::DirKey KeyOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The names of a directory equal to `name` but for case (not `name` itself), in byte order
// so that the choice does not depend on the directory's order. `dirSt` is the directory's
// own stat; `openDir` opens it for reading, called only when it must be read. During a
// transfer a directory that files are looked for in is read once and its names kept
// (`keep`): a batch of new names would otherwise read the whole directory for each one. A
// directory of a path is matched once a transfer anyway (its resolution is kept), so a scan
// of it keeps nothing. Answers 0, kDosFileNotFound (it cannot be read) or
// kDosTooManyOpenFiles.
template <typename OpenDir>
uint16_t CaseVariantsOf(const struct stat& dirSt, OpenDir openDir, const std::string& name,
                        bool keep, std::vector<std::string>& variants) {
    variants.clear();
    if (Program().exactCaseNames) return kDosOk;
    DirectoryMemo* memo = Memo();
    const std::string folded = Folded(name);
    auto pick = [&](const std::vector<std::string>& names) {
        for (const std::string& n : names) {
            if (n != name) variants.push_back(n);
        }
        std::sort(variants.begin(), variants.end());
    };
    if (memo != nullptr) {
        const auto known = memo->names.find(KeyOf(dirSt));
        if (known != memo->names.end()) {
            const auto it = known->second.find(folded);
            if (it != known->second.end()) pick(it->second);
            return kDosOk;
        }
    }
    DIR* d = openDir();
    if (d == nullptr) {
        return (errno == EMFILE || errno == ENFILE) ? kDosTooManyOpenFiles : kDosFileNotFound;
    }
    keep = keep && memo != nullptr;
    std::unordered_map<std::string, std::vector<std::string>> all;
    std::vector<std::string> same;
    while (dirent* entry = readdir(d)) {
        ++Program().directoryEntriesRead;
        std::string_view entryName = entry->d_name;
        if (entryName == "." || entryName == "..") continue;
        if (keep) {
            all[Folded(entryName)].emplace_back(entryName);
        } else if (SameIgnoringCase(entryName, name)) {
            same.emplace_back(entryName);
        }
    }
    closedir(d);
    if (keep) {
        const auto it = all.find(folded);
        if (it != all.end()) same = it->second;
        memo->names[KeyOf(dirSt)] = std::move(all);
    }
    pick(same);
    return kDosOk;
}

// Keeps the names read of a directory as this program changes it.
void NoteNameAdded(const struct stat& dirSt, const std::string& name) {
    DirectoryMemo* memo = Memo();
    if (memo == nullptr) return;
    const auto known = memo->names.find(KeyOf(dirSt));
    if (known == memo->names.end()) return;
    std::vector<std::string>& names = known->second[Folded(name)];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void NoteNameRemoved(const struct stat& dirSt, const std::string& name) {
    DirectoryMemo* memo = Memo();
    if (memo == nullptr) return;
    const auto known = memo->names.find(KeyOf(dirSt));
    if (known == memo->names.end()) return;
    const auto it = known->second.find(Folded(name));
    if (it != known->second.end()) std::erase(it->second, name);
}

// The same for a host path, whose directory is looked at only while names are kept.
void NoteHostPath(const std::string& host, bool added) {
    if (Memo() == nullptr) return;
    const size_t slash = host.find_last_of('/');
    if (slash == std::string::npos) return;
    struct stat dirSt {};
    if (::stat(slash == 0 ? "/" : host.substr(0, slash).c_str(), &dirSt) != 0) return;
    const std::string name = host.substr(slash + 1);
    if (added) {
        NoteNameAdded(dirSt, name);
    } else {
        NoteNameRemoved(dirSt, name);
    }
}

// Finds `name` in the host directory `dir`: the exact name when it exists (and is a
// directory if one is wanted), else the first of the names equal but for case.
// Answers 0, kDosFileNotFound, or kDosTooManyOpenFiles when the directory cannot be read
// for want of a descriptor (that must not pass for "not there").
uint16_t MatchComponent(const std::string& dir, const std::string& name, bool wantDirectory,
                        std::string& found) {
    std::string exact = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st {};
    if (StatPath(exact, st) && (!wantDirectory || S_ISDIR(st.st_mode))) {
        found = name;
        return kDosOk;
    }
    struct stat dirSt {};
    if (Memo() != nullptr && !StatPath(dir, dirSt)) return kDosFileNotFound;
    std::vector<std::string> candidates;
    const uint16_t read = CaseVariantsOf(
        dirSt, [&] { return opendir(dir.c_str()); }, name, !wantDirectory, candidates);
    if (read != kDosOk) return read;
    for (const std::string& candidate : candidates) {
        std::string path = dir == "/" ? "/" + candidate : dir + "/" + candidate;
        if (StatPath(path, st) && (!wantDirectory || S_ISDIR(st.st_mode))) {
            found = candidate;
            return kDosOk;
        }
    }
    return kDosFileNotFound;
}

// The components a DOS path starts from, and the rest of the path after the drive.
std::vector<std::string> BaseOf(std::string_view& path) {
    std::vector<std::string> base;
    if (HasDrive(path)) {
        const char drive = path[0];
        path.remove_prefix(2);
        base = DriveRoot(drive);
        if (path.empty() || !IsSeparator(path[0])) {
            std::vector<std::string> current;
            AppendComponents(current, CurrentHostDir());
            std::vector<std::string> realRoot;
            char resolved[PATH_MAX];
            if (realpath(JoinHost(base, base.size()).c_str(), resolved) != nullptr) {
                AppendComponents(realRoot, resolved);
            } else {
                realRoot = base;
            }
            if (IsInside(current, realRoot)) base = current;
        }
        return base;
    }
    if (!path.empty() && IsSeparator(path[0])) return base;
    AppendComponents(base, CurrentHostDir());
    return base;
}

// Resolves the directories of a DOS path and its last component. `last` is the last
// component's DOS text ("" when the path names a directory by a trailing separator or by
// the drive alone).
uint16_t ResolveParts(std::string_view dosPath, std::vector<std::string>& parts,
                      std::string& last) {
    std::string_view rest = dosPath;
    parts = BaseOf(rest);
    std::vector<std::string_view> components;
    size_t i = 0;
    while (i < rest.size()) {
        size_t start = i;
        while (i < rest.size() && !IsSeparator(rest[i])) ++i;
        components.push_back(rest.substr(start, i - start));
        if (i < rest.size()) ++i;
    }
    if (!rest.empty() && IsSeparator(rest.back())) components.push_back({});
    last.clear();
    size_t directories = components.size();
    if (!components.empty() && components.back() != "." && components.back() != "..") {
        last = HostComponent(components.back());
        --directories;
    }
    // During a transfer the directories of a path are matched once: every file of a batch
    // below the same path would otherwise read each of its directories again. What was
    // resolved is only looked at (one stat) to see that it is still a directory.
    DirectoryMemo* memo = Memo();
    std::string key;
    if (memo != nullptr) {
        key = std::string(dosPath.substr(0, dosPath.size() - last.size()));
        if (directories == components.size()) key += '\0';
        const auto known = memo->resolved.find(key);
        if (known != memo->resolved.end() &&
            IsDirectory(JoinHost(known->second, known->second.size()))) {
            parts = known->second;
            return kDosOk;
        }
        // A path that is there as it was typed: its directories are the ones meant, and
        // none of them needs reading. The typed text differs in case only, so each
        // component lies at the same place in it.
        if (const auto typed = memo->typed.find(std::string(dosPath)); typed != memo->typed.end()) {
            std::vector<std::string> asTyped = parts;
            bool plain = true;
            for (size_t c = 0; c < directories && plain; ++c) {
                const std::string_view part = components[c];
                plain = part != "." && part != "..";
                if (part.empty() || !plain) continue;
                asTyped.push_back(
                    typed->second.substr(static_cast<size_t>(part.data() - dosPath.data()), part.size()));
            }
            if (plain && IsDirectory(JoinHost(asTyped, asTyped.size()))) {
                parts = std::move(asTyped);
                memo->resolved[key] = parts;
                return kDosOk;
            }
        }
    }
    if (!IsDirectory(JoinHost(parts, parts.size()))) return kDosPathNotFound;
    for (size_t c = 0; c < directories; ++c) {
        std::string_view part = components[c];
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        std::string found;
        const uint16_t match =
            MatchComponent(JoinHost(parts, parts.size()), HostComponent(part), true, found);
        if (match == kDosTooManyOpenFiles) return match;
        if (match != kDosOk) return kDosPathNotFound;
        parts.push_back(found);
    }
    if (memo != nullptr) memo->resolved[key] = parts;
    return kDosOk;
}

// A directory given as a DOS path (a trailing separator or none).
uint16_t ResolveDirectory(std::string_view dosPath, std::string& host) {
    std::string mapped;
    bool exists = false;
    uint16_t result = MapDosPath(dosPath, mapped, exists);
    if (result != kDosOk) return result;
    if (!exists || !IsDirectory(mapped)) return kDosPathNotFound;
    host = mapped;
    return kDosOk;
}

uint8_t AttributesOf(std::string_view name, const struct stat& st) {
    uint8_t attr = 0;
    if (S_ISDIR(st.st_mode)) {
        attr |= faDirectory;
    } else {
        attr |= faArchive;
    }
    if ((st.st_mode & S_IWUSR) == 0) attr |= faReadOnly;
    if (!name.empty() && name[0] == '.') attr |= faHidden;
    return attr;
}

bool IsSearchable(const struct stat& st) { return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode); }

// Reports the next pending name that is still there and allowed by the search's mask.
uint16_t NextEntry(DosSearchRec& rec) {
    while (!rec.pending.empty()) {
        std::string name = std::move(rec.pending.back());
        rec.pending.pop_back();
        std::string host = rec.hostDirectory == "/" ? "/" + name : rec.hostDirectory + "/" + name;
        struct stat st {};
        if (!StatPath(host, st) || !IsSearchable(st)) continue;
        const uint8_t attr = AttributesOf(name, st);
        const uint8_t special = attr & (faHidden | faSysFile | faDirectory);
        if ((special & ~rec.searchAttr) != 0) continue;
        rec.attr = attr;
        rec.time = HostTimeToDosPacked(st.st_mtime);
        rec.size = st.st_size > Program().largestFile ? -1 : static_cast<int64_t>(st.st_size);
        rec.name = name;
        return kDosOk;
    }
    rec.hostDirectory.clear();
    return kDosNoMoreFiles;
}

// '?' matches one character, or none where the name's base or extension has ended.
bool GlobMatch(std::string_view p, std::string_view n) {
    size_t pi = 0, ni = 0;
    size_t starP = std::string_view::npos, starN = 0;
    while (ni < n.size() || pi < p.size()) {
        if (pi < p.size()) {
            const char pc = p[pi];
            if (pc == '*') {
                starP = pi++;
                starN = ni;
                continue;
            }
            if (pc == '?') {
                if (ni < n.size() && n[ni] != '.') {
                    ++pi;
                    ++ni;
                    continue;
                }
                if (ni == n.size() || n[ni] == '.') {
                    ++pi;  // padding position: matches nothing
                    continue;
                }
            } else if (ni < n.size() && FoldCase(pc) == FoldCase(n[ni])) {
                ++pi;
                ++ni;
                continue;
            }
        }
        if (starP != std::string_view::npos && starN < n.size()) {
            pi = starP + 1;
            ni = ++starN;
            continue;
        }
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Confined writes: the received files are reached from the destination by descriptor, one
// component at a time, so that no link placed in it beforehand can lead elsewhere.

// The absolute components a DOS path names, "." and ".." applied, no component resolved.
std::vector<std::string> LexicalParts(std::string_view dosPath) {
    std::vector<std::string> parts = BaseOf(dosPath);
    AppendComponents(parts, dosPath, true);
    return parts;
}

// The components of `dosPath` below the confinement root, or false when it is not below it
// (or no receive confines writes).
bool BelowWriteRoot(std::string_view dosPath, std::vector<std::string>& below) {
    const ProgramState& program = Program();
    if (!program.writesConfined) return false;
    const DirectoryMemo* memo = Memo();
    const std::vector<std::string> root =
        memo != nullptr ? memo->rootParts : LexicalParts(program.writeRoot);
    std::vector<std::string> parts = LexicalParts(dosPath);
    if (parts.size() <= root.size()) return false;
    for (size_t i = 0; i < root.size(); ++i) {
        if (!SameIgnoringCase(root[i], parts[i])) return false;
    }
    below.assign(parts.begin() + static_cast<std::ptrdiff_t>(root.size()), parts.end());
    return true;
}

bool NoFollowStat(int dirFd, const std::string& name, struct stat& st) {
    return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// MatchComponent's search among the names equal but for case, inside an open directory.
uint16_t CaseVariantAt(int dirFd, const std::string& name, bool wantDirectory,
                       std::string& found, struct stat& st) {
    struct stat dirSt {};
    if (Memo() != nullptr && fstat(dirFd, &dirSt) != 0) return kDosFileNotFound;
    int scanFd = -1;
    auto openDir = [&]() -> DIR* {
        scanFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (scanFd < 0) return nullptr;
        DIR* d = fdopendir(scanFd);
        if (d == nullptr) {
            const int error = errno;
            ::close(scanFd);
            errno = error;
        }
        return d;
    };
    std::vector<std::string> candidates;
    // Below the destination a walk is not kept resolved: every directory's names are kept.
    const uint16_t read = CaseVariantsOf(dirSt, openDir, name, true, candidates);
    if (read != kDosOk) return read;
    for (const std::string& candidate : candidates) {
        if (NoFollowStat(dirFd, candidate, st) && (!wantDirectory || S_ISDIR(st.st_mode))) {
            found = candidate;
            return kDosOk;
        }
    }
    return kDosFileNotFound;
}

// MatchComponent inside an open directory, a link counting as the entry it is (not its
// target): a dangling link is a name that exists.
uint16_t MatchAt(int dirFd, const std::string& name, bool wantDirectory, std::string& found,
                 struct stat& st) {
    if (NoFollowStat(dirFd, name, st) && (!wantDirectory || S_ISDIR(st.st_mode))) {
        found = name;
        return kDosOk;
    }
    return CaseVariantAt(dirFd, name, wantDirectory, found, st);
}

// The directory holding the last component of `below`, opened from the root without
// following a link below it, and that component as it is there.
struct ConfinedName {
    int dirFd = -1;
    std::string name;
    bool exists = false;
    struct stat st {};  // of the entry itself, when it exists

    ConfinedName() = default;
    ConfinedName(const ConfinedName&) = delete;
    ConfinedName& operator=(const ConfinedName&) = delete;
    ~ConfinedName() {
        if (dirFd >= 0) ::close(dirFd);
    }
    // Keeps the names read of the directory as a name is made or removed there.
    void Noted(bool added) const {
        struct stat dirSt {};
        if (Memo() == nullptr || fstat(dirFd, &dirSt) != 0) return;
        if (added) {
            NoteNameAdded(dirSt, name);
        } else {
            NoteNameRemoved(dirSt, name);
        }
    }
};

uint16_t OpenError() {
    return (errno == EMFILE || errno == ENFILE) ? kDosTooManyOpenFiles : kDosPathNotFound;
}

uint16_t WalkBelowRoot(const std::vector<std::string>& below, ConfinedName& out) {
    // The destination is the directory opened when the confinement began: whatever its
    // name leads to later (a link put in its place between two files) is not followed.
    const DirectoryMemo* memo = Memo();
    if (memo != nullptr) {
        if (memo->rootFd < 0) return memo->rootError;
        out.dirFd = fcntl(memo->rootFd, F_DUPFD_CLOEXEC, 0);
        if (out.dirFd < 0) return OpenError();
    } else {
        std::string rootHost;
        bool rootExists = false;
        const uint16_t result = MapDosPath(Program().writeRoot, rootHost, rootExists);
        if (result != kDosOk) return result;
        if (!rootExists) return kDosPathNotFound;
        // The destination as the user named it may be a link; what lies below it may not.
        out.dirFd = ::open(rootHost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (out.dirFd < 0) return OpenError();
    }
    for (size_t i = 0; i + 1 < below.size(); ++i) {
        std::string found;
        struct stat st {};
        const uint16_t result = MatchAt(out.dirFd, below[i], true, found, st);
        if (result == kDosTooManyOpenFiles) return result;
        if (result != kDosOk) return kDosPathNotFound;
        const int next =
            openat(out.dirFd, found.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return OpenError();
        ::close(out.dirFd);
        out.dirFd = next;
    }
    const uint16_t result = MatchAt(out.dirFd, below.back(), false, out.name, out.st);
    if (result == kDosTooManyOpenFiles) return result;
    out.exists = result == kDosOk;
    if (!out.exists) out.name = below.back();
    return kDosOk;
}

// True when the file `st` (or, while it does not exist, the name `name` in `dirFd`) is the
// guarded file.
bool IsGuarded(int dirFd, const std::string& name, const struct stat* st) {
    const std::string& guarded = Program().guardedFile;
    if (guarded.empty()) return false;
    std::string host;
    bool exists = false;
    if (MapDosPath(guarded, host, exists) != kDosOk) return false;
    struct stat g {};
    if (exists && ::stat(host.c_str(), &g) == 0) {
        return st != nullptr && g.st_dev == st->st_dev && g.st_ino == st->st_ino;
    }
    const size_t slash = host.find_last_of('/');
    const std::string parent = slash == 0 ? "/" : host.substr(0, slash);
    struct stat here {};
    return ::stat(parent.c_str(), &g) == 0 && fstat(dirFd, &here) == 0 &&
           g.st_dev == here.st_dev && g.st_ino == here.st_ino &&
           SameIgnoringCase(host.substr(slash + 1), name);
}

// Opens an existing entry of a confined name: regular files only, never waiting on a FIFO.
// Answers the descriptor or -1 with the DOS error in `error`.
// O_SYNC for a descriptor that writes, while Program().syncWrites asks for it (rz --o-sync):
// each write is on the disk when it returns.
int SyncFlagFor(int flags) {
    return Program().syncWrites && (flags & O_ACCMODE) != O_RDONLY ? O_SYNC : 0;
}

int OpenConfinedEntry(const ConfinedName& at, int flags, uint16_t& error) {
    if (!S_ISREG(at.st.st_mode)) {
        error = kDosAccessDenied;
        return -1;
    }
    const int fd = openat(at.dirFd, at.name.c_str(),
                          flags | SyncFlagFor(flags) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                              O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? kDosAccessDenied : DosErrorOf(errno);
        return -1;
    }
    struct stat st {};
    // The entry may have been swapped since it was looked at: what was opened decides.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = kDosAccessDenied;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    error = kDosOk;
    return fd;
}

// A file being received is held with a lock on its open file description (on the whole
// file, whatever is written where), taken before its first byte and kept until it is closed:
// another receiver of ours that comes to the same name finds it in use. Advisory: a program
// that takes no lock is not held up.
bool TakeWriteLock(int fd) {
#if defined(F_OFD_SETLK)
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
#else
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
#endif
}

// True when another open description holds the write lock; the look takes no lock itself,
// so it never keeps a receiver from taking one.
bool HeldByAnother(int fd) {
#if defined(F_OFD_GETLK)
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
#else
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
#endif
}

struct HandleInfo {
    bool open = false;
    DosOpenMode mode = omRead;
};

class HostFiles final : public DosFileServices {
public:
    uint16_t FindFirst(std::string_view mask, uint8_t attributes, DosSearchRec& rec) override {
        rec.pending.clear();
        rec.hostDirectory.clear();
        rec.searchAttr = attributes;
        size_t split = mask.find_last_of("\\/");
        std::string_view dirPart, pattern;
        if (split != std::string_view::npos) {
            dirPart = mask.substr(0, split + 1);
            pattern = mask.substr(split + 1);
        } else if (HasDrive(mask)) {
            dirPart = mask.substr(0, 2);
            pattern = mask.substr(2);
        } else {
            pattern = mask;
        }
        std::string host;
        uint16_t result = ResolveDirectory(dirPart, host);
        if (result != kDosOk) return result;
        // The host has no volume label; a search for nothing else finds nothing.
        if (pattern.empty() || attributes == faVolumeId) return kDosNoMoreFiles;
        const std::string hostPattern = HostComponent(pattern);
        DIR* d = opendir(host.c_str());
        if (d == nullptr) {
            return (errno == EMFILE || errno == ENFILE) ? kDosTooManyOpenFiles : kDosPathNotFound;
        }
        std::vector<std::string> names;
        while (dirent* entry = readdir(d)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (DosWildcardMatch(hostPattern, name)) names.emplace_back(name);
        }
        closedir(d);
        // Name order, so that a batch goes out in the same order on every host.
        std::sort(names.begin(), names.end(), std::greater<>());
        rec.pending = std::move(names);
        rec.hostDirectory = host;
        return NextEntry(rec);
    }

    uint16_t FindNext(DosSearchRec& rec) override {
        if (rec.hostDirectory.empty()) return kDosNoMoreFiles;
        return NextEntry(rec);
    }

    uint16_t Open(std::string_view path, DosOpenMode mode, DosHandle& handle) override {
        handle = kNoDosHandle;
        if (std::vector<std::string> below; BelowWriteRoot(path, below)) {
            return OpenConfined(below, mode, handle);
        }
        std::string host;
        bool exists = false;
        uint16_t result = MapDosPath(path, host, exists);
        if (result != kDosOk) return result;
        struct stat st {};
        int flags = mode == omRead ? O_RDONLY : mode == omWrite ? O_WRONLY : O_RDWR;
        if (mode == omAppend) {
            // Created without emptying: two programs starting one log at once keep both lines.
            flags = O_WRONLY | O_APPEND | O_CREAT;
            if (exists && StatPath(host, st) &&
                (S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) == 0))
                return kDosAccessDenied;
            int fd = ::open(host.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd < 0) return DosErrorOf(errno);
            return Track(fd, mode, handle);
        }
        if (!exists) return kDosFileNotFound;
        if (!StatPath(host, st)) return DosErrorOf(errno);
        if (S_ISDIR(st.st_mode)) return kDosAccessDenied;
        if (mode != omRead && (st.st_mode & S_IWUSR) == 0) return kDosAccessDenied;
        // Not held up by a fifo without a writer; the descriptor blocks again once open.
        int fd = ::open(host.c_str(), flags | SyncFlagFor(flags) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return DosErrorOf(errno);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > Program().largestFile) {
            ::close(fd);
            return kDosFileTooLarge;
        }
        return Track(fd, mode, handle);
    }

    uint16_t Create(std::string_view path, DosHandle& handle) override {
        handle = kNoDosHandle;
        if (std::vector<std::string> below; BelowWriteRoot(path, below)) {
            return CreateConfined(below, false, handle);
        }
        std::string host;
        bool exists = false;
        uint16_t result = MapDosPath(path, host, exists);
        if (result != kDosOk) return result;
        struct stat st {};
        if (exists && StatPath(host, st)) {
            if (S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) == 0) return kDosAccessDenied;
        }
        int fd = ::open(host.c_str(),
                        O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | SyncFlagFor(O_RDWR),
                        0666);
        if (fd < 0) return DosErrorOf(errno);
        if (!exists) NoteHostPath(host, true);
        return Track(fd, omReadWrite, handle);
    }

    uint16_t CreateNew(std::string_view path, DosHandle& handle) override {
        handle = kNoDosHandle;
        if (std::vector<std::string> below; BelowWriteRoot(path, below)) {
            return CreateConfined(below, true, handle);
        }
        std::string host;
        bool exists = false;
        uint16_t result = MapDosPath(path, host, exists);
        if (result != kDosOk) return result;
        if (exists) return kDosFileExists;
        int fd = ::open(host.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | SyncFlagFor(O_RDWR),
                        0666);
        if (fd < 0) return errno == EEXIST ? kDosFileExists : DosErrorOf(errno);
        NoteHostPath(host, true);
        return Track(fd, omReadWrite, handle);
    }

    uint16_t Read(DosHandle handle, void* buffer, uint32_t count, uint32_t& got) override {
        got = 0;
        HandleInfo* info = Find(handle);
        if (info == nullptr) return kDosInvalidHandle;
        if (info->mode == omWrite || info->mode == omAppend) return kDosAccessDenied;
        off_t position = lseek(handle, 0, SEEK_CUR);
        if (position >= 0) {
            // Nothing beyond the largest file the run takes is ever read.
            const off_t largest = Program().largestFile;
            const off_t room = position >= largest ? 0 : largest - position;
            if (static_cast<off_t>(count) > room) count = static_cast<uint32_t>(room);
        }
        auto* bytes = static_cast<uint8_t*>(buffer);
        while (got < count) {
            ssize_t n = ::read(handle, bytes + got, count - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EIO ? kDosDeviceReadError : DosErrorOf(errno);
            }
            if (n == 0) break;
            got += static_cast<uint32_t>(n);
            if (position < 0) break;  // a pipe or device: what it has now
        }
        return kDosOk;
    }

    uint16_t Write(DosHandle handle, const void* buffer, uint32_t count,
                   uint32_t& written) override {
        written = 0;
        HandleInfo* info = Find(handle);
        if (info == nullptr) return kDosInvalidHandle;
        if (info->mode == omRead) return kDosAccessDenied;
        off_t position = lseek(handle, 0, SEEK_CUR);
        if (position >= 0) {
            const off_t largest = Program().largestFile;
            const off_t room = position >= largest ? 0 : largest - position;
            if (static_cast<off_t>(count) > room) count = static_cast<uint32_t>(room);
        }
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        while (written < count) {
            ssize_t n = ::write(handle, bytes + written, count - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                // No room is the short write the caller reports as a full disk.
                if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return kDosOk;
                if (errno == EIO || errno == EPIPE) return kDosDeviceWriteError;
                return DosErrorOf(errno);
            }
            if (n == 0) return kDosOk;
            written += static_cast<uint32_t>(n);
        }
        return kDosOk;
    }

    uint16_t Seek(DosHandle handle, int64_t offset, DosSeekOrigin origin,
                  int64_t& position) override {
        HandleInfo* info = Find(handle);
        if (info == nullptr) return kDosInvalidHandle;
        off_t base = 0;
        if (origin == soCurrent) {
            base = lseek(handle, 0, SEEK_CUR);
        } else if (origin == soEnd) {
            struct stat st {};
            base = fstat(handle, &st) == 0 ? st.st_size : -1;
        }
        if (base < 0) return kDosSeekError;
        // Compared before adding: no offset, however large, wraps the sum.
        if (offset < -static_cast<int64_t>(base) || offset > Program().largestFile - base)
            return kDosSeekError;
        const off_t target = base + static_cast<off_t>(offset);
        if (lseek(handle, target, SEEK_SET) < 0) return kDosSeekError;
        position = static_cast<int64_t>(target);
        return kDosOk;
    }

    uint16_t Truncate(DosHandle handle) override {
        HandleInfo* info = Find(handle);
        if (info == nullptr) return kDosInvalidHandle;
        if (info->mode == omRead) return kDosAccessDenied;
        off_t position = lseek(handle, 0, SEEK_CUR);
        if (position < 0) return kDosSeekError;
        if (ftruncate(handle, position) != 0) return DosErrorOf(errno);
        return kDosOk;
    }

    uint16_t Close(DosHandle handle) override {
        HandleInfo* info = Find(handle);
        if (info == nullptr) return kDosInvalidHandle;
        info->open = false;
        if (::close(handle) != 0 && errno != EINTR) {
            return errno == EIO ? kDosDeviceWriteError : DosErrorOf(errno);
        }
        return kDosOk;
    }

    uint16_t FileSize(DosHandle handle, int64_t& size) override {
        size = 0;
        if (Find(handle) == nullptr) return kDosInvalidHandle;
        struct stat st {};
        if (fstat(handle, &st) != 0) return DosErrorOf(errno);
        // A device or pipe has no size (lseek there reports 0 for ever): nothing to send.
        if (!S_ISREG(st.st_mode)) return kDosAccessDenied;
        if (st.st_size > Program().largestFile) {
            size = -1;
            return kDosFileTooLarge;
        }
        size = static_cast<int64_t>(st.st_size);
        return kDosOk;
    }

    uint16_t GetFileTime(DosHandle handle, uint32_t& packed) override {
        packed = 0;
        if (Find(handle) == nullptr) return kDosInvalidHandle;
        struct stat st {};
        if (fstat(handle, &st) != 0) return DosErrorOf(errno);
        packed = HostTimeToDosPacked(st.st_mtime);
        return kDosOk;
    }

    uint16_t SetFileTime(DosHandle handle, uint32_t packed) override {
        if (Find(handle) == nullptr) return kDosInvalidHandle;
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(DosPackedToHostTime(packed));
        times[1].tv_nsec = 0;
        if (futimens(handle, times) != 0) return DosErrorOf(errno);
        return kDosOk;
    }

    uint16_t Delete(std::string_view path) override {
        if (std::vector<std::string> below; BelowWriteRoot(path, below)) {
            return DeleteConfined(below, nullptr);
        }
        std::string host;
        bool exists = false;
        uint16_t result = MapDosPath(path, host, exists);
        if (result != kDosOk) return result;
        if (!exists) return kDosFileNotFound;
        struct stat st {};
        if (!StatPath(host, st)) return DosErrorOf(errno);
        if (S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) == 0) return kDosAccessDenied;
        if (::unlink(host.c_str()) != 0) return DosErrorOf(errno);
        NoteHostPath(host, false);
        return kDosOk;
    }

    uint16_t DeleteOpenFile(DosHandle handle, std::string_view path) override {
        if (Find(handle) == nullptr) return kDosInvalidHandle;
        struct stat open {};
        if (fstat(handle, &open) != 0) return DosErrorOf(errno);
        if (std::vector<std::string> below; BelowWriteRoot(path, below)) {
            return DeleteConfined(below, &open);
        }
        std::string host;
        bool exists = false;
        uint16_t result = MapDosPath(path, host, exists);
        if (result != kDosOk) return result;
        if (!exists) return kDosFileNotFound;
        struct stat st {};
        if (::lstat(host.c_str(), &st) != 0) return DosErrorOf(errno);
        if (st.st_dev != open.st_dev || st.st_ino != open.st_ino) return kDosAccessDenied;
        if (::unlink(host.c_str()) != 0) return DosErrorOf(errno);
        NoteHostPath(host, false);
        return kDosOk;
    }

    uint16_t ChangeDir(std::string_view path) override {
        if (path.empty()) return kDosPathNotFound;
        std::string host;
        uint16_t result = ResolveDirectory(path, host);
        if (result != kDosOk) return result;
        if (::chdir(host.c_str()) != 0) return kDosPathNotFound;
        if (DirectoryMemo* memo = Memo()) {
            memo->cwd.clear();
            memo->resolved.clear();
        }
        return kDosOk;
    }

    uint16_t GetCurrentDir(std::string& path) override {
        path = CurrentHostDir();
        return kDosOk;
    }

    uint16_t FreeSpace(uint32_t& bytes) override {
        bytes = 0;
        struct statvfs vfs {};
        if (statvfs(".", &vfs) != 0) return kDosInvalidDrive;
        const unsigned long long total =
            static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
        bytes = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
        return kDosOk;
    }

    uint32_t CurrentDateTime() override { return HostTimeToDosPacked(HostSeconds()); }

private:
    uint16_t OpenConfined(const std::vector<std::string>& below, DosOpenMode mode,
                          DosHandle& handle) {
        ConfinedName at;
        uint16_t result = WalkBelowRoot(below, at);
        if (result != kDosOk) return result;
        if (!at.exists) {
            // The log that does not exist yet is guarded by its name.
            if (mode == omRead && IsGuarded(at.dirFd, at.name, nullptr)) return kDosAccessDenied;
            if (mode != omAppend) return kDosFileNotFound;
            // A log in the destination: created without emptying, and no link followed.
            const int fd = openat(at.dirFd, at.name.c_str(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY |
                                      O_CLOEXEC,
                                  0666);
            if (fd < 0) return errno == ELOOP ? kDosAccessDenied : DosErrorOf(errno);
            at.Noted(true);
            return Track(fd, mode, handle);
        }
        if (mode != omRead && (at.st.st_mode & S_IWUSR) == 0) return kDosAccessDenied;
        const int flags = mode == omRead       ? O_RDONLY
                          : mode == omWrite    ? O_WRONLY
                          : mode == omAppend   ? O_WRONLY | O_APPEND
                                               : O_RDWR;
        const int fd = OpenConfinedEntry(at, flags, result);
        if (fd < 0) return result;
        struct stat st {};
        if (fstat(fd, &st) != 0) st = at.st;
        // The receivers look at a name this way before they write it: a file that has other
        // names too, the log in use, or a file another receiver is writing is not theirs to
        // write. The log's own opening (for writing, by its own name) is not held up.
        const bool refused =
            mode == omRead ? st.st_nlink > 1 || IsGuarded(at.dirFd, at.name, &st) ||
                                 HeldByAnother(fd)
                           : mode != omAppend && !TakeWriteLock(fd);
        if (refused) {
            ::close(fd);
            return kDosAccessDenied;
        }
        if (st.st_size > Program().largestFile) {
            ::close(fd);
            return kDosFileTooLarge;
        }
        return Track(fd, mode, handle);
    }

    uint16_t CreateConfined(const std::vector<std::string>& below, bool onlyNew,
                            DosHandle& handle) {
        ConfinedName at;
        uint16_t result = WalkBelowRoot(below, at);
        if (result != kDosOk) return result;
        int fd = -1;
        if (at.exists) {
            if (onlyNew) return kDosFileExists;
            if ((at.st.st_mode & S_IWUSR) == 0) return kDosAccessDenied;
            fd = OpenConfinedEntry(at, O_RDWR, result);
            if (fd < 0) return result;
            struct stat st {};
            // Held before it is emptied: a file another receiver is writing keeps its bytes.
            if (fstat(fd, &st) != 0 || st.st_nlink > 1 || !TakeWriteLock(fd)) {
                ::close(fd);
                return kDosAccessDenied;
            }
            if (ftruncate(fd, 0) != 0) {
                result = DosErrorOf(errno);
                ::close(fd);
                return result;
            }
        } else {
            // Exclusive: a name that appears meanwhile (a link among them) is not opened.
            fd = openat(at.dirFd, at.name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC |
                            SyncFlagFor(O_RDWR),
                        0666);
            if (fd < 0) return onlyNew && errno == EEXIST ? kDosFileExists : DosErrorOf(errno);
            at.Noted(true);
            // Another receiver that opened the new name first holds it.
            if (!TakeWriteLock(fd)) {
                ::close(fd);
                return kDosAccessDenied;
            }
        }
        return Track(fd, omReadWrite, handle);
    }

    uint16_t DeleteConfined(const std::vector<std::string>& below, const struct stat* open) {
        ConfinedName at;
        uint16_t result = WalkBelowRoot(below, at);
        if (result != kDosOk) return result;
        if (!at.exists) return kDosFileNotFound;
        // Only a regular file's name goes; a link is not followed to what it names.
        if (!S_ISREG(at.st.st_mode) || (at.st.st_mode & S_IWUSR) == 0) return kDosAccessDenied;
        if (open != nullptr && (at.st.st_dev != open->st_dev || at.st.st_ino != open->st_ino))
            return kDosAccessDenied;
        if (unlinkat(at.dirFd, at.name.c_str(), 0) != 0) return DosErrorOf(errno);
        at.Noted(false);
        return kDosOk;
    }

    uint16_t Track(int fd, DosOpenMode mode, DosHandle& handle) {
        if (static_cast<size_t>(fd) >= handles_.size()) handles_.resize(static_cast<size_t>(fd) + 1);
        handles_[static_cast<size_t>(fd)] = HandleInfo{true, mode};
        handle = fd;
        return kDosOk;
    }

    HandleInfo* Find(DosHandle handle) {
        if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) return nullptr;
        HandleInfo& info = handles_[static_cast<size_t>(handle)];
        return info.open ? &info : nullptr;
    }

    std::vector<HandleInfo> handles_;
};

}  // namespace

bool DosWildcardMatch(std::string_view pattern, std::string_view name) {
    if (pattern == "*" || pattern == "*.*") return true;
    if (!pattern.empty() && pattern.back() == '.' && pattern != "." && pattern != "..") {
        // "NAME." names only a name without an extension.
        while (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
        return name.find('.') == std::string_view::npos && GlobMatch(pattern, name);
    }
    if (GlobMatch(pattern, name)) return true;
    // An extension of wildcards only ("*.*", "X.?", "X.???") also takes a name without one,
    // as DOS pads a missing extension with blanks.
    const size_t dot = pattern.find_last_of('.');
    if (dot != std::string_view::npos && name.find('.') == std::string_view::npos &&
        pattern.substr(dot + 1).find_first_not_of("*?") == std::string_view::npos) {
        return GlobMatch(pattern.substr(0, dot), name);
    }
    return false;
}

uint16_t MapDosPath(std::string_view dosPath, std::string& hostPath, bool& exists) {
    hostPath.clear();
    exists = false;
    std::vector<std::string> parts;
    std::string last;
    uint16_t result = ResolveParts(dosPath, parts, last);
    if (result != kDosOk) return result;
    const std::string dir = JoinHost(parts, parts.size());
    if (last.empty()) {
        hostPath = dir;
        exists = true;
        return kDosOk;
    }
    std::string found;
    uint16_t match = kDosFileNotFound;
    if (const DirectoryMemo* memo = Memo(); memo != nullptr) {
        const auto typed = memo->typed.find(std::string(dosPath));
        struct stat st {};
        if (typed != memo->typed.end()) {
            const std::string asTyped = typed->second.substr(typed->second.size() - last.size());
            if (StatPath(dir == "/" ? "/" + asTyped : dir + "/" + asTyped, st)) {
                found = asTyped;
                match = kDosOk;
            }
        }
    }
    if (match != kDosOk) match = MatchComponent(dir, last, false, found);
    if (match == kDosTooManyOpenFiles) return match;
    if (match == kDosOk) {
        exists = true;
    } else {
        found = last;
    }
    hostPath = dir == "/" ? "/" + found : dir + "/" + found;
    return kDosOk;
}

uint32_t HostTimeToDosPacked(int64_t hostSeconds) {
    const time_t t = static_cast<time_t>(hostSeconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return 0x00210000;  // 1980-01-01 00:00:00
    const int year = local.tm_year + 1900;
    if (year < 1980) return 0x00210000;
    if (year > 2107) return 0xFF9FBF7D;  // 2107-12-31 23:59:58
    const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                                local.tm_mday);
    const int seconds = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
    const uint32_t timeOfDay =
        static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (seconds / 2));
    return (date << 16) | timeOfDay;
}

int64_t DosPackedToHostTime(uint32_t packed) {
    struct tm local {};
    local.tm_year = static_cast<int>((packed >> 25) & 0x7F) + 80;
    local.tm_mon = static_cast<int>((packed >> 21) & 0x0F) - 1;
    local.tm_mday = static_cast<int>((packed >> 16) & 0x1F);
    local.tm_hour = static_cast<int>((packed >> 11) & 0x1F);
    local.tm_min = static_cast<int>((packed >> 5) & 0x3F);
    local.tm_sec = static_cast<int>(packed & 0x1F) * 2;
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

void RememberDirectories() {
    if (Program().directoryMemo == nullptr) {
        Program().directoryMemo = std::make_shared<DirectoryMemo>();
    }
}

void KnowTypedPath(std::string_view held, std::string_view typed) {
    DirectoryMemo* memo = Memo();
    if (memo == nullptr || held == typed || !SameIgnoringCase(held, typed)) return;
    memo->typed[std::string(held)] = std::string(typed);
}

void ForgetDirectories() {
    // The confined destination is what the memo holds open; it goes when confinement ends.
    if (!Program().writesConfined) Program().directoryMemo.reset();
}

void ConfineWritesTo(std::string_view dosDirectory) {
    RememberDirectories();
    DirectoryMemo& memo = *Program().directoryMemo;
    Program().writeRoot = std::string(dosDirectory);
    Program().writesConfined = true;
    if (memo.rootFd >= 0) ::close(memo.rootFd);
    memo.rootFd = -1;
    memo.rootParts = LexicalParts(dosDirectory);
    // Opened once: every file of the run goes below this directory, whatever its name is
    // made to lead to later. The destination as the user named it may itself be a link.
    std::string rootHost;
    bool rootExists = false;
    memo.rootError = MapDosPath(dosDirectory, rootHost, rootExists);
    if (memo.rootError == kDosOk && !rootExists) memo.rootError = kDosPathNotFound;
    if (memo.rootError != kDosOk) return;
    memo.rootFd = ::open(rootHost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (memo.rootFd < 0) memo.rootError = OpenError();
}

void GuardFileFromWrites(std::string_view dosPath) { Program().guardedFile = std::string(dosPath); }

void EndWriteConfinement() {
    Program().writesConfined = false;
    Program().writeRoot.clear();
    Program().guardedFile.clear();
    Program().directoryMemo.reset();
}

DosRefusal WhyRefused(std::string_view dosPath) {
    if (std::vector<std::string> below; BelowWriteRoot(dosPath, below)) {
        ConfinedName at;
        if (WalkBelowRoot(below, at) != kDosOk) return DosRefusal::None;
        if (!at.exists) {
            return IsGuarded(at.dirFd, at.name, nullptr) ? DosRefusal::Guarded : DosRefusal::None;
        }
        if (S_ISLNK(at.st.st_mode)) return DosRefusal::Link;
        if (S_ISDIR(at.st.st_mode)) return DosRefusal::Directory;
        if (!S_ISREG(at.st.st_mode)) return DosRefusal::NotRegular;
        if (at.st.st_nlink > 1) return DosRefusal::OtherLinks;
        if (IsGuarded(at.dirFd, at.name, &at.st)) return DosRefusal::Guarded;
        const int fd = openat(at.dirFd, at.name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        const bool inUse = fd >= 0 && HeldByAnother(fd);
        if (fd >= 0) ::close(fd);
        return inUse ? DosRefusal::InUse : DosRefusal::None;
    }
    std::string host;
    bool exists = false;
    struct stat st {};
    if (MapDosPath(dosPath, host, exists) != kDosOk || !exists || !StatPath(host, st)) {
        return DosRefusal::None;
    }
    if (S_ISDIR(st.st_mode)) return DosRefusal::Directory;
    return S_ISREG(st.st_mode) ? DosRefusal::None : DosRefusal::NotRegular;
}

DosFileServices& HostDosFiles() {
    // Never destroyed: clean-up handlers at program end may still close files.
    static HostFiles* host = new HostFiles;
    return *host;
}

DosFileServices& DosFiles() {
    DosFileServices* files = Program().dosFiles;
    return files != nullptr ? *files : HostDosFiles();
}

}  // namespace qmx
