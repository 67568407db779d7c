// YMODEM between our own transmitter and receiver on the simulated line, and its headers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

#include "common/dates_paths.h"
#include "platform/dos_files.h"
#include "xy_sim.h"

namespace qmx {
namespace {

using namespace test;

// One file of the test batch: what is sent, and the size and time expected on both ends.
struct BatchFile {
    std::string name;
    size_t size;
    int64_t mtime;  // even seconds: DOS keeps times in steps of two
};

// The sizes sit at block edges: below one 1024-byte block, empty, exactly one block, one byte over
// a 128-byte block, and a long run of blocks. The order matters: tests pair log entries with files
// by index, and the carrier loss test needs BIG.BIN to be last.
const std::vector<BatchFile> kBatch = {
    {"README.TXT", 1000, 1600000000},
    {"EMPTY.DAT", 0, 1600000002},
    {"EXACT.BIN", 1024, 1600000004},
    {"ODD.BIN", 129, 1600000006},
    {"BIG.BIN", 300000, 1600000008},
};

struct YmodemRun {
    SimRunResult result;
    uint16_t txStatus = 0, rxStatus = 0;
    std::vector<LogEntry> txLog, rxLog;
    ProtocolKind rxKind = pkYmodem;
    std::string traces;
    int32_t txUnread = 0;  // characters the receiver sent that the sender never read
};

// With `senderHangsUp` the sender drops the line once its last byte has reached the far
// side, as a sender program does that exits after its closing header.
YmodemRun RunBatch(const TempDir& dir, const std::vector<std::string>& names, bool txG, bool rxG,
                   const SimLineConfig& line, uint64_t limit = Seconds(3600),
                   bool senderHangsUp = false) {
    YmodemRun run;
    SimPair pair(line);
    std::unique_ptr<YmodemProtocol> tx(pair.On(0, [&] { return YmodemProtocol::Init(pair.port(0), true, txG); }));
    std::unique_ptr<YmodemProtocol> rx(pair.On(1, [&] { return YmodemProtocol::Init(pair.port(1), true, rxG); }));
    EXPECT_TRUE(tx && rx);
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back((dir / "out" / n).string());
    auto list = pair.On(0, [&] {
        tx->SetLogHook(RecordLog);
        tx->SetStateTrace(RecordTrace);
        return std::make_unique<SendList>(*tx, paths);
    });
    pair.On(1, [&] {
        rx->SetLogHook(RecordLog);
        rx->SetStateTrace(RecordTrace);
        rx->SetDestDirectory((dir / "in").string());
        return 0;
    });
    std::function<int()> sender = TransmitSteps(*tx);
    if (senderHangsUp) {
        sender = [&pair, steps = sender, finished = false]() mutable -> int {
            if (!finished) {
                const int r = steps();
                if (r != srDone) return r;
                finished = true;
            }
            if (pair.port(0).OutputCount() > 0 || pair.line().MicrosToNextEvent() != UINT64_MAX)
                return srIdle;
            pair.line().DropCarrier();
            return srDone;
        };
    }
    run.result = pair.Run(sender, ReceiveSteps(*rx), limit);
    run.txStatus = pair.side(0).state.status;
    run.rxStatus = pair.side(1).state.status;
    run.txLog = pair.side(0).log;
    run.rxLog = pair.side(1).log;
    run.rxKind = rx->GetProtocolKind();
    run.traces = pair.Traces();
    const SimDirectionStats& back = pair.line().Stats(SimLine::kBToA);
    run.txUnread = static_cast<int32_t>(back.bytesAccepted - back.bytesDelivered) +
                   pair.On(0, [&] { return static_cast<int32_t>(pair.port(0).InputCount()); });
    list.reset();
    return run;
}

// Fills dir/out with the files of kBatch, makes an empty dir/in and appends the names in batch
// order. A test that adds a name of its own does so afterwards.
void MakeBatch(const TempDir& dir, std::vector<std::string>& names) {
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "in");
    // Seeds run from 11 to 15, one per file, so data stored under the wrong name would show up in
    // the comparison.
    uint32_t seed = 11;
    for (const auto& f : kBatch) {
        WriteFile(dir / "out" / f.name, RandomBytes(f.size, seed++));
        SetMtime(dir / "out" / f.name, f.mtime);
        names.push_back(f.name);
    }
}

TEST(YmodemSim, BatchArrivesWithTheSendersSizesAndTimes) {
    struct Case {
        const char* name;
        bool txG, rxG;
        ProtocolKind rxKind;
    } cases[] = {
        {"ymodem", false, false, pkYmodem},
        {"ymodem-g", true, true, pkYmodemG},
        {"sender follows a G receiver", false, true, pkYmodemG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> names;
        MakeBatch(dir, names);
        YmodemRun run = RunBatch(dir, names, c.txG, c.rxG, SimLineConfig{});
        ASSERT_TRUE(run.result.bothDone) << run.traces;
        EXPECT_EQ(run.txStatus, scOk);
        EXPECT_EQ(run.rxStatus, scOk);
        EXPECT_EQ(run.rxKind, c.rxKind);
        // The receiver's ACK of the closing block was read: a receiver writing it to a line
        // we had already closed would die of it.
        EXPECT_EQ(run.txUnread, 0);
        ASSERT_EQ(run.rxLog.size(), 2 * kBatch.size());
        ASSERT_EQ(run.txLog.size(), 2 * kBatch.size());
        for (size_t i = 0; i < kBatch.size(); ++i) {
            const auto& f = kBatch[i];
            SCOPED_TRACE(f.name);
            EXPECT_EQ(run.txLog[2 * i + 1].kind, lkTransmitOk);
            EXPECT_EQ(run.rxLog[2 * i].kind, lkReceiveStart);
            EXPECT_EQ(run.rxLog[2 * i + 1].kind, lkReceiveOk);
            EXPECT_EQ(run.rxLog[2 * i + 1].name, UpperCaseString((dir / "in").string()) + "\\" + f.name);
            EXPECT_EQ(run.rxLog[2 * i + 1].size, static_cast<int32_t>(f.size));  // no padding
            EXPECT_EQ(run.txLog[2 * i + 1].size, static_cast<int32_t>(f.size));
            const fs::path got = dir / "in" / f.name;
            ASSERT_TRUE(fs::exists(got));
            EXPECT_EQ(ReadFile(got), ReadFile(dir / "out" / f.name));
            EXPECT_EQ(Mtime(got), f.mtime);
        }
    }
}

// Checks the header block byte by byte, first with a date and then without one, on the same
// object.
TEST(YmodemSim, HeaderOfReadmeTxtDated1980) {
    SimPair pair(SimLineConfig{});
    std::unique_ptr<YmodemProtocol> y(pair.On(0, [&] { return YmodemProtocol::Init(pair.port(0), false, false); }));
    ASSERT_TRUE(y);
    y->fileSize = 1000;
    // A packed DOS date and time: the high word 0x0021 holds year 0 (counted from 1980), month 1
    // and day 1, and the low word is midnight.
    y->fileDateTime = 0x00210000;  // 1980-01-01 00:00:00
    pair.On(0, [&] { y->BuildHeader("README.TXT"); return 0; });
    // The literal is split after \0 because "\01000" would be read as the octal escape \010
    // followed by "00". The date is in octal seconds since 1970: 2263523000 octal is 315532800,
    // the start of 1980.
    const char expected[] = "readme.txt\0" "1000 002263523000";
    EXPECT_EQ(y->blockLength, 128);
    EXPECT_EQ(y->blockStartChar, kSoh);
    // sizeof counts the literal's closing zero, so the comparison also covers the byte after the
    // date. The loop below then checks the rest of the 128 bytes for leftovers.
    EXPECT_EQ(std::memcmp(y->headerBuffer, expected, sizeof expected), 0);
    for (size_t i = sizeof expected; i < 128; ++i) EXPECT_EQ(y->headerBuffer[i], 0) << i;

    // The second header goes into the buffer that still holds the first, longer in its date, so
    // this also shows that old bytes are cleared.
    y->fileDateTime = 0;
    pair.On(0, [&] { y->BuildHeader("C:\\DATA\\README.TXT"); return 0; });
    const char full[] = "c:/data/readme.txt\0" "1000";
    EXPECT_EQ(std::memcmp(y->headerBuffer, full, sizeof full), 0);
    // This is index 24, where the first header had a digit of its date; a buffer not cleared would
    // still show it.
    EXPECT_EQ(y->headerBuffer[sizeof full], 0);  // no date without a date
}

TEST(YmodemSim, TheHeaderCarriesTheNameAloneInLowerCase) {
    TempDir dir;
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "in");
    WriteFile(dir / "out" / "Mixed.Txt", RandomBytes(10, 1));
    SimLineConfig line;
    // DeliveredBytes reads the line's trace, which has to be switched on before the SimPair is
    // built from this configuration.
    line.trace = true;
    SimPair pair(line);
    std::unique_ptr<YmodemProtocol> tx(pair.On(0, [&] { return YmodemProtocol::Init(pair.port(0), false, false); }));
    std::unique_ptr<YmodemProtocol> rx(pair.On(1, [&] { return YmodemProtocol::Init(pair.port(1), false, false); }));
    auto list = pair.On(0, [&] {
        return std::make_unique<SendList>(*tx, std::vector<std::string>{(dir / "out" / "Mixed.Txt").string()});
    });
    pair.On(1, [&] { rx->SetDestDirectory((dir / "in").string()); return 0; });
    auto result = pair.Run(TransmitSteps(*tx), ReceiveSteps(*rx), Seconds(600));
    ASSERT_TRUE(result.bothDone);
    // The header went out in lower case with the name alone; it arrives upper-cased.
    const auto sent = DeliveredBytes(pair.line(), true);
    using namespace std::string_literals;
    // The pattern is the start of block 0: SOH, number 0, its complement 0xFF, then name and size.
    // The split after \x00 keeps the hex escape from swallowing the digits "10", and the s suffix
    // keeps the length past the embedded zero.
    EXPECT_TRUE(Contains(sent, "\x01\x00\xFFmixed.txt\x00" "10 "s));
    // BuildHeader writes directory separators as forward slashes, so a path that slipped through
    // would show as "out/".
    EXPECT_FALSE(Contains(sent, "out/"));
    EXPECT_TRUE(fs::exists(dir / "in" / "MIXED.TXT"));
    EXPECT_EQ(ReadFile(dir / "in" / "MIXED.TXT"), ReadFile(dir / "out" / "Mixed.Txt"));
}

// A header block's data as the receiver finds it after the check.
struct HeaderCase {
    const char* id;
    std::string data;  // up to 128 bytes, zero-filled after
    // Handed to SetOptions before parsing; opKeepPathIn decides whether the sender's directories
    // survive.
    uint16_t options;
    bool endOfBatch;
    std::string name;  // relative to the destination, "" when not looked at
    int32_t size;
    uint32_t time;
};

// Feeds header data straight to ParseHeader, without a transfer, and checks the fields it sets for
// the file to come.
TEST(YmodemSim, ReceivedHeadersAreReadAndTheirNamesKeptInTheDestination) {
    using namespace std::string_literals;
    // Sizes are decimal and dates octal, which is why the expected 013757542165u is written as an
    // octal literal too. A bad field counts as 0 as a whole: "12x4" gives size 0, not 12, and
    // "9999" is no octal number, so the time is 0 while the size 3 before it stands.
    const HeaderCase cases[] = {
        {"end of batch", ""s, 0, true, "", 0, 0},
        {"name size date", "readme.txt\0" "1000 002263523000"s, 0, false, "README.TXT", 1000, 315532800},
        {"lrzsz extras after the date", "a.bin\0" "5 13757542165 100644 0 1 5"s, 0, false, "A.BIN", 5,
         013757542165u},
        {"no date", "a.bin\0" "77"s, 0, false, "A.BIN", 77, 0},
        {"no size", "a.bin\0"s + std::string(1, '\0'), 0, false, "A.BIN", 0, 0},
        {"size not decimal", "a.bin\0" "12x4 0"s, 0, false, "A.BIN", 0, 0},
        {"bad date", "a.bin\0" "3 9999"s, 0, false, "A.BIN", 3, 0},
        {"sender's directories dropped", "sub/file.zip\0" "1"s, 0, false, "FILE.ZIP", 1, 0},
        {"path kept below the destination", "sub/file.zip\0" "1"s, opKeepPathIn, false, "SUB\\FILE.ZIP",
         1, 0},
        {"parent steps dropped", "../../etc/passwd\0" "1"s, 0, false, "PASSWD", 1, 0},
        {"parent steps kept out", "../../etc/passwd\0" "1"s, opKeepPathIn, false, "ETC\\PASSWD", 1, 0},
        {"root and drive kept out", "c:/etc/passwd\0" "1"s, opKeepPathIn, false, "ETC\\PASSWD", 1, 0},
    };
    SimPair pair(SimLineConfig{});
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.id);
        // A new object for each case, so that no name, size or option carries over from the one
        // before.
        std::unique_ptr<YmodemProtocol> y(pair.On(1, [&] { return YmodemProtocol::Init(pair.port(1), false, false); }));
        ASSERT_TRUE(y);
        pair.On(1, [&] {
            y->SetDestDirectory("D:\\IN");
            y->SetOptions(c.options);
            // The copy below covers just the case's own bytes, so the zeros set here end the last
            // field. In the first case no bytes are copied, and the zero at the front is what
            // marks the end of the batch.
            std::memset(y->headerBuffer, 0, kHeaderBufferBytes);
            std::memcpy(y->headerBuffer, c.data.data(), c.data.size());
            // The length of a header block. ParseHeader raises it to 1024 for the data blocks when
            // a file follows, which is checked below.
            y->blockLength = 128;
            const bool end = y->ParseHeader();
            EXPECT_EQ(end, c.endOfBatch);
            // A malformed size or date is not an error: the status stays scOk and the file is
            // still taken.
            EXPECT_EQ(Program().status, scOk);
            if (!end) {
                EXPECT_EQ(y->GetFileName(), "D:\\IN\\" + c.name);
                EXPECT_EQ(y->fileSize, c.size);
                EXPECT_EQ(y->declaredSize, c.size);
                EXPECT_EQ(y->declaredTime, c.time);
                EXPECT_EQ(y->blockLength, 1024);
                EXPECT_EQ(y->checkKind, ckCrc16);
            }
            return 0;
        });
    }
}

