/*
 * Checks PortObject over the scripted driver: reads and writes, error reporting through hooks,
 * line settings, and the registry that closes ports at exit. The parameterised fixture opens port
 * 0 and clears the call log, then a test feeds or limits the scripted port, calls the object, and
 * compares status, data and what the driver saw. Both kinds of driver must give the same results,
 * so GetParam mostly selects expected call counts. The registry tests open their own ports,
 * because they depend on which positions are taken and when a deinit is sent.
 */
#include "port/port_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/run_sequence.h"
#include "platform/clock.h"
#include "testing/console_grid.h"
#include "port/fossil_layer.h"
#include "port_test_fossil.h"
#include "testing/test_entry.h"

namespace qmx {
namespace {

using test::PortTestFossil;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Every case runs twice: over a driver with only the character calls, and over one that
// also answers the block calls, which must give the same results.
class PortObjectTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // This has to come before Open, which finds out whether the driver has block calls and
        // notes it in the record, as the check on driverBlockCalls shows.
        fossil.port(0).blockCalls = GetParam();
        ASSERT_EQ(port.Open(0, 4096, 4096), &port);
        ASSERT_EQ(port.record->driverBlockCalls, GetParam());
        // Open makes driver calls of its own; without this the counts in the tests would include
        // them.
        fossil.ClearCalls();
    }

    PortTestFossil fossil;  // outlives the port, whose destructor still calls the driver
    PortObject port;
};

// ---- reads ----

TEST_P(PortObjectTest, ReadString) {
    struct Case {
        const char* name;
        std::string waiting;
        uint8_t maxLen;
        CharSet terms;
        uint16_t options;  // added to the open's options
        uint16_t status;
        std::string result;
        size_t left;  // characters still waiting afterwards
    };
    const CharSet cr{'\r'};
    // A terminator is taken from the queue even when it is dropped: "line\rmore" leaves the 4
    // characters of "more". Whichever limit comes first ends the read, so maxLen 2 on "abcd\r"
    // leaves 3. Running dry gives 12924 but keeps the text. Folding works on bit 20h and not on
    // letters alone, so '_' (5Fh) also ends on 7Fh. With neither limit nor set the read is
    // refused, the string is emptied and the queue is left alone.
    const Case cases[] = {
        {"maxLen 5, more waiting", "abcdefg", 5, {}, 0, 0, "abcde", 2},
        {"maxLen 5, exactly 5", "abcde", 5, {}, 0, 0, "abcde", 0},
        {"maxLen 5, runs dry", "abc", 5, {}, 0, 12924, "abc", 0},
        {"nothing waiting", "", 5, {}, 0, 12924, "", 0},
        {"CR dropped", "line\rmore", 0, cr, 0, 0, "line", 4},
        {"CR kept", "line\rmore", 0, cr, optKeepTerminator, 0, "line\r", 4},
        {"terminator before maxLen", "ab\rcd", 10, cr, 0, 0, "ab", 2},
        {"maxLen before terminator", "abcd\r", 2, cr, 0, 0, "ab", 3},
        {"no terminator, dry", "abc", 0, cr, 0, 12924, "abc", 0},
        {"case fold off", "xGyg", 0, CharSet{'g'}, 0, 0, "xGy", 0},
        {"case fold on", "xGyg", 0, CharSet{'g'}, optFoldCase, 0, "x", 2},
        {"fold: _ ends on 7Fh", "ab\x7f", 0, CharSet{'_'}, optFoldCase, 0, "ab", 0},
        {"maxLen 0, no set", "abc", 0, {}, 0, 18904, "", 3},
    };
    for (const Case& c : cases) {
        fossil.port(0).rx.clear();
        fossil.Feed(0, Bytes(c.waiting));
        port.record->options = static_cast<uint16_t>(0xA077 | c.options);
        // The base 0xA077 may hold bits a row is meant to do without, so both are cleared unless
        // the row asks for them.
        if ((c.options & optKeepTerminator) == 0) port.record->options &= ~optKeepTerminator;
        if ((c.options & optFoldCase) == 0) port.record->options &= ~optFoldCase;
        std::string s = "junk";
        port.ReadString(s, c.maxLen, c.terms);
        EXPECT_EQ(fossil.state.status, c.status) << c.name;
        EXPECT_EQ(s, c.result) << c.name;
        EXPECT_EQ(fossil.port(0).rx.size(), c.left) << c.name;
    }
}

