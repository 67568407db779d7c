// The fault campaign: seeded batches of every protocol variant between two sides of our own
// on the simulated line, each side built and logged as the driver does it (the protocol
// factory, the driver's log hook with its partial-file rule), under one fault plan per run.
// Every run is put in one class:
//   success    every file byte-exact and logged received;
//   failed     the failure logged, the partial file deleted (XMODEM, YMODEM) or kept as a
//              true prefix for recovery (ZMODEM);
//   undetected a file logged received with damage the block check cannot see (an 8-bit sum
//              or CRC-16 collision): of its length, with one block's worth of wrong bytes and
//              nothing else, or (XMODEM, YMODEM) two damaged blocks, or every damaged block
//              keeping its check;
//   defect     anything else: a wrong or short file logged received, a file of the user's
//              damaged or deleted, a stray partial file, a file without an outcome in the log,
//              a run that does not end within its time-outs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/sim_line.h"

namespace qmx::campaign {

struct Variant {
    const char* name;
    uint8_t protocolChoice;  // the driver's protocol keyword, a ProtocolKind
    bool receiverChecksum;   // an XMODEM receiver that starts with NAK (8-bit sum)
    bool relaxed;            // the relaxed block wait
    bool allow1K;            // YMODEM with 1K blocks
    bool zmodem8K;           // 8K subpackets on both sides
    bool zmodemCrc16;        // a ZMODEM sender held to CRC-16 (a receiver without CRC-32)
    uint8_t check;           // the CheckKind guarding the data
    bool batch;              // several files with headers (YMODEM, ZMODEM)
    bool streaming;          // G: no error recovery, a damaged block ends the transfer
};

const std::vector<Variant>& Variants();
const Variant* FindVariant(const std::string& name);

enum class FaultKind : int {
    clean,
    bitErrors,
    drops,
    inserts,
    garbage,
    shortStalls,
    longStall,    // a planned stall longer than the time-outs
    carrierLoss,  // at a random moment
    peerCancel,   // a burst of CAN from one side at a random moment
    userAbort,    // one side's abort hook at a random moment (its own cancel)
    mixed,
    count
};
const char* FaultKindName(FaultKind k);

enum class RunClass : int { success = 0, failed = 1, undetected = 2, defect = 3 };
const char* RunClassName(RunClass c);

// Planted faults of the harness itself, to show that the classes catch what they claim: the
// received file damaged after its success was logged (all over, or inside one block), a
// partial file put back after a failed receive, the user's file changed, a file's outcome
// kept from the log.
enum class Sabotage : int { none, damageReceived, damageOneBlock, restorePartial, touchUserFile, hideOutcome };

// Everything a run is made of, drawn from its seed.
struct RunPlan {
    const Variant* variant = nullptr;
    uint64_t seed = 0;
    FaultKind fault = FaultKind::clean;
    bool senderOnComB = false;  // the sender on the second side (stepped second)
    std::vector<size_t> sizes;  // the files offered, in order
    bool existingSameName = false;  // a file of the user's under the name of the last file
    SimLineConfig line;
    int64_t eventAtMicros = -1;  // cancel burst or user abort: when
    int eventSide = 0;           // 0 the sender, 1 the receiver
    uint64_t limitMicros = 0;    // virtual time the run may take at most
    // Dates, DOS packed, drawn from the seed as the rest: they go on the wire in the batch
    // headers and decide the receiver's file management against the user's file.
    std::vector<uint32_t> fileTimes;  // each offered file's
    uint32_t userFileTime = 0;        // the user's files: never older than an offered file
    uint32_t today = 0;               // the date the sides see as the current one
    Sabotage sabotage = Sabotage::none;
    bool hashWire = false;  // record the line and give a digest of it (a few runs only)
    std::string Describe() const;
};

// `maxFileBytes` bounds the larger files drawn (the edge sizes stay).
RunPlan PlanRun(const Variant& v, uint64_t seed, size_t maxFileBytes = 40000);

struct RunOutcome {
    RunClass cls = RunClass::success;
    std::vector<std::string> problems;  // why it is a defect (or an undetected damage)
    uint64_t elapsedMicros = 0;
    uint16_t senderStatus = 0, receiverStatus = 0;
    uint32_t receiverErrors = 0;  // errors the receiver counted (damaged blocks among them)
    uint32_t filesOk = 0, filesFailed = 0;
    bool senderOkReceiverFailed = false;  // the sender logged a file received as failed
    uint64_t abortGraceMicros = 0;  // user_abort: how long the run may go on after the Esc
    // Both sides' log events in order, with what each received file holds and its date.
    std::vector<std::string> files;
    uint64_t wireHash = 0;  // of every event on the line, with hashWire
    // Batch protocols: the date each offered file was received with (0: not received).
    std::vector<uint32_t> receivedDates;
};

// Runs the plan in a fresh directory (removed afterwards unless `keep`).
RunOutcome RunPlanned(const RunPlan& plan, bool keep = false);

struct Tally {
    uint64_t runs = 0;
    uint64_t byClass[4] = {0, 0, 0, 0};
    uint64_t receiverErrors = 0;
    uint64_t senderOkReceiverFailed = 0;
    uint64_t byFault[static_cast<int>(FaultKind::count)][4] = {};
    std::vector<std::string> defects;  // "variant seed N: problem"
    void Add(const RunPlan& plan, const RunOutcome& o);
    std::string Line(const std::string& name) const;
};

// Runs `runs` seeds of the variant from `firstSeed` on.
Tally RunVariant(const Variant& v, uint64_t firstSeed, uint64_t runs, size_t maxFileBytes = 40000);

}  // namespace qmx::campaign
