// Received names from a hostile sender: our receiver fed by our own transmitter on the
// simulated line, the name in its ZFILE subpacket replaced by the raw bytes of each case of
// tests/protocol/hostile_name_cases.h. Nothing may be created or changed outside the
// destination; each name is taken inside it, or refused with the batch ended.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/protocol/hostile_name_cases.h"
#include "tests/zmodem/zmodem_sim.h"

namespace qmx {
namespace {

using namespace test;

class ZmodemHostileNames : public ::testing::TestWithParam<HostileNameCase> {};

TEST_P(ZmodemHostileNames, StayInsideTheDestination) {
    const HostileNameCase& k = GetParam();
    ZmodemSim sim("hostile");
    const Bytes payload = RandomBytes(300, 5);
    WriteFile(sim.SendPath("payload.bin"), payload);
    fs::create_directories(sim.root / "recv" / "SUB");
    sim.Connect(CleanLine(11520));
    if (k.keepPath) sim.Side(sim.rxState, [&] { sim.rx->SetOptions(opKeepPathIn); });
    sim.Offer("payload.bin");

    // The ZFILE information as a peer could send it: the case's name, the true size, a date.
    std::string info = k.wire;
    info.push_back('\0');
    info += "300 14000000000";
    info.push_back('\0');
    sim.beforeTxStep = [&] {
        if (sim.tx->zState != tzSendFile) return;
        std::memset(sim.tx->dataBuffer, 0, sim.tx->blockLength);
        std::memcpy(sim.tx->dataBuffer, info.data(), info.size());
        sim.tx->dataCount = static_cast<uint16_t>(info.size());
    };
    const SimRunResult r = sim.Run();
    ASSERT_TRUE(r.bothDone) << "timed out " << r.timedOut << " stuck " << r.stuck;

    EXPECT_EQ(FilesOutside(sim.root, {sim.root / "send", sim.root / "recv"}),
              std::vector<std::string>{});
    EXPECT_EQ(ReadFile(sim.SendPath("payload.bin")), payload);

    std::string expected = k.expected;
    const std::string prefix = sim.rx->destDirectory + "\\";
    if (expected == "<cut>") expected = CutName(k.wire, k.keepPath, prefix.size());
    const std::vector<std::string> created = FilesBelow(sim.root / "recv");
    if (expected.empty()) {
        // Refused: no file, the batch ended with a failure logged for the file.
        EXPECT_EQ(created, std::vector<std::string>{});
        EXPECT_NE(sim.rxStatus, 0);
        EXPECT_EQ(sim.Count(sim.rxLog, lkReceiveOk), 0u);
        EXPECT_EQ(sim.Count(sim.rxLog, lkReceiveFail), 1u);
    } else {
        ASSERT_EQ(created, std::vector<std::string>{expected});
        EXPECT_EQ(ReadFile(sim.root / "recv" / expected), payload);
        EXPECT_EQ(sim.rxStatus, 0);
        ASSERT_EQ(sim.Count(sim.rxLog, lkReceiveOk), 1u);
        std::string dosName = expected;
        std::replace(dosName.begin(), dosName.end(), '/', '\\');
        EXPECT_EQ(sim.rxLog.back().name, prefix + dosName);
    }
    // What the log and the screen show of the name holds no control character.
    for (const LogEntry& e : sim.rxLog)
        for (char c : e.name) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << e.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ZmodemHostileNames, ::testing::ValuesIn(HostileNameCases()),
                         [](const auto& info) {
                             std::string n = info.param.label;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
}  // namespace qmx