TEST_P(PortObjectTest, ReadStringStopsAt255) {
    fossil.Feed(0, std::vector<uint8_t>(300, 'z'));
    std::string s;
    // maxLen 0 with a terminator set means no limit from the caller, but a string still ends at
    // 255 characters. Of the 300 fed, 45 stay waiting, and the status tells this end apart from
    // running dry.
    port.ReadString(s, 0, CharSet{'\r'});
    EXPECT_EQ(fossil.state.status, 12925);
    EXPECT_EQ(s, std::string(255, 'z'));
    EXPECT_EQ(fossil.port(0).rx.size(), 45u);
}

TEST_P(PortObjectTest, AReadThatFailsKeepsWhatCameBefore) {
    fossil.Feed(0, Bytes("abcdef"));
    // One entry is used for each character received, so 'a' and 'b' arrive cleanly and 'c' carries
    // the error.
    fossil.port(0).receiveAhs = {0, 0, 0x04};  // a line error with the third character
    std::string s;
    port.ReadString(s, 5, {});
    EXPECT_EQ(fossil.state.status, 12911);
    EXPECT_EQ(s, "ab");  // the character read with the error is not counted

    // The block call carries no line status: only the character read reports the error.
    if (GetParam()) return;
    // 'c' was consumed by the failed read, so this one starts at 'd'. The error comes with 'e',
    // which is not counted, and the count stays 1.
    fossil.port(0).receiveAhs = {0, 0x04};
    uint8_t buffer[8] = {};
    uint16_t count = 0;
    port.ReadBytes(buffer, 8, count, {});
    EXPECT_EQ(fossil.state.status, 12911);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(buffer[0], 'd');
}

TEST_P(PortObjectTest, ReadBytes) {
    struct Case {
        const char* name;
        std::string waiting;
        uint16_t len;
        CharSet terms;
        uint16_t status;
        std::string result;  // the bytes counted
        uint16_t count;
    };
    // The count leaves out a dropped terminator. A terminator in first place gives count 0 with
    // status 0, which differs from an empty queue: count 0 with 12922. Some bytes but fewer than
    // asked for give 12920, also when len is 0 and the awaited terminator does not come.
    const Case cases[] = {
        {"nothing received", "", 10, {}, 12922, "", 0},
        {"3 of 10", "abc", 10, {}, 12920, "abc", 3},
        {"exactly len", "abcdefghij", 10, {}, 0, "abcdefghij", 10},
        {"len of more", "abcdefghijkl", 4, {}, 0, "abcd", 4},
        {"terminator", "ab\x03zz", 10, CharSet{0x03}, 0, "ab", 2},
        {"terminator, len 0", "abc\x03zz", 0, CharSet{0x03}, 0, "abc", 3},
        {"terminator first", "\x03", 10, CharSet{0x03}, 0, "", 0},
        {"no terminator, dry", "abc", 0, CharSet{0x03}, 12920, "abc", 3},
    };
    for (const Case& c : cases) {
        fossil.port(0).rx.clear();
        fossil.Feed(0, Bytes(c.waiting));
        port.record->options = 0xA071;  // terminator not kept
        uint8_t buffer[64] = {};
        // Starting from 999 shows that count is written in each row, including those that end with
        // 0.
        uint16_t count = 999;
        port.ReadBytes(buffer, c.len, count, c.terms);
        EXPECT_EQ(fossil.state.status, c.status) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_EQ(std::string(buffer, buffer + count), c.result) << c.name;
    }
}

TEST_P(PortObjectTest, ReadBytesKeepsTheTerminatorWhenAsked) {
    port.record->options = 0xA071 | optKeepTerminator;
    // The literal is split because c and d are hex digits: written together, the escape \x18 would
    // swallow them.
    fossil.Feed(0, Bytes("ab\x18" "cd"));
    uint8_t buffer[8] = {};
    uint16_t count = 0;
    port.ReadBytesUpTo(buffer, 8, count, CharSet{0x18});
    EXPECT_EQ(fossil.state.status, 0);
    // A kept terminator is part of the count: a, b and 18h make 3.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(buffer[2], 0x18);
}

TEST_P(PortObjectTest, ZeroLengthWithoutTerminators) {
    uint8_t buffer[4] = {};
    uint16_t count = 77;
    fossil.Feed(0, Bytes("abc"));
    // A length of 0 without terminators gives a read nothing to stop at, so it is refused before
    // any byte is taken. ReadBytes leaves the caller's count as it was, while ReadBytesUpTo and
    // both writes set theirs to 0; a caller may not rely on the count after this refusal from
    // ReadBytes.
    port.ReadBytes(buffer, 0, count, {});
    EXPECT_EQ(fossil.state.status, 18904);
    EXPECT_EQ(count, 77);  // untouched
    port.ReadBytesUpTo(buffer, 0, count, {});
    EXPECT_EQ(fossil.state.status, 18904);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(fossil.port(0).rx.size(), 3u);
    uint16_t written = 5;
    port.WriteBytes(buffer, 0, written);
    EXPECT_EQ(fossil.state.status, 18904);
    EXPECT_EQ(written, 0);
    written = 5;
    port.WriteBytesUnbuffered(buffer, 0, written);
    EXPECT_EQ(fossil.state.status, 18904);
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(fossil.port(0).tx.empty());
}

TEST_P(PortObjectTest, ReadBytesUpToFoldsAsReadBytesDoes) {
    port.record->options = 0xA071 | optFoldCase;
    fossil.Feed(0, Bytes("xyZw"));
    uint8_t buffer[8] = {};
    uint16_t count = 0;
    const CharSet terms{'z'};
    // With folding on, the set {'z'} also ends the read at 'Z', so x and y are counted. The
    // folding must not show in the caller's set, which could be used again with folding off.
    port.ReadBytesUpTo(buffer, 8, count, terms);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(fossil.state.status, 0);
    EXPECT_FALSE(terms.Contains('Z'));  // the caller's set is not changed
}

// ---- writes and the room check ----

