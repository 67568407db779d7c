/*
 * Exercises the file side of a protocol object: choosing files to send, naming and creating
 * received ones, and moving their bytes through a work buffer in blocks. A transfer test plays the
 * transmitter or receiver itself: it sets fileName, calls the Prepare method, sets fileOffset
 * before a block call and ends with the matching Finish method. The block methods work at
 * fileOffset but leave moving it to the caller. Outcomes come back both as return values and in
 * the shared Program().status, which therefore has to be looked at before a later call changes it.
 * Failures are provoked by FailAllocationAfter or by a local shim hung into Program().dosFiles.
 */
#include "protocol/transfer_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "platform/dos_files.h"
#include "testing/dos_files_fault.h"
#include "protocol/protocol_object.h"
#include "protocol_fixture.h"
#include "testing/test_entry.h"

namespace qmx::test {
namespace {

// Where two byte strings first differ (their common length when one is a prefix of the
// other); npos when they are equal. Keeps failure messages short.
size_t FirstDifference(const std::string& a, const std::string& b) {
    if (a == b) return std::string::npos;
    // The range ends at the shorter length because this form of mismatch takes no end for the
    // second string and would run past it. For "ab" and "abc" it stops at 2, the length of the
    // prefix.
    const auto where = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin());
    return static_cast<size_t>(where.first - a.begin());
}

// Gives a test a temporary directory and puts back the two things a test may leave changed: the
// file services pointer and the current directory. dir_ is a member, so it is destroyed after
// TearDown, when the current directory has already moved out of it.
class TransferFilesTest : public ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        DosFiles().GetCurrentDir(savedDir_);
    }
    void TearDown() override {
        // Some tests, such as ReadErrorEndsTheFile, return with the pointer still on their local
        // shim, and a failing ASSERT skips any reset further down. Clearing it comes first so that
        // the file service call below does not follow a dangling pointer.
        Program().dosFiles = nullptr;  // a test's shim is gone by now
        DosFiles().ChangeDir(savedDir_);
        ProtocolTest::TearDown();
    }

    // Every name the mask gives, in the order given, and the status after the last.
    std::vector<std::string> AllByMask(ScriptedProtocol& p) {
        // The end status is not returned but left in Program().status, so a caller that wants it
        // must read it before the next protocol call.
        std::vector<std::string> names;
        std::string name;
        p.BeginTransmitting();
        while (NextFileByMask(p, name)) names.push_back(name);
        return names;
    }

    // Reads the whole file in blocks of `block` bytes as a transmitter does: the data up to
    // the end, the count of blocks, and checks the padding of the last one.
    std::string ReadAll(ScriptedProtocol& p, uint16_t block, int& blocks, int32_t start = 0) {
        // With a start above zero the result holds only the bytes from there on, so callers
        // compare it with the tail of the content and not with the whole.
        std::string data;
        p.fileOffset = start;
        blocks = 0;
        std::vector<uint8_t> buffer(block);
        for (;;) {
            // The size goes in as the room in the block and comes back as the count of file bytes,
            // so it has to be set again for each call.
            uint16_t size = block;
            const bool last = p.ReadFileBlock(buffer.data(), size);
            EXPECT_EQ(Program().status, 0);
            data.append(reinterpret_cast<const char*>(buffer.data()), size);
            ++blocks;
            // Only the last block may be short. Its bytes from the returned size up to the block
            // length must all be the fill character; a file byte count that included them would
            // make the receiver's file too long.
            if (last) {
                for (uint16_t i = size; i < block; ++i) {
                    EXPECT_EQ(buffer[i], Program().blockFillChar) << "padding at " << i;
                }
                return data;
            }
            // A short block that is not reported as last would leave a gap in the stream, since
            // the receiver takes blocks as full until the end.
            EXPECT_EQ(size, block);
            p.fileOffset += size;
            // Stops the loop if the end is never reported, so that such a defect shows as a failed
            // comparison and not as a hanging test.
            if (blocks > 100000) return data;
        }
    }

    TempDir dir_{"qmx_protocol_"};
    std::string savedDir_;
};

// ---- mask search ---------------------------------------------------------------------------

TEST_F(TransferFilesTest, MaskGivesTheMasksPathAndEachMatchingFile) {
    dir_.Write("A.TXT", "a");
    dir_.Write("B.TXT", "b");
    dir_.Write("C.DAT", "c");
    dir_.Write("SUB/D.TXT", "d");  // a directory and what is inside it are not found
    ScriptedProtocol p(port_);
    p.SetSearchMask(dir_.Dos("*.TXT"));
    std::vector<std::string> names = AllByMask(p);
    EXPECT_EQ(Program().status, 0) << "the end of the matches is no error";
    // The search gives names in the order of the directory, which is not fixed, so they are sorted
    // before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{dir_.Dos("A.TXT"), dir_.Dos("B.TXT")}));

    std::string name = "kept";
    EXPECT_FALSE(NextFileByMask(p, name)) << "a further call after the end";
    EXPECT_EQ(Program().status, 0);

    // A bare mask gives bare names.
    ASSERT_EQ(DosFiles().ChangeDir(dir_.Dos()), 0);
    p.SetSearchMask("*.DAT");
    EXPECT_EQ(AllByMask(p), std::vector<std::string>{"C.DAT"});
}

TEST_F(TransferFilesTest, MaskFailures) {
    ScriptedProtocol p(port_);
    std::string name = "before";
    // No mask has been set on this object, so the call must fail with its own status and leave the
    // caller's string alone. With a mask that matches nothing, further down, the string is emptied
    // instead.
    p.BeginTransmitting();
    EXPECT_FALSE(NextFileByMask(p, name));
    EXPECT_EQ(Program().status, scNoSearchMask);
    EXPECT_EQ(name, "before");

    // Setting a mask is enough to begin a new search here: the failure before it does not stick,
    // although BeginTransmitting is not called again.
    p.SetSearchMask(dir_.Dos("*.ZIP"));
    EXPECT_FALSE(NextFileByMask(p, name));
    EXPECT_EQ(Program().status, scNoMatchingFiles);
    EXPECT_EQ(name, "");

    p.SetSearchMask(dir_.Dos("MISSING\\*.*"));
    p.BeginTransmitting();
    EXPECT_FALSE(NextFileByMask(p, name));
    EXPECT_EQ(Program().status, scDirNotFound);
}

// ---- the file list -------------------------------------------------------------------------

TEST_F(TransferFilesTest, ListKeepsNamesInOrderAndEndsWithStatusZero) {
    ScriptedProtocol p(port_);
    FileList* list = nullptr;
    p.AllocFileList(list, 15000);
    ASSERT_NE(list, nullptr);
    // Zero is the end marker of the list, so a buffer that is zeroed throughout is a valid empty
    // list.
    EXPECT_EQ(std::count(list->text, list->text + 15000, 0), 15000);
    p.AddFileToList(list, "A1");
    EXPECT_STREQ(list->text, "A1") << "the first name gets no separator";
    p.AddFileToList(list, "B2");
    p.AddFileToList(list, "D3");
    // Compared by length and not as a C string, so that the marker counts too: three names of 2
    // characters, two separators and the zero make 9 bytes.
    EXPECT_EQ(std::string(list->text, 9), std::string("A1;B2;D3\0", 9));

    p.SetFileList(list);
    p.BeginTransmitting();
    std::string name;
    for (const char* expected : {"A1", "B2", "D3"}) {
        ASSERT_TRUE(NextFileFromList(p, name));
        EXPECT_EQ(name, expected);
    }
    EXPECT_FALSE(NextFileFromList(p, name));
    EXPECT_EQ(Program().status, 0);
    EXPECT_EQ(name, "");
    EXPECT_FALSE(NextFileFromList(p, name)) << "stays at the end";

    // The size has to be given again and matches the one used for the allocation. The list is
    // still set in the object at this point, which is why the release must clear that pointer as
    // well as the caller's.
    p.FreeFileList(list, 15000);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(p.fileList, nullptr) << "the object no longer points at the released list";
}

TEST_F(TransferFilesTest, ListEdgeCases) {
    // Separators divide names, so "A;;B" holds an empty name in the middle and "A;" an empty one
    // at the end; only a separator at the very start is skipped, as ";X;Y" gives just X and Y. A
    // name is returned with at most 79 characters. With 80 the end is still found and the name is
    // cut, with 81 it is not found and the name is refused, while names before it have already
    // been given.
    struct Case {
        const char* id;
        std::string text;  // the list's bytes, the rest of the buffer zero
        std::vector<std::string> names;
        uint16_t endStatus;
    } cases[] = {
        {"empty", "", {}, 0},
        {"empty names inside", "A;;B", {"A", "", "B"}, 0},
        {"leading separator ends", ";X;Y", {"X", "Y"}, 0},
        {"trailing separator", "A;", {"A", ""}, 0},
        {"80 characters fit", std::string(80, 'N'), {std::string(79, 'N')}, 0},
        {"81 characters: no marker", std::string(81, 'N'), {}, scNoEndOfList},
        {"second name too long", "A;" + std::string(81, 'M'), {"A"}, scNoEndOfList},
    };
    for (const Case& c : cases) {
        ScriptedProtocol p(port_);
        FileList* list = nullptr;
        p.AllocFileList(list, 200);
        // The terminating zero is not copied; the zeroed buffer supplies it. The longest text here
        // is 83 bytes, well inside the 200.
        std::memcpy(list->text, c.text.data(), c.text.size());
        p.SetFileList(list);
        // This test reads through the hook and NextFile, the way a transmitter does, where the
        // other list tests call NextFileFromList directly.
        p.SetNextFileHook(NextFileFromList);
        p.BeginTransmitting();
        std::vector<std::string> names;
        // At most ten names are taken, so a list whose end is never recognised cannot loop
        // forever.
        std::string name;
        while (names.size() < 10 && p.NextFile(name)) names.push_back(name);
        EXPECT_EQ(names, c.names) << c.id;
        EXPECT_EQ(Program().status, c.endStatus) << c.id;
        p.FreeFileList(list, 200);
    }
}

TEST_F(TransferFilesTest, ListReadingStopsAtTheBufferEnd) {
    // A full buffer without a marker: the scan may not look past it.
    ScriptedProtocol p(port_);
    FileList* list = nullptr;
    // 40 bytes is less than the 80 characters a name may span in the list, so here it is the size
    // of the buffer that ends the scan and not the limit on a name.
    p.AllocFileList(list, 40);
    std::memset(list->text, 'Q', 40);
    p.SetFileList(list);
    p.BeginTransmitting();
    std::string name;
    EXPECT_FALSE(NextFileFromList(p, name));
    EXPECT_EQ(Program().status, scNoEndOfList);

    // Adding must find the marker first, because the new name goes in its place. Without one the
    // call reports the same status as reading and writes nothing, which the last byte shows.
    p.AddFileToList(list, "X");
    EXPECT_EQ(Program().status, scNoEndOfList);
    EXPECT_EQ(list->text[39], 'Q');
    p.FreeFileList(list, 40);
}

TEST_F(TransferFilesTest, ListOverflowLeavesTheListUnchanged) {
    ScriptedProtocol p(port_);
    FileList* list = nullptr;
    p.AllocFileList(list, 10);
    p.AddFileToList(list, "ABCD");    // 5 bytes with the marker
    p.AddFileToList(list, "EFGH");    // ";EFGH" + marker: exactly 10
    EXPECT_EQ(Program().status, 0);
    EXPECT_EQ(std::string(list->text, 10), std::string("ABCD;EFGH\0", 10));
    // The buffer is exactly full: 4 characters, the separator, 4 more and the marker. A refused
    // name must not leave its separator behind either, or the list would gain an empty last name.
    p.AddFileToList(list, "");        // even an empty name needs its separator
    EXPECT_EQ(Program().status, kReportedClass + scInsufficientMemory);
    EXPECT_EQ(std::string(list->text, 10), std::string("ABCD;EFGH\0", 10));

    FileList* small = nullptr;
    // A list of n bytes holds n - 1 characters at most, since the marker takes one: "ABCD" would
    // fit in 5 bytes, "ABCDE" would not.
    p.AllocFileList(small, 5);
    p.AddFileToList(small, "ABCDE");  // 5 characters and the marker: one too many
    EXPECT_EQ(Program().status, kReportedClass + scInsufficientMemory);
    EXPECT_EQ(small->text[0], 0);
    p.AddFileToList(small, std::string(100, 'L'));  // cut to 79 first, still too long
    EXPECT_EQ(Program().status, kReportedClass + scInsufficientMemory);
    p.FreeFileList(small, 5);
    p.FreeFileList(list, 10);
}

TEST_F(TransferFilesTest, ListWithoutMemory) {
    ScriptedProtocol p(port_);
    for (uint32_t failing : {1u, 2u}) {  // the record, then the text
        FileList* list = nullptr;
        // The list is made in two allocations. When the second fails the caller must still get a
        // null pointer, never a record without a text. The status is the bare code here, while an
        // overflow in AddFileToList adds kReportedClass to the same code.
        FailAllocationAfter(failing);
        p.AllocFileList(list, 15000);
        EXPECT_EQ(list, nullptr) << failing;
        EXPECT_EQ(Program().status, scInsufficientMemory) << failing;
        FailAllocationAfter(0);
    }
    FileList* none = nullptr;
    p.FreeFileList(none, 15000);  // nothing to release
    EXPECT_EQ(none, nullptr);
}

// ---- names of received files ---------------------------------------------------------------

TEST_F(TransferFilesTest, ReceiveNameUsesTheDirectoryInEffect) {
    ScriptedProtocol p(port_);
    // No destination is set yet, so nothing is put in front and the letters keep their case.
    p.SetReceiveName("c:\\in\\file.txt");
    EXPECT_EQ(p.fileName, "c:\\in\\file.txt") << "the local user's name is kept as given";
    p.SetDestDirectory("c:\\dest");
    EXPECT_EQ(p.destDirectory, "C:\\DEST");
    p.SetReceiveName("FILE.TXT");
    EXPECT_EQ(p.fileName, "C:\\DEST\\FILE.TXT");
    p.SetDestDirectory(std::string(100, 'd'));
    // A directory is cut to 66 characters, which leaves room for a name: 66 and the separator are
    // 67, so 12 characters remain before the limit of 79 for the whole path.
    EXPECT_EQ(p.destDirectory, std::string(66, 'D'));
    p.SetReceiveName(std::string(100, 'n'));
    EXPECT_EQ(p.fileName.size(), 79u);
}

TEST_F(TransferFilesTest, IncomingNamesStayInTheDestination) {
    // The header comes from the peer, so it is taken apart at both kinds of slash and at drive
    // colons, and "." and ".." are dropped, not resolved: "dir/.." gives DIR and "a/./b/../../c"
    // gives A\B\C. Without opKeepPathIn only the last component counts. If nothing is left, the
    // name is the bare destination with its separator.
    struct Case {
        const char* header;
        bool keepPath;
        const char* expected;  // after the destination "D:\IN\"
    } cases[] = {
        {"sub/file.zip", false, "FILE.ZIP"},
        {"sub/file.zip", true, "SUB\\FILE.ZIP"},
        {"/etc/passwd", false, "PASSWD"},
        {"/etc/passwd", true, "ETC\\PASSWD"},
        {"\\\\server\\share\\x", true, "SERVER\\SHARE\\X"},
        {"C:\\AUTOEXEC.BAT", true, "AUTOEXEC.BAT"},
        {"C:AUTOEXEC.BAT", false, "AUTOEXEC.BAT"},
        {"../../up.txt", true, "UP.TXT"},
        {"../../up.txt", false, "UP.TXT"},
        {"a/./b/../../c", true, "A\\B\\C"},
        {"..", false, ""},
        {"..", true, ""},
        {"dir/..", true, "DIR"},
        {"x:/y:/z", true, "Z"},
        {"...", true, "..."},  // three dots are an ordinary name
        {"name\0/../../evil", true, "NAME"},
    };
    for (const Case& c : cases) {
        ScriptedProtocol p(port_, c.keepPath ? opKeepPathIn : 0);
        p.SetDestDirectory("d:\\in");
        // One header has a zero inside, and strlen would stop at its 4th character and hide the
        // rest from the test. It is the only one that begins with 'n', and its full length is 4 +
        // 1 + 11 = 16.
        const std::string_view header(c.header, c.header[0] == 'n' ? 16 : std::strlen(c.header));
        p.SetIncomingFileName(header);
        EXPECT_EQ(p.fileName, std::string("D:\\IN\\") + c.expected)
            << c.header << (c.keepPath ? " (path kept)" : "");
    }

    ScriptedProtocol bare(port_, opKeepPathIn);
    // With no destination there is no prefix to hold the name down, so a leading separator has to
    // go: kept, it would point at the root of the drive.
    bare.SetIncomingFileName("/abs/../../x.txt");
    EXPECT_EQ(bare.fileName, "ABS\\X.TXT") << "no destination: relative, never rooted";
}

TEST_F(TransferFilesTest, IncomingNamesCutTo79CannotEndInDotDot) {
    // "D:\IN\" + 70 + "\" + "..XYZ": the cut to 79 would leave "...\.." behind.
    ScriptedProtocol p(port_, opKeepPathIn);
    p.SetDestDirectory("d:\\in");
    p.SetIncomingFileName(std::string(70, 'a') + "/..xyz");
    // The components have to be looked at after the cut as well, since "..XYZ" is an ordinary name
    // until it is shortened. Both the two dots and the separator before them go, which leaves 76
    // characters.
    EXPECT_EQ(p.fileName, "D:\\IN\\" + std::string(70, 'A'));
}

TEST_F(TransferFilesTest, NoIncomingNameLeavesTheDestination) {
    // Random names over the characters that matter: none may escape, whatever the options.
    std::mt19937 random(20261222);
    // The dot is listed three times among nine characters, so runs of dots are frequent. The array
    // is built from single characters and has no terminating zero, which makes sizeof the exact
    // count of choices.
    const char alphabet[] = {'.', '.', '.', '/', '\\', ':', 'A', 'b', 'C'};
    // Odd rounds keep the path and every third round has no destination. As 2 and 3 share no
    // factor, all four combinations of the two come up. The generator has a fixed seed, so a
    // failing round can be repeated.
    for (int round = 0; round < 4000; ++round) {
        // Lengths run from 0 to 119, so many headers are longer than the 79 characters a path may
        // have and the cut is tested along with the rest.
        std::string header(random() % 120, ' ');
        for (char& c : header) c = alphabet[random() % sizeof(alphabet)];
        const bool keep = (round & 1) != 0;
        ScriptedProtocol p(port_, keep ? opKeepPathIn : 0);
        p.SetDestDirectory(round % 3 == 0 ? "" : "d:\\in");
        p.SetIncomingFileName(header);
        const std::string prefix = p.destDirectory.empty() ? "" : "D:\\IN\\";
        ASSERT_EQ(p.fileName.compare(0, prefix.size(), prefix), 0) << header;
        ASSERT_LE(p.fileName.size(), 79u) << header;
        const std::string rest = p.fileName.substr(prefix.size());
        ASSERT_EQ(rest.find(':'), std::string::npos) << header;
        ASSERT_NE(rest.empty() ? 'x' : rest[0], '\\') << header;
        size_t start = 0;
        // The comparison includes the size so that a trailing separator is caught: for "A\" the
        // second pass starts at 2, equal to the size, and finds an empty component. An empty rest
        // gets one pass, which is why the emptiness check below is guarded.
        while (start <= rest.size()) {
            const size_t end = std::min(rest.find('\\', start), rest.size());
            const std::string part = rest.substr(start, end - start);
            ASSERT_TRUE(part != ".." && part != ".") << header << " -> " << p.fileName;
            if (!rest.empty()) {
                ASSERT_FALSE(part.empty()) << header << " -> " << p.fileName;
            }
            start = end + 1;
        }
        if (!keep) {
            ASSERT_EQ(rest.find('\\'), std::string::npos) << header;
        }
    }
}

TEST(TransferNames, SplitForTheRenameRule) {
    // The base is cut to 8 characters and the extension to the dot and 3 more. Only the last dot
    // counts, and only after the last separator or colon, so "\DIR.X\A" has no extension. The
    // directory keeps its final separator or colon, so the three parts can be joined again without
    // adding anything.
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
        const char* extension;
    } cases[] = {
        {"C:\\IN\\README.TXT", "C:\\IN\\", "README", ".TXT"},
        {"README", "", "README", ""},
        {"C:LONGFILENAME.TEXT", "C:", "LONGFILE", ".TEX"},
        {"\\DIR.X\\A", "\\DIR.X\\", "A", ""},
        {".PROFILE", "", "", ".PRO"},
        {"A.B.C", "", "A.B", ".C"},
    };
    for (const Case& c : cases) {
        const NameParts parts = SplitFileName(c.path);
        EXPECT_EQ(parts.directory, c.directory) << c.path;
        EXPECT_EQ(parts.name, c.name) << c.path;
        EXPECT_EQ(parts.extension, c.extension) << c.path;
    }
}

// ---- creating a received file ----------------------------------------------------------------

TEST_F(TransferFilesTest, ExistingFileRules) {
    // Values other than efReject and efRename overwrite, here 2, 7 and 255. The status has two
    // columns because a rename is only a notice: the display sees it during PrepareWriting, and
    // afterwards the status is 0 again, so a caller does not take it for a failure.
    struct Case {
        uint8_t rule;
        bool exists;
        bool created;           // PrepareWriting opened a file
        const char* written;    // the name the new data goes to
        uint16_t shownStatus;   // what the status display saw during PrepareWriting
        uint16_t status;        // afterwards
    } cases[] = {
        {efReject, false, true, "README.TXT", 0, 0},
        {efReject, true, false, nullptr, 0, kReportedClass + scFileExists},
        {efRename, false, true, "README.TXT", 0, 0},
        {efRename, true, true, "$EADME.TXT", kReportedClass + scFileRenamed, 0},
        {2, true, true, "README.TXT", 0, 0},
        {7, true, true, "README.TXT", 0, 0},
        {255, true, true, "README.TXT", 0, 0},
    };
    for (const Case& c : cases) {
        // A directory for each case, so that a file made by an earlier rule cannot count as the
        // existing one.
        TempDir dir("qmx_protocol_");
        if (c.exists) dir.Write("README.TXT", "the user's own file");
        Calls() = HookCalls{};
        ScriptedProtocol p(port_);
        p.SetStatusHook(RecordStatus);
        p.SetExistingFileRule(c.rule);
        p.fileName = dir.Dos("README.TXT");
        p.PrepareWriting();
        EXPECT_EQ(Program().status, c.status) << int(c.rule) << " " << c.exists;
        EXPECT_EQ(p.fileOpen, c.created);
        EXPECT_EQ(p.workBuffer != nullptr, c.created) << "the buffer lives while the file is open";
        // A refusal must have no effect at all: no display call, no open file and the old content
        // in place.
        if (!c.created) {
            EXPECT_TRUE(Calls().status.empty());
            EXPECT_EQ(dir.Read("README.TXT"), "the user's own file");
            continue;
        }
        ASSERT_EQ(Calls().status.size(), 1u);
        EXPECT_EQ(Calls().status[0].status, c.shownStatus);
        // The rename changes fileName itself, so later steps and the display work with the name
        // the data really goes to.
        EXPECT_EQ(p.fileName, dir.Dos(c.written));
        const std::string data = "new data";
        p.fileOffset = 0;
        EXPECT_TRUE(p.WriteFileBlock(reinterpret_cast<const uint8_t*>(data.data()), 8));
        // WriteFileBlock does not move the offset, so it is set past the 8 bytes before the file
        // is finished.
        p.fileOffset = 8;
        p.FinishWriting();
        EXPECT_EQ(dir.Read(c.written), data);
        if (c.exists && c.rule == efRename) {
            EXPECT_EQ(dir.Read("README.TXT"), "the user's own file");
        }
    }
}

// Another receiver takes the name between the look that found it free and the create: the
// create of a new file fails, the rule is applied to what is there now, and the other
// receiver's file is emptied only where the rule overwrites.
TEST_F(TransferFilesTest, ANameTakenAfterTheLookIsDecidedAgain) {
    // Files services under which the name appears at the first create of a new file.
    class TakenMeanwhile : public ForwardingDosFiles {
    public:
        explicit TakenMeanwhile(TempDir& dir) : ForwardingDosFiles(HostDosFiles()), dir_(dir) {}
        uint16_t CreateNew(std::string_view path, DosHandle& handle) override {
            // The rival file appears inside the create call, after PrepareWriting has found the
            // name free, so this create meets a taken name. The flag limits that to the first
            // call; later ones, such as the create under a new name, are just passed on.
            if (!taken_) dir_.Write("README.TXT", "the other receiver's");
            taken_ = true;
            return next_.CreateNew(path, handle);
        }

    private:
        TempDir& dir_;
        bool taken_ = false;
    };
    struct Case {
        uint8_t rule;
        const char* written;  // the name the new data goes to, null for none
        uint16_t status;
    } cases[] = {
        {efReject, nullptr, kReportedClass + scFileExists},
        {efRename, "$EADME.TXT", 0},
        {2, "README.TXT", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.rule));
        TempDir dir("qmx_protocol_");
        TakenMeanwhile files(dir);
        Program().dosFiles = &files;
        ScriptedProtocol p(port_);
        p.SetExistingFileRule(c.rule);
        p.fileName = dir.Dos("README.TXT");
        p.PrepareWriting();
        // Taken out while the object still exists, as it is local to this round of the loop.
        Program().dosFiles = nullptr;
        EXPECT_EQ(Program().status, c.status);
        EXPECT_EQ(p.fileOpen, c.written != nullptr);
        if (c.written != nullptr) {
            EXPECT_EQ(p.fileName, dir.Dos(c.written));
        }
        // Also called where the rule refused the file and nothing is open, which must do nothing.
        // No data was written in any case, so under the overwriting rule the file ends up empty.
        p.FinishWriting();
        EXPECT_EQ(dir.Read("README.TXT"), c.rule == 2 ? "" : "the other receiver's");
    }
}

