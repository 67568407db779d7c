// The fault campaign's runs: planning from a seed, running both sides as the driver builds
// them, and putting the outcome in its class.
#include "campaign.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include <unistd.h>

#include "common/block_checks.h"
#include "common/dates_paths.h"
#include "common/status_codes.h"
#include "driver/run_transfer.h"
#include "driver/run_settings.h"
#include "driver/protocol_factory.h"
#include "driver/transfer_log.h"
#include "platform/clock.h"
#include "platform/dos_files.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "testing/sim_scheduler.h"
#include "port/fossil_layer.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "protocol/transfer_files.h"
#include "support/whole_file.h"
#include "testing/test_entry.h"
#include "xymodem/xmodem.h"
#include "xymodem/ymodem.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx::campaign {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using qmx::test::ReadFile;
using qmx::test::WriteFile;

namespace {

constexpr uint64_t kStartMicros = 8ull * 3600 * 1000000;  // 08:00, far from midnight
constexpr uint64_t kSecond = 1000000;
constexpr uint16_t kFileListBytes = 15000;

// A state change of an XMODEM or YMODEM machine, for the trace of one run.
const char* MachineStateName(const char* machine, uint8_t state) {
    switch (machine[0]) {
        case 'y': return YmodemStateName(state);
        case 'z': return ZmodemStateName(state);
        default: return XmodemStateName(state);
    }
}

void PrintTransition(const ProtocolObject& p, const char* machine, uint8_t from, uint8_t to) {
    std::fprintf(stderr, "%10.3f %p %s %s -> %s status %u\n", ReadTickCounter() / 18.2065,
                 static_cast<const void*>(&p), machine, MachineStateName(machine, from),
                 MachineStateName(machine, to), Program().status);
}

Bytes RandomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng() >> 24);
    return b;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The extension of a DOS or host name ("" when none): every offered file has its own, so a
// received name, renamed or not, tells which file it is.
std::string Extension(const std::string& name) {
    const size_t cut = name.find_last_of("\\/:");
    const std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    const size_t dot = base.rfind('.');
    return dot == std::string::npos ? "" : Upper(base.substr(dot + 1));
}

std::string OfferedName(size_t i) {
    char ext[4];
    std::snprintf(ext, sizeof ext, "A%02u", static_cast<unsigned>(i % 100));
    return "F" + std::to_string(i) + "." + ext;
}

double LogUniform(std::mt19937_64& rng, double lo, double hi) {
    std::uniform_real_distribution<double> u(std::log(lo), std::log(hi));
    return std::exp(u(rng));
}

uint64_t Between(std::mt19937_64& rng, uint64_t lo, uint64_t hi) {
    return lo + (hi > lo ? rng() % (hi - lo + 1) : 0);
}

// One side of the run: its program state, the driver's run record, the port and the
// protocol object, and what its log hook saw.
struct LogRecord {
    LogKind kind;
    std::string name;
    uint16_t status;
    uint16_t errors;
};

struct Side {
    ProgramState state;
    DriverState driver;
    PortObject port;
    ProtocolObject* protocol = nullptr;
    FileList* list = nullptr;
    std::vector<LogRecord> log;
    int64_t abortAtMicros = -1;   // the abort hook answers true from then on
    int64_t cancelAtMicros = -1;  // a burst of CAN goes out then
    uint32_t cancelCount = 0;
    bool started = false;
};

struct Live {
    Side* side[2] = {nullptr, nullptr};
    Side* receiver = nullptr;
    SimLine* line = nullptr;
    Sabotage sabotage = Sabotage::none;
    uint8_t check = ckCrc16;  // the variant's block check, for a planted collision
    fs::path userFile;
};
Live g_live;

Side* CurrentSide() {
    for (Side* s : g_live.side)
        if (s != nullptr && &s->state == &Program()) return s;
    return nullptr;
}

// The driver's abort hook without a keyboard: a lost carrier, or the user's Esc when the
// plan has one.
bool CampaignAbort() {
    Side* s = CurrentSide();
    if (s == nullptr) return false;
    if (!s->port.CarrierPresent()) return true;
    return s->abortAtMicros >= 0 && g_live.line != nullptr &&
           g_live.line->ElapsedMicros() >= static_cast<uint64_t>(s->abortAtMicros);
}

fs::path HostPath(const std::string& dosName);

void SilentErrorHook(void*, uint16_t&) {}
void NoStatus(ProtocolObject&, bool, bool) {}

