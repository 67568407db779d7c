#include "platform/dos_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/dos_files_fault.h"
#include "platform/program_state.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// A scratch tree made current for the test; the previous directory and the drive
// variables are put back afterwards.
class DosFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/qmx-dosfiles-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The canonical form matters because later checks compare strings: if /tmp is itself a
        // link, the system reports the current directory by its real path, which would differ from
        // the name in tmpl.
        root_ = fs::canonical(tmpl).string();
        previous_ = fs::current_path();
        fs::current_path(root_);
        // A drive variable inherited from the environment would redirect drive paths. With both
        // unset a drive letter stands for the host root, which the "D:\TMP" case relies on.
        unsetenv("QMX_DRIVE_C");
        unsetenv("QMX_DRIVE_D");
    }
    void TearDown() override {
        // Step out of the tree first, so the process is not left with a current directory that no
        // longer exists.
        fs::current_path(previous_);
        std::error_code ignored;
        fs::permissions(root_, fs::perms::all, ignored);
        // Tests take permissions away, so the owner's rights are added back before removal. A
        // directory is entered only when the iterator advances, after the body has made it
        // accessible. Errors go to `ignored`, since a dangling link has no target to change.
        for (auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(root_, ignored);
        unsetenv("QMX_DRIVE_C");
        unsetenv("QMX_DRIVE_D");
    }

    // Missing parent directories are made on the way, and an existing file is replaced. The stream
    // is a temporary, so it is flushed and closed by the end of the statement and the content is
    // there for the next call.
    void MakeFile(const std::string& relative, const std::string& content = "hello") {
        fs::path path = fs::path(root_) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    void MakeDir(const std::string& relative) { fs::create_directories(fs::path(root_) / relative); }
    // An empty name gives the root without a trailing slash, because mapped paths are compared
    // with this result character by character.
    std::string Host(const std::string& relative) const {
        return relative.empty() ? root_ : root_ + "/" + relative;
    }
    // A file that cannot be opened reads as an empty string, so comparing with "" does not by
    // itself show that the file exists.
    std::string ReadHost(const std::string& relative) const {
        std::ifstream in(Host(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // This is the host service itself, reached without going through Program().dosFiles, so a shim
    // installed there does not affect calls made on files_.
    DosFileServices& files_ = HostDosFiles();
    std::string root_;
    fs::path previous_;
};

TEST(DosWildcard, MatchesAsDosDoesWithLongNames) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.*", "README.TXT", true},
        {"*.*", "README", true},          // DOS: an empty extension matches "*"
        {"*", "archive.tar.gz", true},
        {"*.TXT", "readme.txt", true},    // case does not matter
        {"*.TXT", "README.TXT.BAK", false},
        {"*.TXT", "notes.old.txt", true}, // long names: the last dot starts the extension
        {"*.TXT", "README", false},
        {"READ*.*", "readme.md", true},
        {"READ*.*", "README", true},
        {"READ*.*", "REDME.MD", false},
        {"?.TXT", "A.TXT", true},
        {"?.TXT", "AB.TXT", false},
        {"FILE????.TXT", "FILE.TXT", true},  // trailing '?' match nothing where the name ends
        {"FILE????.TXT", "FILE12.TXT", true},
        {"FILE????.TXT", "FILE12345.TXT", false},
        {"A?C", "ABC", true},
        {"A?C", "AC", false},
        {"A?C", "A.C", false},           // '?' never stands for the dot
        {"*.", "README", true},          // a trailing dot: names without an extension
        {"*.", "README.TXT", false},
        {"README.", "readme", true},
        {"A*B*C", "AxxBxxC", true},
        {"A*B*C", "AxxBxx", false},
        {"data.bin", "DATA.BIN", true},
        {"data.bin", "DATA.BINX", false},
        {"*.?", "x.c", true},
        {"*.?", "x", true},
        {"*.?", "x.cc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DosWildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
    }
}

TEST_F(DosFilesTest, MapsDosPathsOntoTheHost) {
    MakeFile("Dir/Sub/File.TXT");
    // This file and the next differ only in case, so the test needs a host file system that keeps
    // such names apart.
    MakeFile("Mixed/readme.txt");
    MakeFile("Mixed/README.TXT");
    MakeFile("long name with spaces.text");
    MakeDir("dir2");
    MakeDir("drivec/Inbox");

    // A missing last component is still a success with `exists` false, which is what lets a caller
    // create a new file. A missing or non-directory component before it is kDosPathNotFound.
    // "Readme.Txt" has no exact match and yields "README.TXT", because 'E' sorts before 'e' in
    // byte order.
    struct Case {
        const char* dos;
        uint16_t result;
        const char* host;  // relative to the scratch root
        bool exists;
    } cases[] = {
        {"DIR\\SUB\\FILE.TXT", kDosOk, "Dir/Sub/File.TXT", true},
        {"dir/sub/file.txt", kDosOk, "Dir/Sub/File.TXT", true},
        {"Dir\\Sub/File.TXT", kDosOk, "Dir/Sub/File.TXT", true},
        {"DIR\\SUB\\NEW.TXT", kDosOk, "Dir/Sub/NEW.TXT", false},   // new names as given
        {"DIR\\SUB\\", kDosOk, "Dir/Sub", true},
        {"DIR\\\\SUB\\.\\FILE.TXT", kDosOk, "Dir/Sub/File.TXT", true},
        {"DIR\\..\\DIR2", kDosOk, "dir2", true},
        {"DIR\\SUB\\..", kDosOk, "Dir", true},
        {"MIXED\\readme.txt", kDosOk, "Mixed/readme.txt", true},   // the exact match wins
        {"MIXED\\README.TXT", kDosOk, "Mixed/README.TXT", true},
        {"MIXED\\Readme.Txt", kDosOk, "Mixed/README.TXT", true},   // else the first by byte order
        {"LONG NAME WITH SPACES.TEXT", kDosOk, "long name with spaces.text", true},
        {"NOPE\\X.TXT", kDosPathNotFound, "", false},
        {"DIR\\SUB\\FILE.TXT\\X", kDosPathNotFound, "", false},    // a file is not a directory
        {"", kDosOk, "", true},
    };
    for (const Case& c : cases) {
        std::string host;
        // Start from the opposite of the expected answer, so a call that succeeds without setting
        // the flag is caught.
        bool exists = !c.exists;
        EXPECT_EQ(MapDosPath(c.dos, host, exists), c.result) << c.dos;
        // After a failure neither the host path nor the flag is checked; callers should not depend
        // on them.
        if (c.result != kDosOk) continue;
        EXPECT_EQ(host, Host(c.host)) << c.dos;
        EXPECT_EQ(exists, c.exists) << c.dos;
    }
}

TEST_F(DosFilesTest, DrivesAndTheRootMapAsConfigured) {
    MakeFile("drivec/Inbox/Mail.txt");
    MakeDir("elsewhere");
    // C: now stands for a directory inside the scratch tree, while D: stays unset to show the
    // default.
    setenv("QMX_DRIVE_C", Host("drivec").c_str(), 1);

    struct Case {
        const char* cwd;  // relative to the scratch root
        // These are strings and not literals because some rows are built from root_, whose name
        // differs on each run. substr(1) drops its leading slash so that the row can supply its
        // own "\" or "/".
        std::string dos;
        std::string host;
    } cases[] = {
        {"", "C:\\INBOX\\MAIL.TXT", Host("drivec/Inbox/Mail.txt")},
        {"", "c:/inbox/mail.txt", Host("drivec/Inbox/Mail.txt")},
        {"", "C:INBOX\\MAIL.TXT", Host("drivec/Inbox/Mail.txt")},      // current dir not on C:
        {"drivec/Inbox", "C:MAIL.TXT", Host("drivec/Inbox/Mail.txt")},  // current dir on C:
        {"drivec/Inbox", "C:\\", Host("drivec")},
        {"elsewhere", "C:\\INBOX", Host("drivec/Inbox")},
        {"", "D:\\TMP", "/tmp"},                                       // unset: the host root
        {"", "\\" + root_.substr(1) + "\\DRIVEC", Host("drivec")},    // "\" first: host root
        {"", "/" + root_.substr(1) + "/drivec/inbox", Host("drivec/Inbox")},
    };
    for (const Case& c : cases) {
        // The current directory decides what a drive path without a slash means. From
        // "drivec/Inbox", "C:MAIL.TXT" is looked up right there; from the scratch root, which is
        // not on C:, "C:INBOX\MAIL.TXT" starts at the top of the drive.
        fs::current_path(Host(c.cwd));
        std::string host;
        bool exists = false;
        EXPECT_EQ(MapDosPath(c.dos, host, exists), kDosOk) << c.dos;
        EXPECT_EQ(host, c.host) << c.dos << " from " << c.cwd;
        EXPECT_TRUE(exists) << c.dos;
    }

    // A drive set to a directory that does not exist fails as a missing path, even though only the
    // last component is named after the drive.
    setenv("QMX_DRIVE_D", Host("missing").c_str(), 1);
    std::string host;
    bool exists = true;
    EXPECT_EQ(MapDosPath("D:\\FILE", host, exists), kDosPathNotFound);
}

TEST_F(DosFilesTest, SearchHonoursPatternsAndAttributeMasks) {
    MakeFile("a.txt", "12345");
    MakeFile("B.TXT", "1");
    MakeFile("c.dat", "");
    MakeFile(".hidden", "h");
    MakeDir("SubDir");
    MakeFile("SubDir/inner.txt");
    MakeFile("ro.txt", "ro");
    // This replaces the whole mode, leaving no write permission. The file still turns up with mask
    // 0x00, so being read-only does not hide it from a search.
    fs::permissions(Host("ro.txt"), fs::perms::owner_read | fs::perms::group_read);

    // The mask adds kinds of entries to the ordinary files, it does not select only those kinds:
    // faDirectory returns the files as well as "SubDir". The dot file needs a mask such as 0x27,
    // and a directory needs the directory bit even when it is named exactly.
    struct Case {
        const char* mask;
        uint8_t attributes;
        uint16_t first;
        // Names are expected in byte order, so capitals come before small letters: ".hidden",
        // "B.TXT", "SubDir", "a.txt". The "." and ".." entries are not reported.
        std::vector<std::string> names;
    } cases[] = {
        {"*.*", 0x27, kDosOk, {".hidden", "B.TXT", "a.txt", "c.dat", "ro.txt"}},
        {"*.*", 0x00, kDosOk, {"B.TXT", "a.txt", "c.dat", "ro.txt"}},
        {"*.*", faAnyFile, kDosOk, {".hidden", "B.TXT", "SubDir", "a.txt", "c.dat", "ro.txt"}},
        {"*.*", faDirectory, kDosOk, {"B.TXT", "SubDir", "a.txt", "c.dat", "ro.txt"}},
        {"*.TXT", 0x27, kDosOk, {"B.TXT", "a.txt", "ro.txt"}},
        {"SUBDIR\\*.*", 0x27, kDosOk, {"inner.txt"}},
        {"subdir/INNER.TXT", 0x27, kDosOk, {"inner.txt"}},
        {"SUBDIR", faAnyFile, kDosOk, {"SubDir"}},
        {"SUBDIR", 0x27, kDosNoMoreFiles, {}},       // a directory needs the directory bit
        {"*.XYZ", 0x27, kDosNoMoreFiles, {}},
        {"NOPE\\*.*", 0x27, kDosPathNotFound, {}},
        {"SUBDIR\\", faAnyFile, kDosNoMoreFiles, {}},
        {"*.*", faVolumeId, kDosNoMoreFiles, {}},    // the host has no volume label
    };
    for (const Case& c : cases) {
        // The record carries the search from one call to the next, so each search gets a fresh one
        // and the same object must be handed to FindNext.
        DosSearchRec rec;
        std::vector<std::string> found;
        uint16_t result = files_.FindFirst(c.mask, c.attributes, rec);
        EXPECT_EQ(result, c.first) << c.mask;
        while (result == kDosOk) {
            found.push_back(rec.name);
            result = files_.FindNext(rec);
        }
        // A search that began well has to end with kDosNoMoreFiles, not with some other error that
        // would also stop the loop.
        if (c.first == kDosOk) {
            EXPECT_EQ(result, kDosNoMoreFiles) << c.mask;
        }
        // Asking again after the end gives the same answer. This also runs after a failed
        // FindFirst, so a record from a path that was not found can still be passed on.
        EXPECT_EQ(files_.FindNext(rec), kDosNoMoreFiles) << c.mask << ": stays at the end";
        EXPECT_EQ(found, c.names) << c.mask << " attributes " << int(c.attributes);
    }
}

TEST_F(DosFilesTest, SearchRecordCarriesAttributeSizeAndTime) {
    MakeFile("a.txt", "12345");
    MakeFile("ro.txt", "ro");
    MakeDir("SubDir");
    fs::permissions(Host("ro.txt"), fs::perms::owner_read);
    struct stat st {};
    // The host's own time for the file is kept as the reference for the packed time checked at the
    // end.
    ASSERT_EQ(stat(Host("a.txt").c_str(), &st), 0);

    struct Case {
        const char* mask;
        uint8_t attr;
        int32_t size;
    } cases[] = {
        {"A.TXT", faArchive, 5},
        {"RO.TXT", faArchive | faReadOnly, 2},
        {"SUBDIR", faDirectory, -2},  // a directory's size is whatever the host says
    };
    for (const Case& c : cases) {
        DosSearchRec rec;
        ASSERT_EQ(files_.FindFirst(c.mask, faAnyFile, rec), kDosOk) << c.mask;
        EXPECT_EQ(rec.attr, c.attr) << c.mask;
        // A negative size marks a row whose size is not compared.
        if (c.size >= 0) {
            EXPECT_EQ(rec.size, c.size) << c.mask;
        }
    }
    DosSearchRec rec;
    ASSERT_EQ(files_.FindFirst("a.txt", 0x27, rec), kDosOk);
    // The host time goes through the same conversion, since the packed form holds local time in
    // two-second steps and cannot be compared with st_mtime directly.
    EXPECT_EQ(rec.time, HostTimeToDosPacked(st.st_mtime));
}

TEST_F(DosFilesTest, HandlesReadWriteSeekTruncateAndTime) {
    DosHandle handle = kNoDosHandle;
    ASSERT_EQ(files_.Create("NEW.BIN", handle), kDosOk);
    uint32_t done = 0;
    ASSERT_EQ(files_.Write(handle, "0123456789", 10, done), kDosOk);
    EXPECT_EQ(done, 10u);
    int64_t position = -1;
    ASSERT_EQ(files_.Seek(handle, 4, soStart, position), kDosOk);
    EXPECT_EQ(position, 4);
    char buffer[16] = {};
    ASSERT_EQ(files_.Read(handle, buffer, 3, done), kDosOk);
    EXPECT_EQ(std::string(buffer, done), "456");
    ASSERT_EQ(files_.Seek(handle, -2, soEnd, position), kDosOk);
    EXPECT_EQ(position, 8);
    ASSERT_EQ(files_.Seek(handle, -2, soCurrent, position), kDosOk);
    EXPECT_EQ(position, 6);
    ASSERT_EQ(files_.Truncate(handle), kDosOk);
    int64_t size = -1;
    ASSERT_EQ(files_.FileSize(handle, size), kDosOk);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(files_.Seek(handle, -7, soCurrent, position), kDosSeekError);

    const uint32_t packed = (uint32_t{(2024 - 1980) << 9 | 2 << 5 | 29} << 16) |
                            (13u << 11 | 45u << 5 | 30u / 2);
    ASSERT_EQ(files_.SetFileTime(handle, packed), kDosOk);
    uint32_t got = 0;
    ASSERT_EQ(files_.GetFileTime(handle, got), kDosOk);
    EXPECT_EQ(got, packed);
    ASSERT_EQ(files_.Close(handle), kDosOk);
    EXPECT_EQ(ReadHost("NEW.BIN"), "012345");
    EXPECT_EQ(files_.Close(handle), kDosInvalidHandle);

    // Reading to the end gives what is there and then nothing.
    ASSERT_EQ(files_.Open("new.bin", omRead, handle), kDosOk);
    ASSERT_EQ(files_.Read(handle, buffer, sizeof buffer, done), kDosOk);
    EXPECT_EQ(done, 6u);
    ASSERT_EQ(files_.Read(handle, buffer, sizeof buffer, done), kDosOk);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(files_.GetFileTime(handle, got), kDosOk);
    EXPECT_EQ(got, packed);
    ASSERT_EQ(files_.Close(handle), kDosOk);

    // Create empties an existing file, found without regard to case.
    ASSERT_EQ(files_.Create("new.BIN", handle), kDosOk);
    ASSERT_EQ(files_.Close(handle), kDosOk);
    EXPECT_EQ(ReadHost("NEW.BIN"), "");
    EXPECT_FALSE(fs::exists(Host("new.BIN")));

    // Open for writing keeps the contents; a write lands at the position.
    MakeFile("keep.txt", "abcdef");
    ASSERT_EQ(files_.Open("KEEP.TXT", omWrite, handle), kDosOk);
    ASSERT_EQ(files_.Seek(handle, 0, soEnd, position), kDosOk);
    ASSERT_EQ(files_.Write(handle, "gh", 2, done), kDosOk);
    ASSERT_EQ(files_.Close(handle), kDosOk);
    EXPECT_EQ(ReadHost("keep.txt"), "abcdefgh");
}

TEST_F(DosFilesTest, AnswersTheDosErrorNumbers) {
    MakeFile("file.txt", "x");
    MakeFile("ro.txt", "x");
    MakeDir("dir");
    fs::permissions(Host("ro.txt"), fs::perms::owner_read);
    DosHandle readHandle = kNoDosHandle;
    ASSERT_EQ(files_.Open("FILE.TXT", omRead, readHandle), kDosOk);
    DosHandle writeHandle = kNoDosHandle;
    ASSERT_EQ(files_.Create("OUT.TXT", writeHandle), kDosOk);
    ASSERT_EQ(files_.Close(writeHandle), kDosOk);
    ASSERT_EQ(files_.Open("OUT.TXT", omWrite, writeHandle), kDosOk);

    DosHandle h = kNoDosHandle;
    char buffer[4] = {};
    uint32_t done = 0;
    int64_t value = 0;
    std::string text;
    struct Case {
        const char* what;
        uint16_t got;
        uint16_t expected;
    } cases[] = {
        {"open missing", files_.Open("MISSING.TXT", omRead, h), kDosFileNotFound},
        {"open in missing dir", files_.Open("NODIR\\FILE.TXT", omRead, h), kDosPathNotFound},
        {"open a directory", files_.Open("DIR", omRead, h), kDosAccessDenied},
        {"open read-only for writing", files_.Open("RO.TXT", omReadWrite, h), kDosAccessDenied},
        {"create in missing dir", files_.Create("NODIR\\NEW.TXT", h), kDosPathNotFound},
        {"create over a directory", files_.Create("DIR", h), kDosAccessDenied},
        {"create over read-only", files_.Create("RO.TXT", h), kDosAccessDenied},
        {"write to a read handle", files_.Write(readHandle, "x", 1, done), kDosAccessDenied},
        {"truncate a read handle", files_.Truncate(readHandle), kDosAccessDenied},
        {"read a write handle", files_.Read(writeHandle, buffer, 1, done), kDosAccessDenied},
        {"read a bad handle", files_.Read(9999, buffer, 1, done), kDosInvalidHandle},
        {"size of a bad handle", files_.FileSize(-1, value), kDosInvalidHandle},
        {"delete missing", files_.Delete("MISSING.TXT"), kDosFileNotFound},
        {"delete in missing dir", files_.Delete("NODIR\\X"), kDosPathNotFound},
        {"delete a directory", files_.Delete("DIR"), kDosAccessDenied},
        {"delete read-only", files_.Delete("RO.TXT"), kDosAccessDenied},
        {"change to missing dir", files_.ChangeDir("NODIR"), kDosPathNotFound},
        {"change to a file", files_.ChangeDir("FILE.TXT"), kDosPathNotFound},
        {"seek before the start", files_.Seek(readHandle, -1, soStart, value), kDosSeekError},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(h, kNoDosHandle);
    EXPECT_TRUE(fs::exists(Host("ro.txt")));
    EXPECT_EQ(files_.Close(readHandle), kDosOk);
    EXPECT_EQ(files_.Close(writeHandle), kDosOk);
    EXPECT_EQ(files_.Delete("file.TXT"), kDosOk);
    EXPECT_FALSE(fs::exists(Host("file.txt")));
}

TEST_F(DosFilesTest, TooManyOpenFilesIsFour) {
    MakeFile("f.txt");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered; with the hard limit untouched, the saved value can be set
    // again without privileges. At most 64 descriptors fit, so 100 attempts are sure to hit the
    // limit.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<DosHandle> handles;
    uint16_t result = kDosOk;
    for (int i = 0; i < 100 && result == kDosOk; ++i) {
        DosHandle h = kNoDosHandle;
        result = files_.Open("F.TXT", omRead, h);
        if (result == kDosOk) handles.push_back(h);
    }
    // A plain expectation, not an assertion, so that a failure here still reaches the closing and
    // the restored limit below.
    EXPECT_EQ(result, kDosTooManyOpenFiles);
    for (DosHandle h : handles) files_.Close(h);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(DosFilesTest, FilesBeyondThirtyTwoBitsAreRefusedNotMisread) {
    // Sparse files: no disk space is used.
    const off_t big = off_t{kDosMaxFileBytes} + 1;
    int fd = ::open(Host("big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, big), 0);
    ::close(fd);

    DosHandle h = kNoDosHandle;
    EXPECT_EQ(files_.Open("BIG.BIN", omRead, h), kDosFileTooLarge);
    EXPECT_EQ(h, kNoDosHandle);
    DosSearchRec rec;
    ASSERT_EQ(files_.FindFirst("BIG.BIN", 0x27, rec), kDosOk);
    EXPECT_EQ(rec.size, -1);

    // A write that would pass the last 32-bit offset stores only what fits.
    ASSERT_EQ(files_.Create("edge.bin", h), kDosOk);
    int64_t position = 0;
    ASSERT_EQ(files_.Seek(h, kDosMaxFileBytes - 3, soStart, position), kDosOk);
    uint32_t written = 0;
    EXPECT_EQ(files_.Write(h, "0123456789", 10, written), kDosOk);
    EXPECT_EQ(written, 3u);
    int64_t size = 0;
    EXPECT_EQ(files_.FileSize(h, size), kDosOk);
    EXPECT_EQ(size, kDosMaxFileBytes);
    EXPECT_EQ(files_.Seek(h, 1, soEnd, position), kDosSeekError);
    EXPECT_EQ(files_.Seek(h, 1, soCurrent, position), kDosSeekError);
    char byte = 0;
    uint32_t got = 9;
    EXPECT_EQ(files_.Read(h, &byte, 1, got), kDosOk);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(files_.Close(h), kDosOk);
}

// A run that takes files up to 4 GiB - 1 reaches every byte of one above 2 GiB, and holds a
// file at its own limit as the DOS face holds one at 2 GiB - 1.
TEST_F(DosFilesTest, ARaisedLargestFileIsReachedWholeAndHeldAtItsLimit) {
    struct Restore {
        ~Restore() { Program().largestFile = kDosMaxFileBytes; }
    } restore;
    Program().largestFile = kLargestCarriedFile;
    const int64_t far = int64_t{3} << 30;  // 3 GiB: past every 32-bit signed offset
    int fd = ::open(Host("mid.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, far), 4);
    ::close(fd);
    fd = ::open(Host("huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kLargestCarriedFile + 1), 0);
    ::close(fd);

    DosSearchRec rec;
    ASSERT_EQ(files_.FindFirst("MID.BIN", 0x27, rec), kDosOk);
    EXPECT_EQ(rec.size, far + 4);
    DosHandle h = kNoDosHandle;
    ASSERT_EQ(files_.Open("MID.BIN", omRead, h), kDosOk);
    int64_t size = 0;
    EXPECT_EQ(files_.FileSize(h, size), kDosOk);
    EXPECT_EQ(size, far + 4);
    int64_t position = 0;
    ASSERT_EQ(files_.Seek(h, far + 1, soStart, position), kDosOk);
    EXPECT_EQ(position, far + 1);
    char buffer[8] = {};
    uint32_t got = 0;
    EXPECT_EQ(files_.Read(h, buffer, sizeof buffer, got), kDosOk);
    EXPECT_EQ(std::string(buffer, got), "ail");
    EXPECT_EQ(files_.Close(h), kDosOk);

    EXPECT_EQ(files_.Open("HUGE.BIN", omRead, h), kDosFileTooLarge);
    ASSERT_EQ(files_.FindFirst("HUGE.BIN", 0x27, rec), kDosOk);
    EXPECT_EQ(rec.size, -1);

    ASSERT_EQ(files_.Create("edge.bin", h), kDosOk);
    ASSERT_EQ(files_.Seek(h, kLargestCarriedFile - 3, soStart, position), kDosOk);
    uint32_t written = 0;
    EXPECT_EQ(files_.Write(h, "0123456789", 10, written), kDosOk);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(files_.FileSize(h, size), kDosOk);
    EXPECT_EQ(size, kLargestCarriedFile);
    EXPECT_EQ(files_.Seek(h, 1, soEnd, position), kDosSeekError);
    EXPECT_EQ(files_.Close(h), kDosOk);
}

// Runs with the time zone set to `tz`, put back afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        // The value is copied before setenv runs, because the pointer from getenv may not survive
        // a change to the variable.
        if (const char* old = getenv("TZ")) saved_ = old, had_ = true;
        setenv("TZ", tz, 1);
        // The C library keeps its own reading of TZ, so tzset has to follow each change of the
        // variable.
        tzset();
    }
    ~TimeZone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string saved_;
    // An unset TZ means the system's zone while an empty one means UTC, so the two are kept apart
    // here.
    bool had_ = false;
};

// Builds expected values without checking ranges: the year must be 1980 to 2107 to fit its seven
// bits. Pack(1980, 1, 1, 0, 0, 0) is (1<<5 | 1) << 16, or 0x00210000.
constexpr uint32_t Pack(int y, int mo, int d, int h, int mi, int s) {
    return (uint32_t((y - 1980) << 9 | mo << 5 | d) << 16) | uint32_t(h << 11 | mi << 5 | s / 2);
}

TEST(DosPackedTime, ConvertsHostTimesInLocalTime) {
    struct Case {
        const char* tz;
        int64_t host;
        uint32_t packed;
        // False where packing loses something. 951831931 is stored as second 30 and would come
        // back as 951831930, and a time outside the range comes back as the limit it was pinned
        // to.
        bool roundTrip;
    } cases[] = {
        {"UTC0", 315532800, Pack(1980, 1, 1, 0, 0, 0), true},
        {"UTC0", 951831930, Pack(2000, 2, 29, 13, 45, 30), true},
        {"UTC0", 951831931, Pack(2000, 2, 29, 13, 45, 30), false},  // odd seconds round down
        {"UTC0", 0, Pack(1980, 1, 1, 0, 0, 0), false},               // before 1980: pinned
        {"UTC0", 4354819199, Pack(2107, 12, 31, 23, 59, 58), false},  // 2107-12-31 23:59:59
        {"UTC0", 4354819200, Pack(2107, 12, 31, 23, 59, 58), false},  // after 2107: pinned
        {"CET-1", 951831930, Pack(2000, 2, 29, 14, 45, 30), true},    // local time
        {"EST5EDT,M3.2.0,M11.1.0", 1720000000, Pack(2024, 7, 3, 5, 46, 40), true},
    };
    for (const Case& c : cases) {
        // The guard lives for one row. In these zone strings the sign counts westward, so "CET-1"
        // is an hour ahead of UTC and turns 13:45:30 into 14:45:30.
        TimeZone zone(c.tz);
        EXPECT_EQ(HostTimeToDosPacked(c.host), c.packed) << c.host << " in " << c.tz;
        if (c.roundTrip) {
            EXPECT_EQ(DosPackedToHostTime(c.packed), c.host) << c.host << " " << c.tz;
        }
    }
}

TEST_F(DosFilesTest, CurrentDirectoryChangesAndComesBack) {
    MakeDir("Dir/Sub");
    std::string before;
    ASSERT_EQ(files_.GetCurrentDir(before), kDosOk);
    EXPECT_EQ(before, root_);
    ASSERT_EQ(files_.ChangeDir("DIR\\SUB"), kDosOk);
    std::string now;
    ASSERT_EQ(files_.GetCurrentDir(now), kDosOk);
    // The directory is reported with the spelling it has on disk, not the capitals it was asked
    // for with.
    EXPECT_EQ(now, Host("Dir/Sub"));
    ASSERT_EQ(files_.ChangeDir(".."), kDosOk);
    ASSERT_EQ(files_.GetCurrentDir(now), kDosOk);
    EXPECT_EQ(now, Host("Dir"));
    // What GetCurrentDir returns is a host path, and ChangeDir takes it back as it is, so a caller
    // can save a directory and return to it.
    ASSERT_EQ(files_.ChangeDir(before), kDosOk);
    ASSERT_EQ(files_.GetCurrentDir(now), kDosOk);
    EXPECT_EQ(now, before);
    // An empty path is refused here, although MapDosPath maps it to the current directory.
    EXPECT_EQ(files_.ChangeDir(""), kDosPathNotFound);
}

TEST_F(DosFilesTest, FreeSpaceIsTheHostsClampedToThirtyTwoBits) {
    uint32_t bytes = 0;
    ASSERT_EQ(files_.FreeSpace(bytes), kDosOk);
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(".", &vfs), 0);
    // f_bavail counts blocks of f_frsize bytes. It is widened before multiplying so that a large
    // disk does not overflow a narrower type.
    const unsigned long long host = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    // More than 4 GiB less one byte does not fit the 32-bit result, so larger amounts are expected
    // as 0xFFFFFFFF.
    const unsigned long long expected = host > 0xFFFFFFFFull ? 0xFFFFFFFFull : host;
    // The disk is shared with other tests: allow it to move a little between the two reads.
    EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(expected), 64.0 * 1024 * 1024);
}

TEST_F(DosFilesTest, FaultShimFailsOnlyThePickedCalls) {
    DosFaultShim shim;
    // The shim is a local object, so this pointer must be cleared before the test returns.
    // DosFiles() is called only after this line, in order to get the shim.
    Program().dosFiles = &shim;
    DosFileServices& files = DosFiles();
    EXPECT_EQ(&files, &shim);

    DosHandle h = kNoDosHandle;
    ASSERT_EQ(files.Create("OUT.BIN", h), kDosOk);
    // Calls are counted from one for each kind of call: the second Write fails and the third
    // stores two of its four bytes. Create passes through to the host as usual.
    shim.FailNth(DosCall::Write, 2, kDosDeviceWriteError);
    shim.ShortWriteNth(3, 2);
    uint32_t written = 0;
    struct Step {
        uint16_t result;
        uint32_t written;
    } expected[] = {{kDosOk, 4}, {kDosDeviceWriteError, 0}, {kDosOk, 2}, {kDosOk, 4}};
    for (const Step& step : expected) {
        EXPECT_EQ(files.Write(h, "abcd", 4, written), step.result);
        EXPECT_EQ(written, step.written);
    }
    // The failed call counts too, which is why the short write above is the third.
    EXPECT_EQ(shim.Calls(DosCall::Write), 4u);
    ASSERT_EQ(files.Close(h), kDosOk);
    // What reaches the disk is "abcd", nothing, "ab" and "abcd": a failed write leaves no bytes
    // behind.
    EXPECT_EQ(ReadHost("OUT.BIN"), "abcdababcd");

    MakeFile("a.txt");
    MakeFile("b.txt");
    MakeFile("c.txt");
    // The file stays on disk and only the services stop seeing it. Names are matched without
    // regard to case.
    shim.Vanish("B.TXT");
    EXPECT_EQ(files.Open("b.txt", omRead, h), kDosFileNotFound);
    shim.Vanish("A.TXT");
    DosSearchRec rec;
    std::vector<std::string> names;
    for (uint16_t r = files.FindFirst("*.TXT", 0x27, rec); r == kDosOk; r = files.FindNext(rec)) {
        names.push_back(rec.name);
    }
    // Hiding "A.TXT" did not bring "B.TXT" back, so hidden names add up, and searches skip them as
    // Open does.
    EXPECT_EQ(names, std::vector<std::string>{"c.txt"});

    shim.SetFreeSpace(12345);
    uint32_t free = 0;
    EXPECT_EQ(files.FreeSpace(free), kDosOk);
    EXPECT_EQ(free, 12345u);
    shim.SetCurrentDateTime(Pack(2001, 2, 3, 4, 5, 6));
    EXPECT_EQ(files.CurrentDateTime(), Pack(2001, 2, 3, 4, 5, 6));
    shim.Disarm();
    // With the faults dropped, "b.txt" is seen again, which shows that it was never removed.
    EXPECT_EQ(files.Open("b.txt", omRead, h), kDosOk);
    EXPECT_EQ(files.Close(h), kDosOk);
    // Back to the host service while the shim still exists; a null pointer here makes DosFiles()
    // return the default.
    Program().dosFiles = nullptr;
    EXPECT_EQ(&DosFiles(), &HostDosFiles());
}

// Below a confined destination each service meets what was placed there beforehand as the
// entry it is: a link is never followed (a dangling one is a name that exists), nothing but
// a regular file is opened, and a FIFO never holds the caller. The destination itself is
// reached through the link it was named by.
TEST_F(DosFilesTest, ConfinedWritesFollowNoLinkBelowTheDestination) {
    MakeDir("real");
    MakeDir("out");
    MakeFile("out/victim", "outside");
    MakeFile("real/own.txt", "own");
    MakeDir("real/sub");
    // The destination is named through this link, while the entries placed in "real" are the ones
    // that must not be followed.
    fs::create_symlink("real", Host("dest"));
    // Link targets are resolved from the directory holding the link, so "../out/victim" is a file
    // beside "real" and outside the destination.
    fs::create_symlink("../out/victim", Host("real/link.txt"));
    fs::create_symlink("../out/none", Host("real/dangling.txt"));
    fs::create_directory_symlink("../out", Host("real/lsub"));
    // A second name for the outside file. It looks like a regular file, yet writing through it
    // would change "out/victim", so its link count is what gives it away.
    fs::create_hard_link(Host("out/victim"), Host("real/hard.txt"));
    // Opening a FIFO normally waits for the other end, so a service that did so would hang the
    // test instead of failing it.
    ASSERT_EQ(mkfifo(Host("real/fifo.txt").c_str(), 0644), 0);
    MakeFile("real/dsz.log", "log line");
    // Confinement stays in force for later calls until EndWriteConfinement, so it must be ended
    // before this test is over.
    ConfineWritesTo("dest");
    GuardFileFromWrites("dest\\dsz.log");

    enum Op { kProbe, kOpenWrite, kCreate, kDelete };
    struct Case {
        const char* path;
        Op op;
        // The DOS code alone cannot tell a link from a directory or a FIFO, as they share
        // kDosAccessDenied; `why` carries the difference. A path leading through a linked
        // directory is simply not found and has no refusal reason.
        uint16_t code;
        DosRefusal why;
    } cases[] = {
        {"dest\\own.txt", kProbe, kDosOk, DosRefusal::None},
        {"DEST\\OWN.TXT", kOpenWrite, kDosOk, DosRefusal::None},
        {"dest\\new.txt", kProbe, kDosFileNotFound, DosRefusal::None},
        {"dest\\link.txt", kProbe, kDosAccessDenied, DosRefusal::Link},
        {"dest\\LINK.TXT", kOpenWrite, kDosAccessDenied, DosRefusal::Link},
        {"dest\\link.txt", kCreate, kDosAccessDenied, DosRefusal::Link},
        {"dest\\link.txt", kDelete, kDosAccessDenied, DosRefusal::Link},
        {"dest\\dangling.txt", kProbe, kDosAccessDenied, DosRefusal::Link},
        {"dest\\dangling.txt", kCreate, kDosAccessDenied, DosRefusal::Link},
        {"dest\\lsub\\victim", kProbe, kDosPathNotFound, DosRefusal::None},
        {"dest\\lsub\\new", kCreate, kDosPathNotFound, DosRefusal::None},
        {"dest\\lsub\\victim", kDelete, kDosPathNotFound, DosRefusal::None},
        {"dest\\hard.txt", kProbe, kDosAccessDenied, DosRefusal::OtherLinks},
        {"dest\\hard.txt", kCreate, kDosAccessDenied, DosRefusal::OtherLinks},
        {"dest\\fifo.txt", kProbe, kDosAccessDenied, DosRefusal::NotRegular},
        {"dest\\fifo.txt", kOpenWrite, kDosAccessDenied, DosRefusal::NotRegular},
        {"dest\\fifo.txt", kCreate, kDosAccessDenied, DosRefusal::NotRegular},
        {"dest\\sub", kProbe, kDosAccessDenied, DosRefusal::Directory},
        {"dest\\sub", kCreate, kDosAccessDenied, DosRefusal::Directory},
        {"dest\\dsz.log", kProbe, kDosAccessDenied, DosRefusal::Guarded},
        {"dest\\sub\\made.txt", kCreate, kDosOk, DosRefusal::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " op " + std::to_string(c.op));
        DosHandle h = kNoDosHandle;
        uint16_t r = 0;
        switch (c.op) {
            case kProbe: r = files_.Open(c.path, omRead, h); break;
            case kOpenWrite: r = files_.Open(c.path, omReadWrite, h); break;
            case kCreate: r = files_.Create(c.path, h); break;
            case kDelete: r = files_.Delete(c.path); break;
        }
        EXPECT_EQ(r, c.code);
        // Delete succeeds without giving a handle, so the code alone does not say that there is
        // something to close.
        if (r == kDosOk && h != kNoDosHandle) files_.Close(h);
        // The reason is asked for by path after the call, and successful rows must answer None as
        // well.
        EXPECT_EQ(WhyRefused(c.path), c.why);
    }
    // The guarded log, once gone, is still guarded by its name; the log's own opening for
    // writing is not held up.
    DosHandle h = kNoDosHandle;
    ASSERT_EQ(files_.Open("dest\\dsz.log", omWrite, h), kDosOk);
    files_.Close(h);
    // Removed on the host directly, so the next refusal can rest only on the name, here in another
    // case.
    fs::remove(Host("real/dsz.log"));
    EXPECT_EQ(files_.Open("dest\\DSZ.LOG", omRead, h), kDosAccessDenied);
    EndWriteConfinement();

    // Nothing outside changed, every placed entry as it was.
    EXPECT_EQ(ReadHost("out/victim"), "outside");
    // Creating through the dangling link would have made this target appear.
    EXPECT_FALSE(fs::exists(Host("out/none")));
    EXPECT_FALSE(fs::exists(Host("out/new")));
    EXPECT_TRUE(fs::is_symlink(Host("real/link.txt")));
    EXPECT_TRUE(fs::is_fifo(Host("real/fifo.txt")));
    EXPECT_TRUE(fs::exists(Host("real/sub/made.txt")));
}

// During a receive each directory is read once: a case variant is matched from the names
// read first (and those made or deleted by the services since), a name as given always
// afresh. A variant another program makes or removes meanwhile goes unseen, and the name as
// given is then made beside it, never over it.
TEST_F(DosFilesTest, AConfinedRunReadsEachDirectoryOnce) {
    struct Case {
        const char* name;
        const char* look;      // looked at first (Open for reading)
        const char* present;   // host entries there before the look, content "theirs"
        const char* meanwhile; // made (content "late") between the look and the Create
        const char* removed;   // removed between the look and the Create
        const char* create;
        const char* emptied;   // the host file the Create empties or makes
        const char* kept;      // a host file left with its content, "" none
        size_t files;          // host files in the destination afterwards
    } cases[] = {
        {"variant found", "dest\\Found.TXT", "found.txt", "", "", "dest\\FOUND.TXT",
         "found.txt", "", 1},
        {"none found, one made after", "dest\\NEW.TXT", "", "new.txt", "", "dest\\NEW.TXT",
         "NEW.TXT", "new.txt", 2},
        {"the variant found is gone, another made", "dest\\gone.txt", "GONE.TXT", "Gone.txt",
         "GONE.TXT", "dest\\gone.txt", "gone.txt", "Gone.txt", 2},
        {"another directory", "dest\\a.txt", "sub/A.TXT", "", "", "dest\\sub\\a.txt",
         "sub/A.TXT", "", 1},
        {"the exact name made after", "dest\\x.txt", "X.TXT", "x.txt", "", "dest\\x.txt",
         "x.txt", "X.TXT", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Host("dest"));
        MakeDir("dest/sub");
        if (*c.present) MakeFile(std::string("dest/") + c.present, "theirs");
        ConfineWritesTo("dest");
        DosHandle h = kNoDosHandle;
        if (files_.Open(c.look, omRead, h) == kDosOk) files_.Close(h);
        if (*c.removed) fs::remove(Host(std::string("dest/") + c.removed));
        if (*c.meanwhile) MakeFile(std::string("dest/") + c.meanwhile, "late");
        ASSERT_EQ(files_.Create(c.create, h), kDosOk);
        uint32_t written = 0;
        EXPECT_EQ(files_.Write(h, "ours", 4, written), kDosOk);
        files_.Close(h);
        EndWriteConfinement();
        EXPECT_EQ(ReadHost(std::string("dest/") + c.emptied), "ours");
        if (*c.kept) {
            EXPECT_NE(ReadHost(std::string("dest/") + c.kept), "ours");
        }
        size_t entries = 0;
        for (auto& e : fs::recursive_directory_iterator(Host("dest"))) {
            if (!e.is_directory()) ++entries;
        }
        EXPECT_EQ(entries, c.files);
    }

    // What the services make and delete themselves is kept in step with the names read.
    fs::remove_all(Host("dest"));
    MakeDir("dest");
    ConfineWritesTo("dest");
    DosHandle h = kNoDosHandle;
    EXPECT_EQ(files_.Open("dest\\mine.txt", omRead, h), kDosFileNotFound);
    ASSERT_EQ(files_.CreateNew("dest\\MINE.TXT", h), kDosOk);
    files_.Close(h);
    ASSERT_EQ(files_.Open("dest\\mine.txt", omRead, h), kDosOk);
    files_.Close(h);
    EXPECT_EQ(files_.Delete("dest\\Mine.Txt"), kDosOk);
    EXPECT_EQ(files_.Open("dest\\mine.txt", omRead, h), kDosFileNotFound);
    EndWriteConfinement();
    EXPECT_FALSE(fs::exists(Host("dest/MINE.TXT")));
}

// A path the keyword parser upper-cased is found as it was typed with no directory read,
// and a typed form that is not there, or that differs in more than case, changes nothing.
TEST_F(DosFilesTest, APathIsLookedForAsTypedBeforeAnyDirectoryIsRead) {
    MakeFile("Deep/er/Name.bin", "typed");
    MakeFile("Deep/er/NAME.BIN", "upper");
    MakeFile("Deep/er/other.bin", "other");
    struct Case {
        const char* held;
        const char* typed;
        const char* host;  // what the held path reaches
        bool readsDirectories;
    } cases[] = {
        {"DEEP\\ER\\NAME.BIN", "Deep\\er\\Name.bin", "Deep/er/Name.bin", false},
        {"DEEP/ER/OTHER.BIN", "Deep/er/other.bin", "Deep/er/other.bin", false},
        // Not there as typed: matched without regard to case, as without a typed form.
        {"DEEP\\ER\\OTHER.BIN", "deep\\ER\\Other.bin", "Deep/er/other.bin", true},
        // Not the same path: the typed form is not looked at.
        {"DEEP\\ER\\NAME.BIN", "Deep\\er\\other.bin", "Deep/er/NAME.BIN", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        RememberDirectories();
        KnowTypedPath(c.held, c.typed);
        const uint64_t before = Program().directoryEntriesRead;
        DosHandle h = kNoDosHandle;
        ASSERT_EQ(files_.Open(c.held, omRead, h), kDosOk);
        char got[8] = {};
        uint32_t n = 0;
        files_.Read(h, got, sizeof got - 1, n);
        files_.Close(h);
        EXPECT_EQ(std::string(got, n), ReadHost(c.host));
        EXPECT_EQ(Program().directoryEntriesRead != before, c.readsDirectories);
        ForgetDirectories();
    }
}

// The look at each new name of a batch costs the same however many came before: the
// destination is read once, not once a name (20,000 names took 45.9 s that way).
TEST_F(DosFilesTest, NewNamesOfABatchReadTheDestinationOnce) {
    MakeDir("dest");
    constexpr int kPresent = 2000;
    for (int i = 0; i < kPresent; ++i) {
        std::ofstream(Host("dest/old" + std::to_string(i)));
    }
    for (const int names : {500, 1000}) {
        SCOPED_TRACE(std::to_string(names) + " names");
        ConfineWritesTo("dest");
        const uint64_t before = Program().directoryEntriesRead;
        for (int i = 0; i < names; ++i) {
            const std::string dos = "dest\\N" + std::to_string(names) + "_" + std::to_string(i);
            DosHandle h = kNoDosHandle;
            ASSERT_EQ(files_.Open(dos, omRead, h), kDosFileNotFound);
            ASSERT_EQ(files_.CreateNew(dos, h), kDosOk);
            files_.Close(h);
        }
        EndWriteConfinement();
        const uint64_t read = Program().directoryEntriesRead - before;
        // One read of what the directory held (its "." and ".." too), and no more.
        const int held = kPresent + (names == 500 ? 0 : 500);
        EXPECT_GE(read, static_cast<uint64_t>(held));
        EXPECT_LE(read, static_cast<uint64_t>(held + 2));
    }
}

// A file being received is held until it is closed: a second receiver (another open of
// the same file) cannot empty or write it, its look says why, and a name made meanwhile is
// not taken by a create that wants a new one. What is deleted by the open file's name is
// that file only.
TEST_F(DosFilesTest, AReceivedFileIsHeldWhileItIsOpen) {
    MakeDir("dest");
    MakeFile("dest/OLD.TXT", "old bytes");
    ConfineWritesTo("dest");
    DosHandle first = kNoDosHandle, second = kNoDosHandle;
    struct Case {
        const char* name;
        bool create;  // held through Create, else through Open for writing
    } cases[] = {{"OLD.TXT", false}, {"OLD.TXT", true}, {"NEW.TXT", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.create ? " created" : " opened"));
        const std::string dos = std::string("dest\\") + c.name;
        ASSERT_EQ(c.create ? files_.Create(dos, first) : files_.Open(dos, omReadWrite, first),
                  kDosOk);
        uint32_t written = 0;
        ASSERT_EQ(files_.Write(first, "ours", 4, written), kDosOk);
        EXPECT_EQ(files_.Create(dos, second), kDosAccessDenied);
        EXPECT_EQ(files_.Open(dos, omReadWrite, second), kDosAccessDenied);
        EXPECT_EQ(files_.Open(dos, omRead, second), kDosAccessDenied);
        EXPECT_EQ(files_.CreateNew(dos, second), kDosFileExists);
        EXPECT_EQ(WhyRefused(dos), DosRefusal::InUse);
        ASSERT_EQ(files_.Close(first), kDosOk);
        EXPECT_EQ(WhyRefused(dos), DosRefusal::None);
        ASSERT_EQ(files_.Open(dos, omReadWrite, second), kDosOk);
        files_.Close(second);
    }
    EXPECT_EQ(ReadHost("dest/OLD.TXT").substr(0, 4), "ours");

    // A name swapped for another file while it is open is not deleted by it.
    ASSERT_EQ(files_.Open("dest\\NEW.TXT", omReadWrite, first), kDosOk);
    MakeFile("other.txt", "someone's");
    fs::rename(Host("other.txt"), Host("dest/NEW.TXT"));
    EXPECT_EQ(files_.DeleteOpenFile(first, "dest\\NEW.TXT"), kDosAccessDenied);
    files_.Close(first);
    EXPECT_EQ(ReadHost("dest/NEW.TXT"), "someone's");
    ASSERT_EQ(files_.Open("dest\\NEW.TXT", omReadWrite, first), kDosOk);
    EXPECT_EQ(files_.DeleteOpenFile(first, "dest\\NEW.TXT"), kDosOk);
    files_.Close(first);
    EXPECT_FALSE(fs::exists(Host("dest/NEW.TXT")));
    EndWriteConfinement();
}

// The destination is opened once, when the confinement begins: its name made a link to
// elsewhere later leads nowhere new.
TEST_F(DosFilesTest, TheConfinedDestinationIsTheDirectoryOpenedFirst) {
    MakeDir("dest");
    MakeDir("out");
    ConfineWritesTo("dest");
    fs::rename(Host("dest"), Host("moved"));
    fs::create_directory_symlink(Host("out"), Host("dest"));
    DosHandle h = kNoDosHandle;
    ASSERT_EQ(files_.Create("dest\\B.TXT", h), kDosOk);
    files_.Close(h);
    ASSERT_EQ(files_.CreateNew("dest\\C.TXT", h), kDosOk);
    files_.Close(h);
    EndWriteConfinement();
    EXPECT_TRUE(fs::exists(Host("moved/B.TXT")));
    EXPECT_TRUE(fs::exists(Host("moved/C.TXT")));
    EXPECT_TRUE(fs::is_empty(Host("out")));
}

// A device has no size: it is never sent as a file (lseek there reports 0 for ever).
TEST_F(DosFilesTest, ADeviceHasNoSize) {
    DosHandle h = kNoDosHandle;
    ASSERT_EQ(files_.Open("/dev/zero", omRead, h), kDosOk);
    int64_t size = 0;
    EXPECT_EQ(files_.FileSize(h, size), kDosAccessDenied);
    files_.Close(h);
    EXPECT_EQ(WhyRefused("/dev/zero"), DosRefusal::NotRegular);
}

}  // namespace
}  // namespace qmx