TEST(YmodemSim, AReceivedFileIsCutToTheDeclaredSizeOnlyWhenItIsPadding) {
    struct Case {
        size_t written;
        int32_t declared;
        size_t expected;
    } cases[] = {
        {1024, 1000, 1000},  // the padding of the last block goes
        {1024, 0, 1024},     // no size declared: kept
        {2048, 1000, 2048},  // a whole block more than declared is not padding
        {1000, 1024, 1000},  // a shorter file keeps its length
        {1024, 1024, 1024},
    };
    TempDir dir;
    SimPair pair(SimLineConfig{});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + " declared " + std::to_string(c.declared));
        WriteFile(dir / "F.BIN", RandomBytes(c.written, 4));
        std::unique_ptr<YmodemProtocol> y(pair.On(1, [&] { return YmodemProtocol::Init(pair.port(1), false, false); }));
        pair.On(1, [&] {
            // The file as a receiver holds it when its last block has been taken.
            y->fileName = (dir / "F.BIN").string();
            EXPECT_EQ(DosFiles().Open(y->fileName, omReadWrite, y->workFile), kDosOk);
            y->fileOpen = true;
            y->declaredSize = c.declared;
            y->declaredTime = 1700000000;
            Program().status = scEndOfFile;
            y->FinishWriting();
            EXPECT_EQ(Program().status, scEndOfFile);
            EXPECT_FALSE(y->fileOpen);
            return 0;
        });
        EXPECT_EQ(fs::file_size(dir / "F.BIN"), c.expected);
        EXPECT_EQ(Mtime(dir / "F.BIN"), 1700000000);
    }
}