// A receive takes at most kBatchFileLimit files; the one after them ends the batch.
TEST_F(TransferFilesTest, ABatchTakesABoundedNumberOfFiles) {
    // Makes the counter public, so that the test can start one short of the limit and need not
    // create that many files.
    struct Counted : ScriptedProtocol {
        using ScriptedProtocol::ScriptedProtocol;
        using ProtocolObject::filesOffered;
    } p(port_);
    p.filesOffered = kBatchFileLimit - 1;
    p.fileName = dir_.Dos("LAST.TXT");
    p.PrepareWriting();
    EXPECT_EQ(Program().status, scOk);
    EXPECT_TRUE(p.fileOpen);
    p.FinishWriting();
    p.fileName = dir_.Dos("ONE_MORE.TXT");
    p.PrepareWriting();
    // ErrorBase is applied so that the comparison is with the plain code, whatever class was added
    // to it. The limit is checked before the create, so the refused file does not come into being.
    EXPECT_EQ(ErrorBase(Program().status), scTableFull);
    EXPECT_FALSE(p.fileOpen);
    EXPECT_FALSE(dir_.Exists("ONE_MORE.TXT"));
}

// The rule tries "$" in place of the first character and then a "$" with a number in place of the
// first two. With README, $EADME and $1ADME taken, the next free name is $2ADME.
TEST_F(TransferFilesTest, RenameNeverOverwritesAnotherFile) {
    dir_.Write("README.TXT", "original");
    dir_.Write("$EADME.TXT", "first rename");
    dir_.Write("$1ADME.TXT", "second rename");
    ScriptedProtocol p(port_);
    p.SetExistingFileRule(efRename);
    p.fileName = dir_.Dos("README.TXT");
    p.PrepareWriting();
    ASSERT_TRUE(p.fileOpen);
    EXPECT_EQ(p.fileName, dir_.Dos("$2ADME.TXT"));
    p.FinishWriting();
    EXPECT_EQ(dir_.Read("$EADME.TXT"), "first rename");
    EXPECT_EQ(dir_.Read("$1ADME.TXT"), "second rename");

    // A name without a base part: "$" cannot go in, the numbered forms can.
    dir_.Write(".TXT", "dot file");
    // The path has to be set again, because the first PrepareWriting left the renamed one in
    // fileName.
    p.fileName = dir_.Dos(".TXT");
    p.PrepareWriting();
    ASSERT_TRUE(p.fileOpen);
    EXPECT_EQ(p.fileName, dir_.Dos("$1.TXT"));
    p.FinishWriting();
    EXPECT_EQ(dir_.Read(".TXT"), "dot file");
}

TEST_F(TransferFilesTest, PrepareWritingFailures) {
    ScriptedProtocol p(port_);
    // The error of the create is passed on as it is, and the buffer obtained for the file must be
    // given back, since FinishWriting is not called for a file that was never opened.
    p.fileName = dir_.Dos("NODIR\\FILE.TXT");
    p.PrepareWriting();
    EXPECT_EQ(Program().status, kDosPathNotFound);
    EXPECT_FALSE(p.fileOpen);
    EXPECT_EQ(p.workBuffer, nullptr);

    // Running out of memory must show before the file is created; in the other order an empty file
    // would be left behind.
    FailAllocationAfter(1);
    p.fileName = dir_.Dos("FILE.TXT");
    p.PrepareWriting();
    EXPECT_EQ(Program().status, scInsufficientMemory);
    EXPECT_FALSE(p.fileOpen);
    EXPECT_FALSE(dir_.Exists("FILE.TXT"));

    DosFaultShim shim;
    Program().dosFiles = &shim;
    // A failing create does not always mean that the name is taken. Access denied has to come out
    // as itself and not send the existing file rule into action.
    shim.FailNth(DosCall::Create, 1, kDosAccessDenied);
    p.PrepareWriting();
    EXPECT_EQ(Program().status, kDosAccessDenied);
    EXPECT_FALSE(p.fileOpen);
    EXPECT_EQ(p.workBuffer, nullptr);
}

// ---- the file buffer -----------------------------------------------------------------------

TEST_F(TransferFilesTest, ReadingGivesTheFileAndPadsTheLastBlock) {
    // The lengths lie on and next to the points where blocks and buffer loads end: 8191, 8192 and
    // 8193 stand around one load of 8192 bytes, and 65536 is a multiple of it.
    for (size_t length : {0u, 1u, 100u, 128u, 1000u, 8191u, 8192u, 8193u, 20000u, 65536u}) {
        for (uint16_t block : {128, 1000, 1024, 8192}) {
            for (uint8_t fill : {0x1A, 0x00}) {
                // Set before the file is read, because ReadAll compares the padding with this same
                // field.
                Program().blockFillChar = fill;
                const std::string content = Pattern(length, static_cast<uint32_t>(length));
                dir_.Write("SEND.BIN", content);
                ScriptedProtocol p(port_);
                p.fileName = dir_.Dos("SEND.BIN");
                p.PrepareReading();
                ASSERT_EQ(Program().status, 0);
                ASSERT_TRUE(p.fileOpen);
                EXPECT_EQ(p.fileSize, static_cast<int32_t>(length));
                int blocks = 0;
                const std::string data = ReadAll(p, block, blocks);
                EXPECT_EQ(data.size(), content.size()) << length << " in blocks of " << block;
                EXPECT_EQ(FirstDifference(data, content), std::string::npos)
                    << length << " in blocks of " << block;
                // The end is seen when it lies in the buffer: a file that ends exactly where
                // a buffer load ends needs one more call, which answers Size 0.
                const size_t expected = length % kFileBufferBytes == 0
                                            ? length / block + 1
                                            : (length + block - 1) / block;
                // The count is only predictable when blocks fill a load evenly, so 1000 is left
                // out. For example 1000 bytes in blocks of 128 need (1000 + 127) / 128 = 8, while
                // 8192 bytes in blocks of 1024 need 8 + 1 = 9. An empty file counts as one block
                // of size 0.
                if (kFileBufferBytes % block == 0) {
                    EXPECT_EQ(blocks, static_cast<int>(expected)) << length << "/" << block;
                }
                p.FinishReading();
                EXPECT_FALSE(p.fileOpen);
                EXPECT_EQ(p.workBuffer, nullptr);
            }
        }
    }
}

TEST_F(TransferFilesTest, HundredByteFileInA128ByteBlock) {
    const std::string content = Pattern(100);
    dir_.Write("A.BIN", content);
    for (uint8_t fill : {0x1A, 0x20}) {
        Program().blockFillChar = fill;
        ScriptedProtocol p(port_);
        p.fileName = dir_.Dos("A.BIN");
        p.PrepareReading();
        uint8_t block[128];
        uint16_t size = 128;
        p.fileOffset = 0;
        // One call both delivers the data and reports the end: 128 goes in as the room, 100 comes
        // back, and the other 28 bytes are fill.
        EXPECT_TRUE(p.ReadFileBlock(block, size));
        EXPECT_EQ(size, 100);
        EXPECT_EQ(std::memcmp(block, content.data(), 100), 0);
        EXPECT_EQ(std::count(block + 100, block + 128, fill), 28);
        p.FinishReading();
    }
}

