/*
 * Checks the additive checksum, CRC-16 and CRC-32 routines against fixed figures and against
 * themselves. Two helpers turn the raw running registers into finished check values, and the tests
 * compare those with known table entries and messages, then act as a receiver that runs the check
 * bytes through the same register. The remaining tests hold the block forms to the byte-at-a-time
 * forms, so a fault shared by both can only show in the known values. The random data comes from
 * fixed seeds, so a failure repeats.
 */
#include "common/block_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qmx {
namespace {

// The braces pick the iterator-range constructor, since string iterators cannot become byte
// elements. No terminating zero is copied, so "abc" gives three bytes.
std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The register still owes 16 bits of division after the last message byte, so two zero bytes push
// them through. Without them "123456789" would not come to 0x31C3.
uint16_t Crc16Of(const std::vector<uint8_t>& data) {
    uint16_t crc = UpdateCrc16(data.data(), data.size(), 0);
    crc = UpdateCrc16(uint8_t{0}, crc);
    return UpdateCrc16(uint8_t{0}, crc);
}

// The register starts at all ones and is complemented at the end, so an empty message gives
// ~0xFFFFFFFF, which is 0.
uint32_t Crc32Of(const std::vector<uint8_t>& data) {
    return ~UpdateCrc32(data.data(), data.size(), 0xFFFFFFFFu);
}

// The tables are usable where only constant data can be.
static_assert(kCrc16Table[1] == 0x1021);
// CRC-32 shifts right: 0x80 reaches 1 after seven shifts, and the eighth drops that bit and leaves
// the polynomial itself.
static_assert(kCrc32Table[128] == 0xEDB88320u);
static_assert(UpdateCrc16(uint8_t{0}, UpdateCrc16(uint8_t{0}, UpdateCrc16(uint8_t{'a'}, 0))) ==
              0x7C87);

TEST(BlockChecks, TableEntriesAreTheStandardOnes) {
    struct Entry16 {
        int index;
        uint16_t value;
    };
    // Entry 16 shows the reduction: 0x1021 shifted left by four is 0x10210, and the bit pushed out
    // turns 0x0210 into 0x0210 ^ 0x1021 = 0x1231.
    const Entry16 entries16[] = {{0, 0x0000},   {1, 0x1021},   {2, 0x2042},  {16, 0x1231},
                                 {128, 0x9188}, {200, 0x5844}, {255, 0x1EF0}};
    for (const Entry16& e : entries16) EXPECT_EQ(Crc16Table()[e.index], e.value) << e.index;

    struct Entry32 {
        int index;
        uint32_t value;
    };
    const Entry32 entries32[] = {{0, 0x00000000u},  {1, 0x77073096u},   {2, 0xEE0E612Cu},
                                 {16, 0x1DB71064u}, {128, 0xEDB88320u}, {200, 0x95BF4A82u},
                                 {255, 0x2D02EF8Du}};
    for (const Entry32& e : entries32) EXPECT_EQ(Crc32Table()[e.index], e.value) << e.index;
}

TEST(BlockChecks, CheckValuesOfKnownMessages) {
    struct Case {
        const char* id;
        std::vector<uint8_t> data;
        uint16_t checksum;
        uint16_t crc16;
        uint32_t crc32;
    };
    // The empty and one-zero-byte rows differ only in CRC-32: a CRC-16 register starting at 0 is
    // not moved by zero bytes, while one starting at all ones is.
    const Case cases[] = {
        {"123456789", Bytes("123456789"), 0x01DD, 0x31C3, 0xCBF43926u},
        {"abc", Bytes("abc"), 0x0126, 0x9DD6, 0x352441C2u},
        {"empty", {}, 0x0000, 0x0000, 0x00000000u},
        {"128 x FFh", std::vector<uint8_t>(128, 0xFF), 0x7F80, 0xEDA9, 0x652D544Cu},
        {"one zero byte", {0x00}, 0x0000, 0x0000, 0xD202EF8Du},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateChecksum(c.data.data(), c.data.size(), 0), c.checksum) << c.id;
        EXPECT_EQ(Crc16Of(c.data), c.crc16) << c.id;
        EXPECT_EQ(Crc32Of(c.data), c.crc32) << c.id;
    }
}

TEST(BlockChecks, ChecksumWrapsAt16BitsAndSendsTheLowByte) {
    std::vector<uint8_t> block(1024, 0xFF);  // 1024 x 255 = 3FC00h
    const uint16_t sum = UpdateChecksum(block.data(), block.size(), 0);
    EXPECT_EQ(sum, 0xFC00);
    // 128 x 255 is 7F80h, whose low byte is 80h.
    EXPECT_EQ(static_cast<uint8_t>(UpdateChecksum(block.data(), 128, 0)), 0x80);
    EXPECT_EQ(UpdateChecksum(uint8_t{0x01}, uint16_t{0xFFFF}), 0x0000);
}

TEST(BlockChecks, ReceiverTestsLeaveTheResidue) {
    // CRC-16: the message followed by its sent check, high byte first, then two zero bytes.
    for (const std::string& text : {std::string("abc"), std::string("123456789")}) {
        std::vector<uint8_t> data = Bytes(text);
        const uint16_t crc = Crc16Of(data);
        // This starts from the raw register, not from Crc16Of: the two check bytes take the place
        // of the two zero bytes, so the remainder cancels to 0.
        uint16_t check = UpdateCrc16(data.data(), data.size(), 0);
        check = UpdateCrc16(static_cast<uint8_t>(crc >> 8), check);
        check = UpdateCrc16(static_cast<uint8_t>(crc & 0xFF), check);
        EXPECT_EQ(check, 0) << text;
        // A zero register stays zero on zero bytes, so a receiver gets the same answer whether or
        // not it adds the two.
        check = UpdateCrc16(uint8_t{0}, UpdateCrc16(uint8_t{0}, check));
        EXPECT_EQ(check, 0) << text;

        // CRC-32: the complemented check goes out least significant byte first; the register
        // that has taken those four bytes holds DEBB20E3h.
        uint32_t reg = UpdateCrc32(data.data(), data.size(), 0xFFFFFFFFu);
        const uint32_t sent = ~reg;
        for (int i = 0; i < 4; ++i) reg = UpdateCrc32(static_cast<uint8_t>(sent >> (8 * i)), reg);
        EXPECT_EQ(reg, 0xDEBB20E3u) << text;
    }
    // The "abc" figures as they appear on the wire.
    const uint8_t abc16[] = {'a', 'b', 'c', 0x9D, 0xD6};
    EXPECT_EQ(UpdateCrc16(abc16, sizeof abc16, 0), 0);
    // The check 0x352441C2 appears lowest byte first, as C2 41 24 35.
    const uint8_t abc32[] = {'a', 'b', 'c', 0xC2, 0x41, 0x24, 0x35};
    EXPECT_EQ(UpdateCrc32(abc32, sizeof abc32, 0xFFFFFFFFu), 0xDEBB20E3u);
}

// The block forms of both CRCs take eight bytes a step, and CRC-32 from 64 bytes on sixteen
// bytes a step, 64 at a time, where the processor multiplies without carries: every length
// around those steps and every alignment of the data must give what the single steps give,
// from any running value.
TEST(BlockChecks, CrcBlockFormsAgreeWithByteStepsAtEveryLengthAndAlignment) {
    std::mt19937 random(99);
    std::vector<uint8_t> data(360);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    // CRC-16 takes the low half of each start value, so 0x12345678 runs it from 0x5678.
    for (uint32_t start : {0xFFFFFFFFu, 0u, 0x12345678u, 0x8000FF01u}) {
        for (size_t offset = 0; offset < 8; ++offset) {
            // Length 0 is included and must return the start value unchanged; the bound keeps
            // offset plus length within the 360 bytes.
            for (size_t length = 0; length + offset <= data.size(); ++length) {
                uint32_t bytewise32 = start;
                auto bytewise16 = static_cast<uint16_t>(start);
                for (size_t i = 0; i < length; ++i) {
                    bytewise32 = UpdateCrc32(data[offset + i], bytewise32);
                    bytewise16 = UpdateCrc16(data[offset + i], bytewise16);
                }
                EXPECT_EQ(UpdateCrc32(data.data() + offset, length, start), bytewise32)
                    << "start " << start << " offset " << offset << " length " << length;
                EXPECT_EQ(UpdateCrc16(data.data() + offset, length, static_cast<uint16_t>(start)),
                          bytewise16)
                    << "start " << start << " offset " << offset << " length " << length;
            }
        }
    }
}

TEST(BlockChecks, ByteAndBlockFormsAgreeAndDetectASingleBitError) {
    std::mt19937 random(1234);
    std::vector<uint8_t> data(1029);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    for (size_t length : {size_t{1}, size_t{128}, size_t{1024}, data.size()}) {
        // Nonzero start values make a block form that ignores the running value fail here.
        uint16_t sum = 0x1234, crc16 = 0xBEEF;
        uint32_t crc32 = 0xFFFFFFFFu;
        for (size_t i = 0; i < length; ++i) {
            sum = UpdateChecksum(data[i], sum);
            crc16 = UpdateCrc16(data[i], crc16);
            crc32 = UpdateCrc32(data[i], crc32);
        }
        EXPECT_EQ(UpdateChecksum(data.data(), length, 0x1234), sum) << length;
        EXPECT_EQ(UpdateCrc16(data.data(), length, 0xBEEF), crc16) << length;
        EXPECT_EQ(UpdateCrc32(data.data(), length, 0xFFFFFFFFu), crc32) << length;

        std::vector<uint8_t> damaged(data.begin(), data.begin() + static_cast<long>(length));
        const std::vector<uint8_t> original = damaged;
        // A step of 7 moves through all bit positions in turn without trying every bit: 0, 7, 14
        // and 21 are bit 0 and bit 7 of byte 0, bit 6 of byte 1 and bit 5 of byte 2.
        for (size_t bit = 0; bit < length * 8; bit += 7) {
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            ASSERT_NE(Crc16Of(damaged), Crc16Of(original)) << length << " bit " << bit;
            ASSERT_NE(Crc32Of(damaged), Crc32Of(original)) << length << " bit " << bit;
            // The same mask flips the bit back, so each pass tests exactly one wrong bit.
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}

}  // namespace
}  // namespace qmx
