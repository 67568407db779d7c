/*
 * Drives the base class through ScriptedProtocol, whose steps answer from a list, so loops, status
 * display, cancelling and counters are checked without a real protocol on a line. Hooks record
 * into the shared Calls(), and the class under test reports through Program().status, so a test
 * sets or clears both before the call it measures. The fixture gives each of its tests a new
 * program state, empty Calls() and a virtual clock that moves only when told to. The name tables
 * and octal conversions are plain functions and run without the fixture.
 */
#include "protocol/protocol_object.h"

#include <gtest/gtest.h>

#include "platform/serial_driver.h"
#include "protocol_fixture.h"
#include "testing/test_entry.h"

namespace qmx::test {
namespace {

using ProtocolObjectTest = ProtocolTest;

TEST_F(ProtocolObjectTest, ConstructionSetsTheDefaultsAndTheLineSpeed) {
    // A leftover code, so that the 0 expected below can only come from the constructor.
    Program().status = 1234;
    // The speed must be set before construction, because the constructor derives actualCps from
    // it: 19200 bps at ten bits a character is 1920.
    port_.rec.baud = 19200;
    ScriptedProtocol p(port_, 0x0005);
    EXPECT_EQ(Program().status, 0);
    EXPECT_EQ(&p.port, &port_);
    EXPECT_EQ(p.options, 0x0005);
    EXPECT_EQ(p.actualCps, 1920);
    EXPECT_EQ(p.handshakeWait, 182);
    EXPECT_EQ(p.handshakeRetryLimit, 10);
    EXPECT_EQ(p.blockLength, 128);
    EXPECT_EQ(p.transferTimeout, 1092);
    EXPECT_EQ(p.statusInterval, 91);
    EXPECT_EQ(p.eotNaks, 1);
    EXPECT_EQ(p.checkKind, ckNone);
    EXPECT_EQ(p.existingFileRule, efReject);
    EXPECT_FALSE(p.fileOpen);
    EXPECT_FALSE(p.forceStatus);
    EXPECT_EQ(p.statusDepth, 0);
    EXPECT_EQ(p.nextFileHook, &NextFileByMask);
    EXPECT_TRUE(p.acceptFileHook(p));
    EXPECT_TRUE(p.fileName.empty() && p.searchMask.empty() && p.destDirectory.empty());
}

TEST_F(ProtocolObjectTest, SettersKeepTheirRules) {
    ScriptedProtocol p(port_, 0x0002);
    // A zero argument leaves its setting alone. Wait and retry limit are judged separately, so
    // (364, 0) changes only the wait, and the later (0, 3) only the limit and keeps 364.
    p.SetHandshake(0, 0);
    EXPECT_EQ(p.handshakeWait, 182);
    EXPECT_EQ(p.handshakeRetryLimit, 10);
    p.SetHandshake(364, 0);
    EXPECT_EQ(p.handshakeWait, 364);
    EXPECT_EQ(p.handshakeRetryLimit, 10);
    p.SetHandshake(0, 3);
    EXPECT_EQ(p.handshakeWait, 364);
    EXPECT_EQ(p.handshakeRetryLimit, 3);

    p.SetOptions(0xFFFF);
    EXPECT_EQ(p.options, 0x1FFF);  // E000h never through SetOptions
    // The 8K option lies in the bits SetOptions cannot reach, so only a constructor can turn it
    // on, and a later SetOptions must not turn it off.
    ScriptedProtocol z(port_, opZmodem8K);
    z.SetOptions(opHoldDuringWrite);
    EXPECT_EQ(z.options, opZmodem8K | opHoldDuringWrite);  // the constructor's bit stays

    p.SetActualBps(115200);
    EXPECT_EQ(p.actualCps, 11520);
    p.SetOverhead(5, 1000);
    EXPECT_EQ(p.blockOverhead, 5);
    EXPECT_EQ(p.turnaroundDelay, 1000);
    p.SetExistingFileRule(7);
    EXPECT_EQ(p.existingFileRule, 7);
}

TEST(ProtocolTables, NamesAndCheckTexts) {
    // Indexed by the enum's value, so the order matters, and the table needs an entry for each
    // kind below kProtocolKindCount.
    const char* names[] = {"Xmodem", "XmodemCRC", "Xmodem1K", "Xmodem1KG", "Ymodem", "YmodemG",
                           "Zmodem", "Kermit", "Ascii", "UserProt1", "UserProt2", "UserProt3"};
    for (int k = 0; k < kProtocolKindCount; ++k) {
        EXPECT_EQ(ProtocolName(static_cast<ProtocolKind>(k)), names[k]) << k;
        EXPECT_LE(ProtocolName(static_cast<ProtocolKind>(k)).size(), 10u);
    }
    // The first value past the table: an unknown kind gives an empty name and does not read beyond
    // the end.
    EXPECT_EQ(ProtocolName(static_cast<ProtocolKind>(12)), "");
    // The texts are padded to nine characters, trailing blanks included. An unknown kind keeps
    // that width too, as the last check asks.
    const char* checks[] = {"No check ", "Checksum ", "Checksum2", "Crc16    ", "Crc32    ",
                            "CrcKermit"};
    for (int k = 0; k < kCheckKindCount; ++k) {
        EXPECT_EQ(CheckKindText(static_cast<CheckKind>(k)), checks[k]) << k;
    }
    EXPECT_EQ(CheckKindText(static_cast<CheckKind>(9)).size(), 9u);
}

// ---- the step loops ----------------------------------------------------------------------

TEST_F(ProtocolObjectTest, LoopsRunStepsUntilDoneAndDoUserWorkOnlyWhenIdle) {
    for (bool transmit : {true, false}) {
        Calls() = HookCalls{};
        ScriptedProtocol p(port_);
        p.SetUserHook(RecordUser);
        // The srWorking after srDone is a trap: a loop that ran on would count a seventh step. The
        // three srIdle entries account for the three user calls.
        p.script = {srWorking, srIdle, srWorking, srIdle, srIdle, srDone, srWorking};
        transmit ? p.Transmit() : p.Receive();
        EXPECT_EQ(p.prepared, 1);
        EXPECT_EQ(p.steps, 6u) << "the loop ends at the first srDone";
        EXPECT_EQ(Calls().user, 3);
    }
}

// Input the protocol has taken from the port and not yet used would still be in the driver's
// buffer for a reader of single characters: the idle wait, which waits for the line, is left
// out then, and the user work is not.
TEST_F(ProtocolObjectTest, IdleStepsHoldingInputDoNotWaitForTheLine) {
    for (bool transmit : {true, false}) {
        Calls() = HookCalls{};
        ScriptedProtocol p(port_);
        p.SetUserHook(RecordUser);
        p.script = {srIdle, srIdle, srWorking, srIdle, srIdle, srDone};
        // Read by step: the idle steps are numbers 1, 2, 4 and 5, holding true, false, true,
        // false, so two of them wait while all four do user work. Step 3 holds input but is not
        // idle, so it counts for neither.
        p.held = {true, false, true, true, false, false};
        // The wait counter is not reset between runs, so only its growth is compared.
        const uint64_t before = IdleWaitCalls();
        transmit ? p.Transmit() : p.Receive();
        EXPECT_EQ(IdleWaitCalls() - before, 2u) << "only the idle steps holding nothing wait";
        EXPECT_EQ(Calls().user, 4);
    }
}

TEST_F(ProtocolObjectTest, LoopsDoNotStepWhenThePreparationFailed) {
    for (bool transmit : {true, false}) {
        ScriptedProtocol p(port_);
        // The preparation reports failure only through the status word. The loop has to look at it
        // before the first step and leave the code there for the caller.
        p.prepareStatus = scFileNotFound;
        p.script = {srWorking, srDone};
        transmit ? p.Transmit() : p.Receive();
        EXPECT_EQ(p.steps, 0u);
        EXPECT_EQ(Program().status, scFileNotFound);
    }
}

// ---- status display ----------------------------------------------------------------------

TEST_F(ProtocolObjectTest, NestedStatusStartsOnceAndEndsOnce) {
    ScriptedProtocol p(port_);
    p.SetStatusHook(RecordStatus);
    p.EndStatus();  // nothing open: no call
    EXPECT_TRUE(Calls().status.empty());
    p.BeginStatus();
    p.BeginStatus();
    p.EndStatus();
    p.EndStatus();
    // One EndStatus more than there were BeginStatus calls: the depth stays at 0 and the hook is
    // not called a second time with ending set.
    p.EndStatus();
    ASSERT_EQ(Calls().status.size(), 4u);
    // Pairs of starting and ending. Only the outermost begin and end carry a flag; the inner pair
    // reaches the hook as plain updates.
    const bool expected[4][2] = {{true, false}, {false, false}, {false, false}, {false, true}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Calls().status[i].starting, expected[i][0]) << i;
        EXPECT_EQ(Calls().status[i].ending, expected[i][1]) << i;
    }
    EXPECT_EQ(p.statusDepth, 0);
}

TEST_F(ProtocolObjectTest, ShowStatusHidesTheHeaderPendingCodeOnly) {
    ScriptedProtocol p(port_);
    p.SetStatusHook(RecordStatus);
    for (uint16_t code : {scHeaderPending, scTimeout, scOk}) {
        Calls() = HookCalls{};
        Program().status = code;
        p.ShowStatus(false, false);
        ASSERT_EQ(Calls().status.size(), 1u);
        // The hook sees 0 in place of the pending code, but only for the length of the call; the
        // other codes pass through unchanged.
        EXPECT_EQ(Calls().status[0].status, code == scHeaderPending ? 0 : code);
        EXPECT_EQ(Program().status, code) << "the status word is put back";
    }
}

TEST_F(ProtocolObjectTest, ResetStatusKeepsTheSizeInsideABatchDisplay) {
    ScriptedProtocol p(port_);
    auto fill = [&] {
        p.fileSize = 5000;
        p.bytesTransferred = 10;
        p.elapsedTicks = 20;
        p.blockErrors = 1;
        p.blockNumber = 7;
        p.totalErrors = 3;
    };
    fill();
    p.ResetStatus();
    EXPECT_EQ(p.fileSize, 0);
    fill();
    // A depth above 0 means a display is open, and then the file size has to survive the reset
    // while the counters still go to 0.
    p.statusDepth = 1;
    p.ResetStatus();
    EXPECT_EQ(p.fileSize, 5000);
    // One sum covers five counters: fill made each of them positive, so a single one left
    // uncleared shows.
    EXPECT_EQ(p.bytesTransferred + p.elapsedTicks + p.blockErrors + p.blockNumber + p.totalErrors,
              0);
}

TEST_F(ProtocolObjectTest, PeriodicStatusFollowsTheIntervalOnTheVirtualClock) {
    ScriptedProtocol p(port_);
    p.SetStatusHook(RecordStatus);
    p.statusInterval = 91;
    StartTimer(p.statusTimer, p.statusInterval);

    p.CheckStatusTimer();
    EXPECT_EQ(Calls().status.size(), 0u);
    AdvanceTicks(91);  // a timer of N ticks runs out only once the counter is past start + N
    p.CheckStatusTimer();
    EXPECT_EQ(Calls().status.size(), 0u);
    AdvanceTicks(1);
    p.CheckStatusTimer();
    p.CheckStatusTimer();  // restarted: not again at once
    EXPECT_EQ(Calls().status.size(), 1u);

    p.forceStatus = true;
    p.CheckStatusTimer();
    EXPECT_EQ(Calls().status.size(), 2u);
    EXPECT_FALSE(p.forceStatus);
    AdvanceTicks(50);
    p.CheckStatusTimer();
    EXPECT_EQ(Calls().status.size(), 2u) << "forcing restarted the interval";
    // 50 + 42 = 92 ticks since the restart, again one past the interval of 91.
    AdvanceTicks(42);
    p.CheckStatusTimer();
    EXPECT_EQ(Calls().status.size(), 3u);
    for (const auto& call : Calls().status) EXPECT_FALSE(call.starting || call.ending);
}

// ---- cancel and abort ----------------------------------------------------------------------

TEST_F(ProtocolObjectTest, CancelKeepsTheCauseExceptAfterAUserAbort) {
    struct Case {
        uint16_t before;
        uint16_t after;
    } cases[] = {{scUserAbort, scCancelRequested}, {scTimeout, scTimeout}, {scOk, scOk},
                 {scTooManyErrors, scTooManyErrors}};
    for (const Case& c : cases) {
        Calls() = HookCalls{};
        ScriptedProtocol p(port_);
        p.SetStatusHook(RecordStatus);
        p.BeginStatus();
        Program().status = c.before;
        p.Cancel();
        EXPECT_EQ(p.cancelsSent, 1);
        // The cancel goes out while the cause is still in the status word, before the display is
        // closed.
        EXPECT_EQ(p.statusAtSendCancel, c.before);
        EXPECT_EQ(Program().status, c.after) << c.before;
        ASSERT_EQ(Calls().status.size(), 2u) << "Cancel ends the display";
        EXPECT_TRUE(Calls().status[1].ending);
        // The closing call shows the cancel code whatever the cause was. For a timeout the hook
        // reads scCancelRequested, and afterwards the status word holds scTimeout again.
        EXPECT_EQ(Calls().status[1].status, scCancelRequested);
    }
}

TEST_F(ProtocolObjectTest, UserAbortCancelsAndReads9902) {
    ScriptedProtocol p(port_);
    EXPECT_FALSE(p.CheckUserAbort());
    EXPECT_EQ(p.cancelsSent, 0);
    // The abort raised at the port becomes scUserAbort, which SendCancel still sees; Cancel then
    // turns it into scCancelRequested, the code the caller finds.
    port_.abort = true;
    EXPECT_TRUE(p.CheckUserAbort());
    EXPECT_EQ(p.cancelsSent, 1);
    EXPECT_EQ(p.statusAtSendCancel, scUserAbort);
    EXPECT_EQ(Program().status, scCancelRequested);
}

TEST_F(ProtocolObjectTest, BeginningMarksTheProtocolActive) {
    ScriptedProtocol p(port_);
    // Values that differ from the expected ones, so that the rewind of the file list to its first
    // entry is really seen.
    p.fileListIndex = 9;
    p.findFirstPending = false;
    Program().status = 77;
    p.BeginTransmitting();
    EXPECT_TRUE(port_.rec.protocolActive);
    EXPECT_EQ(p.fileListIndex, 1);
    EXPECT_TRUE(p.findFirstPending);
    EXPECT_EQ(Program().status, 0);
    // Cleared by hand, since BeginTransmitting has just set it and would hide a BeginReceiving
    // that did not.
    port_.rec.protocolActive = false;
    Program().status = 77;
    p.BeginReceiving();
    EXPECT_TRUE(port_.rec.protocolActive);
    EXPECT_EQ(Program().status, 0);
}

// ---- estimates and counters ----------------------------------------------------------------

TEST_F(ProtocolObjectTest, EstimateSeconds) {
    struct Case {
        uint16_t cps, blockLength, overhead, turnaround;
        int32_t size, seconds;
    } cases[] = {
        {240, 128, 5, 1000, 8100, 100},      // XMODEM at 2400 bps: 34 % of 240 = 81 cps
        {240, 128, 5, 1000, 0, 0},
        {0, 128, 5, 1000, 100000, 0},        // no line speed: no estimate
        {11520, 1024, 0, 0, 1152000, 100},   // no overhead: the line rate
        {11520, 8192, 24, 0, 1000000, 87},   // 99 % of 11520 = 11404 cps
        {1, 128, 5, 1000, 5000, 0},          // a rate that rounds to 0
    };
    for (const Case& c : cases) {
        ScriptedProtocol p(port_);
        p.actualCps = c.cps;
        p.blockLength = c.blockLength;
        p.SetOverhead(c.overhead, c.turnaround);
        EXPECT_EQ(p.EstimateSeconds(c.size), c.seconds)
            << c.cps << " cps, " << c.blockLength << "-byte blocks, size " << c.size;
    }
}

TEST_F(ProtocolObjectTest, BytesStillInTheTransmitBufferAreNotCounted) {
    struct Case {
        uint16_t waiting;
        int32_t counted, shown;
    } cases[] = {
        {0, 5000, 5000},
        {127, 5000, 5000},       // less than a block waiting: counted as sent
        {128, 5000, 4877},       // 128 waiting, 5 of them framing
        {1330, 5000, 3720},      // 10 blocks: 1330 - 50
        {6000, 5000, 0},         // never below 0
    };
    for (const Case& c : cases) {
        ScriptedProtocol p(port_);
        p.blockOverhead = 5;
        p.bytesTransferred = c.counted;
        p.fileSize = 6000;
        port_.pendingOutput = c.waiting;
        EXPECT_EQ(p.GetBytesTransferred(), c.shown) << c.waiting;
        EXPECT_EQ(p.GetBytesRemaining(), 6000 - c.shown);
        // Whole blocks only: 4877 shown bytes are 38 blocks, the rest is dropped.
        EXPECT_EQ(p.GetBlocksTransferred(), c.shown / 128);
    }
    ScriptedProtocol p(port_);
    p.fileSize = 100;
    // More bytes counted than the file has: the remainder stops at 0 and does not become -200.
    p.bytesTransferred = 300;
    port_.pendingOutput = 0;
    EXPECT_EQ(p.GetBytesRemaining(), 0);
}

TEST_F(ProtocolObjectTest, FileNameOnly) {
    ScriptedProtocol p(port_);
    // Both the backslash and the drive's colon end the directory part. A path that ends in a
    // backslash has no name, so the answer is empty.
    const char* cases[][2] = {{"C:\\OUT\\A.TXT", "A.TXT"}, {"C:A.TXT", "A.TXT"}, {"A.TXT", "A.TXT"},
                              {"\\DIR\\", ""}};
    for (const auto& c : cases) {
        p.fileName = c[0];
        EXPECT_EQ(p.GetFileNameOnly(), c[1]) << c[0];
    }
}

// ---- octal texts and header times ----------------------------------------------------------

TEST(OctalTexts, TextIsTwelveDigits) {
    EXPECT_EQ(OctalText(493), "000000000755");
    EXPECT_EQ(OctalText(1), "000000000001");
    EXPECT_EQ(OctalText(0), "000000000000");
    EXPECT_EQ(OctalText(0xFFFFFFFFu), "037777777777");
    EXPECT_EQ(OctalText(4354819198u), "040344242176");
    // Twelve digits is the least width, not a limit: a 63-bit value comes out as 21 digits, uncut.
    EXPECT_EQ(OctalText(0x7FFFFFFFFFFFFFFFu), "777777777777777777777");
    for (uint32_t v : {0u, 7u, 8u, 315532800u, 1766361600u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(OctalValue(OctalText(v)), v) << v;
    }
}

TEST(OctalTexts, Values) {
    struct Case {
        const char* text;
        uint64_t value;
    } cases[] = {
        {"  0000755 ", 493},
        {"755", 493},
        {"789", 0},
        {"", 0},
        {"   ", 0},
        {"0000000000", 0},
        {"7777777777", 1073741823},      // ten digits
        {"15121723400", 1766303488},     // eleven: a date of 2025, as senders write them
        {"37777777777", 0xFFFFFFFFu},    // the largest 32-bit value
        {"40000000000", 0x100000000u},   // above 32 bits: a date after February 2106
        {"40344242176", 4354819198u},    // 2107-12-31 23:59:58, the last DOS time
        {"123456701234", 0123456701234},  // twelve significant digits
        {"777777777777777777777", 0x7FFFFFFFFFFFFFFFu},  // 63 bits, the most taken
        {"1000000000000000000000", 0},   // 2^63
        {"7777777777777777777777", 0},   // 66 bits
        {"000015121723400", 1766303488}, // leading zeros do not count
        {"12 34", 0},                    // a blank inside is not a digit
        {"\t644\r", 420},
    };
    for (const Case& c : cases) EXPECT_EQ(OctalValue(c.text), c.value) << '"' << c.text << '"';
}

TEST_F(ProtocolObjectTest, HeaderTimesFollowTheHourOffset) {
    // A packed DOS date: years since 1980 from bit 25, the month from bit 21, the day from bit 16.
    // With no time bits it is midnight of 1 January 1980.
    const uint32_t jan1980 = (0u << 25) | (1u << 21) | (1u << 16);
    EXPECT_EQ(DosToUnixTime(jan1980), 315532800u);
    // The offset is taken off on the way to Unix time and added on the way back: 12 hours are
    // 43200 seconds, and 315532800 - 43200 = 315489600.
    Program().gmtHourOffset = 12;
    EXPECT_EQ(DosToUnixTime(jan1980), 315489600u);
    EXPECT_EQ(UnixToDosTime(315489600u), jan1980);
    // 2025-06-30 13:45:58, there and back under an offset
    const uint32_t summer = (45u << 25) | (6u << 21) | (30u << 16) | (13u << 11) | (45u << 5) | 29u;
    EXPECT_EQ(UnixToDosTime(DosToUnixTime(summer)), summer);
}

}  // namespace
}  // namespace qmx::test
