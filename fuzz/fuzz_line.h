// What the protocol fuzz targets share: a one-port scripted interrupt-14h driver whose receive
// side the target fills a piece at a time, so the bytes reach the protocol through the real port
// layer exactly as from a line, and a reader is made to stop and resume wherever a piece
// ends; and a split of the input into those pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/dos_files.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "port/fossil_layer.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "testing/scripted_fossil.h"
#include "testing/test_entry.h"

namespace qmx::fuzz {

// Aborts with a message: a broken property is a finding, as a sanitizer report is.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}
#define QMX_FUZZ_CHECK(cond) \
    do {                     \
        if (!(cond)) ::qmx::fuzz::Fail(#cond); \
    } while (0)

// The line of port 0 (COM1) on the scripted driver: bytes the target `Arrive`s are what the
// driver has received; what the protocol sends is counted and dropped (kept in `tx` when the
// target sets `keepSent`). Reached from here by the abort hook, which has no context.
inline ScriptedPort*& CurrentLine() {
    static ScriptedPort* line = nullptr;
    return line;
}

// One fuzz run's world: a fresh program state, the virtual clock, the scripted driver and an
// open port on it (with a carrier the target may drop), protocol-active so that reported
// codes are reduced as in a transfer.
class FuzzPort {
public:
    FuzzPort() : fossil(SetFossilDriver), line(fossil.port(0)) {
        previousState_ = SwitchProgramState(&state);
        // A driver with the block calls and rings of 32 KiB whose line takes what is sent at
        // once; a run makes millions of calls, so none is logged and nothing sent is kept.
        fossil.logCalls = false;
        line.blockCalls = true;
        line.inputSize = line.outputSize = 32768;
        line.drainsAtOnce = true;
        line.keepSent = false;
        CurrentLine() = &line;
        UseVirtualClock(8ull * 3600 * 1000000);
        if (port.Open(0, 4096, 4096) == nullptr) Fail("the fuzz port did not open");
        port.SetErrorHook([](void*, uint16_t&) {});
        // As the driver's hook does: a lost carrier ends the transfer as a local abort.
        port.SetAbortHook([]() { return !CurrentLine()->carrier; });
    }
    ~FuzzPort() {
        port.Close();
        CurrentLine() = nullptr;
        SwitchProgramState(previousState_);
    }
    FuzzPort(const FuzzPort&) = delete;
    FuzzPort& operator=(const FuzzPort&) = delete;

    ScriptedFossil fossil;  // first: the port's end still calls it
    ProgramState state;
    ScriptedPort& line;
    PortObject port;

private:
    ProgramState* previousState_ = nullptr;
};

// The host's file services with every write fenced in: a create, an open for writing or a
// delete of a file that does not lie below `root` is a finding, whatever name a peer sent.
// (A path whose directories do not exist is refused by the services themselves.)
class ConfinedFiles : public ForwardingDosFiles {
public:
    explicit ConfinedFiles(const std::filesystem::path& root)
        : ForwardingDosFiles(HostDosFiles()), root_(std::filesystem::weakly_canonical(root).string() + "/") {}

    uint16_t Open(std::string_view path, DosOpenMode mode, DosHandle& handle) override {
        if (mode != omRead) Check(path);
        return next_.Open(path, mode, handle);
    }
    uint16_t Create(std::string_view path, DosHandle& handle) override {
        Check(path);
        return next_.Create(path, handle);
    }
    uint16_t CreateNew(std::string_view path, DosHandle& handle) override {
        Check(path);
        return next_.CreateNew(path, handle);
    }
    uint16_t Delete(std::string_view path) override {
        Check(path);
        return next_.Delete(path);
    }
    uint16_t DeleteOpenFile(DosHandle handle, std::string_view path) override {
        Check(path);
        return next_.DeleteOpenFile(handle, path);
    }

private:
    void Check(std::string_view dosPath) const {
        std::string host;
        bool exists = false;
        if (MapDosPath(dosPath, host, exists) != kDosOk) return;
        std::error_code ec;
        const std::string full = std::filesystem::weakly_canonical(host, ec).string();
        if (ec || full.compare(0, root_.size(), root_) != 0) {
            std::fprintf(stderr, "file services asked to write %s\n", full.c_str());
            Fail("a file outside the destination was written or deleted");
        }
    }

    std::string root_;
};

// Piece lengths for the line bytes, from a small generator seeded by the input itself: mostly
// 1 to 4 characters, sometimes longer, so that every reader is cut between any two of its
// characters over a run.
class Pieces {
public:
    explicit Pieces(uint32_t seed) : x_(seed | 1u) {}
    size_t Next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 17;
        x_ ^= x_ << 5;
        const uint32_t r = x_ % 16;
        return r < 12 ? 1 + r % 4 : 1 + (x_ >> 8) % 64;
    }

private:
    uint32_t x_;
};

// Runs a receiver from PrepareReceive to its end: the bytes arrive a piece per idle step at
// about 9600 bps, then the line goes quiet (or loses its carrier), and every wait must run out
// in bounded time. Its file must be closed and its buffer released by then.
inline void ReceiveToEnd(ProtocolObject& p, FuzzPort& world, const uint8_t* data, size_t size,
                         Pieces& cut, bool dropCarrier) {
    p.PrepareReceive();
    size_t at = 0;
    uint64_t steps = 0;
    uint64_t quietMicros = 0;
    // A preparation that failed has nothing to run.
    bool done = Program().status != 0;
    while (!done) {
        QMX_FUZZ_CHECK(++steps < 5'000'000);
        const StepResult r = p.ReceiveStep();
        done = r == srDone;
        if (r != srIdle) continue;
        if (at < size) {
            const size_t n = std::min(cut.Next(), size - at);
            world.line.Arrive(data + at, n);
            at += n;
            AdvanceVirtualClock(1000 * n);
        } else {
            if (dropCarrier) world.line.carrier = false;
            AdvanceVirtualClock(250'000);
            quietMicros += 250'000;
            QMX_FUZZ_CHECK(quietMicros < 6ull * 3600 * 1000000);
        }
    }
    QMX_FUZZ_CHECK(!p.fileOpen && p.workBuffer == nullptr);
}

// The scratch directory a receive target runs in holds only "dest" and what libFuzzer itself
// saves there: anything else was created outside the destination.
inline void CheckOnlyDestIn(const std::filesystem::path& scratch) {
    std::error_code ec;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(scratch, ec)) {
        const std::string name = e.path().filename().string();
        if (name != "dest" && name.rfind("crash-", 0) != 0 && name.rfind("leak-", 0) != 0 &&
            name.rfind("timeout-", 0) != 0 && name.rfind("oom-", 0) != 0 &&
            name.rfind("slow-unit-", 0) != 0)
            Fail("a file was created outside the destination");
    }
}

}  // namespace qmx::fuzz
