// How well each protocol uses a line of a given rate: two sides of our own on the simulated
// line (clean, no latency), stepped by the scheduler on the virtual clock.
//
// For each protocol, data kind and rate it reports the share of the transfer's time the
// data direction was carrying characters, the payload rate as a share of the line's
// character rate, and the limit that share could reach: the payload over the bytes the
// blocks need on the wire at the block length used (ZMODEM: escaped data, frame end and
// escaped CRC-32 per subpacket; XMODEM/YMODEM: start, block numbers and CRC-16 per block).
//
//   qmx_sim_bench [--seconds S] [--protocol NAME] [--rate BPS]
//   (file size: S seconds of the line's character rate; QMX_SIMBENCH_TRACE=FILE dumps the
//   line of the last run)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "testing/sim_line.h"
#include "testing/sim_scheduler.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "protocol/transfer_files.h"
#include "testing/test_entry.h"
#include "xymodem/xmodem.h"
#include "xymodem/ymodem.h"
#include "zmodem/zmodem_frames.h"
#include "zmodem/zmodem_protocol.h"

namespace fs = std::filesystem;
using namespace qmx;

namespace {

using Bytes = std::vector<uint8_t>;

ProtocolObject* BuildZmodem(PortObject& port, bool big) {
    ZmodemProtocol* z = ZmodemProtocol::InitCustom(port, big ? opZmodem8K : 0);
    if (z != nullptr && big) z->SetBigSubpackets(true);
    return z;
}

// The sender escapes as for a receiver that asks for every control character escaped
// (ESCCTL in its ZRINIT, which our receiver never sets): called after each of its steps, as
// the ZRINIT would set it again.
void ZmodemEscapeControls(ProtocolObject& p) { static_cast<ZmodemProtocol&>(p).escapeSet = zsControls; }

// Wire bytes the payload needs at best, in blocks of `block` bytes.
double ZmodemIdealWire(const std::vector<uint8_t>& data, size_t block, bool controls) {
    const ZdleEscapeSet set = controls ? zsControls : zsUsual;
    std::vector<uint8_t> out(2 * block + 16);
    uint8_t last = 0;
    double wire = 0;
    for (size_t at = 0; at < data.size(); at += block) {
        size_t n = std::min(block, data.size() - at);
        uint32_t check = 0xFFFFFFFFu;
        wire += static_cast<double>(ZdleEscapeBlock(data.data() + at, n, out.data(), last, check,
                                                    true, set));
        wire += 2;  // ZDLE and the frame end
        check = ~check;
        for (int i = 0; i < 4; ++i) {
            uint8_t* end =
                ZdleEscapeByte(static_cast<uint8_t>(check >> (8 * i)), last, out.data(), set);
            wire += static_cast<double>(end - out.data());
        }
    }
    return wire;
}



enum class Kind { zmodem, zmodem8k, zmodemEscapes, ymodemG, ymodem1k, xmodem1kG, xmodem1k, xmodemCrc };

struct Protocol {
    const char* name;
    Kind kind;
};

const Protocol kProtocols[] = {
    {"ZMODEM", Kind::zmodem},        {"ZMODEM-8K", Kind::zmodem8k},
    // To a receiver that asks for every control character escaped.
    {"ZMODEM-ESCCTL", Kind::zmodemEscapes},
    {"YMODEM-G", Kind::ymodemG},     {"YMODEM-1K", Kind::ymodem1k},
    {"XMODEM-1K-G", Kind::xmodem1kG}, {"XMODEM-1K", Kind::xmodem1k},
    {"XMODEM-CRC", Kind::xmodemCrc},
};

const uint32_t kRates[] = {2400, 9600, 38400, 115200};

Bytes RandomData(size_t n) {
    std::mt19937 rng(12345);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// DOS text: words of letters, lines ended by CR LF.
Bytes TextData(size_t n) {
    static const char* words[] = {"the", "line", "carries", "each", "block", "with", "its",
                                  "check", "and", "a", "receiver", "answers", "when", "data",
                                  "arrives", "intact,", "or", "asks", "again."};
    std::mt19937 rng(54321);
    Bytes b;
    b.reserve(n + 16);
    size_t column = 0;
    while (b.size() < n) {
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        size_t len = std::strlen(w);
        if (column + len > 72) {
            b.push_back('\r');
            b.push_back('\n');
            column = 0;
        }
        b.insert(b.end(), w, w + len);
        b.push_back(' ');
        column += len + 1;
    }
    b.resize(n);
    return b;
}

// Character times per block at best: start, number, complement and CRC-16 beside the data,
// and for a protocol that waits for each block's answer the answer's character time, in which
// the data direction carries nothing (the line has no latency and the receiver answers at once).
double BlockIdealWire(size_t bytes, size_t block, bool answered) {
    const size_t blocks = (bytes + block - 1) / block;
    return static_cast<double>(blocks * (block + 5 + (answered ? 1 : 0)));
}

bool Answered(Kind k) {
    return k == Kind::ymodem1k || k == Kind::xmodem1k || k == Kind::xmodemCrc;
}

struct Result {
    bool ok = false;
    double busy = 0;     // share of the time the data direction carried characters
    double payload = 0;  // payload rate / character rate
    double limit = 0;    // payload / ideal wire bytes
    double idealWire = 0;
    double seconds = 0;
    double busySeconds = 0;
    uint16_t blockLength = 0;
    uint16_t txStatus = 0, rxStatus = 0;
};

struct SideState {
    ProgramState state;
    PortObject port;
};

SideState* gSides[2] = {nullptr, nullptr};

bool AbortOnCarrierLoss() {
    for (SideState* s : gSides)
        if (s != nullptr && &s->state == &Program()) return !s->port.CarrierPresent();
    return false;
}

void QuietErrors(void*, uint16_t&) {}

template <typename Fn>
auto On(SideState& s, Fn&& fn) {
    ProgramState* previous = SwitchProgramState(&s.state);
    auto r = fn();
    SwitchProgramState(previous);
    return r;
}

ProtocolObject* Build(Kind k, PortObject& port) {
    switch (k) {
        case Kind::zmodem:
        case Kind::zmodemEscapes:
            return BuildZmodem(port, false);
        case Kind::zmodem8k:
            return BuildZmodem(port, true);
        case Kind::ymodemG:
            return YmodemProtocol::Init(port, true, true);
        case Kind::ymodem1k:
            return YmodemProtocol::Init(port, true, false);
        case Kind::xmodem1kG:
            return new XmodemProtocol(port, true, true);
        case Kind::xmodem1k:
            return new XmodemProtocol(port, true, false);
        case Kind::xmodemCrc:
            return new XmodemProtocol(port, false, false);
    }
    return nullptr;
}

std::function<int()> Steps(ProtocolObject& p, bool transmit, bool escapeControls) {
    auto started = std::make_shared<bool>(false);
    return [&p, transmit, started, escapeControls]() -> int {
        if (!*started) {
            *started = true;
            if (transmit) {
                p.PrepareTransmit();
            } else {
                p.PrepareReceive();
            }
            if (Program().status != 0) return srDone;
        }
        if (!transmit) return p.ReceiveStep();
        const int r = p.TransmitStep();
        if (escapeControls) ZmodemEscapeControls(p);
        return r;
    };
}

Result RunOne(const Protocol& proto, const Bytes& data, uint32_t rate, const fs::path& dir) {
    Result res;
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    const fs::path src = dir / "SRC.BIN";
    {
        std::ofstream f(src, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // One file time for every run: the time is in the file's header, and its text would
    // otherwise vary the run a little from one moment to the next.
    fs::last_write_time(src, fs::file_time_type{} + std::chrono::hours(24 * 365 * 50));
    UseVirtualClock(8ull * 3600 * 1000000);
    ResetSerialDriver();
    SimLineConfig line;
    line.aToB.charsPerSecond = rate / 10;
    line.bToA.charsPerSecond = rate / 10;
    // A serial cable: what the line holds beyond the driver's ring is a UART's transmit FIFO.
    // (A line that holds 4 KiB, as a buffering modem may, keeps 17 s of data at 2400 bit/s
    // out of the ring's count: a G sender's wait for the answer to its EOT, 15 s, then runs
    // out before the data has left.)
    line.aToB.lineBufferBytes = 16;
    line.bToA.lineBufferBytes = 16;
    line.trace = std::getenv("QMX_SIMBENCH_TRACE") != nullptr;
    SimLine& sim = ConnectSimulated(0, 1, line);
    auto tx = std::make_unique<SideState>();
    auto rx = std::make_unique<SideState>();
    gSides[0] = tx.get();
    gSides[1] = rx.get();
    const bool escapes = proto.kind == Kind::zmodemEscapes;
    const bool zmodem = proto.kind == Kind::zmodem || proto.kind == Kind::zmodem8k || escapes;
    const uint16_t ring = zmodem ? 0 : 4096;
    std::unique_ptr<ProtocolObject> sender, receiver;
    FileList* list = nullptr;
    bool opened = true;
    for (int i = 0; i < 2; ++i) {
        SideState& s = i == 0 ? *tx : *rx;
        On(s, [&] {
            if (s.port.Open(static_cast<uint8_t>(i), ring, ring) == nullptr) {
                opened = false;
                return 0;
            }
            s.port.SetAbortHook(AbortOnCarrierLoss);
            s.port.SetErrorHook(QuietErrors);
            (i == 0 ? sender : receiver).reset(Build(proto.kind, s.port));
            return 0;
        });
    }
    if (opened && sender && receiver) {
        On(*tx, [&] {
            sender->AllocFileList(list, 15000);
            sender->AddFileToList(list, src.string());
            sender->SetFileList(list);
            sender->SetNextFileHook(NextFileFromList);
            return 0;
        });
        On(*rx, [&] {
            receiver->SetDestDirectory((dir / "in").string());
            receiver->SetReceiveName("DST.BIN");
            return 0;
        });
        SimScheduler scheduler({&tx->state, Steps(*sender, true, escapes), nullptr},
                               {&rx->state, Steps(*receiver, false, false), nullptr});
        const SimRunResult run = scheduler.Run(24ull * 3600 * 1000000);
        const uint64_t elapsed = sim.ElapsedMicros();
        res.seconds = static_cast<double>(elapsed) / 1e6;
        res.busy = static_cast<double>(sim.BusyMicros(SimLine::kAToB)) / static_cast<double>(elapsed);
        res.payload = static_cast<double>(data.size()) / (res.seconds * (rate / 10));
        res.busySeconds = static_cast<double>(sim.BusyMicros(SimLine::kAToB)) / 1e6;
        // At the end the sender's block length is that of its last block (for YMODEM the
        // empty header that closes the batch): the data went in the length it was built for.
        res.blockLength = zmodem ? sender->GetBlockLength()
                                 : (proto.kind == Kind::xmodemCrc ? 128 : 1024);
        res.idealWire = zmodem ? ZmodemIdealWire(data, res.blockLength, escapes)
                               : BlockIdealWire(data.size(), res.blockLength, Answered(proto.kind));
        res.limit = static_cast<double>(data.size()) / res.idealWire;
        // The copy: XMODEM pads the last block.
        std::error_code ec;
        fs::path got;
        for (const auto& e : fs::directory_iterator(dir / "in", ec)) got = e.path();
        if (got.empty()) got = dir / "DST.BIN";
        std::ifstream f(got, std::ios::binary);
        Bytes copy((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (line.trace) sim.DumpTrace(std::getenv("QMX_SIMBENCH_TRACE"));
        res.txStatus = tx->state.status;
        res.rxStatus = rx->state.status;
        res.ok = run.bothDone && tx->state.status == 0 && rx->state.status == 0 &&
                 copy.size() >= data.size() && copy.size() < data.size() + 1024 &&
                 std::equal(data.begin(), data.end(), copy.begin());
        On(*tx, [&] {
            sender->FreeFileList(list, 15000);
            sender.reset();
            tx->port.Close();
            return 0;
        });
        On(*rx, [&] {
            receiver.reset();
            rx->port.Close();
            return 0;
        });
    }
    gSides[0] = gSides[1] = nullptr;
    ResetSerialDriver();
    UseHostClock();
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 100;
    std::string only;      // one protocol by name
    uint32_t onlyRate = 0;  // one rate
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--protocol") == 0) only = argv[i + 1];
        if (std::strcmp(argv[i], "--rate") == 0) onlyRate = static_cast<uint32_t>(std::atol(argv[i + 1]));
    }
    const fs::path dir = fs::temp_directory_path() / ("qmx-simbench-" + std::to_string(getpid()));

    std::printf("\n## Simulated line (clean, no latency)\n\n"
                "Whole: one file of %.0f s of the line's character rate, start to end. Steady: the "
                "difference between that file and one twice as long, which leaves out what every "
                "transfer spends once (invitation delays, headers, the end of the batch). Limit: "
                "the added payload over the wire bytes its blocks need at best.\n\n",
                seconds);
    std::printf("| protocol | data | bit/s | block | busy %% whole | payload %% whole |"
                " busy %% steady | payload %% steady | limit %% | steady - limit | ok |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (const Protocol& p : kProtocols) {
        if (!only.empty() && only != p.name) continue;
        for (int text = 0; text < 2; ++text) {
            for (uint32_t rate : kRates) {
                if (onlyRate != 0 && rate != onlyRate) continue;
                const double cps = rate / 10;
                const size_t size = static_cast<size_t>(seconds * cps);
                const Bytes data = text ? TextData(size) : RandomData(size);
                const Bytes twice = text ? TextData(2 * size) : RandomData(2 * size);
                const Result r = RunOne(p, data, rate, dir);
                const Result r2 = RunOne(p, twice, rate, dir);
                const double dt = r2.seconds - r.seconds;
                const double busySteady = (r2.busySeconds - r.busySeconds) / dt;
                const double added = static_cast<double>(twice.size() - data.size());
                const double payloadSteady = added / (dt * cps);
                const double limitSteady = added / (r2.idealWire - r.idealWire);
                std::string ok = r.ok && r2.ok ? "yes" : "NO";
                if (!r.ok) ok += " (status " + std::to_string(r.txStatus) + "/" + std::to_string(r.rxStatus) + ")";
                if (!r2.ok) ok += " (x2: status " + std::to_string(r2.txStatus) + "/" + std::to_string(r2.rxStatus) + ")";
                std::printf("| %s | %s | %u | %u | %.2f | %.2f | %.2f | %.2f | %.2f | %+.2f | %s |\n",
                            p.name, text ? "text" : "random", rate, r.blockLength, 100 * r.busy,
                            100 * r.payload, 100 * busySteady, 100 * payloadSteady, 100 * limitSteady,
                            100 * (payloadSteady - limitSteady), ok.c_str());
                std::fflush(stdout);
            }
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
