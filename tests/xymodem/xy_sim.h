// Two sides over the simulated line for the XMODEM and YMODEM tests: each side has its own
// program state and port, a log recorder and the driver's kind of abort hook (a lost carrier
// ends the wait). Files live in a fresh temporary directory per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "common/block_checks.h"
#include "common/status_codes.h"
#include "platform/clock.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "testing/sim_line.h"
#include "testing/sim_scheduler.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "xymodem/xmodem.h"
#include "xymodem/ymodem.h"

namespace qmx::xytest {

namespace fs = std::filesystem;

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline int64_t MtimeSeconds(const fs::path& p) {
    auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(p));
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

inline void SetMtime(const fs::path& p, int64_t seconds) {
    auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        for (;;) {
            path_ = fs::temp_directory_path() / ("qmxxy" + std::to_string(rd() % 100000000u));
            std::error_code ec;
            if (fs::create_directory(path_, ec)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// An XMODEM-received file is the sent data padded to a whole block with blockFillChar.
inline ::testing::AssertionResult PaddedCopyOf(const std::vector<uint8_t>& sent,
                                               const std::vector<uint8_t>& got) {
    if (got.size() < sent.size())
        return ::testing::AssertionFailure() << "received " << got.size() << " of " << sent.size();
    if (!std::equal(sent.begin(), sent.end(), got.begin()))
        return ::testing::AssertionFailure() << "data differ";
    if (got.size() - sent.size() >= 1024)
        return ::testing::AssertionFailure() << "padding of " << got.size() - sent.size();
    for (size_t i = sent.size(); i < got.size(); ++i)
        if (got[i] != 0x1A) return ::testing::AssertionFailure() << "padding byte " << i;
    return ::testing::AssertionSuccess();
}

struct LogEntry {
    LogKind kind;
    std::string name;
    uint16_t status;
    int32_t size;
};

struct Endpoint {
    ProgramState state;
    PortObject port;
    std::vector<LogEntry> log;
    std::vector<std::string> trace;
};

inline Endpoint*& EndpointSlot(int i) {
    static Endpoint* slots[2] = {nullptr, nullptr};
    return slots[i];
}

inline Endpoint* CurrentEndpoint() {
    for (int i = 0; i < 2; ++i)
        if (EndpointSlot(i) != nullptr && &EndpointSlot(i)->state == &Program()) return EndpointSlot(i);
    return nullptr;
}

// The driver's abort hook without a keyboard: a lost carrier ends every wait.
inline bool AbortWhenCarrierLost() {
    Endpoint* e = CurrentEndpoint();
    return e != nullptr && !e->port.CarrierPresent();
}

// Installed so that codes reported while a protocol runs are reduced as with the driver.
inline void SilentErrorHook(void*, uint16_t&) {}

inline void RecordLog(ProtocolObject& p, LogKind kind) {
    if (Endpoint* e = CurrentEndpoint())
        e->log.push_back({kind, p.GetFileName(), Program().status, p.GetFileSize()});
}

inline void RecordTrace(const ProtocolObject&, const char* machine, uint8_t from, uint8_t to) {
    Endpoint* e = CurrentEndpoint();
    if (e == nullptr) return;
    const bool y = machine[0] == 'y';
    e->trace.push_back(std::string(machine) + " " + (y ? YmodemStateName(from) : XmodemStateName(from)) +
                       " -> " + (y ? YmodemStateName(to) : XmodemStateName(to)) + " @" +
                       std::to_string(ReadTickCounter()));
}

constexpr uint64_t kStartMicros = 8ull * 3600 * 1000000;  // 08:00, far from midnight

// Two ports, COM1 (side 0) and COM2 (side 1), joined by a simulated line.
class SimPair {
public:
    explicit SimPair(const SimLineConfig& config) {
        UseVirtualClock(kStartMicros);
        ResetSerialDriver();
        line_ = &ConnectSimulated(0, 1, config);
        for (int i = 0; i < 2; ++i) {
            ep_[i] = std::make_unique<Endpoint>();
            EndpointSlot(i) = ep_[i].get();
            ProgramState* previous = SwitchProgramState(&ep_[i]->state);
            EXPECT_NE(ep_[i]->port.Open(static_cast<uint8_t>(i), 4096, 4096), nullptr);
            ep_[i]->port.SetErrorHook(SilentErrorHook);
            ep_[i]->port.SetAbortHook(AbortWhenCarrierLost);
            SwitchProgramState(previous);
        }
    }
    ~SimPair() {
        for (int i = 0; i < 2; ++i) {
            ProgramState* previous = SwitchProgramState(&ep_[i]->state);
            ep_[i]->port.Close();
            SwitchProgramState(previous);
        }
        for (int i = 0; i < 2; ++i) EndpointSlot(i) = nullptr;
        ResetSerialDriver();
        UseHostClock();
    }

    Endpoint& side(int i) { return *ep_[i]; }
    PortObject& port(int i) { return ep_[i]->port; }
    SimLine& line() { return *line_; }

    // Runs `fn` with side i's program state in force.
    template <typename Fn>
    auto On(int i, Fn&& fn) {
        ProgramState* previous = SwitchProgramState(&ep_[i]->state);
        auto r = fn();
        SwitchProgramState(previous);
        return r;
    }

    SimRunResult Run(std::function<int()> first, std::function<int()> second, uint64_t limitMicros) {
        SimScheduler scheduler({&ep_[0]->state, std::move(first), nullptr},
                               {&ep_[1]->state, std::move(second), nullptr});
        scheduler.SetStuckLimit(5'000'000);
        return scheduler.Run(limitMicros);
    }

    // The last transitions of each side.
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

private:
    ProtocolObject& p_;
    FileList* list_ = nullptr;
};

// The bytes one direction delivered, read back from the line's trace (needs config.trace).
inline std::vector<uint8_t> DeliveredBytes(const SimLine& line, bool aToB) {
    std::vector<uint8_t> out;
    std::istringstream in(line.Trace());
    std::string time, dir, kind, byte;
    const std::string want = aToB ? "A>B" : "B>A";
    while (in >> time >> dir >> kind >> byte)
        if (dir == want && kind == "byte") out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

inline bool Contains(const std::vector<uint8_t>& hay, const std::string& needle) {
    const std::vector<uint8_t> n(needle.begin(), needle.end());
    return std::search(hay.begin(), hay.end(), n.begin(), n.end()) != hay.end();
}

// A sender the test plays: it reacts to what our receiver sends, from a list of actions
// taken one per character received (or after a silence).
struct SenderAction {
    enum Kind { kBlock, kHeader, kEot, kCan, kRaw, kNothing } kind;
    uint8_t number = 1;     // block number on the wire; CANs in a row for kCan
    uint8_t dataSeed = 1;   // data of the block: bytes from `offset` on of the seed's 1024
    bool damage = false;    // a wrong check
    bool chain = false;     // the next action follows at once
    uint16_t length = 128;  // 1024: an STX block
    uint16_t offset = 0;
    std::string header = {};  // kHeader: the data of block 0 (name, zero byte, size), zero-filled;
                              // kRaw: the bytes sent
    bool untilAck = false;    // sent again on every reply but ACK, as a sender does with EOT
    uint16_t withheld = 0;    // bytes of the block's end that never arrive
};

class ScriptedSender {
public:
    // Acts once our receiver has sent its start character, then after each reply.
    ScriptedSender(PortObject& port, std::vector<SenderAction> actions, bool answerC)
        : port_(port), actions_(std::move(actions)), answerC_(answerC) {}
    int Step(bool otherDone) {
        while (port_.HasInput()) {
            uint8_t c;
            port_.ReadChar(c);
            heard += Name(c);
            if (!Name(c).empty()) heardAt.push_back(ClockMicros());
            last_ = c;
            if (otherDone) continue;
            if (!started_) {
                if (c == 'C' && !answerC_) continue;
                if (c != 'C' && c != 'G' && c != kNak) continue;
                started_ = true;
                crc_ = c != kNak;
            }
            Act();
        }
        return otherDone ? srDone : srIdle;
    }
    static std::vector<uint8_t> Data(uint8_t seed, uint16_t offset = 0, uint16_t length = 128) {
        const auto all = RandomBytes(1024, seed);
        return std::vector<uint8_t>(all.begin() + offset, all.begin() + offset + length);
    }
    std::string heard;  // C, G, N (NAK), A (ACK), X (cancel)
    std::vector<uint64_t> heardAt;  // the virtual time each of them was heard

private:
    static std::string Name(uint8_t c) {
        switch (c) {
            case 'C': return "C";
            case 'G': return "G";
            case kNak: return "N";
            case kAck: return "A";
            case kCan: return "X";
            default: return "";
        }
    }
    void Act() {
        if (repeating_) {
            if (last_ != kAck) {
                Perform(actions_[next_ - 1]);
                return;
            }
            repeating_ = false;
        }
        if (next_ >= actions_.size()) return;
        const SenderAction a = actions_[next_++];
        Perform(a);
        repeating_ = a.untilAck;
        if (a.chain) Act();
    }
    void Perform(const SenderAction& a) {
        if (a.kind == SenderAction::kEot) {
            port_.WriteChar(kEot);
        } else if (a.kind == SenderAction::kCan) {
            for (int i = 0; i < a.number; ++i) port_.WriteChar(kCan);
        } else if (a.kind == SenderAction::kRaw) {
            for (char c : a.header) port_.WriteChar(static_cast<uint8_t>(c));
        } else if (a.kind == SenderAction::kBlock || a.kind == SenderAction::kHeader) {
            std::vector<uint8_t> data;
            if (a.kind == SenderAction::kHeader) {
                data.assign(128, 0);
                std::copy(a.header.begin(), a.header.end(), data.begin());
            } else {
                data = Data(a.dataSeed, a.offset, a.length);
            }
            const uint8_t number = a.kind == SenderAction::kHeader ? 0 : a.number;
            std::vector<uint8_t> wire = {data.size() == 1024 ? kStx : kSoh, number,
                                         static_cast<uint8_t>(255 - number)};
            wire.insert(wire.end(), data.begin(), data.end());
            if (crc_) {
                uint16_t crc = UpdateCrc16(data.data(), data.size(), 0);
                crc = UpdateCrc16(0, UpdateCrc16(0, crc));
                if (a.damage) crc ^= 1;
                wire.push_back(static_cast<uint8_t>(crc >> 8));
                wire.push_back(static_cast<uint8_t>(crc));
            } else {
                uint8_t sum = static_cast<uint8_t>(UpdateChecksum(data.data(), data.size(), 0));
                if (a.damage) sum ^= 1;
                wire.push_back(sum);
            }
            for (size_t i = 0; i + a.withheld < wire.size(); ++i) port_.WriteChar(wire[i]);
        }
    }
    PortObject& port_;
    std::vector<SenderAction> actions_;
    size_t next_ = 0;
    bool answerC_;
    bool started_ = false, crc_ = false, repeating_ = false;
    uint8_t last_ = 0;
};

// Runs `peer` (a ScriptedSender or any type with its Step(bool otherDone)) on side 0 against
// our receiver `rx` on side 1 until both are done or the virtual time limit; the peer keeps
// reading what the receiver sends once it has ended.
template <class Peer>
SimRunResult RunScripted(SimPair& pair, Peer& peer, ProtocolObject& rx, uint64_t limitMicros) {
    bool rxDone = false;
    auto steps = ReceiveSteps(rx);
    return pair.Run([&] { return peer.Step(rxDone); },
                    [&] {
                        const int r = steps();
                        if (r == srDone) rxDone = true;
                        return r;
                    },
                    limitMicros);
}

inline uint64_t Seconds(double s) { return static_cast<uint64_t>(s * 1e6); }

}  // namespace qmx::xytest
