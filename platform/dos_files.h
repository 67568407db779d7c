// The DOS file services as the program sees them: directory search, handles, file times,
// current directory and free space, each answering with the DOS error number.
//
// Paths are DOS paths: an optional drive letter and ":", then components separated by "\"
// or "/". They map onto the host file system:
//   - no drive: relative to the current directory; "\" (or "/") first: the host's root;
//   - "X:\..." : the directory named by QMX_DRIVE_X, or the host's root when that is unset;
//   - "X:rel"  : relative to the current directory when that lies inside drive X's
//                directory, else relative to drive X's directory (no per-drive current
//                directories are kept);
//   - every component of an existing path is matched without regard to case, an exact
//     match winning; a name that does not exist is used (and created) as given.
// Long names are allowed everywhere; "." and ".." have their usual meaning.
//
// Everything goes through one narrow interface, DosFileServices. DosFiles() answers the
// services of the running side; a test installs a shim derived from ForwardingDosFiles
// that fails only the calls it picks (testing/dos_files_fault.h has a ready one).
//
// Sizes and offsets are 64-bit here. A file larger than the run's largest file
// (Program().largestFile: kDosMaxFileBytes, what the DOS face keeps in 32 bits signed, unless
// a face raises it) cannot be opened (kDosFileTooLarge), a seek beyond it fails, and a write
// that would grow a file past it stores only what fits (a short write), so such a file is
// never read or written wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmx {

// The DOS error numbers the services answer with (0 is success).
constexpr uint16_t kDosOk = 0;
constexpr uint16_t kDosFileNotFound = 2;
constexpr uint16_t kDosPathNotFound = 3;
constexpr uint16_t kDosTooManyOpenFiles = 4;
constexpr uint16_t kDosAccessDenied = 5;
constexpr uint16_t kDosInvalidHandle = 6;
constexpr uint16_t kDosInvalidDrive = 15;
constexpr uint16_t kDosNoMoreFiles = 18;
constexpr uint16_t kDosFileExists = 80;
// Refusals the host adds. They reuse numbers that already have messages ("File access
// denied", "Seek error", "Device write error", ...), so the program shows them as it is.
constexpr uint16_t kDosFileTooLarge = kDosAccessDenied;
constexpr uint16_t kDosSeekError = 156;
constexpr uint16_t kDosDeviceWriteError = 160;
constexpr uint16_t kDosDeviceReadError = 161;
constexpr uint16_t kDosGeneralFailure = 162;

// The largest file of the DOS face, and the most any face may carry: ZMODEM's file
// positions are 32 bits unsigned (YMODEM's decimal size and XMODEM, which has none, are held
// to the same).
constexpr int64_t kDosMaxFileBytes = 0x7FFFFFFF;
constexpr int64_t kLargestCarriedFile = 0xFFFFFFFF;

// Attribute bits of a directory entry and of a search mask.
constexpr uint8_t faReadOnly = 0x01;
constexpr uint8_t faHidden = 0x02;
constexpr uint8_t faSysFile = 0x04;
constexpr uint8_t faVolumeId = 0x08;
constexpr uint8_t faDirectory = 0x10;
constexpr uint8_t faArchive = 0x20;
constexpr uint8_t faAnyFile = 0x3F;

// omAppend: every write goes at the end as it then is, whoever else writes the file (a log
// shared by several programs); Open creates the file when it is not there.
enum DosOpenMode : uint8_t { omRead = 0, omWrite = 1, omReadWrite = 2, omAppend = 3 };
enum DosSeekOrigin : uint8_t { soStart = 0, soCurrent = 1, soEnd = 2 };

using DosHandle = int32_t;
constexpr DosHandle kNoDosHandle = -1;

// A directory search in progress and the entry it found last. The entry fields are those
// of the DOS find record; the rest is the search's own state, kept here as DOS keeps it in
// the record's reserved bytes.
struct DosSearchRec {
    uint8_t attr = 0;
    uint32_t time = 0;  // DOS packed date and time (host local time)
    int64_t size = 0;   // -1 for a file too large to be opened
    std::string name;   // the entry's name as the host has it (long names included)

    std::vector<std::string> pending;  // names still to be reported, in host order
    std::string hostDirectory;
    uint8_t searchAttr = 0;
};

// Host-side helpers, exposed for the services' users and tests.

