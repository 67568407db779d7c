// Two ZMODEM machines of our own on the two sides of a SimPair (support/sim_pair.h): a
// sender on COM1 and a receiver on COM2. Files are sent from one temporary directory and
// received into another.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "platform/program_state.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "protocol/transfer_files.h"
#include "support/file_times.h"
#include "support/random_bytes.h"
#include "support/sim_pair.h"
#include "support/temp_dir.h"
#include "support/whole_file.h"
#include "testing/sim_line.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx::test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs a ZMODEM sender and receiver against each other over a simulated line, with files passing
// from a "send" to a "recv" directory under one temporary root. Connect must come first, since it
// creates both machines and the sender's file list; Offer then adds names to that list, and Run
// hands it to the sender and steps both machines until they end or a limit stops them. Work on a
// machine outside the stepping goes through pair.On with its side's number, 0 for the sender and 1
// for the receiver. Afterwards the statuses, logs and received files are there to be checked.
class ZmodemSim {
public:
    explicit ZmodemSim(const std::string& name) : dir_("qmx-zsim-" + name + "-"), root(dir_.path()) {
        fs::create_directories(root / "send");
        fs::create_directories(root / "recv");
    }
    ~ZmodemSim() {
        // The list is freed through tx, so this must precede the reset, and with the same 15000
        // that AllocFileList was given. Both machines go here, while the pair they use still
        // exists; the null checks cover a test that never called Connect.
        pair.On(0, [&] {
            if (tx != nullptr && list != nullptr) tx->FreeFileList(list, 15000);
            tx.reset();
        });
        pair.On(1, [&] { rx.reset(); });
        if (keepFiles) dir_.Keep();
    }

    fs::path SendPath(const std::string& n) const { return root / "send" / n; }
    // Received names are upper case, as DOS names are.
    fs::path RecvPath(std::string n) const {
        // The cast to unsigned char matters because toupper is undefined for negative values,
        // which a plain char above 127 can hold. "a.txt" becomes "A.TXT".
        for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return root / "recv" / n;
    }

    // Builds both sides; `txOptions`/`rxOptions` go to the constructors (opZmodem8K).
    void Connect(const SimLineConfig& line, uint16_t txOptions = 0, uint16_t rxOptions = 0) {
        pair.Connect(line, 0, 0);
        simLine = &pair.line();
        pair.On(0, [&] {
            tx.reset(ZmodemProtocol::InitCustom(txPort, txOptions));
            // A failed ASSERT leaves only this lambda, not Connect, so the receiver is still set
            // up and the caller carries on.
            ASSERT_NE(tx, nullptr);
            tx->SetLogHook(&RecordLog);
            tx->SetStateTrace(&RecordTrace);
            if (txOptions & opZmodem8K) tx->SetBigSubpackets(true);
            list = nullptr;
            tx->AllocFileList(list, 15000);
        });
        pair.On(1, [&] {
            rx.reset(ZmodemProtocol::InitCustom(rxPort, rxOptions));
            ASSERT_NE(rx, nullptr);
            rx->SetLogHook(&RecordLog);
            rx->SetStateTrace(&RecordTrace);
            if (rxOptions & opZmodem8K) rx->SetBigSubpackets(true);
            rx->SetDestDirectory((root / "recv").string());
        });
    }

    void Offer(const std::string& n) {
        pair.On(0, [&] { tx->AddFileToList(list, SendPath(n).string()); });
    }

    // Runs both machines to their ends (or the virtual time limit).
    SimRunResult Run(uint64_t limitMicros = 3600ull * 1000000) {
        pair.On(0, [&] {
            tx->SetFileList(list);
            tx->SetNextFileHook(NextFileFromList);
        });
        bool txStarted = false, rxStarted = false;
        auto sender = [&]() -> int {
            // The first call on each side only prepares the machine and returns 0, so the
            // before-step hooks first run on the second call, ahead of the first real step.
            if (!txStarted) {
                txStarted = true;
                tx->PrepareTransmit();
                return 0;
            }
            if (beforeTxStep) beforeTxStep();
            return tx->TransmitStep();
        };
        auto receiver = [&]() -> int {
            if (!rxStarted) {
                rxStarted = true;
                rx->PrepareReceive();
                return 0;
            }
            if (beforeRxStep) beforeRxStep();
            return rx->ReceiveStep();
        };
        SimRunResult r = pair.Run(sender, receiver, limitMicros, stuckLimit);
        // Copies taken as the run ends; txState and rxState remain live references into the pair.
        txStatus = txState.status;
        rxStatus = rxState.status;
        // Setting the variable to any value, even an empty one, prints the traces.
        if (std::getenv("QMX_ZTRACE") != nullptr) std::fputs(pair.Traces(SIZE_MAX).c_str(), stderr);
        return r;
    }

private:
    TempDir dir_;  // declared first: removed last, once the pair has closed its ports

public:
    SimPair pair;
    const fs::path root;
    bool keepFiles = false;
    // These references bind into pair, so pair has to be declared above them.
    ProgramState& txState = pair.side(0).state;
    ProgramState& rxState = pair.side(1).state;
    PortObject& txPort = pair.port(0);
    PortObject& rxPort = pair.port(1);
    std::unique_ptr<ZmodemProtocol> tx, rx;
    FileList* list = nullptr;
    SimLine* simLine = nullptr;
    std::vector<LogEntry>& txLog = pair.side(0).log;
    std::vector<LogEntry>& rxLog = pair.side(1).log;
    bool& abortTx = pair.side(0).abort;
    bool& abortRx = pair.side(1).abort;
    // May be left empty; Run tests each one before calling it.
    std::function<void()> beforeTxStep, beforeRxStep;
    uint16_t txStatus = 0, rxStatus = 0;
    uint64_t stuckLimit = 2'000'000;
};

}  // namespace qmx::test
