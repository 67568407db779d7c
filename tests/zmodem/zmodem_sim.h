// Two ZMODEM sides of our own over the simulated line: a sender on COM1 and a receiver on
// COM2, each with its own program state, stepped by the simulated-line scheduler on the
// virtual clock. Files are sent from one temporary directory and received into another.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "platform/clock.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "testing/sim_line.h"
#include "testing/sim_scheduler.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "protocol/transfer_files.h"
#include "support/whole_file.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx::test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

inline void SetMtime(const fs::path& p, int64_t unixSeconds) {
    using namespace std::chrono;
    const auto sys = system_clock::time_point(seconds(unixSeconds));
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(sys));
}

inline int64_t Mtime(const fs::path& p) {
    using namespace std::chrono;
    const auto sys = fs::file_time_type::clock::to_sys(fs::last_write_time(p));
    return duration_cast<seconds>(sys.time_since_epoch()).count();
}

// What the log hook saw, per side.
struct LogEntry {
    LogKind kind;
    std::string name;
    uint16_t status;
};

class ZmodemSim {
public:
    explicit ZmodemSim(const std::string& name) {
        root = fs::temp_directory_path() /
               ("qmx-zsim-" + name + "-" + std::to_string(std::random_device{}()));
        fs::remove_all(root);
        fs::create_directories(root / "send");
        fs::create_directories(root / "recv");
        UseVirtualClock(8ull * 3600 * 1000000);
        ResetSerialDriver();
        current = this;
    }
    ~ZmodemSim() {
        ProgramState* previous = SwitchProgramState(&txState);
        if (tx != nullptr && list != nullptr) tx->FreeFileList(list, 15000);
        tx.reset();
        txPort.Close();
        SwitchProgramState(&rxState);
        rx.reset();
        rxPort.Close();
        SwitchProgramState(previous);
        ResetSerialDriver();
        UseHostClock();
        current = nullptr;
        std::error_code ec;
        if (!keepFiles) fs::remove_all(root, ec);
    }

    fs::path SendPath(const std::string& n) const { return root / "send" / n; }
    // Received names are upper case, as DOS names are.
    fs::path RecvPath(std::string n) const {
        for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return root / "recv" / n;
    }

    // Builds both sides; `txOptions`/`rxOptions` go to the constructors (opZmodem8K).
    void Connect(const SimLineConfig& line, uint16_t txOptions = 0, uint16_t rxOptions = 0) {
        simLine = &ConnectSimulated(0, 1, line);
        Side(txState, [&] {
            ASSERT_NE(txPort.Open(0, 0, 0), nullptr) << Program().status;
            txPort.SetAbortHook(&TxAbort);
            txPort.SetErrorHook([](void*, uint16_t&) {});
            tx.reset(ZmodemProtocol::InitCustom(txPort, txOptions));
            ASSERT_NE(tx, nullptr);
            tx->SetLogHook(&TxLog);
            if (txOptions & opZmodem8K) tx->SetBigSubpackets(true);
            list = nullptr;
            tx->AllocFileList(list, 15000);
        });
        Side(rxState, [&] {
            ASSERT_NE(rxPort.Open(1, 0, 0), nullptr) << Program().status;
            rxPort.SetAbortHook(&RxAbort);
            rxPort.SetErrorHook([](void*, uint16_t&) {});
            rx.reset(ZmodemProtocol::InitCustom(rxPort, rxOptions));
            ASSERT_NE(rx, nullptr);
            rx->SetLogHook(&RxLog);
            if (rxOptions & opZmodem8K) rx->SetBigSubpackets(true);
            rx->SetDestDirectory((root / "recv").string());
        });
    }

    void Offer(const std::string& n) {
        Side(txState, [&] { tx->AddFileToList(list, SendPath(n).string()); });
    }

    void Side(ProgramState& s, const std::function<void()>& f) {
        ProgramState* previous = SwitchProgramState(&s);
        f();
        SwitchProgramState(previous);
    }

    // Runs both machines to their ends (or the virtual time limit).
    SimRunResult Run(uint64_t limitMicros = 3600ull * 1000000) {
        Side(txState, [&] {
            tx->SetFileList(list);
            tx->SetNextFileHook(NextFileFromList);
        });
        bool txStarted = false, rxStarted = false;
        SimSide sender{&txState, [&]() -> int {
                           if (!txStarted) {
                               txStarted = true;
                               tx->PrepareTransmit();
                               return 0;
                           }
                           if (beforeTxStep) beforeTxStep();
                           return tx->TransmitStep();
                       }};
        SimSide receiver{&rxState, [&]() -> int {
                             if (!rxStarted) {
                                 rxStarted = true;
                                 rx->PrepareReceive();
                                 return 0;
                             }
                             if (beforeRxStep) beforeRxStep();
                             return rx->ReceiveStep();
                         }};
        if (std::getenv("QMX_ZTRACE") != nullptr) {
            auto trace = [](const ProtocolObject& p, const char*, uint8_t from, uint8_t to) {
                std::fprintf(stderr, "%s %s -> %s status %u\n",
                             &p == current->tx.get() ? "TX" : "RX", ZmodemStateName(from),
                             ZmodemStateName(to), Program().status);
            };
            tx->SetStateTrace(trace);
            rx->SetStateTrace(trace);
        }
        SimScheduler scheduler(sender, receiver);
        scheduler.SetStuckLimit(stuckLimit);
        SimRunResult r = scheduler.Run(limitMicros);
        txStatus = txState.status;
        rxStatus = rxState.status;
        return r;
    }

    static bool TxAbort() { return current->abortTx || !current->txPort.CarrierPresent(); }
    static bool RxAbort() { return current->abortRx || !current->rxPort.CarrierPresent(); }
    static void TxLog(ProtocolObject& p, LogKind k) {
        current->txLog.push_back({k, p.GetFileName(), Program().status});
    }
    static void RxLog(ProtocolObject& p, LogKind k) {
        current->rxLog.push_back({k, p.GetFileName(), Program().status});
    }

    size_t Count(const std::vector<LogEntry>& log, LogKind k) const {
        size_t n = 0;
        for (const auto& e : log) n += e.kind == k;
        return n;
    }

    static inline ZmodemSim* current = nullptr;

    fs::path root;
    bool keepFiles = false;
    ProgramState txState, rxState;
    PortObject txPort, rxPort;
    std::unique_ptr<ZmodemProtocol> tx, rx;
    FileList* list = nullptr;
    SimLine* simLine = nullptr;
    std::vector<LogEntry> txLog, rxLog;
    bool abortTx = false, abortRx = false;
    std::function<void()> beforeTxStep, beforeRxStep;
    uint16_t txStatus = 0, rxStatus = 0;
    uint64_t stuckLimit = 2'000'000;
};

inline SimLineConfig CleanLine(uint32_t cps, uint64_t seed = 1) {
    SimLineConfig c;
    c.seed = seed;
    c.aToB.charsPerSecond = cps;
    c.bToA.charsPerSecond = cps;
    return c;
}

}  // namespace qmx::test
