// The port stage of a run and the driver's two port hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/status_codes.h"
#include "driver/run_sequence.h"
#include "driver/run_settings.h"
#include "testing/console_grid.h"
#include "platform/program_state.h"
#include "port/fossil_layer.h"
#include "tests/driver/fake_line.h"

namespace qmx {
namespace {

using testing::FakeLine;

// Each test swaps a character grid and a fake line into the global program and driver state, since
// the hooks take their console and port from there. The port set-up and the hooks are then called
// directly, and the checks read what they left behind: the recorded fossil calls, the port record,
// the grid's text and the global status. TearDown undoes the swap, because the grid and the line
// die with the fixture.
class DriverPort : public ::testing::Test {
protected:
    void SetUp() override {
        savedConsole_ = Program().console;
        Program().console = &grid_;
        Driver().port = &line_.port;
        Driver().userAborted = false;
        // Counts must cover the test's own calls only, so earlier ones are dropped.
        line_.fossil.ClearCalls();
    }
    void TearDown() override {
        Driver().port = nullptr;
        Driver().userAborted = false;
        Program().console = savedConsole_;
        Program().status = 0;
    }
    int CallsOf(uint8_t function) const { return line_.fossil.Count(function); }
    bool Called(uint8_t function, uint8_t al) const {
        const auto& calls = line_.fossil.calls();
        return std::any_of(calls.begin(), calls.end(), [&](const ScriptedCall& c) {
            return c.function == function && c.al == al;
        });
    }

    GridConsole grid_;
    Console* savedConsole_ = nullptr;
    FakeLine line_;
};

TEST_F(DriverPort, DefaultSettings) {
    RunSettings s;
    const uint16_t before = line_.port.record->options;
    ApplyPortSettings(line_.port, s);
    PortRecord& r = *line_.port.record;
    EXPECT_EQ(r.options, before & ~0x30);  // bits 10h and 20h
    EXPECT_TRUE(Called(kFossilDtr, 1));
    EXPECT_EQ(r.modemControl, 0x03);
    // 10 is 2 + 8, the two bits RTS/CTS needs.
    EXPECT_EQ(s.flowOptions, 10);
    EXPECT_TRUE(Called(kFossilFlowControl, kFlowRtsCts));
    EXPECT_TRUE(r.rtsCtsOn);
    EXPECT_EQ(r.abortHook, &LocalAbortCheck);
    EXPECT_EQ(r.errorHook, &PrintPortError);
}

TEST_F(DriverPort, GivenMaskReplacesTheDefaultAndLinesStartLow) {
    RunSettings s;
    // 1 + 64 is 41h. Bits 10h and 20h, cleared by default, must now keep their value.
    s.portOptionsToClear = 1 + 64;  // RPG RMO
    s.initialDtr = false;
    s.initialRts = false;
    const uint16_t before = line_.port.record->options;
    ApplyPortSettings(line_.port, s);
    EXPECT_EQ(line_.port.record->options, before & ~0x41);
    EXPECT_TRUE(Called(kFossilDtr, 0));
    EXPECT_EQ(line_.port.record->modemControl, 0);
}

TEST_F(DriverPort, RefusedFlowCombinationIsSilent) {
    RunSettings s;
    s.flowOptions = 1;  // HUD alone lacks the two bits RTS/CTS needs
    ApplyPortSettings(line_.port, s);
    EXPECT_EQ(CallsOf(kFossilFlowControl), 0);
    EXPECT_FALSE(line_.port.record->rtsCtsOn);
    // The refusal shows in the status alone.
    EXPECT_EQ(Program().status, scProgrammingError);
    EXPECT_EQ(grid_.Text(), "");
}

TEST_F(DriverPort, AbortHookKeys) {
    struct Case {
        std::string keys;
        bool aborts;
    };
    using namespace std::string_literals;
    // The s suffix keeps the length, so a leading NUL survives. NUL then 1Bh aborts as a plain Esc
    // does; NUL then K does not.
    const Case cases[] = {
        {""s, false}, {"a"s, false}, {"\x1b"s, true}, {"\0K"s, false}, {"\0\x1b"s, true},
    };
    for (const Case& c : cases) {
        // A flag left set by an earlier case must not decide this one.
        Driver().userAborted = false;
        grid_.QueueKeys(c.keys);
        EXPECT_EQ(LocalAbortCheck(), c.aborts) << c.keys.size();
        EXPECT_EQ(Driver().userAborted, c.aborts);
        EXPECT_FALSE(grid_.KeyPressed());  // the key is taken either way
    }
}

TEST_F(DriverPort, AbortHookOnLostCarrier) {
    grid_.Write("something");
    line_.com1.carrier = false;
    EXPECT_TRUE(LocalAbortCheck());
    EXPECT_FALSE(Driver().userAborted);  // the exit code stays 0
    // The whole text is compared: what stood on the screen before is gone.
    EXPECT_EQ(grid_.Text(), "No Carrier....");
}

TEST_F(DriverPort, ErrorHookOutsideAProtocolOnly) {
    // Column 5 counts from 1, hence the four blanks before the text.
    grid_.GotoXY(5, 10);
    uint16_t code = 12923;
    PrintPortError(&line_.port, code);
    const std::string text = "Error during processing (12923): " + ErrorText(12923);
    EXPECT_EQ(grid_.Row(10), "    " + text);
    EXPECT_EQ(grid_.CursorRow(), 10);  // no line end

    // A fresh grid starts with no writes. Code 10000 stays silent even outside a protocol; 12923,
    // printed above, is silent while protocolActive is set.
    GridConsole quiet;
    Program().console = &quiet;
    uint16_t zeroBase = 10000;
    PrintPortError(&line_.port, zeroBase);
    line_.port.record->protocolActive = true;
    PrintPortError(&line_.port, code);
    line_.port.record->protocolActive = false;
    EXPECT_EQ(quiet.Writes(), 0);
    // The local grid dies before TearDown runs, so the global pointer must leave it here.
    Program().console = &grid_;
}

// No fixture here, so the test zeroes the shared status itself, before and after.
TEST(IrqOverride, TheFossilLayerRefusesIt) {
    FossilLayer::Init();
    Program().status = 0;
    DeviceOverrideProc(0, 0x3F8, 4, IrqVector(4));
    EXPECT_EQ(Program().status, 18911);
    Program().status = 0;
}

}  // namespace
}  // namespace qmx