TEST(YmodemSim, AnExistingFileIsKeptAndTheNewOneRenamed) {
    TempDir dir;
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "in");
    // The two files differ in size and in data, so an overwritten, appended or swapped file would
    // be noticed.
    const auto fresh = RandomBytes(500, 1), old = RandomBytes(300, 2);
    WriteFile(dir / "out" / "README.TXT", fresh);
    WriteFile(dir / "in" / "README.TXT", old);
    YmodemRun run = RunBatch(dir, {"README.TXT"}, false, false, SimLineConfig{});
    ASSERT_TRUE(run.result.bothDone);
    EXPECT_EQ(run.rxStatus, scOk);
    EXPECT_EQ(ReadFile(dir / "in" / "README.TXT"), old);
    // The new file gives way: the first character of its name becomes $, and the old file keeps
    // both its name and its data.
    EXPECT_EQ(ReadFile(dir / "in" / "$EADME.TXT"), fresh);
}

TEST(YmodemSim, AnEmptyListEndsTheSenderWithoutAnyHeader) {
    TempDir dir;
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "in");
    SimPair pair(SimLineConfig{});
    std::unique_ptr<YmodemProtocol> tx(pair.On(0, [&] { return YmodemProtocol::Init(pair.port(0), false, false); }));
    std::unique_ptr<YmodemProtocol> rx(pair.On(1, [&] { return YmodemProtocol::Init(pair.port(1), false, false); }));
    auto list = pair.On(0, [&] { return std::make_unique<SendList>(*tx, std::vector<std::string>{}); });
    pair.On(1, [&] { rx->SetDestDirectory((dir / "in").string()); return 0; });
    auto result = pair.Run(TransmitSteps(*tx), ReceiveSteps(*rx), Seconds(600));
    ASSERT_TRUE(result.bothDone);
    EXPECT_EQ(pair.side(0).state.status, scOk);
    // Not even a closing header was handed to the line, although the receiver was asking for one.
    EXPECT_EQ(pair.line().Stats(SimLine::kAToB).bytesAccepted, 0u);
    // The receiver, offered nothing, gives up on its time-outs.
    EXPECT_EQ(ErrorBase(pair.side(1).state.status), scTimeout);
}