// Records the event, then lets the driver's own hook write the line and apply its rule for
// a failed receive's partial file.
void CampaignLog(ProtocolObject& p, LogKind kind) {
    if (std::getenv("QMX_CAMPAIGN_TRACE") != nullptr)
        std::fprintf(stderr, "%10.3f %p log %d %s status %u\n", ReadTickCounter() / 18.2065,
                     static_cast<void*>(&p), static_cast<int>(kind), p.GetFileName().c_str(), Program().status);
    Side* s = CurrentSide();
    if (s != nullptr && s == g_live.receiver && kind == lkReceiveOk && g_live.sabotage == Sabotage::hideOutcome)
        return;
    if (s != nullptr) s->log.push_back({kind, p.GetFileName(), Program().status, p.GetTotalErrors()});
    WriteTransferLog(p, kind);
    if (s == nullptr || s != g_live.receiver) return;
    const fs::path host = HostPath(p.GetFileName());
    switch (g_live.sabotage) {
        case Sabotage::damageOneBlock:
            // Damage the check cannot see inside one block: one byte up and another down by
            // one keep the 8-bit sum; the generator's own bits keep a CRC-16 (not a CRC-32).
            if (kind == lkReceiveOk && !host.empty() && fs::file_size(host) > 200) {
                std::fstream f(host, std::ios::binary | std::ios::in | std::ios::out);
                const bool sum = g_live.check == ckChecksum;
                const std::pair<std::streamoff, int> changes[] = {{10, sum ? 1 : 0x01}, {11, sum ? 0 : 0x10},
                                                                  {12, sum ? 0 : 0x21}, {100, sum ? -1 : 0}};
                for (const auto& [at, change] : changes) {
                    f.seekg(at);
                    const int c = f.get();
                    f.seekp(at);
                    f.put(static_cast<char>(sum ? c + change : c ^ change));
                }
            }
            break;
        case Sabotage::damageReceived:
            if (kind == lkReceiveOk && !host.empty() && fs::file_size(host) > 200) {
                std::fstream f(host, std::ios::binary | std::ios::in | std::ios::out);
                const auto size = static_cast<std::streamoff>(fs::file_size(host));
                for (std::streamoff at : {std::streamoff{10}, size / 2, size - 10}) {
                    f.seekg(at);
                    const char c = static_cast<char>(f.get() ^ 0x5A);
                    f.seekp(at);
                    f.put(c);
                }
            }
            break;
        case Sabotage::restorePartial:
            if (kind == lkReceiveFail && !host.empty()) {
                std::ofstream f(host, std::ios::binary | std::ios::trunc);
                f << "not what was sent";
            }
            break;
        case Sabotage::touchUserFile:
            if (kind == lkReceiveStart) std::ofstream(g_live.userFile, std::ios::binary | std::ios::app) << "x";
            break;
        case Sabotage::none:
        case Sabotage::hideOutcome:
            break;
    }
}

// The DOS form of a host path, as a user gives it: "\" between the parts.
std::string DosPath(const fs::path& p) {
    std::string s = p.string();
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

fs::path HostPath(const std::string& dosName) {
    std::string host;
    bool exists = false;
    if (MapDosPath(dosName, host, exists) != kDosOk) return {};
    return host;
}

// The run's directory: out/ the sender's files, in/ the receiver's, logs beside them. Its
// path reaches the sides (the list file, the log names) and their path limits, so its length
// is the same for every run: the process number and a count, each to a fixed width.
fs::path FreshDirectory() {
    static uint64_t counter = 0;
    for (;;) {
        char name[40];
        std::snprintf(name, sizeof name, "qmxcamp%010lu_%010lu", static_cast<unsigned long>(getpid()),
                      static_cast<unsigned long>(++counter % 10000000000ull));
        const fs::path p = fs::temp_directory_path() / name;
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p;
    }
}

// Dates a file as the sides' own file services read it back.
void SetDosTime(const fs::path& p, uint32_t packed) {
    DosFileServices& files = HostDosFiles();
    DosHandle h = kNoDosHandle;
    if (files.Open(DosPath(p), omRead, h) != kDosOk) return;
    files.SetFileTime(h, packed);
    files.Close(h);
}

uint32_t DosTimeOf(const fs::path& p) {
    DosFileServices& files = HostDosFiles();
    DosHandle h = kNoDosHandle;
    uint32_t packed = 0;
    if (files.Open(DosPath(p), omRead, h) != kDosOk) return 0;
    files.GetFileTime(h, packed);
    files.Close(h);
    return packed;
}

// The sides' file services: the host's, but with the plan's date as the current one (the
// time of day from the virtual clock) and a fixed free space, so that nothing of the host's
// clock or disk reaches a run.
class CampaignFiles : public ForwardingDosFiles {
public:
    explicit CampaignFiles(uint32_t today) : ForwardingDosFiles(HostDosFiles()), today_(today & 0xFFFF0000u) {}
    uint32_t CurrentDateTime() override {
        const uint64_t seconds = ClockMicros() / kSecond;
        return today_ | static_cast<uint32_t>(seconds / 3600 << 11 | seconds % 3600 / 60 << 5 | seconds % 60 / 2);
    }
    uint16_t FreeSpace(uint32_t& bytes) override {
        bytes = 0x40000000u;
        return kDosOk;
    }

private:
    uint32_t today_;
};

// Whether the difference between `want` and `got` is what one block slipping past its check
// gives: the same length and every wrong byte inside one block's span.
bool OneBlockOfDamage(const Bytes& want, const Bytes& got, size_t blockSpan) {
    if (want.size() != got.size()) return false;
    size_t first = SIZE_MAX, last = 0;
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i]) {
            first = std::min(first, i);
            last = i;
        }
    return first != SIZE_MAX && last - first < blockSpan;
}

// How many blocks of `block` bytes from the start of the file differ (same length).
size_t DamagedBlocks(const Bytes& want, const Bytes& got, size_t block) {
    size_t n = 0;
    for (size_t at = 0; at < want.size(); at += block) {
        const size_t len = std::min(block, want.size() - at);
        if (!std::equal(want.begin() + at, want.begin() + at + len, got.begin() + at)) ++n;
    }
    return n;
}

