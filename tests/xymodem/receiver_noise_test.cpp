// Our receivers against a peer that answers with random bytes, random block-shaped noise and
// random but well-formed YMODEM headers: every run ends, nothing is written outside the
// destination, and a file logged as received is there with the size the log gives.
#include <gtest/gtest.h>

#include <random>

#include "common/block_checks.h"
#include "platform/dos_files.h"
#include "xy_sim.h"

namespace qmx {
namespace {

using namespace test;

// Plays the sending side as noise: each character read from the receiver uses up one answer, drawn
// from a seeded generator, until the budget is gone. The test below runs four receiver set-ups
// against sixty seeds each, with a fresh directory tree per run. Once both sides have ended it
// walks that tree for strays, then compares the receiver's log with the files on disk.
class NoisePeer {
public:
    NoisePeer(PortObject& port, uint32_t seed, int answers) : port_(port), rng_(seed), left_(answers) {}

    // Input is still drained once the answers run out or the receiver is done, but nothing goes
    // back. With the budget spent the receiver faces a silent line and has to end by itself, since
    // srDone is returned here only after the other side has finished.
    int Step(bool otherDone) {
        while (port_.HasInput()) {
            uint8_t c;
            port_.ReadChar(c);
            if (!otherDone && left_ > 0) {
                --left_;
                Answer();
            }
        }
        return otherDone ? srDone : srIdle;
    }

    int Left() const { return left_; }

private:
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    void Block(uint8_t start, uint8_t number, const std::vector<uint8_t>& data, bool crc) {
        port_.WriteChar(start);
        port_.WriteChar(number);
        port_.WriteChar(static_cast<uint8_t>(255 - number));
        for (uint8_t b : data) port_.WriteChar(b);
        if (crc) {
            uint16_t v = UpdateCrc16(data.data(), data.size(), 0);
            // Two zero bytes follow the data through the CRC to work in its last 16 bits; the
            // result goes out high byte first.
            v = UpdateCrc16(0, UpdateCrc16(0, v));
            port_.WriteChar(static_cast<uint8_t>(v >> 8));
            port_.WriteChar(static_cast<uint8_t>(v));
        } else {
            port_.WriteChar(static_cast<uint8_t>(UpdateChecksum(data.data(), data.size(), 0)));
        }
    }

    // One draw from 0 to 99 picks the answer: 35 in 100 a header, 25 a block of random data, 20
    // loose bytes, 10 EOT, 5 CAN and 5 silence. The order of the draws matters: moving or adding
    // one changes what every seed produces.
    void Answer() {
        const uint32_t kind = Below(100);
        const bool longBlock = Below(2) == 0;
        std::vector<uint8_t> data(longBlock ? 1024 : 128);
        if (kind < 35) {
            // A header: a name of random characters (with separators and dots among them),
            // then random text where the size and date go.
            const char* pieces[] = {"..", "/", "\\", "c:", ".", "a", "Z", "~", " ", "\x7f", "\xe9"};
            std::string text;
            const uint32_t parts = 1 + Below(12);
            for (uint32_t i = 0; i < parts; ++i) text += pieces[Below(11)];
            text.push_back('\0');
            const uint32_t tail = Below(40);
            // The literal holds 15 characters with its embedded NUL, so that NUL can be drawn too
            // and cut the text short.
            for (uint32_t i = 0; i < tail; ++i) text.push_back(static_cast<char>("0123456789 7\0x-"[Below(15)]));
            // The text is at most 24 + 1 + 39 = 64 bytes, so it fits even a short block; the rest
            // stays zero.
            std::copy_n(text.begin(), std::min(text.size(), data.size()), data.begin());
            // Number 0 and a correct CRC let the random name get past the block checks to the code
            // that handles names.
            Block(longBlock ? kStx : kSoh, 0, data, true);
        } else if (kind < 60) {
            for (auto& b : data) b = static_cast<uint8_t>(rng_());
            // Low numbers can match the block awaited early in a file; the check may be of the
            // kind the receiver does not expect.
            Block(longBlock ? kStx : kSoh, static_cast<uint8_t>(Below(4)), data, Below(2) == 0);
        } else if (kind < 80) {
            const uint32_t n = Below(200);
            for (uint32_t i = 0; i < n; ++i) port_.WriteChar(static_cast<uint8_t>(rng_()));
        } else if (kind < 90) {
            port_.WriteChar(kEot);
        } else if (kind < 95) {
            port_.WriteChar(kCan);
        }
        // else: no answer
    }

    PortObject& port_;
    std::mt19937 rng_;
    int left_;
};

TEST(ReceiverNoise, RandomPeersNeverReachOutsideTheDestination) {
    int files = 0, received = 0, answered = 0;
    for (int variant = 0; variant < 4; ++variant) {
        for (uint32_t seed = 1; seed <= 60; ++seed) {
            SCOPED_TRACE("variant " + std::to_string(variant) + " seed " + std::to_string(seed));
            TempDir dir;
            // Two levels down, so that a name climbing with ".." still lands inside the tree
            // searched afterwards.
            fs::create_directories(dir / "a" / "in");
            SimPair pair(SimLineConfig{});
            std::unique_ptr<XmodemProtocol> rx;
            pair.On(1, [&] {
                // Variants 0 and 1 are YMODEM without and with G, 2 and 3 XMODEM likewise.
                const bool g = variant == 1 || variant == 3;
                if (variant < 2)
                    rx.reset(YmodemProtocol::Init(pair.port(1), true, g));
                else
                    rx = std::make_unique<XmodemProtocol>(pair.port(1), true, g);
                rx->SetLogHook(RecordLog);
                rx->SetExistingFileRule(efOverwrite);
                rx->SetOptions(seed % 2 == 0 ? opKeepPathIn : 0);
                rx->SetDestDirectory((dir / "a" / "in").string());
                // XMODEM sends no file name, so the receiver must be given one.
                if (variant >= 2) rx->SetReceiveName("X.BIN");
                return 0;
            });
            // The variant is below 7919, so no two runs share a generator seed.
            NoisePeer peer(pair.port(0), seed * 7919 + static_cast<uint32_t>(variant), 400);
            auto result = RunScripted(pair, peer, *rx, Seconds(3 * 3600));
            ASSERT_TRUE(result.bothDone);
            answered += 400 - peer.Left();
            // Nothing beside the destination.
            for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
                const std::string p = e.path().string();
                if (e.is_regular_file()) ++files;
                // Directories are tested as well as files; "a" itself passes because the walk
                // meets it on the way to "in".
                EXPECT_TRUE(p == (dir / "a").string() || p.rfind((dir / "a" / "in").string(), 0) == 0) << p;
            }
            // A file logged as received is there, as large as the log says.
            for (const auto& entry : pair.side(1).log) {
                if (entry.kind != lkReceiveOk) continue;
                ++received;
                std::string host;
                bool exists = false;
                // The log holds a DOS path, which must be mapped to a host path before the file
                // can be looked up.
                ASSERT_EQ(MapDosPath(entry.name, host, exists), kDosOk) << entry.name;
                ASSERT_TRUE(exists) << entry.name;
                EXPECT_EQ(static_cast<int64_t>(fs::file_size(host)), entry.size) << entry.name;
            }
        }
    }
    std::cout << "noise: " << answered << " answers, " << files << " files made, " << received
              << " logged as received\n";
    EXPECT_GT(files, 0);  // the headers did reach file creation
}

}  // namespace
}  // namespace qmx
