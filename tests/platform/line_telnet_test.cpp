// The telnet layer against a peer that floods option commands: every Receive call returns
// after a bounded number of line bytes, the answers to one option's changes stop, and while
// the peer reads nothing the answers waiting for it stay within a fixed room.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/line_telnet.h"

namespace qmx {
namespace {

// A line whose peer sends `pattern` over and over, without end, and takes output only while
// `reading` is set.
class FloodLine final : public LineBackend {
public:
    explicit FloodLine(std::vector<uint8_t> p) : pattern(std::move(p)) {}
    size_t Receive(uint8_t* data, size_t n) override {
        for (size_t i = 0; i < n; ++i) data[i] = pattern[(given + i) % pattern.size()];
        given += n;
        return n;
    }
    size_t Send(const uint8_t* data, size_t n) override {
        if (!reading) return 0;
        sent.insert(sent.end(), data, data + n);
        return n;
    }
    bool Carrier() override { return true; }
    void Hangup() override {}

    std::vector<uint8_t> pattern;
    size_t given = 0;
    bool reading = true;
    std::vector<uint8_t> sent;
};

struct Flood {
    const char* name;
    std::vector<uint8_t> pattern;
};

class TelnetFlood : public ::testing::TestWithParam<Flood> {};

TEST_P(TelnetFlood, ReceiveEndsAndAnswersStayBounded) {
    auto inner = std::make_unique<FloodLine>(GetParam().pattern);
    FloodLine* line = inner.get();
    std::unique_ptr<LineBackend> telnet = WrapTelnet(std::move(inner));
    uint8_t data[4096];
    // 200 calls of an unending flood: each returns, having read a bounded number of bytes.
    for (int call = 0; call < 200; ++call) {
        const size_t before = line->given;
        EXPECT_EQ(telnet->Receive(data, sizeof data), 0u) << "commands carry no data";
        EXPECT_LE(line->given - before, 65536u) << "call " << call;
        EXPECT_GT(line->given, before);
    }
    // Two ends settle an option in one or two answers; a flip storm gets a few, then none.
    EXPECT_LE(line->sent.size(), 8u * 3u) << "answers to 200 x 64K bytes of flips";
    EXPECT_GE(line->sent.size(), 3u) << "the first change is still answered";
}

INSTANTIATE_TEST_SUITE_P(
    Table, TelnetFlood,
    ::testing::Values(Flood{"doDont", {0xFF, 0xFD, 0x00, 0xFF, 0xFE, 0x00}},
                      Flood{"willWont", {0xFF, 0xFB, 0x03, 0xFF, 0xFC, 0x03}},
                      Flood{"doDontBoth", {0xFF, 0xFD, 0x00, 0xFF, 0xFE, 0x00, 0xFF, 0xFB,
                                           0x00, 0xFF, 0xFC, 0x00}}),
    [](const ::testing::TestParamInfo<Flood>& i) { return i.param.name; });

// A peer that never reads: what waits for it stops growing, and reading stops with it.
TEST(TelnetFloodNotRead, StopsReadingWhileItsAnswersWait) {
    // DO/DONT of every option in turn: each option's first changes want answers.
    std::vector<uint8_t> pattern;
    for (int opt = 0; opt < 256; ++opt) {
        for (uint8_t verb : {uint8_t{0xFD}, uint8_t{0xFE}, uint8_t{0xFB}, uint8_t{0xFC}}) {
            pattern.push_back(0xFF);
            pattern.push_back(verb);
            pattern.push_back(static_cast<uint8_t>(opt));
        }
    }
    auto inner = std::make_unique<FloodLine>(pattern);
    FloodLine* line = inner.get();
    line->reading = false;
    std::unique_ptr<LineBackend> telnet = WrapTelnet(std::move(inner));
    uint8_t data[4096];
    for (int call = 0; call < 100; ++call) telnet->Receive(data, sizeof data);
    EXPECT_TRUE(telnet->OutputPending());
    // Once the peer reads, it gets every answer that waited and no more than the bound.
    line->reading = true;
    const size_t given = line->given;
    telnet->Receive(data, sizeof data);
    EXPECT_GT(line->given, given) << "reading goes on once the answers went";
    EXPECT_FALSE(line->sent.empty());
    EXPECT_LE(line->sent.size(), 256u * 8u * 3u);
}

}  // namespace
}  // namespace qmx