// Matches a name against a DOS wildcard pattern without regard to case: "*" any run of
// characters, "?" any one character (or none at the end of the base name or extension, as
// DOS pads them), "*.*" and "*" everything, a trailing "." only names without an extension,
// a trailing ".*" also names without an extension.
bool DosWildcardMatch(std::string_view pattern, std::string_view name);

// The host path of a DOS path. The directories must exist (else kDosPathNotFound); the last
// component is matched if it exists and kept as given otherwise; `exists` tells which.
uint16_t MapDosPath(std::string_view dosPath, std::string& hostPath, bool& exists);

// Packs a host time (seconds since 1970, UTC) as DOS local date and time, and back. DOS
// dates run from 1980 to 2107; times outside are pinned to the nearest end. Seconds are
// kept in steps of two as DOS keeps them.
uint32_t HostTimeToDosPacked(int64_t hostSeconds);
int64_t DosPackedToHostTime(uint32_t packed);

class DosFileServices {
public:
    virtual ~DosFileServices() = default;

    // Directory search. `attributes` selects, beyond normal files (which are always found),
    // the hidden, system and directory entries; read-only and archive never narrow it.
    // Answers 0, 3 (the directory does not exist) or 18 (nothing (more) found); "." and ".."
    // are not reported. The host has no volume labels.
    virtual uint16_t FindFirst(std::string_view mask, uint8_t attributes, DosSearchRec& rec) = 0;
    virtual uint16_t FindNext(DosSearchRec& rec) = 0;

    // Opens an existing file (2, 3, 4, 5; a directory gives 5); omAppend creates one too.
    virtual uint16_t Open(std::string_view path, DosOpenMode mode, DosHandle& handle) = 0;
    // Creates a file for reading and writing, emptying one that exists (3, 4, 5).
    virtual uint16_t Create(std::string_view path, DosHandle& handle) = 0;
    // Creates a file only when the name is free (80 when it exists, else as Create).
    virtual uint16_t CreateNew(std::string_view path, DosHandle& handle) = 0;
    // Reads up to `count` bytes; `got` < `count` only at the end of the file.
    virtual uint16_t Read(DosHandle handle, void* buffer, uint32_t count, uint32_t& got) = 0;
    // Writes `count` bytes; a disk without room answers 0 with `written` < `count`.
    virtual uint16_t Write(DosHandle handle, const void* buffer, uint32_t count,
                           uint32_t& written) = 0;
    virtual uint16_t Seek(DosHandle handle, int64_t offset, DosSeekOrigin origin,
                          int64_t& position) = 0;
    // Ends the file at the current position.
    virtual uint16_t Truncate(DosHandle handle) = 0;
    virtual uint16_t Close(DosHandle handle) = 0;
    // The size of a regular file; anything else (a device, a pipe) has none and gives 5.
    virtual uint16_t FileSize(DosHandle handle, int64_t& size) = 0;
    virtual uint16_t GetFileTime(DosHandle handle, uint32_t& packed) = 0;
    virtual uint16_t SetFileTime(DosHandle handle, uint32_t packed) = 0;

    // Deletes a file (2, 3, 5; a directory or a read-only file gives 5).
    virtual uint16_t Delete(std::string_view path) = 0;
    // Deletes `path` only while it still names the file open as `handle` (5 when the name
    // now names another); the handle stays open until it is closed.
    virtual uint16_t DeleteOpenFile(DosHandle handle, std::string_view path) = 0;

    // Makes a directory current (3 when it does not exist).
    virtual uint16_t ChangeDir(std::string_view path) = 0;
    // The current directory as a path ChangeDir takes back (the host's absolute form).
    virtual uint16_t GetCurrentDir(std::string& path) = 0;
    // Free bytes on the drive of the current directory, at most FFFFFFFFh.
    virtual uint16_t FreeSpace(uint32_t& bytes) = 0;

    // The current date and time, DOS packed, host local time.
    virtual uint32_t CurrentDateTime() = 0;
};

// Forwards every call to another set of services; a shim overrides only what it changes.
class ForwardingDosFiles : public DosFileServices {
public:
    explicit ForwardingDosFiles(DosFileServices& next) : next_(next) {}