// Whether XMODEM's or YMODEM's block check passes `got` for `want` (same length): blocks of
// `block` bytes from the start of the file, the 8-bit sum or the CRC-16 of each that differs
// the same for both. Blocks are 1024 bytes, or 128 (some variants, or after a sender went over
// to short blocks); a collision in a short block keeps the long block's check too.
bool ChecksAgree(const Bytes& want, const Bytes& got, size_t block, uint8_t check) {
    bool damaged = false;
    for (size_t at = 0; at < want.size(); at += block) {
        const size_t n = std::min(block, want.size() - at);
        if (std::equal(want.begin() + at, want.begin() + at + n, got.begin() + at)) continue;
        damaged = true;
        const auto value = [&](const Bytes& b) {
            return check == ckChecksum ? UpdateChecksum(b.data() + at, n, 0) & 0xFF : UpdateCrc16(b.data() + at, n, 0);
        };
        if (value(want) != value(got)) return false;
    }
    return damaged;
}

}  // namespace

const std::vector<Variant>& Variants() {
    static const std::vector<Variant> v = {
        // name, choice, rxChecksum, relaxed, 1K, 8K, crc16, check, batch, streaming
        {"xmodem_checksum", pkXmodem, true, false, true, false, false, ckChecksum, false, false},
        {"xmodem_crc", pkXmodemCrc, false, false, true, false, false, ckCrc16, false, false},
        {"xmodem_crc_relaxed", pkXmodemCrc, false, true, true, false, false, ckCrc16, false, false},
        {"xmodem_1k", pkXmodem1K, false, false, true, false, false, ckCrc16, false, false},
        {"xmodem_1k_checksum", pkXmodem1K, true, false, true, false, false, ckChecksum, false, false},
        {"xmodem_1k_g", pkXmodem1KG, false, false, true, false, false, ckCrc16, false, true},
        {"ymodem", pkYmodem, false, false, true, false, false, ckCrc16, true, false},
        {"ymodem_128", pkYmodem, false, false, false, false, false, ckCrc16, true, false},
        {"ymodem_g", pkYmodemG, false, false, true, false, false, ckCrc16, true, true},
        {"zmodem_crc32", pkZmodem, false, false, true, false, false, ckCrc32, true, false},
        {"zmodem_crc16", pkZmodem, false, false, true, false, true, ckCrc16, true, false},
        {"zmodem_8k", pkZmodem, false, false, true, true, false, ckCrc32, true, false},
    };
    return v;
}

const Variant* FindVariant(const std::string& name) {
    for (const Variant& v : Variants())
        if (name == v.name) return &v;
    return nullptr;
}

const char* FaultKindName(FaultKind k) {
    static const char* names[] = {"clean",        "bit_errors", "drops",        "inserts",
                                  "garbage",      "short_stalls", "long_stall", "carrier_loss",
                                  "peer_cancel",  "user_abort", "mixed"};
    return names[static_cast<int>(k)];
}

const char* RunClassName(RunClass c) {
    static const char* names[] = {"success", "failed", "undetected", "DEFECT"};
    return names[static_cast<int>(c)];
}

std::string RunPlan::Describe() const {
    std::ostringstream s;
    s << variant->name << " seed " << seed << " (" << FaultKindName(fault) << ", sender on COM"
      << (senderOnComB ? 2 : 1) << ", " << line.aToB.charsPerSecond << " cps, files";
    for (size_t n : sizes) s << " " << n;
    if (existingSameName) s << ", existing name";
    const SimDirectionConfig& fwd = senderOnComB ? line.bToA : line.aToB;
    const SimDirectionConfig& back = senderOnComB ? line.aToB : line.bToA;
    for (const auto* d : {&fwd, &back}) {
        const SimFaultPlan& f = d->faults;
        s << (d == &fwd ? "; forward" : "; back");
        if (f.bitErrorRate > 0) s << " ber " << f.bitErrorRate;
        if (f.dropRate > 0) s << " drop " << f.dropRate;
        if (f.insertRate > 0) s << " insert " << f.insertRate;
        if (f.burstRate > 0) s << " burst " << f.burstRate;
        if (f.stallRate > 0) s << " stalls " << f.stallRate;
        for (const SimWindow& w : f.stalls)
            s << " stall at " << w.startMicros / 1e6 << " s for " << w.durationMicros / 1e6 << " s";
    }
    if (line.carrierLossAtMicros >= 0) s << "; carrier lost at " << line.carrierLossAtMicros / 1e6 << " s";
    if (eventAtMicros >= 0)
        s << "; " << (eventSide == 0 ? "sender" : "receiver") << " event at " << eventAtMicros / 1e6 << " s";
    s << ")";
    return s.str();
}

RunPlan PlanRun(const Variant& v, uint64_t seed, size_t maxFileBytes) {
    RunPlan plan;
    plan.variant = &v;
    plan.seed = seed;
    uint64_t mix = seed * 0x9E3779B97F4A7C15ull;
    for (const char* c = v.name; *c; ++c) mix = (mix ^ static_cast<uint8_t>(*c)) * 0x100000001B3ull;
    std::mt19937_64 rng(mix);

    plan.fault = static_cast<FaultKind>(rng() % static_cast<uint64_t>(FaultKind::count));
    plan.senderOnComB = (rng() & 1) != 0;

    // Files: a single one for XMODEM, two or three for the batch protocols, of sizes that
    // touch the block edges now and then.
    const size_t edges[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 8192, 8193};
    const size_t files = v.batch ? 2 + rng() % 2 : 1;
    for (size_t i = 0; i < files; ++i) {
        if (rng() % 4 == 0)
            plan.sizes.push_back(edges[rng() % (sizeof edges / sizeof edges[0])]);
        else
            plan.sizes.push_back(static_cast<size_t>(Between(rng, std::min<size_t>(2000, maxFileBytes), maxFileBytes)));
    }
    plan.existingSameName = (rng() & 1) != 0;

    const uint32_t rates[] = {960, 1920, 3840, 11520};
    const uint32_t cps = rates[rng() % 4];
    plan.line.seed = rng();
    for (SimDirectionConfig* d : {&plan.line.aToB, &plan.line.bToA}) {
        d->charsPerSecond = cps;
        // A line that holds little, as a UART does.
        d->lineBufferBytes = 16;
        d->latencyMicros = Between(rng, 0, 20000);
    }
    SimDirectionConfig& fwd = plan.senderOnComB ? plan.line.bToA : plan.line.aToB;
    SimDirectionConfig& back = plan.senderOnComB ? plan.line.aToB : plan.line.bToA;

    size_t total = 0;
    for (size_t n : plan.sizes) total += n;
    // Clean time with every overhead generous, the moment random events fall in.
    const uint64_t cleanMicros = (total * 13 / 10 + 4000) * kSecond / cps + 5 * kSecond;

    // Which directions a random fault plan hits: forward, back or both.
    const int which = static_cast<int>(rng() % 3);
    auto apply = [&](const std::function<void(SimFaultPlan&)>& f) {
        if (which != 1) f(fwd.faults);
        if (which != 0) f(back.faults);
    };
    switch (plan.fault) {
        case FaultKind::clean:
        case FaultKind::count:
            break;
        case FaultKind::bitErrors: {
            const double r = LogUniform(rng, 1e-6, 1e-3);
            apply([&](SimFaultPlan& f) { f.bitErrorRate = r; });
            break;
        }
        case FaultKind::drops: {
            const double r = LogUniform(rng, 1e-6, 1e-3);
            apply([&](SimFaultPlan& f) { f.dropRate = r; });
            break;
        }
        case FaultKind::inserts: {
            const double r = LogUniform(rng, 1e-6, 1e-3);
            apply([&](SimFaultPlan& f) { f.insertRate = r; });
            break;
        }
        case FaultKind::garbage: {
            const double r = LogUniform(rng, 1e-6, 1e-3);
            apply([&](SimFaultPlan& f) { f.burstRate = r; });
            break;
        }
        case FaultKind::shortStalls: {
            const double r = LogUniform(rng, 1e-5, 1e-3);
            apply([&](SimFaultPlan& f) {
                f.stallRate = r;
                f.stallMinMicros = 100'000;
                f.stallMaxMicros = 3'000'000;
            });
            break;
        }
        case FaultKind::longStall: {
            // Longer than the block and reply waits (10 s), some longer than the minute-long
            // ones, some longer than a whole hand-shake's worth of tries.
            const uint64_t lengths[] = {12, 25, 65, 130, 250};
            SimWindow w{Between(rng, 0, cleanMicros), lengths[rng() % 5] * kSecond};
            apply([&](SimFaultPlan& f) { f.stalls.push_back(w); });
            break;
        }
        case FaultKind::carrierLoss:
            plan.line.carrierLossAtMicros = static_cast<int64_t>(Between(rng, 0, cleanMicros * 6 / 5));
            break;
        case FaultKind::peerCancel:
        case FaultKind::userAbort:
            plan.eventAtMicros = static_cast<int64_t>(Between(rng, 0, cleanMicros));
            plan.eventSide = static_cast<int>(rng() & 1);
            break;
        case FaultKind::mixed: {
            const double ber = LogUniform(rng, 1e-6, 1e-4), drop = LogUniform(rng, 1e-6, 1e-4),
                         ins = LogUniform(rng, 1e-6, 1e-4), burst = LogUniform(rng, 1e-6, 1e-4),
                         stall = LogUniform(rng, 1e-6, 1e-4);
            apply([&](SimFaultPlan& f) {
                f.bitErrorRate = ber;
                f.dropRate = drop;
                f.insertRate = ins;
                f.burstRate = burst;
                f.stallRate = stall;
            });
            break;
        }
    }
    // Every time-out of both sides together stays far below this: ten times the clean time
    // and an hour for waits (a hand-shake's tries are minutes, not hours).
    plan.limitMicros = cleanMicros * 10 + 3600 * kSecond;

    // The dates come last, so that everything drawn above stays as it was for each seed.
    // Day-time hours only: no local time a change of the clocks skips or repeats. The user's
    // file under the last file's name is as new as the newest offered file or newer, so the
    // ZMODEM receiver's rule (a newer file only) keeps it.
    auto drawDate = [&] {
        DosDateTime dt;
        dt.year = static_cast<uint16_t>(Between(rng, 1990, 2030));
        dt.month = static_cast<uint8_t>(Between(rng, 1, 12));
        dt.day = static_cast<uint8_t>(Between(rng, 1, 28));
        dt.hour = static_cast<uint8_t>(Between(rng, 6, 21));
        dt.minute = static_cast<uint8_t>(Between(rng, 0, 59));
        dt.second = static_cast<uint8_t>(Between(rng, 0, 29) * 2);
        return PackDosDateTime(dt);
    };
    int64_t newest = 0;
    for (size_t i = 0; i < plan.sizes.size(); ++i) {
        plan.fileTimes.push_back(drawDate());
        newest = std::max(newest, DosToUnixTime(plan.fileTimes.back()));
    }
    plan.userFileTime = UnixToDosTime(newest + static_cast<int64_t>(Between(rng, 0, 900)) * 2);
    plan.today = drawDate();
    return plan;
}

