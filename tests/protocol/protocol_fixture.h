// Fixtures of the protocol base tests: a port whose line-facing answers the test sets, a
// protocol whose steps follow a script, recording hooks and a scratch directory.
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
#include "support/temp_dir.h"

namespace qmx::test {

// A port with a record of its own and no driver behind it. ReportError is the real one.
class FakePort : public PortObject {
public:
    FakePort() {
        record = &rec;
        rec.baud = 2400;
        rec.modemControl = 3;
    }
    ~FakePort() override { record = nullptr; }  // nothing for Close to release

    void SetModemLines(bool dtr, bool rts) override {
        rec.modemControl = static_cast<uint8_t>((dtr ? 1 : 0) | (rts ? 2 : 0));
        rtsEvents.push_back(rts);
    }
    uint8_t ModemLineBits() override { return rec.modemControl; }
    uint16_t OutputCount() override { return outputCount; }
    bool AbortRequested() override { return abort; }
    bool PollAbort() override { return abort; }

    PortRecord rec;
    std::vector<bool> rtsEvents;  // the RTS state of every SetModemLines, in order
    uint16_t outputCount = 0;
    bool abort = false;
};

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

// Fresh program-wide state and a virtual clock for every test.
class ProtocolTest : public ::testing::Test {
protected:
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
    FakePort port_;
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
