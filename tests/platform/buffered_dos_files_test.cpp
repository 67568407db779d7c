#include "platform/buffered_dos_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "platform/dos_files.h"
#include "protocol/protocol_fixture.h"
#include "testing/dos_files_fault.h"

namespace qmx::test {
namespace {

// The engine's own file layer (ProtocolObject's reading and writing) over the buffers, over
// a shim that counts what reaches the host's files and can make a write come up short.
class BufferedFilesTest : public ProtocolTest {
protected:
    void TearDown() override {
        Program().dosFiles = nullptr;
        ProtocolTest::TearDown();
    }

    // Installs buffers of `bytes` (0: none, the engine's own calls go to the host).
    void Use(uint32_t bytes, bool buffered) {
        buffers_.reset();
        if (buffered) {
            buffers_ = std::make_unique<BufferedDosFiles>(below_, bytes);
            Program().dosFiles = buffers_.get();
        } else {
            Program().dosFiles = &below_;
        }
    }

    // Sends the file as a transmitter reads it, in 1024-byte blocks.
    std::string SendAll(const std::string& name) {
        ScriptedProtocol p(port_);
        p.fileName = dir_.Dos(name);
        p.PrepareReading();
        EXPECT_EQ(Program().status, 0);
        std::string data;
        uint8_t block[1024];
        for (p.fileOffset = 0;;) {
            uint16_t size = sizeof block;
            const bool last = p.ReadFileBlock(block, size);
            EXPECT_EQ(Program().status, 0);
            data.append(reinterpret_cast<const char*>(block), size);
            if (last || Program().status != 0) break;
            p.fileOffset += size;
        }
        p.FinishReading();
        return data;
    }

    // Receives `content` in 1024-byte blocks, going back two blocks once (a resend after an
    // error) when `resend`. Answers false at the first block the file layer refuses.
    bool ReceiveAll(const std::string& name, const std::string& content, bool resend = true) {
        ScriptedProtocol p(port_);
        p.fileName = dir_.Dos(name);
        p.SetExistingFileRule(2);
        p.PrepareWriting();
        EXPECT_TRUE(p.fileOpen);
        bool wentBack = !resend;
        bool ok = true;
        for (p.fileOffset = 0; static_cast<size_t>(p.fileOffset) < content.size() && ok;) {
            const size_t n = std::min<size_t>(1024, content.size() - p.fileOffset);
            ok = p.WriteFileBlock(reinterpret_cast<const uint8_t*>(content.data()) + p.fileOffset,
                                  static_cast<uint16_t>(n));
            p.fileOffset += static_cast<int32_t>(n);
            if (!wentBack && p.fileOffset >= 40 * 1024) {
                p.fileOffset -= 2 * 1024;
                wentBack = true;
            }
        }
        p.FinishWriting();
        return ok;
    }

