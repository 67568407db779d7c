// The YMODEM receiver under a hostile header, and what both receivers share.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/protocol/hostile_name_cases.h"
#include "tests/protocol/hostile_receive.h"
#include "tests/xymodem/xy_sim.h"

namespace qmx::test {

namespace fs = std::filesystem;

std::string HostileHeaderText(const std::string& name, bool zmodem) {
    // A name longer than kWholeBlock is cut first, so a name of that size or more leaves with no
    // zero byte, size or date after it.
    std::string text = name.substr(0, kWholeBlock);
    if (text.size() < kWholeBlock) {
        text.push_back('\0');
        // The size is the fixed text 300 whatever the caller sends, so the payload has to be 300
        // bytes long to match it.
        text += "300 14000000000";
        // ZMODEM sends just the text's length, so the closing zero must be part of it; the YMODEM
        // block is zero-filled before the copy.
        if (zmodem) text.push_back('\0');
    }
    return text;
}

namespace {

FileContents OutsideRecv(const fs::path& root) {
    FileContents files;
    // Finding "recv/" at position 0 is a prefix test with the slash included, so a file made
    // beside the directory as recv.txt still counts as outside.
    for (const std::string& name : FilesBelow(root))
        if (name.rfind("recv/", 0) != 0) files[name] = test::ReadFile(root / name);
    return files;
}

}  // namespace

FileContents PrepareHostileScene(const fs::path& root, const std::vector<uint8_t>& payload) {
    fs::create_directories(root / "send");
    fs::create_directories(root / "recv" / "SUB");
    test::WriteFile(root / "send" / "payload.bin", payload);
    test::WriteFile(root / "DECOY.TXT", {'d', 'e', 'c', 'o', 'y'});
    // Taken last, so the payload and the decoy belong to the state before the run and are not
    // reported as new.
    return OutsideRecv(root);
}

void CollectReceived(Received& out, const fs::path& root, const FileContents& before) {
    // This assigns the list while the loops below append to it, so it has to come first.
    out.outside = MarkerFilesElsewhere();
    const FileContents after = OutsideRecv(root);
    for (const auto& [name, bytes] : after) {
        const auto was = before.find(name);
        if (was == before.end() || was->second != bytes) out.outside.push_back(name);
    }
    // A deleted file is missing from the second listing, so only a pass over the first one can
    // find it.
    for (const auto& [name, bytes] : before)
        if (after.count(name) == 0) out.outside.push_back(name + " (gone)");
    out.created = FilesBelow(root / "recv");
    if (!out.created.empty()) out.createdBytes = test::ReadFile(root / "recv" / out.created.front());
}

Received ReceiveYmodemHeader(const std::string& name, bool keepPath, const std::vector<uint8_t>& payload) {
    Received out;
    test::TempDir dir;
    const FileContents before = PrepareHostileScene(dir.path(), payload);

    SimLineConfig config;
    config.aToB.charsPerSecond = 11520;
    config.bToA.charsPerSecond = 11520;
    test::SimPair pair(config);
    // The protocols are declared after the pair and so destroyed before it, while their ports
    // still exist.
    std::unique_ptr<YmodemProtocol> tx(pair.On(0, [&] { return YmodemProtocol::Init(pair.port(0), true, false); }));
    std::unique_ptr<YmodemProtocol> rx(pair.On(1, [&] { return YmodemProtocol::Init(pair.port(1), true, false); }));
    EXPECT_TRUE(tx && rx);
    if (!tx || !rx) return out;
    auto list = pair.On(0, [&] {
        tx->SetLogHook(test::RecordLog);
        return std::make_unique<test::SendList>(*tx, std::vector<std::string>{(dir / "send" / "payload.bin").string()});
    });
    pair.On(1, [&] {
        rx->SetLogHook(test::RecordLog);
        rx->SetDestDirectory((dir / "recv").string());
        if (keepPath) rx->SetOptions(opKeepPathIn);
        return 0;
    });

    const std::string text = HostileHeaderText(name, false);
    auto send = test::TransmitSteps(*tx);
    auto crafted = [&]() -> int {
        // In this state the header is built but not yet sent, so the bytes put here are what the
        // step below transmits.
        if (tx->yState == ysSendHeader) {
            std::memset(tx->headerBuffer, 0, 1024);
            std::memcpy(tx->headerBuffer, text.data(), text.size());
            // Zero byte, size and date take 16 bytes: a 112-byte name still fits the 128-byte
            // block, one of 113 needs 1024. Length, 1K flag and start character must change
            // together to agree with each other.
            const bool big = text.size() > 128;
            tx->blockLength = big ? 1024 : 128;
            tx->use1K = big;
            tx->blockStartChar = big ? kStx : kSoh;
        }
        return send();
    };
    const SimRunResult r = pair.Run(crafted, test::ReceiveSteps(*rx), test::Seconds(3600));
    EXPECT_TRUE(r.bothDone) << "timed out " << r.timedOut << " stuck " << r.stuck;
    out.status = pair.side(1).state.status;
    for (const test::LogEntry& e : pair.side(1).log) out.log.emplace_back(e.kind, e.name);
    out.prefix = rx->destDirectory + "\\";
    CollectReceived(out, dir.path(), before);
    return out;
}

}  // namespace qmx::test
