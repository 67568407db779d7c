// File-service faults swept over XMODEM and YMODEM transfers: fail call 1, then 2, then 3, ...
// of one kind on one side, until a run goes by without the fault firing. A run whose fault
// fired must end with that file logged as failed on the side that met it (or skipped, when
// the file was never made), and never with a file logged as received that differs from what
// was sent.
#include <gtest/gtest.h>

#include <optional>

#include "testing/dos_files_fault.h"
#include "xy_sim.h"

namespace qmx {
namespace {

using namespace test;

struct SweepCase {
    const char* id;
    bool ymodem;
    int side;  // 0 sender, 1 receiver
    DosCall call;
    uint16_t code;
};

const SweepCase kSweeps[] = {
    {"xmodem sender reads", false, 0, DosCall::Read, kDosDeviceReadError},
    {"xmodem receiver writes", false, 1, DosCall::Write, kDosDeviceWriteError},
    {"xmodem receiver creates", false, 1, DosCall::Create, kDosAccessDenied},
    {"ymodem sender reads", true, 0, DosCall::Read, kDosDeviceReadError},
    {"ymodem sender opens", true, 0, DosCall::Open, kDosAccessDenied},
    {"ymodem receiver writes", true, 1, DosCall::Write, kDosDeviceWriteError},
    {"ymodem receiver creates", true, 1, DosCall::Create, kDosAccessDenied},
    {"ymodem receiver sets times", true, 1, DosCall::SetFileTime, kDosAccessDenied},
};

TEST(FileFaults, EveryFailedFileCallEndsAsAFailureNeverAsAWrongSuccess) {
    const std::vector<size_t> sizes = {20000, 9000, 300};
    for (const SweepCase& sc : kSweeps) {
        for (uint32_t nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(sc.id) + " call " + std::to_string(nth));
            ASSERT_LT(nth, 60u) << "the sweep does not end";
            TempDir dir;
            fs::create_directory(dir / "out");
            fs::create_directory(dir / "in");
            std::vector<std::string> paths;
            std::vector<std::vector<uint8_t>> data;
            for (size_t i = 0; i < (sc.ymodem ? sizes.size() : 1); ++i) {
                data.push_back(RandomBytes(sizes[i], static_cast<uint32_t>(i + 3)));
                const std::string name = "F" + std::to_string(i) + ".BIN";
                WriteFile(dir / "out" / name, data.back());
                paths.push_back((dir / "out" / name).string());
            }
            SimPair pair(SimLineConfig{});
            DosFaultShim shim;
            pair.side(sc.side).state.dosFiles = &shim;
            std::unique_ptr<XmodemProtocol> tx, rx;
            pair.On(0, [&] {
                if (sc.ymodem)
                    tx.reset(YmodemProtocol::Init(pair.port(0), true, false));
                else
                    tx = std::make_unique<XmodemProtocol>(pair.port(0), true, false);
                tx->SetLogHook(RecordLog);
                return 0;
            });
            pair.On(1, [&] {
                if (sc.ymodem)
                    rx.reset(YmodemProtocol::Init(pair.port(1), true, false));
                else
                    rx = std::make_unique<XmodemProtocol>(pair.port(1), true, false);
                rx->SetLogHook(RecordLog);
                rx->SetDestDirectory((dir / "in").string());
                if (!sc.ymodem) rx->SetReceiveName("F0.BIN");
                return 0;
            });
            auto list = pair.On(0, [&] { return std::make_unique<SendList>(*tx, paths); });
            shim.FailNth(sc.call, nth, sc.code);
            auto result = pair.Run(TransmitSteps(*tx), ReceiveSteps(*rx), Seconds(3600));
            ASSERT_TRUE(result.bothDone);
            const bool fired = shim.Calls(sc.call) >= nth;

            // Whatever happened, a file logged as received is the file sent.
            for (const auto& e : pair.side(1).log) {
                if (e.kind != lkReceiveOk) continue;
                const std::string name = e.name.substr(e.name.rfind('\\') + 1);
                const size_t i = static_cast<size_t>(name[1] - '0');
                if (sc.ymodem) {
                    EXPECT_TRUE(ReadFile(dir / "in" / name) == data[i]) << name;
                } else {
                    EXPECT_TRUE(PaddedCopyOf(data[i], ReadFile(dir / "in" / name))) << name;
                }
            }
            if (!fired) {
                EXPECT_EQ(pair.side(0).state.status, scOk);
                EXPECT_EQ(pair.side(1).state.status, scOk);
                break;
            }
            if (sc.call == DosCall::SetFileTime) {
                // Reported and ignored: the batch goes on.
                EXPECT_EQ(pair.side(1).state.status, scOk);
                continue;
            }
            if (sc.call == DosCall::Open && sc.side == 0) {
                // A file that cannot be opened is skipped and the batch goes on.
                EXPECT_EQ(pair.side(0).state.status, scOk);
                EXPECT_EQ(pair.side(1).state.status, scOk);
                continue;
            }
            const auto& log = pair.side(sc.side).log;
            ASSERT_FALSE(log.empty());
            const LogKind last = log.back().kind;
            if (sc.side == 0) {
                EXPECT_EQ(last, lkTransmitFail);
            } else {
                EXPECT_TRUE(last == lkReceiveFail || last == lkReceiveSkip) << last;
            }
            EXPECT_NE(pair.side(sc.side).state.status, scOk);
            // The other side was told: the receiver of a failed sender fails too.
            const auto& other = pair.side(1 - sc.side).log;
            ASSERT_FALSE(other.empty());
            // A receiver's failure reaches the sender, the last write of the file included:
            // it comes before the EOT is acknowledged.
            EXPECT_EQ(other.back().kind, sc.side == 0 ? lkReceiveFail : lkTransmitFail);
        }
    }
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

using namespace test;

// Under efReject a receive into an existing name fails with 9911. The receiver never made
// that file, so it logs the file skipped: the failure log would delete it.
TEST(FileFaults, AnExistingFileRefusedByTheRuleIsLoggedSkippedAndKept) {
    TempDir dir;
    const auto old = RandomBytes(700, 1);
    WriteFile(dir / "SRC.BIN", RandomBytes(500, 2));
    WriteFile(dir / "DST.BIN", old);
    SimPair pair(SimLineConfig{});
    auto tx = pair.On(0, [&] { return std::make_unique<XmodemProtocol>(pair.port(0), false, false); });
    auto rx = pair.On(1, [&] { return std::make_unique<XmodemProtocol>(pair.port(1), false, false); });
    auto list = pair.On(0, [&] {
        tx->SetLogHook(RecordLog);
        return std::make_unique<SendList>(*tx, std::vector<std::string>{(dir / "SRC.BIN").string()});
    });
    pair.On(1, [&] {
        rx->SetLogHook(RecordLog);
        rx->SetExistingFileRule(efReject);
        rx->SetDestDirectory(dir.str());
        rx->SetReceiveName("DST.BIN");
        return 0;
    });
    auto result = pair.Run(TransmitSteps(*tx), ReceiveSteps(*rx), Seconds(600));
    ASSERT_TRUE(result.bothDone);
    EXPECT_EQ(ErrorBase(pair.side(1).state.status), scFileExists);
    ASSERT_EQ(pair.side(1).log.size(), 2u);
    EXPECT_EQ(pair.side(1).log[1].kind, lkReceiveSkip);
    EXPECT_EQ(ReadFile(dir / "DST.BIN"), old);
    // The sender was cancelled during its handshake.
    EXPECT_EQ(ErrorBase(pair.side(0).state.status), scInitCancelled);
    EXPECT_EQ(pair.side(0).log.back().kind, lkTransmitFail);
}

// A local user (or another node) that puts a file of its own in place of the one being
// received, just before the receiver ends it: the first call that ends the received file
// (its delete or its close) finds `other` renamed over it.
class SwapBeforeTheEnd : public ForwardingDosFiles {
public:
    SwapBeforeTheEnd(fs::path received, fs::path other)
        : ForwardingDosFiles(HostDosFiles()), received_(std::move(received)), other_(std::move(other)) {}
    uint16_t Close(DosHandle h) override { return Swap(), next_.Close(h); }
    uint16_t Delete(std::string_view path) override { return Swap(), next_.Delete(path); }
    uint16_t DeleteOpenFile(DosHandle h, std::string_view path) override {
        return Swap(), next_.DeleteOpenFile(h, path);
    }

private:
    void Swap() {
        if (other_.empty() || !fs::exists(received_)) return;
        fs::rename(other_, received_);
        other_.clear();
    }
    fs::path received_, other_;
};

// A failed XMODEM or YMODEM receive deletes what it wrote, with no log hook to do it, and
// only while the name still names its file: a file put in its place stays.
TEST(FileFaults, AFailedReceiveDeletesItsOwnFileAndNoOther) {
    using namespace std::string_literals;
    using A = SenderAction;
    for (const bool ymodem : {false, true}) {
        for (const bool swapped : {false, true}) {
            SCOPED_TRACE(std::string(ymodem ? "ymodem" : "xmodem") + (swapped ? ", swapped" : ""));
            TempDir dir;
            const std::vector<uint8_t> theirs = RandomBytes(1500, 9);
            WriteFile(dir / "THEIRS", theirs);
            SwapBeforeTheEnd racer(dir / "F.BIN", swapped ? dir / "THEIRS" : fs::path());
            SimPair pair(SimLineConfig{});
            pair.side(1).state.dosFiles = &racer;
            std::unique_ptr<XmodemProtocol> rx(pair.On(1, [&]() -> XmodemProtocol* {
                if (ymodem) return YmodemProtocol::Init(pair.port(1), false, false);
                return new XmodemProtocol(pair.port(1), false, false);
            }));
            pair.On(1, [&] {
                rx->SetLogHook(RecordLog);
                rx->SetDestDirectory(dir.str());
                if (!ymodem) rx->SetReceiveName("F.BIN");
                return 0;
            });
            std::vector<SenderAction> script = {{A::kBlock, 1, 7}, {A::kBlock, 2, 8},
                                                {A::kCan, 5}};
            if (ymodem) {
                script.insert(script.begin(), {{A::kHeader, 0, 0, false, false, 128, 0,
                                                "f.bin\0" "2000"s},
                                               {A::kNothing}});
            }
            ScriptedSender peer(pair.port(0), script, true);
            auto result = RunScripted(pair, peer, *rx, Seconds(60));
            ASSERT_TRUE(result.bothDone) << pair.Traces();
            ASSERT_FALSE(pair.side(1).log.empty());
            EXPECT_EQ(pair.side(1).log.back().kind, lkReceiveFail);
            if (swapped) {
                EXPECT_EQ(ReadFile(dir / "F.BIN"), theirs) << "the file put in its place went";
            } else {
                EXPECT_FALSE(fs::exists(dir / "F.BIN")) << "the partial was left";
            }
        }
    }
}

}  // namespace
}  // namespace qmx