TEST_P(PortObjectTest, Writes) {
    struct Case {
        const char* name;
        bool noRoomCheck;
        int outputFree;  // of 4096
        std::string text;
        uint16_t status;
        std::string sent;
    };
    // The check is all or nothing: 3000 of 4096 is 73 percent free, below the required 90, so not
    // one character goes out although 5 would fit.
    const Case cases[] = {
        {"room", false, 4096, "hello", 0, "hello"},
        {"no room (under 90 % free)", false, 3000, "hello", 12921, ""},
        {"no room, check off", true, 3000, "hello", 0, "hello"},
        {"empty string", false, 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        // 0xA073 leaves out the bit that turns the room check off.
        port.record->options = c.noRoomCheck ? (0xA077 | optNoRoomCheck) : 0xA073;
        fossil.port(0).outputFree = c.outputFree;
        fossil.port(0).tx.clear();
        port.WriteString(c.text);
        EXPECT_EQ(fossil.state.status, c.status) << "WriteString " << c.name;
        EXPECT_EQ(std::string(fossil.port(0).tx.begin(), fossil.port(0).tx.end()), c.sent)
            << "WriteString " << c.name;
        // Empty text is a success for WriteString even with no room, but WriteBytes refuses length
        // 0, so this row does not apply to it.
        if (c.text.empty()) continue;
        fossil.port(0).tx.clear();
        uint16_t written = 99;
        port.WriteBytes(reinterpret_cast<const uint8_t*>(c.text.data()),
                        static_cast<uint16_t>(c.text.size()), written);
        EXPECT_EQ(fossil.state.status, c.status) << "WriteBytes " << c.name;
        EXPECT_EQ(written, c.sent.size()) << "WriteBytes " << c.name;
        EXPECT_EQ(std::string(fossil.port(0).tx.begin(), fossil.port(0).tx.end()), c.sent)
            << "WriteBytes " << c.name;
    }
}

TEST_P(PortObjectTest, ExactRoomComparesWithTheLength) {
    // With this option the free count is compared with the length of the text. 5 characters
    // against 4 free are refused whole, and 4 pass; the final size of 4 confirms that the refused
    // string sent nothing.
    port.record->options = 0xA073 | optExactRoom;
    fossil.port(0).outputFree = 4;
    port.WriteString("abcde");
    EXPECT_EQ(fossil.state.status, 12921);
    port.WriteString("abcd");
    EXPECT_EQ(fossil.state.status, 0);
    EXPECT_EQ(fossil.port(0).tx.size(), 4u);
}

TEST_P(PortObjectTest, AWriteThatFailsPartWayCountsWhatWasSent) {
    if (GetParam()) {
        // Both scripts fail on the same byte. The block call moves 3700, one waiting transmit
        // brings the total to 3701 and the next one fails. With character calls alone, 3701
        // transmits succeed and the 3702nd fails.
        fossil.port(0).outputFree = 3700;  // 19h takes 3700 of the 4000
        fossil.port(0).failTransmitFrom = 2;  // the waiting transmit then fails on the second
    } else {
        fossil.port(0).failTransmitFrom = 3702;  // a transmit time-out from the 3702nd on
    }
    uint16_t written = 0;
    const std::vector<uint8_t> data(4000, 0x41);
    port.WriteBytesUnbuffered(data.data(), 4000, written);
    EXPECT_EQ(fossil.state.status, 12910);
    // The count covers bytes that were accepted, so it is one less than what the driver was
    // handed. A caller can go on from data + written.
    EXPECT_EQ(written, 3701);
    EXPECT_EQ(fossil.port(0).tx.size(), 3702u);  // the failed one reached the driver too
    EXPECT_EQ(fossil.Count(kFossilTransmitWait), GetParam() ? 2 : 3702);
}

// ---- error reports: the 10000 reduction ----

uint16_t lastHookCode = 0;
// Kept apart from the code because the hook can be called and still note no code: the owner then
// shows that the call took place.
void* lastHookOwner = nullptr;
// What the driver's error hook does: nothing while a protocol runs, else note the code.
void DriverLikeHook(void* owner, uint16_t& code) {
    lastHookOwner = owner;
    if (static_cast<PortObject*>(owner)->InProtocol()) return;
    lastHookCode = code;
}

TEST_P(PortObjectTest, ClassOneReductionWithAndWithoutTheDriversHook) {
    struct Case {
        bool hook;
        bool protocol;
        uint16_t status;
        uint16_t hookSaw;
    };
    // The code loses its 10000 when a hook is set and a protocol is running: 12922 becomes 2922.
    // Without a hook it stays whole even during a protocol.
    const Case cases[] = {
        {false, false, 12922, 0},
        {false, true, 12922, 0},
        {true, false, 12922, 12922},
        {true, true, 2922, 0},
    };
    for (const Case& c : cases) {
        port.SetErrorHook(c.hook ? DriverLikeHook : nullptr);
        port.record->protocolActive = c.protocol;
        lastHookCode = 0;
        lastHookOwner = nullptr;
        uint8_t ch = 0;
        port.ReadChar(ch);  // nothing waiting
        EXPECT_EQ(fossil.state.status, c.status) << c.hook << c.protocol;
        EXPECT_EQ(lastHookCode, c.hookSaw) << c.hook << c.protocol;
        // The owner is set in the protocol row too, so the hook is called there and decides for
        // itself to stay quiet.
        EXPECT_EQ(lastHookOwner, c.hook ? &port : nullptr);
    }
}

TEST_P(PortObjectTest, TheDriversOwnHookShowsPortErrorsOnlyOutsideAProtocol) {
    GridConsole screen;
    // Sends the program's output to a grid whose text the test can read back.
    fossil.state.console = &screen;
    port.SetErrorHook(PrintPortError);
    uint8_t ch = 0;
    // The quiet case comes first, while the screen is still blank; after the second read there
    // would be text on it whatever the hook did during the protocol.
    port.record->protocolActive = true;
    port.ReadChar(ch);
    EXPECT_EQ(fossil.state.status, 2922);
    EXPECT_EQ(screen.Text(), "");
    port.record->protocolActive = false;
    port.ReadChar(ch);
    EXPECT_EQ(fossil.state.status, 12922);
    EXPECT_EQ(screen.Row(1), "Error during processing (12922): No characters to get");
}

TEST_P(PortObjectTest, TimedOutOrAborted) {
    UseVirtualClock(0);
    // Being static, it can be read by a lambda without captures, which is the kind that converts
    // to a plain function pointer.
    static bool abortAnswer = false;
    port.SetAbortHook([] { return abortAnswer; });
    struct Case {
        bool expired;
        bool abort;
        bool result;
        uint16_t status;
    };
    // Here the codes are the short ones, 2923 and 2926, whether or not a protocol runs: none is
    // running in this test. With neither cause the status keeps its marker 1234.
    const Case cases[] = {
        {false, false, false, 1234},
        {false, true, true, 2926},
        {true, false, true, 2923},
        {true, true, true, 2923},  // the time-out wins
    };
    for (const Case& c : cases) {
        EventTimer timer;
        StartTimer(timer, 5);
        // Moves the clock a little more than 7 ticks, wherever in a tick the timer was started,
        // which is safely past a duration of 5.
        if (c.expired) AdvanceVirtualClock(TicksToMicros(7) - TicksToMicros(0) + 1);
        abortAnswer = c.abort;
        fossil.state.status = 1234;
        port.SetErrorHook(DriverLikeHook);
        lastHookCode = 0;
        EXPECT_EQ(port.TimedOutOrAborted(timer), c.result);
        EXPECT_EQ(fossil.state.status, c.status);
        EXPECT_EQ(lastHookCode, 0);  // stored plainly, no hook
    }
    // The checks above are EXPECTs, which do not leave the test, so the host clock comes back even
    // when a row fails.
    UseHostClock();
}

// ---- line settings and small operations ----

TEST_P(PortObjectTest, DtrAndRtsAloneKeepTheOther) {
    port.SetModemLines(true, true);
    port.SetDtr(false);
    // DTR is bit 0 and RTS bit 1. Clearing DTR from 0x03 leaves 0x02, so the setter has to start
    // from the stored bits instead of sending a fresh pair.
    EXPECT_EQ(port.ModemLineBits(), 0x02);
    EXPECT_FALSE(fossil.port(0).dtr);
    port.SetRts(false);
    EXPECT_EQ(port.ModemLineBits(), 0x00);
    port.SetDtr(true);
    EXPECT_EQ(port.ModemLineBits(), 0x01);
    EXPECT_TRUE(fossil.port(0).dtr);
    port.SetRts(true);
    EXPECT_EQ(port.ModemLineBits(), 0x03);
}

TEST_P(PortObjectTest, ClearOptionsCannotClearTheProtectedBit) {
    struct Case {
        uint16_t before, mask, after;
    };
    // Bit 0x1000 survives any mask, as 0xB077 with 0xFFFF shows, but ClearOptions does not set it
    // either: 0xA077 becomes 0. The 0xA000 part that Open adds can be cleared. A mask of 48 is
    // 0x30, which turns 0x77 into 0x47.
    const Case cases[] = {
        {0xA077, 0xFFFF, 0x0000}, {0xB077, 0xFFFF, 0x1000}, {0xA077, 48, 0xA047},
        {0xA077, 0x1000, 0xA077},
    };
    for (const Case& c : cases) {
        port.record->options = c.before;
        port.ClearOptions(c.mask);
        EXPECT_EQ(port.record->options, c.after) << std::hex << c.before << " " << c.mask;
    }
}

TEST_P(PortObjectTest, ReleaseTransmitter) {
    port.record->transmitHeld = true;
    // A count that is not zero must not keep the transmitter held. Both operations in this test
    // change nothing but the record.
    port.record->txCount = 3;
    port.ReleaseTransmitter();
    EXPECT_FALSE(port.record->transmitHeld);
    port.SetXonXoffChars('a', 'b');
    EXPECT_EQ(port.record->xonChar, 'a');
    EXPECT_EQ(port.record->xoffChar, 'b');
    EXPECT_TRUE(fossil.calls().empty());  // nothing reaches the driver
}

TEST_P(PortObjectTest, OperationsOnAClosedPortSayPortNotOpen) {
    // Close gives up the record, so each operation has to test for null before using it. Those
    // that report through the status say scPortNotOpen, and the yes-or-no questions answer false.
    port.Close();
    EXPECT_EQ(port.record, nullptr);
    uint8_t c = 0;
    port.ReadChar(c);
    EXPECT_EQ(fossil.state.status, scPortNotOpen);
    // Cleared so that the next check sees the status written by WriteString and not the one from
    // ReadChar.
    fossil.state.status = 0;
    port.WriteString("x");
    EXPECT_EQ(fossil.state.status, scPortNotOpen);
    EXPECT_FALSE(port.HasInput());
    EXPECT_FALSE(port.CarrierPresent());
    EXPECT_FALSE(port.InProtocol());
    // Just the Close above is counted: the failed operations did not reach the driver.
    EXPECT_EQ(fossil.Count(kFossilDeinit), 1);
    EXPECT_EQ(fossil.Count(kFossilTransmitWait), 0);
}

TEST_P(PortObjectTest, BlocksMoveInBlockCallsWhenTheDriverHasThem) {
    std::vector<uint8_t> data(3000);
    // 7 is odd, so i * 7 runs through all 256 byte values before it repeats. A lost or swapped
    // byte would make the comparison fail, which a constant fill would not show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    uint16_t written = 0;
    port.WriteBytesUnbuffered(data.data(), 3000, written);
    EXPECT_EQ(written, 3000);
    EXPECT_EQ(fossil.port(0).tx, data);
    fossil.Feed(0, data);
    std::vector<uint8_t> got(3000);
    uint16_t count = 0;
    port.ReadBytesUpTo(got.data(), 3000, count, {});
    EXPECT_EQ(fossil.state.status, 0);
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(got, data);
    // All 3000 bytes fit into one block call each way, with no character call left over. Without
    // block calls it takes 3000 of each.
    EXPECT_EQ(fossil.Count(kFossilWriteBlock), GetParam() ? 1 : 0);
    EXPECT_EQ(fossil.Count(kFossilReadBlock), GetParam() ? 1 : 0);
    EXPECT_EQ(fossil.Count(kFossilTransmitWait), GetParam() ? 0 : 3000);
    EXPECT_EQ(fossil.Count(kFossilReceiveWait), GetParam() ? 0 : 3000);
}

// A collecting step takes what waits, up to its limit, as its loop of HasInput and ReadChar
// would: the same characters, the same count and status on both drivers, and in one block
// call where the driver has them.
TEST_P(PortObjectTest, TakeWaitingTakesWhatTheCharacterLoopWould) {
    struct Case {
        const char* name;
        std::string waiting;
        uint16_t n;
        std::string taken;
        uint16_t status;  // preset 1234: untouched when nothing was taken
    };
    // Taking fewer than n is a plain success here, where ReadBytes would report 12920, and an
    // empty queue leaves the status alone, where ReadBytes would give 12922. A caller therefore
    // has to look at the returned count.
    const Case cases[] = {
        {"more than n waits", "abcdefghijkl", 9, "abcdefghi", 0},
        {"exactly n", "abcdefghi", 9, "abcdefghi", 0},
        {"fewer than n", "abc", 9, "abc", 0},
        {"nothing waits", "", 9, "", 1234},
        {"n of 0", "abc", 0, "", 1234},
    };
    for (const Case& c : cases) {
        fossil.port(0).rx.clear();
        fossil.Feed(0, Bytes(c.waiting));
        fossil.ClearCalls();
        fossil.state.status = 1234;
        uint8_t buffer[16] = {};
        const uint16_t got = port.TakeWaiting(buffer, c.n);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), c.taken) << c.name;
        EXPECT_EQ(fossil.state.status, c.status) << c.name;
        EXPECT_EQ(fossil.port(0).rx.size(), c.waiting.size() - c.taken.size()) << c.name;
        // When the limit was reached, the block driver must not have been asked for single
        // characters. Rows that took fewer than n are not held to this.
        if (GetParam() && c.taken.size() == c.n) {
            EXPECT_EQ(fossil.Count(kFossilReceiveWait), 0) << c.name;
        }
    }
}