RunOutcome RunPlanned(const RunPlan& plan, bool keep) {
    const Variant& v = *plan.variant;
    RunOutcome out;
    auto defect = [&](const std::string& why) {
        out.problems.push_back(why);
        out.cls = RunClass::defect;
    };

    const fs::path dir = FreshDirectory();
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "in");
    std::mt19937_64 rng(plan.seed ^ 0x5A5A5A5Aull);

    // The offered files, and the list file the sender reads them from.
    std::map<std::string, Bytes> byExtension;
    std::vector<Bytes> contents;
    {
        std::ofstream list(dir / "SEND.LST", std::ios::binary);
        for (size_t i = 0; i < plan.sizes.size(); ++i) {
            contents.push_back(RandomBytes(plan.sizes[i], rng()));
            const std::string name = OfferedName(i);
            WriteFile(dir / "out" / name, contents.back());
            byExtension[Extension(name)] = contents.back();
            list << DosPath(dir / "out" / name) << "\r\n";
        }
    }
    // The user's own files in the destination: one that no transfer names, and maybe one
    // under the name the last file arrives with. Neither may change.
    const std::string receiveName = v.batch ? OfferedName(plan.sizes.size() - 1) : "DST.BIN";
    std::map<std::string, Bytes> userFiles;
    userFiles["KEEP.DAT"] = RandomBytes(3000, rng());
    if (plan.existingSameName) userFiles[receiveName] = RandomBytes(2500, rng());
    for (const auto& [n, b] : userFiles) {
        WriteFile(dir / "in" / n, b);
        SetDosTime(dir / "in" / n, plan.userFileTime);
    }
    for (size_t i = 0; i < plan.sizes.size() && i < plan.fileTimes.size(); ++i)
        SetDosTime(dir / "out" / OfferedName(i), plan.fileTimes[i]);
    CampaignFiles files(plan.today);
    if (!v.batch) byExtension[Extension(receiveName)] = contents[0];

    UseVirtualClock(kStartMicros);
    ResetSerialDriver();
    SimLineConfig lineConfig = plan.line;
    const char* traceTo = std::getenv("QMX_CAMPAIGN_LINE_TRACE");
    if (traceTo != nullptr || plan.hashWire) lineConfig.trace = true;
    SimLine& line = ConnectSimulated(0, 1, lineConfig);

    auto sender = std::make_unique<Side>();
    auto receiver = std::make_unique<Side>();
    Side* onCom[2] = {plan.senderOnComB ? receiver.get() : sender.get(),
                      plan.senderOnComB ? sender.get() : receiver.get()};
    g_live.side[0] = onCom[0];
    g_live.side[1] = onCom[1];
    g_live.receiver = receiver.get();
    g_live.line = &line;
    g_live.sabotage = plan.sabotage;
    g_live.check = v.check;
    g_live.userFile = dir / "in" / "KEEP.DAT";

    if (plan.fault == FaultKind::userAbort)
        (plan.eventSide == 0 ? sender : receiver)->abortAtMicros = plan.eventAtMicros;
    if (plan.fault == FaultKind::peerCancel) {
        Side* s = (plan.eventSide == 0 ? sender : receiver).get();
        s->cancelAtMicros = plan.eventAtMicros;
        s->cancelCount = static_cast<uint32_t>(2 + plan.seed % 9);  // 2..10
    }

    bool built = true;
    for (int com = 0; com < 2; ++com) {
        Side& s = *onCom[com];
        const bool sending = &s == sender.get();
        s.state.driver = &s.driver;
        s.state.dosFiles = &files;
        ProgramState* previous = SwitchProgramState(&s.state);
        RunSettings& rs = s.driver.settings;
        LoadDefaults(rs);
        rs.protocolChoice = v.protocolChoice;
        rs.sending = sending;
        rs.relaxed = v.relaxed;
        rs.allow1K = v.allow1K;
        rs.zmodem8K = v.zmodem8K;
        rs.logFileGiven = true;
        rs.logFileName = DosPath(dir / (sending ? "SEND.LOG" : "RECV.LOG"));
        if (sending) {
            rs.useListFile = true;
            rs.fileSpec = DosPath(dir / "SEND.LST");
        } else {
            rs.destDirectory = DosPath(dir / "in");
            // XMODEM writes to the name as given (the driver sets it before the directory).
            rs.fileSpec = v.batch ? receiveName : DosPath(dir / "in" / receiveName);
        }
        if (s.port.Open(static_cast<uint8_t>(com), rs.inBufferSize, rs.outBufferSize) == nullptr) {
            built = false;
        } else {
            s.port.SetErrorHook(SilentErrorHook);
            s.port.SetAbortHook(CampaignAbort);
            s.protocol = BuildProtocol(s.port, rs);
        }
        if (s.protocol == nullptr) {
            built = false;
        } else {
            ConfigureProtocol(*s.protocol, rs, s.list);
            s.protocol->SetStatusHook(NoStatus);
            s.protocol->SetLogHook(CampaignLog);
            if (!sending && v.receiverChecksum) s.protocol->checkKind = ckChecksum;
            if (std::getenv("QMX_CAMPAIGN_TRACE") != nullptr) {
                std::fprintf(stderr, "%s: %p\n", sending ? "sender" : "receiver",
                             static_cast<void*>(s.protocol));
                if (auto* z = dynamic_cast<ZmodemProtocol*>(s.protocol)) {
                    z->SetStateTrace(PrintTransition);
                } else if (auto* x = dynamic_cast<XmodemProtocol*>(s.protocol)) {
                    x->SetStateTrace(PrintTransition);
                }
            }
        }
        SwitchProgramState(previous);
    }

    // The ZMODEM sender lets its transmit ring empty before ZEOF, reading no header meanwhile:
    // how long that takes on this line, for the time it may run on after the receiver's Esc.
    uint64_t senderDrainMicros = 0;
    if (built && v.protocolChoice == pkZmodem && sender->port.record != nullptr) {
        ProgramState* previous = SwitchProgramState(&sender->state);
        const uint64_t ring = FossilLayer::DriverInfo(*sender->port.record).outputSize;
        SwitchProgramState(previous);
        // Each byte takes its character time, and no more than the line buffer's worth is
        // on the way at once, each for the line's latency.
        const SimDirectionConfig& fwd = plan.senderOnComB ? plan.line.bToA : plan.line.aToB;
        senderDrainMicros = ring * kSecond / std::max<uint32_t>(fwd.charsPerSecond, 1) +
                            ring * fwd.latencyMicros / std::max<uint32_t>(fwd.lineBufferBytes, 1);
    }

    SimRunResult result{};
    if (!built) {
        defect("the sides could not be built");
    } else {
        auto zSender = v.zmodemCrc16 ? dynamic_cast<ZmodemProtocol*>(sender->protocol) : nullptr;
        auto holdToCrc16 = [zSender] {
            if (zSender != nullptr) {
                zSender->peerAcceptsCrc32 = false;
                zSender->checkKind = ckCrc16;
            }
        };
        auto stepper = [&](Side& s, bool sending) {
            return [&s, sending, &line, holdToCrc16]() -> int {
                if (s.cancelAtMicros >= 0 && line.ElapsedMicros() >= static_cast<uint64_t>(s.cancelAtMicros)) {
                    s.cancelAtMicros = -1;
                    for (uint32_t i = 0; i < s.cancelCount; ++i) s.port.WriteChar(kCan);
                }
                if (!s.started) {
                    s.started = true;
                    if (sending) {
                        s.protocol->PrepareTransmit();
                    } else {
                        s.protocol->PrepareReceive();
                    }
                    return Program().status == scOk ? srWorking : srDone;
                }
                if (!sending) return s.protocol->ReceiveStep();
                holdToCrc16();
                const int r = s.protocol->TransmitStep();
                holdToCrc16();
                return r;
            };
        };
        SimScheduler scheduler({&onCom[0]->state, stepper(*onCom[0], onCom[0] == sender.get()), nullptr},
                               {&onCom[1]->state, stepper(*onCom[1], onCom[1] == sender.get()), nullptr});
        scheduler.SetStuckLimit(5'000'000);
        result = scheduler.Run(plan.limitMicros);
        out.elapsedMicros = result.elapsedMicros;
        if (!result.bothDone) {
            std::ostringstream why;
            why << "did not end within " << plan.limitMicros / kSecond << " s of virtual time"
                << (result.stuck ? " (stuck without the clock moving)" : "") << "; sender status "
                << sender->state.status << ", receiver status " << receiver->state.status;
            defect(why.str());
        }
    }
    if (traceTo != nullptr) line.DumpTrace(traceTo);
    if (plan.hashWire) out.wireHash = std::hash<std::string>{}(line.Trace());
    const uint16_t rxStatus = receiver->state.status;
    out.senderStatus = sender->state.status;
    out.receiverStatus = rxStatus;

    // Tear down as the driver does: the object released, then the port closed.
    for (Side* s : onCom) {
        ProgramState* previous = SwitchProgramState(&s->state);
        if (s->protocol != nullptr) {
            s->protocol->FreeFileList(s->list, kFileListBytes);
            delete s->protocol;
            s->protocol = nullptr;
        }
        s->port.Close();
        SwitchProgramState(previous);
    }
    g_live = Live{};
    ResetSerialDriver();
    UseHostClock();

    // ---- the receiver's outcomes, file by file ----
    const size_t span = v.zmodem8K ? 8192 : 1024;
    bool anyFailure = rxStatus != scOk || !result.bothDone;
    bool undetected = false;
    std::map<std::string, int> rxOutcome;  // extension -> last outcome kind of the receiver
    std::set<fs::path> accounted;
    std::string open;  // a file started and not yet ended
    size_t logLines = 0;
    // The per-file record a replay is compared on.
    if (v.batch) out.receivedDates.assign(plan.sizes.size(), 0);
    for (const Side* s : {sender.get(), receiver.get()})
        for (const LogRecord& e : s->log) {
            std::ostringstream r;
            const size_t cut = e.name.find_last_of("\\/:");
            r << (s == sender.get() ? "sender " : "receiver ") << static_cast<int>(e.kind) << " "
              << (cut == std::string::npos ? e.name : e.name.substr(cut + 1))
              << " status " << e.status << " errors " << e.errors;
            const fs::path host = s == receiver.get() ? HostPath(e.name) : fs::path();
            if (!host.empty() && fs::is_regular_file(host)) {
                const Bytes b = ReadFile(host);
                r << ", " << b.size() << " bytes, digest " << std::hash<std::string>{}(std::string(b.begin(), b.end()))
                  << ", dated " << std::hex << DosTimeOf(host);
            }
            out.files.push_back(r.str());
        }
    for (const LogRecord& e : receiver->log) {
        out.receiverErrors += e.kind == lkReceiveStart ? 0 : e.errors;
        const fs::path host = HostPath(e.name);
        const std::string ext = Extension(e.name);
        if (e.kind != lkReceiveStart) ++logLines;
        switch (e.kind) {
            case lkReceiveStart:
                if (!open.empty()) defect("file " + open + " started again (" + e.name + ") without an outcome logged");
                open = e.name;
                break;
            case lkReceiveOk: {
                open.clear();
                ++out.filesOk;
                rxOutcome[ext] = lkReceiveOk;
                accounted.insert(host);
                auto it = byExtension.find(ext);
                if (it == byExtension.end() || host.empty() || !fs::exists(host)) {
                    defect("logged received, but no such file: " + e.name);
                    break;
                }
                if (plan.existingSameName && Upper(host.filename().string()) == receiveName)
                    defect("logged received into the user's existing file " + e.name);
                if (v.batch)
                    for (size_t i = 0; i < plan.sizes.size(); ++i)
                        if (Extension(OfferedName(i)) == ext) out.receivedDates[i] = DosTimeOf(host);
                Bytes got = ReadFile(host);
                Bytes want = it->second;
                const size_t sent = want.size();
                // XMODEM carries whole blocks: the file padded with the fill character.
                if (!v.batch && got.size() > want.size() && got.size() - want.size() < 1024)
                    want.resize(got.size(), 0x1A);
                if (got != want) {
                    std::ostringstream why;
                    why << e.name << " logged received with wrong data (" << got.size() << " bytes of "
                        << sent << ")";
                    // One block of damage (bytes lost or added in it too); with XMODEM and
                    // YMODEM two blocks (a collision each: one may be a damaged check on the
                    // wire), or blocks that all kept their check.
                    const bool xy = v.protocolChoice != pkZmodem && got.size() == want.size();
                    const bool slipped =
                        v.check != ckCrc32 &&
                        (OneBlockOfDamage(want, got, span) ||
                         (xy && (DamagedBlocks(want, got, 1024) <= 2 || ChecksAgree(want, got, 128, v.check) ||
                                 ChecksAgree(want, got, 1024, v.check))));
                    if (slipped) {
                        undetected = true;
                        out.problems.push_back("undetected: " + why.str());
                    } else {
                        defect(why.str());
                    }
                }
                break;
            }
            case lkReceiveFail: {
                open.clear();
                ++out.filesFailed;
                anyFailure = true;
                rxOutcome[ext] = lkReceiveFail;
                if (host.empty()) break;
                const std::string base = host.filename().string();
                if (userFiles.count(base) != 0) break;  // checked with the user's files below
                if (v.protocolChoice != pkZmodem) {
                    if (fs::exists(host)) defect("partial file " + e.name + " left after a failed receive");
                } else if (fs::exists(host)) {
                    accounted.insert(host);
                    auto it = byExtension.find(ext);
                    const Bytes got = ReadFile(host);
                    if (it == byExtension.end() || got.size() > it->second.size() ||
                        !std::equal(got.begin(), got.end(), it->second.begin())) {
                        std::ostringstream why;
                        why << "partial file " << e.name << " (" << got.size()
                            << " bytes) kept for recovery is not the start of the file";
                        Bytes prefix = it == byExtension.end() ? Bytes{} : it->second;
                        prefix.resize(std::min(prefix.size(), got.size()));
                        if (v.check != ckCrc32 && it != byExtension.end() && got.size() <= it->second.size() &&
                            OneBlockOfDamage(prefix, got, span)) {
                            undetected = true;
                            out.problems.push_back("undetected: " + why.str());
                        } else {
                            defect(why.str());
                        }
                    }
                }
                break;
            }
            case lkReceiveSkip:
                open.clear();
                rxOutcome[ext] = lkReceiveSkip;
                break;
            default:
                defect("receiver logged a transmit event");
        }
    }
    if (!open.empty()) defect("file " + open + " started and never logged received, failed or skipped");

    // The user's files are as they were.
    for (const auto& [n, b] : userFiles) {
        const fs::path p = dir / "in" / n;
        if (!fs::exists(p))
            defect("the user's file " + n + " was deleted");
        else if (ReadFile(p) != b)
            defect("the user's file " + n + " was changed");
        accounted.insert(p);
    }
    // Nothing else lies in the destination.
    for (const auto& entry : fs::directory_iterator(dir / "in"))
        if (accounted.count(entry.path()) == 0)
            defect("stray file " + entry.path().filename().string() + " in the destination");

    // One line in the receiver's own log per outcome.
    {
        std::string text;
        const fs::path logPath = HostPath(DosPath(dir / "RECV.LOG"));
        if (!logPath.empty() && fs::exists(logPath)) {
            const Bytes b = ReadFile(logPath);
            text.assign(b.begin(), b.end());
        }
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        if (lines != logLines) {
            std::ostringstream why;
            why << "receiver's log has " << lines << " lines for " << logLines << " outcomes";
            defect(why.str());
        }
    }

    // The sender's side: its files untouched, every file it started given an outcome.
    for (size_t i = 0; i < plan.sizes.size(); ++i)
        if (ReadFile(dir / "out" / OfferedName(i)) != contents[i]) defect("the sent file " + OfferedName(i) + " was changed");
    {
        std::string started;
        for (const LogRecord& e : sender->log) {
            if (e.kind == lkTransmitStart) {
                if (!started.empty()) defect("sender started " + e.name + " before logging an outcome of " + started);
                started = e.name;
            } else if (e.kind == lkTransmitOk || e.kind == lkTransmitFail || e.kind == lkTransmitSkip) {
                started.clear();
            } else {
                defect("sender logged a receive event");
            }
        }
        if (!started.empty()) defect("sender started " + started + " and never logged its outcome");
    }

    // A lost carrier or the local user's Esc ends both sides at once, not by their time-outs
    // (the abort hook answers at every wait). An XMODEM sender's cancel can be taken for
    // block data by its receiver, which then ends by its own time-outs: a minute and more.
    // The line stays up after the receiver's Esc, as it does under a terminal program: a
    // ZMODEM sender letting its ring empty before ZEOF reads the cancel only after that.
    if (result.bothDone) {
        if (plan.line.carrierLossAtMicros >= 0 &&
            out.elapsedMicros > static_cast<uint64_t>(plan.line.carrierLossAtMicros) + 10 * kSecond)
            defect("ran on " + std::to_string((out.elapsedMicros - plan.line.carrierLossAtMicros) / kSecond) +
                   " s after the carrier was lost");
        if (plan.fault == FaultKind::userAbort) {
            const uint64_t grace = (plan.eventSide == 1 ? 10 * kSecond + senderDrainMicros : 150 * kSecond);
            out.abortGraceMicros = grace;
            if (out.elapsedMicros > static_cast<uint64_t>(plan.eventAtMicros) + grace)
                defect("ran on " + std::to_string((out.elapsedMicros - plan.eventAtMicros) / kSecond) +
                       " s after the user's abort");
        }
    }

    // A sender crediting a file its receiver failed.
    for (const LogRecord& e : sender->log) {
        const std::string ext = v.batch ? Extension(e.name) : Extension(receiveName);
        if (e.kind == lkTransmitOk && rxOutcome.count(ext) != 0 && rxOutcome[ext] == lkReceiveFail)
            out.senderOkReceiverFailed = true;
    }

    // Every file offered and not logged: the batch ended early, which only a failure explains.
    if (!anyFailure) {
        for (size_t i = 0; i < plan.sizes.size(); ++i) {
            const std::string ext = Extension(v.batch ? OfferedName(i) : receiveName);
            if (rxOutcome.count(ext) == 0) defect("batch reported success, " + OfferedName(i) + " never arrived");
        }
    }

    if (out.cls != RunClass::defect) {
        if (undetected)
            out.cls = RunClass::undetected;
        else if (anyFailure)
            out.cls = RunClass::failed;
        else
            out.cls = RunClass::success;
    }
    std::error_code ec;
    if (!keep) fs::remove_all(dir, ec);
    else out.problems.push_back("kept in " + dir.string());
    return out;
}

