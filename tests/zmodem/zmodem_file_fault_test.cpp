// File-service faults swept over the ZMODEM receiver, as the XMODEM and YMODEM sweep does:
// create, seek, truncate, delete, set time and write failing on call 1, then 2, then 3, ...
// while it receives a fresh file, resumes one and appends to one, until a run goes by
// without the fault firing. Every run ends (no hang); a file logged as received is exactly
// what the rules make of the old file and the sent one; the user's old bytes, which resume
// and append keep, are never lost whatever failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "testing/dos_files_fault.h"
#include "tests/zmodem/zmodem_sim.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {
namespace {

using namespace test;

enum class Kind { Fresh, Resume, Append };

struct Sweep {
    const char* id;
    Kind kind;
    DosCall call;
    uint16_t code;
    // The call is on this transfer's road. Truncate and delete are only on the road of a
    // file that held bytes of no sender's, a fresh file is never sought back on this line:
    // their sweeps show that nothing else calls them.
    bool onTheRoad = true;
};

constexpr Sweep kSweeps[] = {
    {"fresh creates", Kind::Fresh, DosCall::Create, kDosAccessDenied},
    {"fresh writes", Kind::Fresh, DosCall::Write, kDosDeviceWriteError},
    {"fresh seeks", Kind::Fresh, DosCall::Seek, kDosSeekError, false},
    {"fresh deletes", Kind::Fresh, DosCall::Delete, kDosAccessDenied, false},
    {"fresh sets times", Kind::Fresh, DosCall::SetFileTime, kDosAccessDenied},
    {"resume writes", Kind::Resume, DosCall::Write, kDosDeviceWriteError},
    {"resume seeks", Kind::Resume, DosCall::Seek, kDosSeekError},
    {"resume truncates", Kind::Resume, DosCall::Truncate, kDosAccessDenied, false},
    {"resume opens", Kind::Resume, DosCall::Open, kDosAccessDenied},
    {"resume sets times", Kind::Resume, DosCall::SetFileTime, kDosAccessDenied},
    {"append writes", Kind::Append, DosCall::Write, kDosDeviceWriteError},
    {"append seeks", Kind::Append, DosCall::Seek, kDosSeekError},
    {"append truncates", Kind::Append, DosCall::Truncate, kDosAccessDenied, false},
    {"append opens", Kind::Append, DosCall::Open, kDosAccessDenied},
    {"append sets times", Kind::Append, DosCall::SetFileTime, kDosAccessDenied},
};

bool StartsWith(const Bytes& whole, const Bytes& prefix) {
    return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Faults on the line too, so that repositioning (seeks, and writes dropped as untrusted)
// happens inside the file.
SimLineConfig NoisyLine(uint64_t seed) {
    SimLineConfig c = CleanLine(11520, seed);
    c.aToB.faults.bitErrorRate = 2e-5;
    return c;
}

TEST(ZmodemFileFaults, EveryFailedFileCallKeepsTheUsersDataAndEndsTheRun) {
    const Bytes sent = RandomBytes(40000, 7);
    const Bytes later = RandomBytes(3000, 8);
    const Bytes resumedPart(sent.begin(), sent.begin() + 9000);  // an earlier, cut-short copy
    const Bytes appendedTo = RandomBytes(5000, 9);
    for (const Sweep& sw : kSweeps) {
        uint32_t firedRuns = 0, runs = 0;
        for (uint32_t nth = 1;; ++nth) {
            ++runs;
            SCOPED_TRACE(std::string(sw.id) + " call " + std::to_string(nth));
            ASSERT_LT(nth, 200u) << "the sweep does not end";
            ZmodemSim sim("filefault");
            WriteFile(sim.SendPath("f.bin"), sent);
            WriteFile(sim.SendPath("later.bin"), later);
            const Bytes old = sw.kind == Kind::Resume   ? resumedPart
                              : sw.kind == Kind::Append ? appendedTo
                                                        : Bytes{};
            if (sw.kind != Kind::Fresh) WriteFile(sim.RecvPath("f.bin"), old);
            sim.Connect(NoisyLine(1000 + nth));
            DosFaultShim shim;
            sim.rxState.dosFiles = &shim;
            sim.pair.On(1, [&] {
                if (sw.kind == Kind::Resume) sim.rx->SetRecoverOption(true);
                if (sw.kind == Kind::Append) sim.rx->SetFileMgmtOptions(true, false, ZMAPND);
                if (sw.kind == Kind::Fresh) sim.rx->SetFileMgmtOptions(true, false, ZMCLOB);
            });
            sim.Offer("f.bin");
            sim.Offer("later.bin");
            shim.FailNth(sw.call, nth, sw.code);
            const SimRunResult result = sim.Run();
            sim.rxState.dosFiles = nullptr;
            ASSERT_TRUE(result.bothDone);
            const bool fired = shim.Calls(sw.call) >= nth;
            firedRuns += fired;

            const Bytes now = ReadFile(sim.RecvPath("f.bin"));
            const Bytes whole = sw.kind == Kind::Append ? [&] {
                Bytes b = old;
                b.insert(b.end(), sent.begin(), sent.end());
                return b;
            }()
                                                        : sent;
            // The old bytes resume and append keep are there, whatever failed.
            if (sw.kind != Kind::Fresh) {
                EXPECT_TRUE(fs::exists(sim.RecvPath("f.bin")));
                EXPECT_TRUE(StartsWith(now, old)) << now.size();
            }
            // What is there is never other than a first part of the right result.
            if (fs::exists(sim.RecvPath("f.bin"))) {
                EXPECT_TRUE(StartsWith(whole, now) || now == old) << now.size();
            }
            for (const LogEntry& e : sim.rxLog) {
                if (e.kind != lkReceiveOk) continue;
                if (e.name.find("LATER") != std::string::npos) {
                    EXPECT_EQ(ReadFile(sim.RecvPath("later.bin")), later);
                } else {
                    EXPECT_EQ(now, whole);
                }
            }
            if (!fired) {
                EXPECT_EQ(sim.rxStatus, scOk);
                EXPECT_EQ(now, whole);
                break;
            }
        }
        // A sweep whose fault never fired would show nothing.
        EXPECT_EQ(firedRuns > 0, sw.onTheRoad) << sw.id;
        std::printf("ZMODEM file faults, %s: %u runs, the fault fired in %u\n", sw.id, runs,
                    firedRuns);
    }
}

}  // namespace
}  // namespace qmx