// Without this line the TEST_P cases above would not run. The function supplies the last part of
// each test's name, so a failure shows which driver it belongs to.
INSTANTIATE_TEST_SUITE_P(DriverCalls, PortObjectTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "BlockCalls" : "CharacterCalls";
                         });

// ---- opening, the registry and the exit clean-up ----

class PortRegistryTest : public ::testing::Test {
protected:
    PortTestFossil fossil;
};

TEST_F(PortRegistryTest, OpenWithoutDriverLeavesNothingToClose) {
    fossil.port(0).present = false;
    PortObject port;
    EXPECT_EQ(port.Open(0, 1024, 1024), nullptr);
    EXPECT_EQ(fossil.state.status, scNoFossil);
    EXPECT_EQ(port.record, nullptr);
    // A failed open leaves no entry in the registry, so the exit clean-up finds nothing and sends
    // no deinit.
    ClosePortsAtExit();
    EXPECT_EQ(fossil.Count(kFossilDeinit), 0);
}

TEST_F(PortRegistryTest, ThirtyTwoPositionsInOrderAndReuse) {
    // The vector moves its elements as it grows. Held by pointer, the ports stay at the address
    // they were opened at.
    std::vector<std::unique_ptr<PortObject>> ports;
    for (int i = 0; i < kPortRegistrySize; ++i) {
        ports.push_back(std::make_unique<PortObject>());
        ASSERT_NE(ports.back()->Open(static_cast<uint8_t>(i), 1024, 1024), nullptr) << i;
        EXPECT_EQ(ports.back()->record->registrySlot, i + 1);
        EXPECT_EQ(ports.back()->comIndex, i);
    }
    PortRecord* before[kPortRegistrySize];
    std::copy(std::begin(fossil.state.portRegistry), std::end(fossil.state.portRegistry),
              before);

    PortObject extra;
    // Port 33 lies outside the 0 to 31 already open, so the refusal is due to the full registry
    // and not to a port in use. It must leave the positions as they were and close nobody's port.
    EXPECT_EQ(extra.Open(33, 1024, 1024), nullptr);
    EXPECT_EQ(fossil.state.status, scNoPortSlots);
    EXPECT_EQ(extra.record, nullptr);
    EXPECT_TRUE(std::equal(std::begin(before), std::end(before),
                           std::begin(fossil.state.portRegistry)));
    EXPECT_EQ(fossil.Count(kFossilDeinit), 0);

    // Index 4 is slot 5. It is now the one free position, so the next open has to land there.
    ports[4]->Close();
    EXPECT_EQ(fossil.state.portRegistry[4], nullptr);
    ASSERT_EQ(extra.Open(33, 1024, 1024), &extra);
    EXPECT_EQ(extra.record->registrySlot, 5);
    EXPECT_EQ(fossil.state.portRegistry[4], extra.record);
}

