// Two sides of our own over the simulated line, COM1 (side 0) and COM2 (side 1): each side
// has its own program state and port, a log recorder, a state-trace recorder and the
// driver's kind of abort hook (a lost carrier, or the test's own abort, ends the wait). The
// scheduler steps them on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/status_codes.h"
#include "platform/clock.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "protocol/transfer_files.h"
#include "testing/sim_line.h"
#include "testing/sim_scheduler.h"
#include "testing/test_entry.h"
#include "xymodem/xmodem.h"
#include "xymodem/ymodem.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx::test {

// What the log hook saw.
struct LogEntry {
    LogKind kind;
    std::string name;
    uint16_t status;
    int64_t size;
};

struct Endpoint {
    ProgramState state;
    PortObject port;
    std::vector<LogEntry> log;
    std::vector<std::string> trace;
    bool abort = false;  // the user's abort, as the driver's Esc
};

inline Endpoint*& EndpointSlot(int i) {
    static Endpoint* slots[2] = {nullptr, nullptr};
    return slots[i];
}

// The side whose program state is in force; null outside a side.
inline Endpoint* CurrentEndpoint() {
    for (int i = 0; i < 2; ++i)
        if (EndpointSlot(i) != nullptr && &EndpointSlot(i)->state == &Program()) return EndpointSlot(i);
    return nullptr;
}

// The driver's abort hook without a keyboard: a lost carrier ends every wait.
inline bool AbortWhenCarrierLost() {
    Endpoint* e = CurrentEndpoint();
    return e != nullptr && (e->abort || !e->port.CarrierPresent());
}

// Installed so that codes reported while a protocol runs are reduced as with the driver.
inline void SilentErrorHook(void*, uint16_t&) {}

inline void RecordLog(ProtocolObject& p, LogKind kind) {
    if (Endpoint* e = CurrentEndpoint())
        e->log.push_back({kind, p.GetFileName(), Program().status, p.GetFileSize()});
}

inline const char* StateName(const char* machine, uint8_t state) {
    switch (machine[0]) {
        case 'y': return YmodemStateName(state);
        case 'z': return ZmodemStateName(state);
        default: return XmodemStateName(state);
    }
}

inline void RecordTrace(const ProtocolObject&, const char* machine, uint8_t from, uint8_t to) {
    Endpoint* e = CurrentEndpoint();
    if (e == nullptr) return;
    e->trace.push_back(std::string(machine) + " " + StateName(machine, from) + " -> " +
                       StateName(machine, to) + " @" + std::to_string(ReadTickCounter()) +
                       " status " + std::to_string(Program().status));
}

inline size_t Count(const std::vector<LogEntry>& log, LogKind kind) {
    size_t n = 0;
    for (const auto& e : log) n += e.kind == kind;
    return n;
}

constexpr uint64_t kStartMicros = 8ull * 3600 * 1000000;  // 08:00, far from midnight

class SimPair {
public:
    // Runs `fn` with side i's program state in force.
    template <typename Fn>
    auto On(int i, Fn&& fn) {
        ProgramState* previous = SwitchProgramState(&ep_[i]->state);
        if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
            fn();
            SwitchProgramState(previous);
        } else {
            auto r = fn();
            SwitchProgramState(previous);
            return r;
        }
    }

    // The virtual clock at 08:00 and a fresh serial driver; the line comes with Connect.
    SimPair() {
        UseVirtualClock(kStartMicros);
        ResetSerialDriver();
        for (int i = 0; i < 2; ++i) {
            ep_[i] = std::make_unique<Endpoint>();
            EndpointSlot(i) = ep_[i].get();
        }
    }
    explicit SimPair(const SimLineConfig& config) : SimPair() { Connect(config); }
    ~SimPair() {
        for (int i = 0; i < 2; ++i) On(i, [&] { ep_[i]->port.Close(); });
        for (int i = 0; i < 2; ++i) EndpointSlot(i) = nullptr;
        ResetSerialDriver();
        UseHostClock();
    }
    SimPair(const SimPair&) = delete;
    SimPair& operator=(const SimPair&) = delete;

    // Joins the two ports by a simulated line and opens them with these buffer sizes.
    void Connect(const SimLineConfig& config, uint16_t inSize = 4096, uint16_t outSize = 4096) {
        line_ = &ConnectSimulated(0, 1, config);
        for (int i = 0; i < 2; ++i) {
            On(i, [&] {
                EXPECT_NE(ep_[i]->port.Open(static_cast<uint8_t>(i), inSize, outSize), nullptr)
                    << Program().status;
                ep_[i]->port.SetErrorHook(SilentErrorHook);
                ep_[i]->port.SetAbortHook(AbortWhenCarrierLost);
            });
        }
    }

    Endpoint& side(int i) { return *ep_[i]; }
    PortObject& port(int i) { return ep_[i]->port; }
    SimLine& line() { return *line_; }

    SimRunResult Run(std::function<int()> first, std::function<int()> second, uint64_t limitMicros,
                     uint64_t stuckLimit = 5'000'000) {
        SimScheduler scheduler({&ep_[0]->state, std::move(first), nullptr},
                               {&ep_[1]->state, std::move(second), nullptr});
        scheduler.SetStuckLimit(stuckLimit);
        return scheduler.Run(limitMicros);
    }

    // The last transitions of each side (recorded by RecordTrace).
    std::string Traces(size_t last = 40) const {
        std::string s;
        for (int i = 0; i < 2; ++i) {
            const auto& t = ep_[i]->trace;
            for (size_t k = t.size() > last ? t.size() - last : 0; k < t.size(); ++k)
                s += "side " + std::to_string(i) + ": " + t[k] + "\n";
        }
        return s;
    }

private:
    SimLine* line_ = nullptr;
    std::unique_ptr<Endpoint> ep_[2];
};

// Step functions that run Transmit / Receive one step at a time, as the base's loops do.
inline std::function<int()> TransmitSteps(ProtocolObject& p) {
    auto started = std::make_shared<bool>(false);
    return [&p, started]() -> int {
        if (!*started) {
            *started = true;
            p.PrepareTransmit();
            if (Program().status != scOk) return srDone;
        }
        return p.TransmitStep();
    };
}

inline std::function<int()> ReceiveSteps(ProtocolObject& p) {
    auto started = std::make_shared<bool>(false);
    return [&p, started]() -> int {
        if (!*started) {
            *started = true;
            p.PrepareReceive();
            if (Program().status != scOk) return srDone;
        }
        return p.ReceiveStep();
    };
}

// The file list of a sender, owned by the test.
class SendList {
public:
    SendList(ProtocolObject& p, const std::vector<std::string>& names) : p_(p) {
        p_.AllocFileList(list_, 15000);
        for (const auto& n : names) p_.AddFileToList(list_, n);
        p_.SetFileList(list_);
        p_.SetNextFileHook(NextFileFromList);
    }
    ~SendList() { p_.FreeFileList(list_, 15000); }
    SendList(const SendList&) = delete;
    SendList& operator=(const SendList&) = delete;

private:
    ProtocolObject& p_;
    FileList* list_ = nullptr;
};

inline uint64_t Seconds(double s) { return static_cast<uint64_t>(s * 1e6); }

inline SimLineConfig CleanLine(uint32_t cps, uint64_t seed = 1) {
    SimLineConfig c;
    c.seed = seed;
    c.aToB.charsPerSecond = cps;
    c.bToA.charsPerSecond = cps;
    return c;
}

}  // namespace qmx::test