TEST_F(TransferFilesTest, ResumedReadingFromAnOddOffsetSendsNoFill) {
    // A resumed file is read from where the receiver stands, so the buffer loads are not
    // aligned with the blocks and the last block straddles the end of a load that already
    // holds the end of the file.
    struct Case {
        // The first case leaves 8600 - 500 = 8100 bytes: seven full blocks of 1024 and a last one
        // of 932. If that one came back with size 1024, 92 bytes of fill would pass for file data.
        size_t length;
        int32_t start;
        uint16_t block;
    } cases[] = {{8600, 500, 1024}, {8191, 0, 1000}, {20000, 12345, 1024}, {9000, 1, 8192},
                 {16500, 300, 256}};
    for (const Case& c : cases) {
        const std::string content = Pattern(c.length, c.start);
        dir_.Write("RESUME.BIN", content);
        ScriptedProtocol p(port_);
        p.fileName = dir_.Dos("RESUME.BIN");
        p.PrepareReading();
        int blocks = 0;
        const std::string data = ReadAll(p, c.block, blocks, c.start);
        // The length is checked on its own because FirstDifference gives only a position, and
        // surplus fill is easier to recognise from the two sizes.
        EXPECT_EQ(data.size(), c.length - c.start) << c.length << " from " << c.start;
        EXPECT_EQ(FirstDifference(data, content.substr(c.start)), std::string::npos)
            << c.length << " from " << c.start;
        p.FinishReading();
    }
}

TEST_F(TransferFilesTest, ReadingGoesBackAndForward) {
    const std::string content = Pattern(30000);
    dir_.Write("B.BIN", content);
    ScriptedProtocol p(port_);
    p.fileName = dir_.Dos("B.BIN");
    p.PrepareReading();
    // Positions a streaming sender asks for: forward, back after an error, a resume jump,
    // and blocks that straddle the end of what the buffer holds (its tail is kept).
    const int32_t positions[] = {0,    1024,  2048, 9000, 1024, 2048, 25000, 29000,
                                 100,  7900,  8924, 9948, 16700, 17724, 29500};
    for (int32_t at : positions) {
        uint8_t block[1024];
        uint16_t size = 1024;
        p.fileOffset = at;
        const bool last = p.ReadFileBlock(block, size);
        // Near the end fewer bytes are left than a block holds: 1000 at 29000 and 500 at 29500.
        // The comparison below covers only these, so it does not read past the content.
        const size_t expected = std::min<size_t>(1024, content.size() - at);
        EXPECT_EQ(size, last ? expected : 1024u) << at;
        EXPECT_EQ(last, at + 1024 >= 30000) << at;
        EXPECT_EQ(std::memcmp(block, content.data() + at, expected), 0) << at;
    }
    p.FinishReading();
}

TEST_F(TransferFilesTest, PrepareReadingFailuresAndFacts) {
    ScriptedProtocol p(port_);
    p.SetStatusHook(RecordStatus);
    // An object without a name gives the same status as one whose file is missing. Neither attempt
    // calls the status display, which the empty record below confirms.
    p.PrepareReading();
    EXPECT_EQ(Program().status, scFileNotFound);
    p.fileName = dir_.Dos("MISSING.BIN");
    p.PrepareReading();
    EXPECT_EQ(Program().status, scFileNotFound);
    EXPECT_EQ(p.workBuffer, nullptr);
    EXPECT_TRUE(Calls().status.empty());

    dir_.Write("C.BIN", Pattern(4321));
    p.fileName = dir_.Dos("C.BIN");
    // The failure hits one allocation only: the same call succeeds right after it without anything
    // being reset, and the object is usable again after the failed attempt.
    FailAllocationAfter(1);
    p.PrepareReading();
    EXPECT_EQ(Program().status, scInsufficientMemory);
    EXPECT_FALSE(p.fileOpen);

    p.PrepareReading();
    ASSERT_TRUE(p.fileOpen);
    EXPECT_EQ(p.fileSize, 4321);
    EXPECT_NE(p.fileDateTime, 0u);
    // This one entry belongs to the successful call, so the three failures before it have shown
    // nothing.
    EXPECT_EQ(Calls().status.size(), 1u);
    p.PrepareReading();  // already open: nothing more
    EXPECT_EQ(Calls().status.size(), 1u);
    p.FinishReading();
    // Finishing a second time must do nothing, so that cleanup code can call it without asking
    // whether the file is still open.
    p.FinishReading();
    EXPECT_FALSE(p.fileOpen);
}

TEST_F(TransferFilesTest, ReadErrorEndsTheFile) {
    dir_.Write("D.BIN", Pattern(20000));
    DosFaultShim shim;
    Program().dosFiles = &shim;
    ScriptedProtocol p(port_);
    p.fileName = dir_.Dos("D.BIN");
    p.PrepareReading();
    // One load of 8192 bytes serves eight blocks of 1024, so the ninth call is the first that
    // needs the second read.
    shim.FailNth(DosCall::Read, 2, kDosDeviceReadError);
    uint8_t block[1024];
    uint16_t size = 1024;
    int calls = 0;
    bool last = false;
    // A read error is returned as the last block with size 0, which ends this loop just like a
    // normal end of file. A caller must therefore look at the status before it takes the file as
    // complete.
    for (p.fileOffset = 0; !last; p.fileOffset += 1024) {
        size = 1024;
        last = p.ReadFileBlock(block, size);
        ++calls;
    }
    EXPECT_EQ(calls, 9) << "the second refill fails";
    EXPECT_EQ(Program().status, kDosDeviceReadError);
    EXPECT_EQ(size, 0);
    p.FinishReading();
}