TEST(YmodemSim, AFileThatCannotBeOpenedIsSkippedAndTheBatchGoesOn) {
    TempDir dir;
    std::vector<std::string> names;
    MakeBatch(dir, names);
    // The missing name goes in second, after README.TXT, so four files still have to follow the
    // failed open.
    names.insert(names.begin() + 1, "MISSING.BIN");
    YmodemRun run = RunBatch(dir, names, false, false, SimLineConfig{});
    ASSERT_TRUE(run.result.bothDone);
    EXPECT_EQ(run.txStatus, scOk);
    // The receiver never hears of the missing file: its log holds two entries for each real file
    // and nothing more.
    EXPECT_EQ(run.rxLog.size(), 2 * kBatch.size());
    for (const auto& f : kBatch) EXPECT_EQ(ReadFile(dir / "in" / f.name), ReadFile(dir / "out" / f.name));
}

TEST(YmodemSim, LostCarrierMidBatchEndsBothSidesWithTheFileLoggedFailed) {
    for (bool g : {false, true}) {
        SCOPED_TRACE(g ? "G" : "plain");
        TempDir dir;
        std::vector<std::string> names;
        MakeBatch(dir, names);
        SimLineConfig line;
        // A G sender does not wait for an ACK after each block and gets to BIG.BIN sooner, hence
        // the earlier drop. Changing the sizes in kBatch or the line's speed may move these times
        // out of that file.
        line.carrierLossAtMicros = static_cast<int64_t>(Seconds(g ? 9 : 12));  // within BIG.BIN
        YmodemRun run = RunBatch(dir, names, g, g, line, Seconds(600));
        ASSERT_TRUE(run.result.bothDone) << run.traces;
        EXPECT_EQ(ErrorBase(run.txStatus), scCancelRequested);
        EXPECT_EQ(ErrorBase(run.rxStatus), scCancelRequested);
        // back() on an empty log would be undefined, so the test stops here if nothing was logged.
        ASSERT_FALSE(run.rxLog.empty());
        EXPECT_EQ(run.rxLog.back().kind, lkReceiveFail);
        EXPECT_EQ(run.txLog.back().kind, lkTransmitFail);
        EXPECT_EQ(run.rxLog.back().name, UpperCaseString((dir / "in").string()) + "\\BIG.BIN");
        // The files before it arrived whole.
        for (size_t i = 0; i + 1 < kBatch.size(); ++i)
            EXPECT_EQ(ReadFile(dir / "in" / kBatch[i].name), ReadFile(dir / "out" / kBatch[i].name));
        // Both sides must notice the loss within two seconds of virtual time, rather than sit
        // through their time-outs.
        EXPECT_LT(run.result.elapsedMicros, Seconds(g ? 11 : 14));
    }
}