    uint16_t FindFirst(std::string_view mask, uint8_t attributes, DosSearchRec& rec) override {
        return next_.FindFirst(mask, attributes, rec);
    }
    uint16_t FindNext(DosSearchRec& rec) override { return next_.FindNext(rec); }
    uint16_t Open(std::string_view path, DosOpenMode mode, DosHandle& handle) override {
        return next_.Open(path, mode, handle);
    }
    uint16_t Create(std::string_view path, DosHandle& handle) override {
        return next_.Create(path, handle);
    }
    uint16_t CreateNew(std::string_view path, DosHandle& handle) override {
        return next_.CreateNew(path, handle);
    }
    uint16_t Read(DosHandle handle, void* buffer, uint32_t count, uint32_t& got) override {
        return next_.Read(handle, buffer, count, got);
    }
    uint16_t Write(DosHandle handle, const void* buffer, uint32_t count,
                   uint32_t& written) override {
        return next_.Write(handle, buffer, count, written);
    }
    uint16_t Seek(DosHandle handle, int64_t offset, DosSeekOrigin origin,
                  int64_t& position) override {
        return next_.Seek(handle, offset, origin, position);
    }
    uint16_t Truncate(DosHandle handle) override { return next_.Truncate(handle); }
    uint16_t Close(DosHandle handle) override { return next_.Close(handle); }
    uint16_t FileSize(DosHandle handle, int64_t& size) override {
        return next_.FileSize(handle, size);
    }
    uint16_t GetFileTime(DosHandle handle, uint32_t& packed) override {
        return next_.GetFileTime(handle, packed);
    }
    uint16_t SetFileTime(DosHandle handle, uint32_t packed) override {
        return next_.SetFileTime(handle, packed);
    }
    uint16_t Delete(std::string_view path) override { return next_.Delete(path); }
    uint16_t DeleteOpenFile(DosHandle handle, std::string_view path) override {
        return next_.DeleteOpenFile(handle, path);
    }
    uint16_t ChangeDir(std::string_view path) override { return next_.ChangeDir(path); }
    uint16_t GetCurrentDir(std::string& path) override { return next_.GetCurrentDir(path); }
    uint16_t FreeSpace(uint32_t& bytes) override { return next_.FreeSpace(bytes); }
    uint32_t CurrentDateTime() override { return next_.CurrentDateTime(); }

protected:
    DosFileServices& next_;
};

// For the length of one transfer the services read each directory once: a case-blind
// match is answered from the names kept from the directory's first read (those this
// program creates or deletes kept up to date), and the directories of a path resolved once
// stay resolved while they are directories. A case variant another program makes meanwhile
// goes unseen; a name as given is always looked at afresh. Kept in Program().
void RememberDirectories();
void ForgetDirectories();
// While directories are remembered, the path `held` (as the program holds it: the keyword
// parser upper-cases what it is given) is looked for first as it was `typed`, each of its
// components exactly so, and matched without regard to case only when it is not there as
// typed. Ignored unless the two differ in case alone.
void KnowTypedPath(std::string_view held, std::string_view typed);

// Confines the files of a receive to `dosDirectory` (as the user named it; it may itself be
// a link), which is opened here, once: every file of the run goes below that directory,
// whatever its name leads to later. Below it, Open, Create and Delete reach a file relative
// to it without following a symbolic link at any component; a link, a FIFO, a device, a
// socket or a directory there is a name that exists but cannot be opened (5, at once,
// without waiting on a FIFO). A file opened or created there for writing is locked (an
// advisory lock on its open description, held until it is closed); another such file of
// that name is in use, and opening or emptying it answers 5. The look a receiver takes
// before it writes (Open for reading) also answers 5 for a file with more than one hard
// link, for the guarded file and for a file in use; Create never empties a file with more
// than one link. Paths elsewhere are served as before. Remembers directories
// (RememberDirectories) until EndWriteConfinement. Kept in Program().
void ConfineWritesTo(std::string_view dosDirectory);
// The file (the log in use) that no confined write may reach, matched by device and inode,
// or by its directory and name while it does not exist yet; "" guards none.
void GuardFileFromWrites(std::string_view dosPath);
void EndWriteConfinement();

// Why the services refuse a name with 5, where the DOS attributes cannot tell: below a
// confined destination as the receivers see it (no link followed), elsewhere as a sender
// does (links followed). None when it is none of these.
enum class DosRefusal : uint8_t { None, Link, Directory, NotRegular, OtherLinks, Guarded, InUse };
DosRefusal WhyRefused(std::string_view dosPath);

// The host's services (one per process; they keep no per-side state).
DosFileServices& HostDosFiles();

// The services of the running side: Program().dosFiles, or the host's when none is set.
DosFileServices& DosFiles();

}  // namespace qmx