    TempDir dir_{"qmx_buffered_"};
    DosFaultShim below_;
    std::unique_ptr<BufferedDosFiles> buffers_;
};

TEST_F(BufferedFilesTest, TheFileIsReadAndWrittenInCallsOfTheBufferSize) {
    const std::string content = Pattern(1'000'003);
    dir_.Write("SEND.BIN", content);
    struct Row {
        const char* what;
        bool buffered;
        uint32_t bytes;
        uint32_t reads;   // data reads, and the one that finds the end
        uint32_t writes;  // at most
    };
    // Writes: one per buffer, and one more where the resend goes back (the whole file: what
    // came before the resend, the block the engine held, the rest).
    const Row rows[] = {
        {"the engine's own 8 KiB", false, 0, 123, 124},
        {"-B 65536", true, 65536, 17, 17},
        {"-B 1000 (less than the engine's 8 KiB)", true, 1000, 1001, 124},
        {"-B 65539 (odd)", true, 65539, 17, 17},
        {"auto: the whole file", true, BufferedDosFiles::kWholeFile, 2, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Use(row.bytes, row.buffered);
        const uint32_t readsBefore = below_.Calls(DosCall::Read);
        EXPECT_TRUE(SendAll("SEND.BIN") == content);
        const uint32_t reads = below_.Calls(DosCall::Read) - readsBefore;
        EXPECT_GE(reads, row.reads);
        EXPECT_LE(reads, row.reads + 1);

        const uint32_t writesBefore = below_.Calls(DosCall::Write);
        EXPECT_TRUE(ReceiveAll("RECV.BIN", content));
        EXPECT_TRUE(dir_.Read("RECV.BIN") == content);
        EXPECT_LE(below_.Calls(DosCall::Write) - writesBefore, row.writes);
    }
}

TEST_F(BufferedFilesTest, OddSizesArriveExact) {
    for (uint32_t bytes : {1000u, 4097u, 65539u, BufferedDosFiles::kWholeFile}) {
        for (size_t length : {0u, 1u, 1023u, 8193u, 65537u, 131'071u}) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes per call, file of " +
                         std::to_string(length));
            Use(bytes, true);
            const std::string content = Pattern(length, static_cast<uint32_t>(length) + bytes);
            dir_.Write("SEND.BIN", content);
            EXPECT_TRUE(SendAll("SEND.BIN") == content);
            EXPECT_TRUE(ReceiveAll("RECV.BIN", content));
            EXPECT_TRUE(dir_.Read("RECV.BIN") == content);
        }
    }
}

TEST_F(BufferedFilesTest, AFullDiskMidFileIsReportedAndLeavesATruePrefix) {
    const std::string content = Pattern(300'000);
    struct Row {
        const char* what;
        uint32_t nthWrite;   // which write below comes up short
        uint32_t stored;     // and what it stores
        bool seenAtAWrite;   // the block that caused it is refused
    };
    const Row rows[] = {
        {"first buffer, partly", 1, 1000, true},
        {"first buffer, nothing", 1, 0, true},
        {"third buffer", 3, 12345, true},
        // 300000 bytes are 4 buffers and a tail: the tail goes at the close.
        {"the tail at the end", 5, 100, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Use(65536, true);
        below_.Disarm();
        below_.ShortWriteNth(row.nthWrite, row.stored);
        const bool whole = ReceiveAll("RECV.BIN", content, false);
        const std::string kept = dir_.Read("RECV.BIN");
        EXPECT_LT(kept.size(), content.size());
        EXPECT_TRUE(kept == content.substr(0, kept.size())) << "the file is not a prefix";
        if (row.seenAtAWrite) {
            EXPECT_FALSE(whole);
            EXPECT_EQ(ErrorBase(Program().status), scDiskFull);
            EXPECT_EQ(buffers_->LateWriteFailure(), "");
        } else {
            EXPECT_TRUE(whole);
            EXPECT_NE(buffers_->LateWriteFailure().find("RECV.BIN: up to "), std::string::npos);
        }
        below_.Disarm();
    }
}

TEST_F(BufferedFilesTest, HeldBytesGoBeforeTheTimeIsSetAndBeforeAReadOfTheFile) {
    Use(65536, true);
    DosHandle h = kNoDosHandle;
    ASSERT_EQ(DosFiles().Create(dir_.Dos("T.BIN"), h), kDosOk);
    const std::string content = Pattern(5000);
    uint32_t written = 0;
    ASSERT_EQ(DosFiles().Write(h, content.data(), 5000, written), kDosOk);
    EXPECT_EQ(written, 5000u);
    EXPECT_EQ(below_.Calls(DosCall::Write), 0u) << "5000 bytes are held";
    const uint32_t packed = HostTimeToDosPacked(1'000'000'000);
    ASSERT_EQ(DosFiles().SetFileTime(h, packed), kDosOk);
    int64_t position = 0;
    ASSERT_EQ(DosFiles().Seek(h, 100, soStart, position), kDosOk);
    char back[10] = {};
    uint32_t got = 0;
    ASSERT_EQ(DosFiles().Read(h, back, sizeof back, got), kDosOk);
    EXPECT_EQ(std::string(back, got), content.substr(100, 10));
    ASSERT_EQ(DosFiles().Close(h), kDosOk);
    EXPECT_EQ(dir_.Read("T.BIN"), content);
    ASSERT_EQ(DosFiles().Open(dir_.Dos("T.BIN"), omRead, h), kDosOk);
    uint32_t now = 0;
    DosFiles().GetFileTime(h, now);
    EXPECT_EQ(now, packed) << "a write after the time was set moved it";
    DosFiles().Close(h);
}

}  // namespace
}  // namespace qmx::test
