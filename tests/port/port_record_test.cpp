#include "port/port_record.h"

#include <gtest/gtest.h>

#include "platform/program_state.h"

namespace qmx {
namespace {

TEST(CharSetTest, BitLayoutAndMembership) {
    CharSet set{0x00, 0x0D, 0x41, 0xFF};
    EXPECT_EQ(set.bytes[0], 0x01);
    EXPECT_EQ(set.bytes[1], 0x20);  // 0Dh: byte 1, bit 5
    EXPECT_EQ(set.bytes[8], 0x02);  // 41h: byte 8, bit 1
    EXPECT_EQ(set.bytes[31], 0x80);
    for (int c = 0; c < 256; ++c) {
        const bool expected = c == 0x00 || c == 0x0D || c == 0x41 || c == 0xFF;
        EXPECT_EQ(set.Contains(static_cast<uint8_t>(c)), expected) << c;
    }
    set.Remove(0x41);
    EXPECT_FALSE(set.Contains(0x41));
    EXPECT_FALSE(set.Empty());
    EXPECT_TRUE(CharSet{}.Empty());
}

TEST(FoldCaseTest, AddsBothCasesAndTheOddPairs) {
    struct Case {
        uint8_t in;
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        {'g', {'g', 'G'}},
        {'G', {'G', 'g'}},
        {'_', {'_', 0x7F}},
        {0x7F, {0x7F, '_'}},
        // Each pass runs upwards over the set as it grows: 40h gains 60h, which the same
        // pass reaches and gives 80h; 80h gains 60h only after the pass has left 60h behind.
        {0x40, {0x40, 0x60, 0x80}},
        {0x80, {0x80, 0x60}},
        {'1', {'1'}},
        {0x81, {0x81}},
    };
    for (const Case& c : cases) {
        CharSet folded = FoldCase(CharSet{c.in});
        CharSet expected;
        for (uint8_t o : c.out) expected.Add(o);
        EXPECT_EQ(folded, expected) << "input " << int(c.in);
    }
}

TEST(FoldCaseTest, LeavesTheCallersSetAlone) {
    const CharSet set{'a'};
    const CharSet folded = FoldCase(set);
    EXPECT_TRUE(folded.Contains('A'));
    EXPECT_FALSE(set.Contains('A'));
}

uint16_t hookSaw = 0;
void* hookOwner = nullptr;
void RecordingHook(void* owner, uint16_t& code) {
    hookSaw = code;
    hookOwner = owner;
    code = 1;  // has no effect once the hook returns
}

TEST(ReportPortErrorTest, ReductionOnlyWithAHookAndAnActiveProtocol) {
    struct Case {
        bool hook;
        bool protocolActive;
        uint16_t code;
        uint16_t status;
        uint16_t seen;
    };
    const Case cases[] = {
        {false, false, 12922, 12922, 0},
        {false, true, 12922, 12922, 0},  // the built-in hook: no reduction even in a protocol
        {true, false, 12922, 12922, 12922},
        {true, true, 12922, 2922, 12922},
        {true, true, 8903, 8903, 8903},
        {true, true, 19936, 9936, 19936},
    };
    for (const Case& c : cases) {
        ProgramState state;
        ProgramState* previous = SwitchProgramState(&state);
        PortRecord record;
        int owner = 0;
        if (c.hook) {
            record.errorHook = RecordingHook;
            record.errorHookOwner = &owner;
        }
        record.protocolActive = c.protocolActive;
        hookSaw = 0;
        hookOwner = nullptr;
        ReportPortError(record, c.code);
        EXPECT_EQ(state.status, c.status) << c.code << " hook " << c.hook;
        EXPECT_EQ(hookSaw, c.seen);
        EXPECT_EQ(hookOwner, c.hook ? &owner : nullptr);
        SwitchProgramState(previous);
    }
}

}  // namespace
}  // namespace qmx
