// Fixtures of the protocol base tests: a port in memory, a protocol whose steps follow a
// script, recording hooks and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/block_checks.h"
#include "common/status_codes.h"
#include "platform/clock.h"
#include "platform/program_state.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "support/memory_port.h"
#include "support/temp_dir.h"
#include "testing/test_entry.h"

namespace qmx::test {

// What the hooks saw.
struct HookCalls {
    struct Status {
        bool starting;
        bool ending;
        uint16_t status;
        std::string fileName;
    };
    std::vector<Status> status;
    std::vector<LogKind> log;
    int user = 0;
};

inline HookCalls& Calls() {
    static HookCalls calls;
    return calls;
}

inline void RecordStatus(ProtocolObject& p, bool starting, bool ending) {
    Calls().status.push_back({starting, ending, Program().status, p.fileName});
}
inline void RecordUser(ProtocolObject&) { ++Calls().user; }

// A protocol whose steps answer from a script and whose block check is CRC-32.
class ScriptedProtocol : public ProtocolObject {
public:
    explicit ScriptedProtocol(PortObject& port, uint16_t opts = 0) : ProtocolObject(port, opts) {}

    void PrepareTransmit() override {
        ++prepared;
        Program().status = prepareStatus;
    }
    StepResult TransmitStep() override { return Next(); }
    void PrepareReceive() override {
        ++prepared;
        Program().status = prepareStatus;
    }
    StepResult ReceiveStep() override { return Next(); }
    bool InputHeld() const override { return steps - 1 < held.size() && held[steps - 1]; }
    void UpdateBlockCheck(uint8_t b) override { blockCheck = UpdateCrc32(b, blockCheck); }
    void SendCancel() override {
        ++cancelsSent;
        statusAtSendCancel = Program().status;
    }

    std::vector<StepResult> script;
    std::vector<bool> held;  // after each step: whether the protocol holds unread input
    size_t steps = 0;
    int prepared = 0;
    uint16_t prepareStatus = 0;
    int cancelsSent = 0;
    uint16_t statusAtSendCancel = 0;

private:
    StepResult Next() {
        const StepResult r = steps < script.size() ? script[steps] : srDone;
        ++steps;
        return r;
    }
};

// Fresh program-wide state and a virtual clock for every test, and a port in memory on a
// 2400 bps line.
class ProtocolTest : public ::testing::Test {
protected:
    ProtocolTest() { port_.rec.baud = 2400; }

    void SetUp() override {
        saved_ = SwitchProgramState(&state_);
        UseVirtualClock(12ULL * 3600 * 1'000'000);  // noon: no midnight in sight
        Calls() = HookCalls{};
    }
    void TearDown() override {
        UseHostClock();
        SwitchProgramState(saved_);
    }
    void AdvanceTicks(int32_t ticks) {
        const uint64_t now = ClockMicros();
        SetVirtualClock(TicksToMicros(MicrosToTicks(now) + ticks));
    }

    ProgramState state_;
    ProgramState* saved_ = nullptr;
    MemoryPort port_;
};

// Bytes 0, 1, 2, ... of a recognisable pattern.
inline std::string Pattern(size_t n, uint32_t seed = 7) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace qmx::test