// A sender that missed our acknowledgement of a file's last EOT takes the start character for
// the next header as a bad reply and sends EOT again until it hears ACK (lrzsz sb does so
// with G). That EOT is the end of the file already taken, not of the batch: acknowledged, and
// the next file still comes. Ending the batch there would report it received without it.
TEST(YmodemSim, AnEotAgainBeforeTheNextHeaderIsAcknowledgedAndTheBatchGoesOn) {
    using namespace std::string_literals;
    using A = SenderAction;
    // The positions are kind, number, seed, damage, chain, length, offset and header text. Perform
    // sends block number 0 for a header whatever the number field says.
    const A headerA{A::kHeader, 0, 0, false, false, 128, 0, "a.bin\0" "128"s};
    const A headerB{A::kHeader, 0, 0, false, false, 128, 0, "b.bin\0" "128"s};
    // A header without text is 128 zeros, the end of the batch. none uses up one character heard
    // without answering it, as a sender does with the ACK that comes before a start character.
    const A end{A::kHeader}, none{A::kNothing}, eot{A::kEot};
    A eotUntilAck{A::kEot};
    // Each reply other than ACK brings this EOT again. The ACK ends the repeating and is then
    // passed on to the next action, so a none has to follow to absorb it.
    eotUntilAck.untilAck = true;
    struct Row {
        const char* id;
        bool useG;
        std::vector<SenderAction> actions;
        // Everything the receiver sends, in order. In the plain row the header is acknowledged and
        // then C asks for data: C A, C A for the block, A for the EOT, C for the next header, A
        // for the repeated EOT, and C again. With G neither header nor block gets an ACK, so the
        // block chains straight into its EOT.
        std::string heard;
    } rows[] = {
        {"ymodem", false,
         {headerA, none, {A::kBlock, 1, 7}, eot, none, eotUntilAck, none, headerB, none,
          {A::kBlock, 1, 8}, eot, none, end},
         "CACAACACACAACA"},
        {"ymodem-g", true,
         {headerA, {A::kBlock, 1, 7, false, true}, eot, none, eotUntilAck, none, headerB,
          {A::kBlock, 1, 8, false, true}, eot, none, end},
         "GGAGAGGAGA"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        TempDir dir;
        SimPair pair(SimLineConfig{});
        std::unique_ptr<YmodemProtocol> rx(pair.On(1, [&] { return YmodemProtocol::Init(pair.port(1), false, row.useG); }));
        ASSERT_TRUE(rx);
        pair.On(1, [&] {
            rx->SetLogHook(RecordLog);
            rx->SetStateTrace(RecordTrace);
            rx->SetDestDirectory(dir.str());
            return 0;
        });
        ScriptedSender peer(pair.port(0), row.actions, true);
        auto result = RunScripted(pair, peer, *rx, Seconds(600));
        ASSERT_TRUE(result.bothDone) << pair.Traces();
        EXPECT_EQ(pair.side(1).state.status, scOk) << pair.Traces();
        // The exact string also shows that the repeated EOT got a single ACK followed by a fresh
        // request, with no NAK or cancel.
        EXPECT_EQ(peer.heard, row.heard) << pair.Traces();
        // Two files make four entries, so the repeated EOT was not logged as a file of its own.
        ASSERT_EQ(pair.side(1).log.size(), 4u) << pair.Traces();
        EXPECT_EQ(pair.side(1).log[1].kind, lkReceiveOk);
        EXPECT_EQ(pair.side(1).log[3].kind, lkReceiveOk);
        // The header declares 128 bytes and the block carries 128, so the file must match with no
        // padding to strip.
        EXPECT_EQ(ReadFile(dir / "A.BIN"), ScriptedSender::Data(7));
        EXPECT_EQ(ReadFile(dir / "B.BIN"), ScriptedSender::Data(8));
    }
}

// YMODEM cannot skip a file: one the receiver refuses for its name (a name of no file, the
// accept hook, the existing-file rule) is logged skipped with the reason in the status word,
// its blocks are taken into nothing, and the next file of the batch still comes. With G too.
TEST(YmodemSim, AFileRefusedForItsNameIsTakenIntoNothingAndTheBatchGoesOn) {
    using namespace std::string_literals;
    using A = SenderAction;
    const A headerB{A::kHeader, 0, 0, false, false, 128, 0, "b.bin\0" "128"s};
    const A end{A::kHeader}, none{A::kNothing}, eot{A::kEot};
    struct Row {
        const char* id;
        const char* name;
        bool useG;
        bool reject;  // efReject, an A.BIN there
        bool hookRefuses;
        uint16_t why;
    } rows[] = {
        {"a name of nothing", "..", false, false, false, scNoFilename},
        {"a name of nothing, G", "C:", true, false, false, scNoFilename},
        {"the existing-file rule", "a.bin", false, true, false, scFileExists},
        {"the accept hook", "a.bin", false, false, true, scFileRejected},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        TempDir dir;
        if (row.reject) WriteFile(dir / "A.BIN", RandomBytes(10, 1));
        const A headerA{A::kHeader, 0, 0, false, false, 128, 0, row.name + "\0" "2000"s};
        std::vector<SenderAction> script;
        if (row.useG) {
            script = {headerA, {A::kBlock, 1, 7, false, true, 1024}, {A::kBlock, 2, 7, false, true, 1024},
                      eot, none, headerB, {A::kBlock, 1, 8, false, true}, eot, none, end};
        } else {
            script = {headerA, none, {A::kBlock, 1, 7, false, false, 1024},
                      {A::kBlock, 2, 7, false, false, 1024}, eot, none, headerB, none,
                      {A::kBlock, 1, 8}, eot, none, end};
        }
        SimPair pair(SimLineConfig{});
        std::unique_ptr<YmodemProtocol> rx(pair.On(1, [&] { return YmodemProtocol::Init(pair.port(1), false, row.useG); }));
        ASSERT_TRUE(rx);
        pair.On(1, [&] {
            rx->SetLogHook(RecordLog);
            rx->SetDestDirectory(dir.str());
            if (row.reject) rx->SetExistingFileRule(efReject);
            if (row.hookRefuses)
                rx->SetAcceptFileHook([](ProtocolObject& p) { return p.offeredName != "a.bin"; });
            return 0;
        });
        ScriptedSender peer(pair.port(0), script, true);
        auto result = RunScripted(pair, peer, *rx, Seconds(600));
        ASSERT_TRUE(result.bothDone) << pair.Traces();
        EXPECT_EQ(pair.side(1).state.status, scOk) << pair.Traces();
        EXPECT_EQ(peer.heard.find('X'), std::string::npos) << "cancelled: " << peer.heard;
        const auto& log = pair.side(1).log;
        ASSERT_EQ(log.size(), 4u) << pair.Traces();
        EXPECT_EQ(log[1].kind, lkReceiveSkip);
        EXPECT_EQ(ErrorBase(log[1].status), row.why);
        EXPECT_EQ(log[3].kind, lkReceiveOk);
        EXPECT_EQ(ReadFile(dir / "B.BIN"), ScriptedSender::Data(8));
        // Nothing of the refused file was written anywhere.
        const size_t entries = static_cast<size_t>(
            std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
        EXPECT_EQ(entries, row.reject ? 2u : 1u);
        if (row.reject) {
            EXPECT_EQ(ReadFile(dir / "A.BIN"), RandomBytes(10, 1));
        }
    }
}

// The receiver waits the protocol delay before each header request: at the start and after
// each file. The delay counts whole ticks and its timer runs out once the counter has moved
// past it, but a delay of 0 is no delay: the request follows the acknowledgement at once.
TEST(YmodemSim, ProtocolDelayComesBeforeEachHeaderRequestAndZeroIsNone) {
    using namespace std::string_literals;
    using A = SenderAction;
    // The length of a PC timer tick in whole microseconds: 92,000,000 / 1675 gives 54925, or about
    // 18.2 ticks a second.
    const uint64_t tickMicros = 1'000'000ull * 92 / 1675;
    for (const uint8_t delay : {0, 1, 9}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        TempDir dir;
        SimPair pair(SimLineConfig{});
        std::unique_ptr<YmodemProtocol> rx(pair.On(1, [&] { return YmodemProtocol::Init(pair.port(1), false, false); }));
        ASSERT_TRUE(rx);
        pair.On(1, [&] {
            // Set inside On(1) so that it applies to the receiver's side, and before the run,
            // because the very first request already waits for it.
            Program().protocolDelay = delay;
            rx->SetDestDirectory(dir.str());
            return 0;
        });
        ScriptedSender peer(pair.port(0),
                            {{A::kHeader, 0, 0, false, false, 128, 0, "a.bin\0" "128"s},
                             {A::kNothing}, {A::kBlock, 1, 7}, {A::kEot}, {A::kNothing},
                             {A::kHeader}},
                            true);
        // heardAt holds absolute virtual times, so the start is noted here and subtracted.
        const uint64_t start = ClockMicros();
        auto result = RunScripted(pair, peer, *rx, Seconds(60));
        ASSERT_TRUE(result.bothDone) << pair.Traces();
        EXPECT_EQ(ReadFile(dir / "A.BIN"), ScriptedSender::Data(7));
        // The start, the header's and the block's ACK, the EOT's ACK, the next request.
        ASSERT_EQ(peer.heard, "CACAACA") << pair.Traces();
        const uint64_t first = peer.heardAt[0] - start;
        const uint64_t afterFile = peer.heardAt[5] - peer.heardAt[4];
        if (delay == 0) {
            // Nothing between but the character's time on the line.
            EXPECT_LT(first, 1000u);
            EXPECT_LT(afterFile, 1000u);
        } else {
            for (const uint64_t waited : {first, afterFile}) {
                // The wait may begin anywhere within a tick, so it lasts between delay and delay +
                // 1 ticks: 54925 to 109850 microseconds for 1, and 494325 to 549250 for 9. The
                // extra 1000 covers the character's time on the line.
                EXPECT_GT(waited, delay * tickMicros);
                EXPECT_LE(waited, (delay + 1) * tickMicros + 1000);
            }
        }
    }
}

// The closing header is the sender's last word: one that hangs up right after it (lrzsz sb
// exits at once) has sent a whole batch, and the header taken in whole is not lost with the
// carrier that drops before it is judged.
TEST(YmodemSim, ASenderHangingUpRightAfterItsClosingHeaderHasSentAWholeBatch) {
    for (bool g : {false, true}) {
        SCOPED_TRACE(g ? "G" : "plain");
        TempDir dir;
        std::vector<std::string> names;
        MakeBatch(dir, names);
        // The last argument makes the sender drop the carrier as soon as the closing header has
        // been delivered, so the receiver's final ACK finds nobody there.
        YmodemRun run = RunBatch(dir, names, g, g, SimLineConfig{}, Seconds(600), true);
        ASSERT_TRUE(run.result.bothDone) << run.traces;
        EXPECT_EQ(run.txStatus, scOk);
        // The lost carrier must not replace the good status: the receiver has to judge the closing
        // header before it reports the loss.
        EXPECT_EQ(run.rxStatus, scOk) << run.traces;
        ASSERT_EQ(run.rxLog.size(), 2 * kBatch.size());
        for (size_t i = 0; i < kBatch.size(); ++i) {
            EXPECT_EQ(run.rxLog[2 * i + 1].kind, lkReceiveOk);
            EXPECT_EQ(ReadFile(dir / "in" / kBatch[i].name), ReadFile(dir / "out" / kBatch[i].name));
        }
    }
}

// YMODEM answers the first EOT at once, so a damaged block start read as EOT would end a file
// short; seed 8 did so before an EOT short of the header's size was refused.
TEST(YmodemSim, BatchesOverAFaultyLineEndCorrectOrLoggedFailed) {
    int succeeded = 0;
    for (int seed = 1; seed <= 8; ++seed) {
        TempDir dir;
        std::vector<std::string> names;
        MakeBatch(dir, names);
        SimLineConfig line;
        // Each run gets its own fixed fault pattern, so a failing seed can be run again with the
        // same result.
        line.seed = static_cast<uint64_t>(seed) * 97;
        for (SimDirectionConfig* d : {&line.aToB, &line.bToA}) {
            d->lineBufferBytes = 16;
            // The batch is about 302,000 bytes, or 2.4 million bits, so some 12 flipped bits can
            // be expected per run in the data direction, and fewer in the replies.
            d->faults.bitErrorRate = 5e-6;
        }
        // Plain YMODEM at both ends, since G does not send damaged blocks again and would give up
        // at the first error.
        YmodemRun run = RunBatch(dir, names, false, false, line);
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_TRUE(run.result.bothDone) << run.traces;
        // Every file logged as received is right; a failure ends the batch there.
        for (size_t i = 0; i + 1 < run.rxLog.size(); i += 2) {
            // Entries come in pairs, so entry i belongs to file i / 2: entries 4 and 5 are
            // EXACT.BIN. If that file failed, the log must end with six entries.
            const std::string name = kBatch[i / 2].name;
            if (run.rxLog[i + 1].kind == lkReceiveOk)
                EXPECT_TRUE(ReadFile(dir / "in" / name) == ReadFile(dir / "out" / name)) << name << " got " << ReadFile(dir / "in" / name).size() << " sent " << ReadFile(dir / "out" / name).size() << "\n" << run.traces;
            else
                EXPECT_EQ(i + 2, run.rxLog.size()) << "nothing after a failed file";
        }
        // A receiver that reports success must have logged the whole batch; an early end with a
        // good status would be a silent loss.
        if (run.rxStatus == scOk) {
            EXPECT_EQ(run.rxLog.size(), 2 * kBatch.size());
            ++succeeded;
        }
    }
    // Without this floor the test would also pass if each run ended in a logged failure. Half of
    // the eight seeds must get the whole batch through.
    EXPECT_GE(succeeded, 4);
}

// A line that goes dead for 50 ms at a random moment in every 2 s, both ways at once: a block
// is cut, both sides wait, and the receiver's NAK and the sender's own retry cross. The
// sender once answered that NAK with the block a third time and from then on took each ACK
// for the block after the one it answered, until the receiver met a wrong block number.
// The start characters in the rest of a cut block each began a block of their own, each
// refused, and the receiver waited out the whole block wait for a block cut short.
SimLineConfig DropoutLine(uint64_t seed) {
    SimLineConfig line;
    line.seed = seed;
    std::mt19937_64 rng(seed);
    std::vector<SimWindow> windows;
    constexpr uint64_t kPeriod = 2'000'000, kLength = 50'000;
    for (uint64_t at = 0; at < 600'000'000; at += kPeriod)
        windows.push_back({at + rng() % (kPeriod - kLength), kLength});
    line.aToB.faults.dropouts = windows;
    line.bToA.faults.dropouts = windows;
    return line;
}

TEST(YmodemSim, DropoutsCostTimeButNeverTheBatch) {
    // The batch takes 27 s on a clean line. A cut block is asked for again once the line is
    // quiet (1 s), not after the 5 s block wait: these seeds took 115 to 165 s that way.
    struct Row {
        uint64_t seed;
        double maxSeconds;
    };
    const Row rows[] = {{1, 80}, {2, 80}, {3, 80}, {4, 80}, {5, 80}};
    for (const Row& row : rows) {
        SCOPED_TRACE("seed " + std::to_string(row.seed));
        TempDir dir;
        std::vector<std::string> names;
        MakeBatch(dir, names);
        YmodemRun run = RunBatch(dir, names, false, false, DropoutLine(row.seed));
        ASSERT_TRUE(run.result.bothDone) << run.traces;
        EXPECT_EQ(run.txStatus, scOk);
        EXPECT_EQ(run.rxStatus, scOk);
        ASSERT_EQ(run.rxLog.size(), 2 * kBatch.size());
        for (const auto& f : kBatch)
            EXPECT_TRUE(ReadFile(dir / "in" / f.name) == ReadFile(dir / "out" / f.name)) << f.name;
        EXPECT_LE(run.result.elapsedMicros / 1e6, row.maxSeconds);
    }
}

}  // namespace
}  // namespace qmx