TEST_F(TransferFilesTest, WritingRoundTripIncludingResends) {
    for (uint16_t block : {128, 1024, 8192}) {
        for (size_t length : {0u, 100u, 8192u, 8193u, 50000u}) {
            const std::string content = Pattern(length, block);
            ScriptedProtocol p(port_);
            p.fileName = dir_.Dos("RECV.BIN");
            // The file of the previous round is still there under the same name, so the
            // overwriting rule is needed to open it again.
            p.SetExistingFileRule(2);
            p.PrepareWriting();
            ASSERT_TRUE(p.fileOpen);
            // Write everything, with a wrong copy of some blocks first that a resend
            // from an earlier position then corrects.
            p.fileOffset = 0;
            bool resent = false;
            while (static_cast<size_t>(p.fileOffset) < length) {
                const size_t n = std::min<size_t>(block, length - p.fileOffset);
                std::string data = content.substr(p.fileOffset, n);
                // With blocks of 1024 the wrong copy goes to 3072, the offset moves to 4096 and
                // then back to 2048, so the blocks at 2048 and 3072 are written again with the
                // right bytes. Waiting for three blocks keeps the offset from going below zero.
                // With blocks of 8192 the position gone back to lies further behind than the
                // buffer reaches, so the correction must also work on data already in the file.
                if (!resent && p.fileOffset >= 3 * block) {
                    const std::string wrong(n, '\x55');
                    ASSERT_TRUE(p.WriteFileBlock(reinterpret_cast<const uint8_t*>(wrong.data()),
                                                  static_cast<uint16_t>(n)));
                    p.fileOffset += static_cast<int32_t>(n);
                    p.fileOffset -= 2 * block;  // the peer goes back two blocks
                    resent = true;
                    continue;
                }
                ASSERT_TRUE(p.WriteFileBlock(reinterpret_cast<const uint8_t*>(data.data()),
                                              static_cast<uint16_t>(n)));
                p.fileOffset += static_cast<int32_t>(n);
            }
            p.FinishWriting();
            EXPECT_FALSE(p.fileOpen);
            EXPECT_EQ(p.workBuffer, nullptr);
            // The size is that of the data as corrected; bytes that were sent twice must not be
            // counted twice.
            EXPECT_EQ(p.fileSize, static_cast<int32_t>(length));
            EXPECT_EQ(FirstDifference(dir_.Read("RECV.BIN"), content), std::string::npos)
                << length << " in blocks of " << block;
        }
    }
}

TEST_F(TransferFilesTest, HoldDuringWriteBracketsEveryBufferFlushButTheLast) {
    for (bool hold : {false, true}) {
        ScriptedProtocol p(port_, hold ? opHoldDuringWrite : 0);
        p.fileName = dir_.Dos("HOLD.BIN");
        p.SetExistingFileRule(2);
        p.PrepareWriting();
        // Events from before the first block do not belong to the test, so the record starts empty
        // here.
        port_.rtsEvents.clear();
        const std::string content = Pattern(20000);
        for (p.fileOffset = 0; p.fileOffset < 20000;) {
            const uint16_t n = static_cast<uint16_t>(std::min<int32_t>(1000, 20000 - p.fileOffset));
            ASSERT_TRUE(
                p.WriteFileBlock(reinterpret_cast<const uint8_t*>(content.data()) + p.fileOffset, n));
            p.fileOffset += n;
        }
        // 20000 bytes in 1000-byte blocks: the buffer is written at 8000 and at 16000.
        const std::vector<bool> expected =
            hold ? std::vector<bool>{false, true, false, true} : std::vector<bool>{};
        // One pair, false then true, belongs to each flush. A ninth block of 1000 bytes no longer
        // fits in 8192, so 8000 bytes go out each time, and the remaining 4000 are left for
        // FinishWriting.
        EXPECT_EQ(port_.rtsEvents, expected);
        p.FinishWriting();
        EXPECT_EQ(port_.rtsEvents, expected) << "the final write at close is not held";
        EXPECT_EQ(FirstDifference(dir_.Read("HOLD.BIN"), content), std::string::npos);
    }
}

TEST_F(TransferFilesTest, WriteFailures) {
    ScriptedProtocol p(port_);
    uint8_t block[1024] = {};
    // Nothing has been prepared yet, so the call must refuse the block by its status and not touch
    // a missing buffer.
    EXPECT_FALSE(p.WriteFileBlock(block, 1024));
    EXPECT_EQ(Program().status, scFileNotOpen);

    struct Case {
        const char* id;
        bool shortWrite;
        uint16_t code;
    } cases[] = {{"short write", true, scDiskFull}, {"write error", false, kDosDeviceWriteError}};
    for (const Case& c : cases) {
        DosFaultShim shim;
        Program().dosFiles = &shim;
        p.fileName = dir_.Dos("FAIL.BIN");
        p.SetExistingFileRule(2);
        p.PrepareWriting();
        ASSERT_TRUE(p.fileOpen);
        if (c.shortWrite) {
            // A short write is not an error to DOS: the call succeeds and only the count is
            // smaller than asked. The writer has to compare the two and turn the difference into
            // scDiskFull.
            shim.ShortWriteNth(1, 100);
        } else {
            shim.FailNth(DosCall::Write, 1, kDosDeviceWriteError);
        }
        bool failed = false;
        int blocks = 0;
        // Eight blocks of 1024 fill the buffer without touching the disk, so the error only comes
        // out with the ninth. The counter includes the failing call, and the limit of 20 ends the
        // loop if no failure shows.
        for (p.fileOffset = 0; !failed && blocks < 20; ++blocks) {
            failed = !p.WriteFileBlock(block, 1024);
            if (!failed) p.fileOffset += 1024;
        }
        EXPECT_TRUE(failed) << c.id;
        EXPECT_EQ(blocks, 9) << c.id << ": the first buffer write fails";
        EXPECT_EQ(Program().status, c.code) << c.id;
        // After a failed write the file is still open and has to be closed. This runs before the
        // pointer is reset, so the close goes through the same shim as the create.
        p.FinishWriting();
        EXPECT_FALSE(p.fileOpen);
        Program().dosFiles = nullptr;
    }
}

TEST_F(TransferFilesTest, WritePositionsTheBufferCannotReachAreRefused) {
    ScriptedProtocol p(port_);
    p.fileName = dir_.Dos("GUARD.BIN");
    p.PrepareWriting();
    uint8_t block[8192] = {};
    // Accepting this position would leave the 9000 bytes before it undefined. The refusal leaves
    // the file open and usable, as the block written at 0 afterwards shows.
    p.fileOffset = 9000;  // beyond what the buffer holds, without the data before it
    EXPECT_FALSE(p.WriteFileBlock(block, 1024));
    EXPECT_EQ(Program().status, scProgrammingError);
    p.fileOffset = 0;
    EXPECT_TRUE(p.WriteFileBlock(block, 8192));
    p.fileOffset = 8192;
    p.FinishWriting();
    EXPECT_EQ(p.fileSize, 8192);
}

// ---- the file check --------------------------------------------------------------------------

TEST_F(TransferFilesTest, FileCrc32CoversTheFirstLimitBytes) {
    const std::string content = Pattern(20000);
    dir_.Write("CRC.BIN", content);
    auto crcOf = [&](size_t n) {
        // The expected value is what UpdateCrc32 returns from a start of all ones. FileCrc32 must
        // return the same, without a further inversion on top.
        return UpdateCrc32(reinterpret_cast<const uint8_t*>(content.data()), n, 0xFFFFFFFFu);
    };
    // A limit of 0 means the whole file, and one beyond the end, such as 50000, covers just the
    // 20000 bytes there are. 8192 and 8193 check that a limit holds both at the edge of a buffer
    // load and one byte into the next.
    struct Case {
        uint32_t limit;
        size_t covered;
    } cases[] = {{0, 20000}, {1, 1}, {8192, 8192}, {8193, 8193}, {19999, 19999}, {20000, 20000},
                 {50000, 20000}};
    for (const Case& c : cases) {
        ScriptedProtocol p(port_);
        EXPECT_EQ(p.FileCrc32(dir_.Dos("CRC.BIN"), c.limit), crcOf(c.covered)) << c.limit;
        EXPECT_EQ(Program().status, 0);
    }

    ScriptedProtocol p(port_);
    // On failure the method returns the object's blockCheck, so a recognisable value is planted
    // there. The result alone does not show a failure; the status does.
    p.blockCheck = 0x12345678;
    EXPECT_EQ(p.FileCrc32(dir_.Dos("NONE.BIN"), 0), 0x12345678u);
    EXPECT_EQ(Program().status, kReportedClass + kDosFileNotFound);
    FailAllocationAfter(1);
    EXPECT_EQ(p.FileCrc32(dir_.Dos("CRC.BIN"), 0), 0x12345678u);
    EXPECT_EQ(Program().status, kReportedClass + scInsufficientMemory);
}

}  // namespace
}  // namespace qmx::test

namespace qmx::test {
namespace {

// Fail the Nth call of each file service in turn: every run either reports a failure or
// leaves exactly the right data, never a wrong file reported as good.
TEST_F(TransferFilesTest, FileServiceFaultSweepNeverGivesWrongDataAsGood) {
    const std::string content = Pattern(30000, 99);
    dir_.Write("SWEEP.SRC", content);
    const DosCall kinds[] = {DosCall::Open,     DosCall::Create,      DosCall::Read,
                             DosCall::Write,    DosCall::Seek,        DosCall::Close,
                             DosCall::FileSize, DosCall::GetFileTime};
    int faultsThatFired = 0;
    for (DosCall kind : kinds) {
        // Eight kinds with six positions each make 48 runs. A position that is never reached
        // leaves the run without a fault, and then both halves must come out right.
        for (uint32_t nth = 1; nth <= 6; ++nth) {
            const std::string id =
                "call kind " + std::to_string(static_cast<int>(kind)) + " #" + std::to_string(nth);
            DosFaultShim shim;
            Program().dosFiles = &shim;
            // Reader and writer share this shim, so the one fault may strike in either half, and
            // the other half then has to work normally.
            shim.FailNth(kind, nth, kDosGeneralFailure);

            // Send side: read the source in 1024-byte blocks, going back once.
            ScriptedProtocol reader(port_);
            reader.fileName = dir_.Dos("SWEEP.SRC");
            reader.PrepareReading();
            bool readFailed = Program().status != 0 || !reader.fileOpen;
            std::string sent;
            bool wentBack = false;
            uint8_t block[1024];
            for (reader.fileOffset = 0; !readFailed;) {
                uint16_t size = 1024;
                const bool last = reader.ReadFileBlock(block, size);
                // Checked before the data is used and before the last flag is looked at, because a
                // read error is also reported as the last block.
                if (Program().status != 0) {
                    readFailed = true;
                    break;
                }
                // At 12288, after twelve blocks, the block just read is dropped and the collected
                // data is cut to 4096, so that its length equals the new offset again. The flag is
                // needed because the offset passes 12288 a second time.
                if (!wentBack && reader.fileOffset == 12288) {
                    wentBack = true;
                    reader.fileOffset = 4096;  // the receiver asked for an earlier position
                    sent.resize(4096);
                    continue;
                }
                sent.append(reinterpret_cast<const char*>(block), size);
                if (last) break;
                reader.fileOffset += size;
            }
            // Called whether or not the opening succeeded. Its status is not counted as a read
            // failure, since the data has been collected by then; only the release of the buffer
            // is checked.
            reader.FinishReading();
            EXPECT_EQ(reader.workBuffer, nullptr) << id;
            if (!readFailed) {
                EXPECT_EQ(FirstDifference(sent, content), std::string::npos) << id;
            }

            // Receive side: write what arrives, with one resend from an earlier position.
            ScriptedProtocol writer(port_);
            writer.fileName = dir_.Dos("SWEEP.DST");
            writer.SetExistingFileRule(2);
            writer.PrepareWriting();
            bool writeFailed = Program().status != 0 || !writer.fileOpen;
            bool resent = false;
            for (writer.fileOffset = 0; !writeFailed && writer.fileOffset < 30000;) {
                const uint16_t n =
                    static_cast<uint16_t>(std::min<int32_t>(1024, 30000 - writer.fileOffset));
                if (!writer.WriteFileBlock(
                        reinterpret_cast<const uint8_t*>(content.data()) + writer.fileOffset, n)) {
                    writeFailed = true;
                    break;
                }
                writer.fileOffset += n;
                // After twenty blocks the writer goes back to 10240 and sends ten of them again
                // with the same content, so a fault can also strike while earlier data is being
                // rewritten.
                if (!resent && writer.fileOffset == 20480) {
                    resent = true;
                    writer.fileOffset = 10240;
                }
            }
            // The rest of the buffer only reaches the file here, so a fault in this last step has
            // to count as a failure too. Without the check on the status a file cut short would be
            // compared as if it were good.
            if (writer.fileOpen) {
                writer.FinishWriting();
                writeFailed = writeFailed || Program().status != 0;
            }
            // Whatever the fault was, even one in the close itself, the object must end up without
            // an open file or a buffer.
            EXPECT_FALSE(writer.fileOpen) << id;
            EXPECT_EQ(writer.workBuffer, nullptr) << id;
            if (!writeFailed) {
                EXPECT_EQ(FirstDifference(dir_.Read("SWEEP.DST"), content), std::string::npos)
                    << id;
            }
            // Counts runs and not faults: a run adds one at most, even if both halves failed.
            faultsThatFired += (readFailed || writeFailed) ? 1 : 0;
            // The shim ends with this round, so the pointer must not outlive it.
            Program().dosFiles = nullptr;
        }
    }
    // Without a lower bound the sweep would also pass if no fault were ever reached and each run
    // were simply free of errors.
    EXPECT_GT(faultsThatFired, 20) << "the sweep must reach the calls it fails";
}

}  // namespace
}  // namespace qmx::test