TEST_F(PortRegistryTest, OpenCustom) {
    struct Case {
        const char* name;
        int32_t baud;
        uint8_t parity;
        bool serves;
        uint16_t status;
    };
    // A refused rate or parity is found after the driver was initialised, so the init count at the
    // end of the loop is 1 in these rows as well. The object must still end up without a record
    // and with its registry position free.
    const Case cases[] = {
        {"valid", 9600, 0, true, 0},
        {"bad rate", 38400, 0, true, scBadBaudRate},
        {"bad parity", 9600, 3, true, scBadParity},
        {"port not served", 9600, 0, false, scBadPortNumber},
    };
    for (const Case& c : cases) {
        fossil.port(2).serves = c.serves;
        // Needed in each row because the expected counts are per open, while the log belongs to
        // the whole test.
        fossil.ClearCalls();
        PortObject port;
        PortObject* result = port.OpenCustom(2, c.baud, c.parity, 8, 1, 1024, 1024, 0x0077);
        EXPECT_EQ(fossil.state.status, c.status) << c.name;
        if (c.status == 0) {
            ASSERT_EQ(result, &port) << c.name;
            EXPECT_EQ(port.record->options, 0x0077) << c.name;  // no 0A000h part
            EXPECT_EQ(port.record->baud, 9600) << c.name;
            EXPECT_EQ(port.comIndex, 2) << c.name;
            port.Close();
        } else {
            EXPECT_EQ(result, nullptr) << c.name;
            EXPECT_EQ(port.record, nullptr) << c.name;
            EXPECT_EQ(FreeRegistrySlot(), 1) << c.name;
            EXPECT_EQ(fossil.Count(kFossilDeinit), 0) << c.name;
        }
        EXPECT_EQ(fossil.Count(kFossilInit, 2), 1) << c.name;
    }
}