void Tally::Add(const RunPlan& plan, const RunOutcome& o) {
    ++runs;
    ++byClass[static_cast<int>(o.cls)];
    ++byFault[static_cast<int>(plan.fault)][static_cast<int>(o.cls)];
    receiverErrors += o.receiverErrors;
    senderOkReceiverFailed += o.senderOkReceiverFailed ? 1 : 0;
    if (o.cls == RunClass::defect || o.cls == RunClass::undetected) {
        std::string s = std::string(RunClassName(o.cls)) + ": " + plan.Describe();
        for (const std::string& p : o.problems) s += "\n    " + p;
        defects.push_back(s);
    }
}

std::string Tally::Line(const std::string& name) const {
    std::ostringstream s;
    s << name << ": runs " << runs << ", success " << byClass[0] << ", failed " << byClass[1]
      << ", undetected " << byClass[2] << ", defect " << byClass[3] << "; receiver errors "
      << receiverErrors << ", sender ok/receiver failed " << senderOkReceiverFailed;
    return s.str();
}

Tally RunVariant(const Variant& v, uint64_t firstSeed, uint64_t runs, size_t maxFileBytes) {
    Tally t;
    for (uint64_t seed = firstSeed; seed < firstSeed + runs; ++seed) {
        const RunPlan plan = PlanRun(v, seed, maxFileBytes);
        t.Add(plan, RunPlanned(plan));
    }
    return t;
}

}  // namespace qmx::campaign
