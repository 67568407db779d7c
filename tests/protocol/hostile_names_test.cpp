// Received names from a hostile sender, one table through both batch receivers: our own
// YMODEM or ZMODEM transmitter on the simulated line, the name in its header (block 0, or the
// ZFILE subpacket) replaced by the raw bytes of each case of hostile_name_cases.h, received
// without and with the sender's path kept (GHD). Nothing may be created or changed outside
// the destination; each name is taken inside it, or refused with the refusal logged.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/protocol/hostile_name_cases.h"
#include "tests/protocol/hostile_receive.h"
#include "tests/xymodem/xy_sim.h"

namespace qmx {
namespace {

using test::HostileNameCase;

enum class Batch { Ymodem, Zmodem };
void PrintTo(Batch b, std::ostream* os) { *os << (b == Batch::Ymodem ? "YMODEM" : "ZMODEM"); }

using Param = std::tuple<HostileNameCase, Batch, bool>;

class HostileNames : public ::testing::TestWithParam<Param> {};

TEST_P(HostileNames, StayInsideTheDestination) {
    const auto& [k, batch, keepPath] = GetParam();
    const std::vector<uint8_t> payload = test::RandomBytes(300, 5);
    const test::Received got = batch == Batch::Ymodem ? test::ReceiveYmodemHeader(k.wire, keepPath, payload)
                                                : test::ReceiveZmodemHeader(k.wire, keepPath, payload);

    EXPECT_EQ(got.outside, std::vector<std::string>{});

    std::string expected = keepPath ? k.kept : k.plain;
    if (expected == "<cut>") expected = test::CutName(k.wire, keepPath, got.prefix.size());
    size_t oks = 0, refusals = 0;
    for (const auto& [kind, name] : got.log) {
        oks += kind == lkReceiveOk;
        refusals += kind == lkReceiveFail || kind == lkReceiveSkip;
    }
    if (expected == "<SUB>" && batch == Batch::Ymodem) expected = "$UB";
    if (expected == "<SUB>") {
        EXPECT_EQ(got.created, std::vector<std::string>{});
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(oks, 0u);
        EXPECT_EQ(refusals, 1u);
        ASSERT_FALSE(got.log.empty());
        EXPECT_EQ(got.log.back().first, lkReceiveSkip);
        EXPECT_EQ(got.log.back().second, got.prefix + "SUB");
    } else if (expected.empty()) {
        EXPECT_EQ(got.created, std::vector<std::string>{});
        EXPECT_EQ(oks, 0u);
        if (batch == Batch::Ymodem && k.wire.empty()) {
            // An empty name is how a YMODEM batch ends: nothing to refuse, status 0.
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.log.size(), 0u);
        } else if (batch == Batch::Ymodem) {
            // Refused and logged skipped; its data is taken into nothing and the batch goes
            // on (YMODEM has no way to skip a file).
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(refusals, 1u);
            ASSERT_FALSE(got.log.empty());
            EXPECT_EQ(got.log.back().first, lkReceiveSkip);
        } else {
            // ZMODEM skips a name of nothing (it names the destination directory, a name
            // that exists and is no file) and goes on; a path into a directory that is not
            // there ends the batch.
            const bool nameOfNothing = !got.log.empty() && got.log.back().second == got.prefix;
            EXPECT_EQ(got.status == 0, nameOfNothing) << got.status;
            EXPECT_EQ(refusals, 1u);
        }
    } else {
        ASSERT_EQ(got.created, std::vector<std::string>{expected});
        // A name that fills the block leaves no size: the last block's padding stays.
        if (k.wire.size() >= test::kWholeBlock) {
            EXPECT_TRUE(test::PaddedCopyOf(payload, got.createdBytes));
        } else {
            EXPECT_EQ(got.createdBytes, payload);
        }
        EXPECT_EQ(got.status, 0);
        ASSERT_EQ(oks, 1u);
        EXPECT_EQ(refusals, 0u);
        std::string dosName = expected;
        std::replace(dosName.begin(), dosName.end(), '/', '\\');
        EXPECT_EQ(got.log.back().second, got.prefix + dosName);
    }
    // What the log and the screen show of the name holds no control character.
    for (const auto& [kind, name] : got.log)
        for (char c : name) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileNames,
                         ::testing::Combine(::testing::ValuesIn(test::HostileNameCases()),
                                            ::testing::Values(Batch::Ymodem, Batch::Zmodem),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             std::string n = std::get<0>(info.param).label;
                             n += std::get<1>(info.param) == Batch::Ymodem ? "_ymodem" : "_zmodem";
                             if (std::get<2>(info.param)) n += "_GHD";
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
}  // namespace qmx
