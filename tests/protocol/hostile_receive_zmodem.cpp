// The ZMODEM receiver under a hostile ZFILE.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/protocol/hostile_receive.h"
#include "tests/zmodem/zmodem_sim.h"

namespace qmx::test {

Received ReceiveZmodemHeader(const std::string& name, bool keepPath, const std::vector<uint8_t>& payload) {
    Received out;
    ZmodemSim sim("hostile");
    // The simulation comes first because the scene is laid out in its directory, and the snapshot
    // is taken before anything runs.
    const FileContents before = PrepareHostileScene(sim.root, payload);
    sim.Connect(CleanLine(11520));
    if (keepPath) sim.pair.On(1, [&] { sim.rx->SetOptions(opKeepPathIn); });
    sim.Offer("payload.bin");

    const std::string info = HostileHeaderText(name, true);
    sim.beforeTxStep = [&] {
        // Acts only in the state whose next step sends the ZFILE subpacket, so later data in the
        // same buffer is left alone.
        if (sim.tx->zState != tzSendFile) return;
        std::memset(sim.tx->dataBuffer, 0, sim.tx->blockLength);
        std::memcpy(sim.tx->dataBuffer, info.data(), info.size());
        // The count has to follow the new text: an 8-byte name gives 8 + 1 + 15 + 1 = 25 bytes.
        sim.tx->dataCount = static_cast<uint16_t>(info.size());
    };
    const SimRunResult r = sim.Run();
    EXPECT_TRUE(r.bothDone) << "timed out " << r.timedOut << " stuck " << r.stuck;
    out.status = sim.rxStatus;
    for (const LogEntry& e : sim.rxLog) out.log.emplace_back(e.kind, e.name);
    out.prefix = sim.rx->destDirectory + "\\";
    CollectReceived(out, sim.root, before);
    return out;
}

}  // namespace qmx::test