TEST_F(PortRegistryTest, CloseThenExitDeinitialisesOnce) {
    PortObject port;
    ASSERT_NE(port.Open(3, 1024, 1024), nullptr);
    port.Close();
    // The first Close removed both the record and the registry entry. The second call and the exit
    // clean-up then have nothing to act on, so the driver sees one deinit.
    port.Close();
    ClosePortsAtExit();
    EXPECT_EQ(fossil.Count(kFossilDeinit, 3), 1);
}

TEST_F(PortRegistryTest, ExitClosesEveryOpenPortOnceAndTheObjectsForgetTheirRecords) {
    PortObject a, b, c;
    ASSERT_NE(a.Open(0, 1024, 1024), nullptr);
    ASSERT_NE(b.Open(1, 1024, 1024), nullptr);
    ASSERT_NE(c.Open(2, 1024, 1024), nullptr);
    // Closing the middle port leaves a gap between two used positions, which the clean-up has to
    // step over and go on to the third.
    b.Close();
    ClosePortsAtExit();
    EXPECT_EQ(fossil.Count(kFossilDeinit, 0), 1);
    EXPECT_EQ(fossil.Count(kFossilDeinit, 1), 1);
    EXPECT_EQ(fossil.Count(kFossilDeinit, 2), 1);
    // The clean-up also resets the objects' own pointers. Otherwise their later Close would work
    // on records that are already closed and send a second deinit.
    EXPECT_EQ(a.record, nullptr);
    EXPECT_EQ(c.record, nullptr);
    for (PortRecord* position : fossil.state.portRegistry) EXPECT_EQ(position, nullptr);
    ClosePortsAtExit();
    // The objects' own ends (their destructors here) send nothing more.
    a.Close();
    c.Close();
    // Three ports were opened, and one deinit each is the total after two clean-ups and the
    // repeated closes.
    EXPECT_EQ(fossil.Count(kFossilDeinit), 3);
}

TEST_F(PortRegistryTest, DestructorCloses) {
    {
        PortObject port;
        ASSERT_NE(port.Open(6, 1024, 1024), nullptr);
    }
    // The object ended with the block above without a Close, so its destructor sent this deinit
    // and gave back the position.
    EXPECT_EQ(fossil.Count(kFossilDeinit, 6), 1);
    EXPECT_EQ(FreeRegistrySlot(), 1);
}

}  // namespace
}  // namespace qmx
