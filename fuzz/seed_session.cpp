// The seed writer and the traced session the seed makers share.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "testing/sim_line.h"
#include "testing/sim_scheduler.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "fuzz/seed_session.h"
#include "testing/test_entry.h"

namespace fs = std::filesystem;
using namespace qmx;

namespace {

// Empty until SetCorpusDirectory is called; a Seed before that would write below the current
// directory.
fs::path corpus;

}  // namespace

void SetCorpusDirectory(const fs::path& dir) { corpus = dir; }


// Nothing marks where `prefix` ends and `body` begins, so the prefix must have exactly the length
// the target strips off. A second call with the same target and name replaces the file.
void Seed(const std::string& target, const std::string& name, const Bytes& prefix,
          const Bytes& body) {
    fs::create_directories(corpus / target);
    std::ofstream out(corpus / target / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

void MakeFile(const fs::path& p, size_t n, uint32_t seed) {
    // The standard fixes this generator's sequence, so a given seed yields the same bytes on every
    // machine.
    std::mt19937 rng(seed);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < n; ++i) out.put(static_cast<char>(rng()));
    // Closed before the date is set, since a later flush of buffered bytes would change the
    // modification time again.
    out.close();
    // A fixed date, so that the headers and hence the seeds come out the same on every run.
    using namespace std::chrono;
    const sys_time<nanoseconds> noon = sys_days{year{2021} / 6 / 1} + hours{12};
    fs::last_write_time(p, file_clock::from_sys(noon));
}

// Reads the trace as groups of four words and keeps the bytes of one direction; the last word is
// hexadecimal, so "1A" becomes 26. A record with more or fewer words would shift all that follow.
static Bytes Delivered(const SimLine& line, const std::string& want) {
    Bytes out;
    std::istringstream in(line.Trace());
    std::string time, dir, kind, byte;
    while (in >> time >> dir >> kind >> byte)
        if (dir == want && kind == "byte") out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// One transfer of `files` (in dir/out) between our own sides; the bytes of each direction.
Session Run(const fs::path& dir, const std::vector<std::string>& files, const Make& makeTx,
            const Make& makeRx, const std::string& receiveName) {
    UseVirtualClock(8ull * 3600 * 1000000);
    ResetSerialDriver();
    SimLineConfig config;
    config.trace = true;
    config.aToB.charsPerSecond = 960;
    config.bToA.charsPerSecond = 960;
    SimLine& line = ConnectSimulated(0, 1, config);
    ProgramState txState, rxState;
    PortObject txPort, rxPort;
    std::unique_ptr<ProtocolObject> tx, rx;
    FileList* list = nullptr;
    // Each side is built while its own state is current, and the caller's state is put back before
    // the scheduler runs.
    ProgramState* previous = SwitchProgramState(&txState);
    txPort.Open(0, 0, 0);
    txPort.SetErrorHook([](void*, uint16_t&) {});
    tx.reset(makeTx(txPort));
    tx->AllocFileList(list, 15000);
    for (const auto& f : files) tx->AddFileToList(list, (dir / "out" / f).string());
    tx->SetFileList(list);
    tx->SetNextFileHook(NextFileFromList);
    SwitchProgramState(&rxState);
    rxPort.Open(1, 0, 0);
    rxPort.SetErrorHook([](void*, uint16_t&) {});
    rx.reset(makeRx(rxPort));
    rx->SetDestDirectory((dir / "in").string());
    rx->SetExistingFileRule(efOverwrite);
    if (!receiveName.empty()) rx->SetReceiveName(receiveName);
    SwitchProgramState(previous);
    bool txStarted = false, rxStarted = false;
    SimScheduler scheduler(
        {&txState, [&]() -> int {
             // The first step only prepares and returns 0; the transfer itself starts with the
             // next one.
             if (!txStarted) { txStarted = true; tx->PrepareTransmit(); return 0; }
             return tx->TransmitStep();
         }, nullptr},
        {&rxState, [&]() -> int {
             if (!rxStarted) { rxStarted = true; rx->PrepareReceive(); return 0; }
             return rx->ReceiveStep();
         }, nullptr});
    // The limit ends a session that stalls. The outcome is only printed, so an unfinished session
    // still gives the bytes it delivered.
    const SimRunResult r = scheduler.Run(600ull * 1000000);
    std::printf("  session done=%d tx=%u rx=%u\n", r.bothDone, txState.status, rxState.status);
    // Taken while the line still exists, ahead of the driver reset below.
    Session s{Delivered(line, "A>B"), Delivered(line, "B>A")};
    // Each side is torn down under its own state, the protocol before the port it was built on.
    // The list is freed with the size it was allocated with.
    SwitchProgramState(&txState);
    tx->FreeFileList(list, 15000);
    tx.reset();
    txPort.Close();
    SwitchProgramState(&rxState);
    rx.reset();
    rxPort.Close();
    SwitchProgramState(previous);
    ResetSerialDriver();
    UseHostClock();
    return s;
}

// Input shorter than `n` comes back whole: 500 bytes with a limit of 700 stay 500.
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }
