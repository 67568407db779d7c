// The framing layer: escaping, hex and binary headers, data subpackets, the incremental
// readers (stopped and resumed between any two characters), cancel and attention.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/block_checks.h"
#include "common/status_codes.h"
#include "platform/clock.h"
#include "platform/program_state.h"
#include "port/event_timer.h"
#include "support/memory_port.h"
#include "testing/test_entry.h"
#include "zmodem/zmodem_frames.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {
namespace {

using test::MemoryPort;
using Bytes = std::vector<uint8_t>;

// CRC-16/XMODEM computed bit by bit, as a check on the table-driven form.
uint16_t ReferenceCrc16(const Bytes& data) {
    // The register starts at 0, takes each byte into its high half and shifts out the top bit
    // first, with no inversion at the end, so empty input gives 0.
    uint16_t crc = 0;
    for (uint8_t b : data) {
        // The byte 0x01 enters as 0x0100. Seven shifts bring it to 0x8000 and the eighth drops
        // that bit and leaves 0x1021. The cast cuts off what was shifted past bit 15.
        crc = static_cast<uint16_t>(crc ^ (b << 8));
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The CRC-32 counterpart works the other way round: bytes enter at the low end, the lowest bit
// goes first, the register starts with all bits set and the result is inverted. Empty input gives
// 0 here too. A running check that has not been inverted must be complemented before it is
// compared with this.
uint32_t ReferenceCrc32(const Bytes& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// The high half comes first and the digits are lowercase, so 0x27 gives "27" and 0xAB gives "ab".
// Case matters, since the header reader does not take uppercase digits at their value.
std::string Hex2(uint8_t b) {
    static const char* d = "0123456789abcdef";
    return {d[b >> 4], d[b & 15]};
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Holds a sender and a receiver on separate in-memory ports. Nothing joins the two until Carry
// moves the bytes, so a test can damage, cut or replace what was sent, and decide how many
// characters the receiver sees before each call.
class ZmodemFramesTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseVirtualClock(10ull * 3600 * 1000000);
        // The status is shared by the whole program and the readers report through it, so a code
        // left by an earlier test must not pass for a result of this one.
        Program().status = 0;
        tx.reset(ZmodemProtocol::Init(txPort));
        rx.reset(ZmodemProtocol::Init(rxPort));
        ASSERT_NE(tx, nullptr);
        ASSERT_NE(rx, nullptr);
        txPort.rec.protocolActive = true;
        rxPort.rec.protocolActive = true;
    }
    void TearDown() override { UseHostClock(); }

    // Moves what the sender wrote to the receiver's input, not yet arrived.
    void Carry() {
        // Queued characters stay invisible to the receiver until Release lets them arrive. The
        // sender's record is cleared afterwards so that a second Carry does not deliver the same
        // bytes again.
        rxPort.Queue(txPort.sent);
        txPort.sent.clear();
    }

    // Runs the header reader, letting `chunk` more characters arrive before each call.
    ZmodemRead ReadHeaderInChunks(size_t chunk) {
        for (int guard = 0; guard < 100000; ++guard) {
            rxPort.Release(chunk);
            const ZmodemRead got = rx->ReadHeader();
            if (got != zrPending) return got;
            // Pending with nothing left to come is the final answer. A half-read hex byte or
            // escape keeps the loop going instead, so a header cut off at that point ends at the
            // guard with zrTimeout rather than zrPending.
            if (rxPort.incoming.empty() && !rx->reader.hexPending && !rx->reader.escapePending)
                return got;
        }
        return zrTimeout;
    }

    // Returns true at the end of a subpacket whether its check agreed or not; the verdict is in
    // Program().status. False means the input ran out first. The caller sets crc32Active,
    // dataCount and frameEndSeen beforehand, because the reader carries them from call to call.
    bool ReadSubpacketInChunks(size_t chunk, uint8_t* buffer) {
        for (int guard = 0; guard < 1000000; ++guard) {
            rxPort.Release(chunk);
            if (IsSubpacketEnd(rx->ReadDataSubpacket(buffer))) return true;
            if (rxPort.incoming.empty()) return false;
        }
        return false;
    }

    // The ports are declared before the protocol objects that use them. Members are destroyed in
    // reverse order, so the protocols go first and do not outlive their ports.
    MemoryPort txPort, rxPort;
    std::unique_ptr<ZmodemProtocol> tx, rx;
};

// ---- escaping ----------------------------------------------------------------------------

// The usual set, and every control character with its high-bit form as well for a receiver
// that asks (ESCCTL or ESC8); the CR after "@" is escaped in both. The fewest: ZDLE, XON and
// XOFF with their high-bit forms, nothing else (no DLE, no CR after "@").
TEST(ZmodemEscape, EveryByteFollowsTheRule) {
    for (ZdleEscapeSet set : {zsUsual, zsControls, zsFewest})
    for (int prev : {0x00, 0x40, 0xC0, 0x41}) {
        for (int c = 0; c < 256; ++c) {
            // ZdleEscapeByte overwrites this with the byte it puts out, so it has to be set back
            // to the chosen predecessor for each value of c.
            uint8_t last = static_cast<uint8_t>(prev);
            uint8_t out[2];
            const uint8_t* end = ZdleEscapeByte(static_cast<uint8_t>(c), last, out, set);
            // Flow control characters are compared without their high bit, but 0x18 is compared
            // whole: 0x98 goes out as it is in this set.
            const bool fewest = (c & 0x7F) == 0x11 || (c & 0x7F) == 0x13 || c == 0x18;
            // The mask 0x60 is zero for 0x00 to 0x1F and for 0x80 to 0x9F, which are the control
            // characters and their high-bit forms. So 0x98 is escaped under zsControls although
            // the usual set leaves it plain.
            const bool always =
                set == zsFewest ? fewest
                                : c == 0x10 || c == 0x11 || c == 0x13 || c == 0x18 || c == 0x90 ||
                                      c == 0x91 || c == 0x93 || (set == zsControls && (c & 0x60) == 0);
            // Both the CR and the "@" count with or without the high bit, so 0x8D after 0xC0 is
            // escaped too. Under zsControls the CR is already covered by the test above, and this
            // term changes nothing there.
            const bool cr = set != zsFewest && (c & 0x7F) == 0x0D && (prev & 0x7F) == 0x40;
            if (always || cr) {
                ASSERT_EQ(end - out, 2) << "byte " << c << " after " << prev << " set " << int(set);
                EXPECT_EQ(out[0], ZDLE);
                EXPECT_EQ(out[1], c ^ 0x40);
                // The predecessor is the byte as sent, not the data byte. In "@", CR, CR the first
                // CR goes out as ZDLE 0x4D, so the second one follows 0x4D and stays plain in the
                // usual set.
                EXPECT_EQ(last, c ^ 0x40);
            } else {
                ASSERT_EQ(end - out, 1) << "byte " << c << " after " << prev << " set " << int(set);
                EXPECT_EQ(out[0], c);
                EXPECT_EQ(last, c);
            }
        }
    }
}

TEST(ZmodemEscape, NotableBytes) {
    // The expected bytes are written out by hand here, so a mistake in the rule as computed by the
    // test above would not be repeated.
    struct Case {
        uint8_t prev, c;
        Bytes expected;
    } cases[] = {
        {0x00, 0x98, {0x98}},        {0x00, 0x7F, {0x7F}},        {0x00, 0xFF, {0xFF}},
        {0x00, 0x0D, {0x0D}},        {0x40, 0x0D, {ZDLE, 0x4D}},  {0xC0, 0x0D, {ZDLE, 0x4D}},
        {0x40, 0x8D, {ZDLE, 0xCD}},  {0x00, 0x8D, {0x8D}},        {0x00, 0x18, {ZDLE, 0x58}},
        {0x00, 0x11, {ZDLE, 0x51}},  {0x00, 0x93, {ZDLE, 0xD3}},  {0x00, 0x12, {0x12}},
    };
    for (const Case& k : cases) {
        uint8_t last = k.prev;
        uint8_t out[2];
        // No set is passed, so this also pins the default: 0x98 and 0x12 stay plain, which
        // zsControls would escape, and a CR after "@" is escaped, which zsFewest would not do.
        uint8_t* end = ZdleEscapeByte(k.c, last, out);
        EXPECT_EQ(Bytes(out, end), k.expected) << "byte " << int(k.c) << " after " << int(k.prev);
    }
}

TEST(ZmodemEscape, BlockMatchesByteRuleAndBothChecks) {
    // A fixed seed gives the same data on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    Bytes all(3000);
    for (auto& b : all) b = static_cast<uint8_t>(rng());
    // Make CR-after-@ runs likely, also across the sixteen-byte steps of the block form; the
    // block starts with a CR, which the byte sent before it decides.
    for (size_t i = 0; i + 1 < all.size(); i += 37) {
        // The stride of 37 is odd, so the pairs fall on different places within a sixteen-byte
        // step. At i = 111 the "@" is the last byte of one step counted from the start, and the CR
        // at 112 is the first of the next.
        all[i] = 0x40;
        all[i + 1] = 0x0D;
    }
    // This replaces the "@" that the loop put at index 0. With 0xC0 sent before the block the CR
    // is escaped in the usual set, with 0 before it stays plain.
    all[0] = 0x8D;
    // And a stretch where every byte is one the rule may change, some after "@".
    const uint8_t touched[] = {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 0x0D, 0x8D, 0x40, 0xC0};
    for (size_t i = 200; i < 300; ++i) all[i] = touched[i % sizeof touched];
    // Lengths around the block form's sixteen-byte step, and a long plain run.
    for (size_t length : {size_t{0}, size_t{7}, size_t{15}, size_t{16}, size_t{17}, size_t{33},
                          size_t{2999}, all.size()})
    for (bool plainRun : {false, true})
    for (bool crc32 : {false, true})
    for (uint8_t sentBefore : {uint8_t{0}, uint8_t{0xC0}})
    for (ZdleEscapeSet set : {zsUsual, zsControls, zsFewest}) {
        Bytes data(all.begin(), all.begin() + static_cast<long>(length));
        // The first byte is left alone so that the CR at the start still depends on what was sent
        // before. Only the first half becomes letters, so one block holds both a run with nothing
        // to escape and mixed data after it.
        if (plainRun)
            for (size_t i = 1; i < data.size() / 2; ++i) data[i] = static_cast<uint8_t>('a' + i % 26);
        SCOPED_TRACE("length " + std::to_string(length) + (plainRun ? " plain" : "") +
                     (crc32 ? " crc32" : " crc16") + " after " + std::to_string(sentBefore) +
                     (set == zsControls ? " controls" : set == zsFewest ? " fewest" : ""));
        // At worst every byte becomes two. The extra one keeps the buffer from being empty at
        // length 0.
        Bytes escaped(2 * data.size() + 1);
        uint8_t last = sentBefore;
        // The caller supplies the starting value, and it differs by kind: all bits set for CRC-32,
        // zero for the 16-bit check.
        uint32_t check = crc32 ? 0xFFFFFFFFu : 0;
        const size_t n =
            ZdleEscapeBlock(data.data(), data.size(), escaped.data(), last, check, crc32, set);
        escaped.resize(n);
        // The same data goes through the byte form with a predecessor of its own. Comparing both
        // the output and the final predecessor shows that the block form can be continued by
        // another block or byte.
        Bytes expected;
        uint8_t l2 = sentBefore;
        for (uint8_t b : data) {
            uint8_t out[2];
            uint8_t* e = ZdleEscapeByte(b, l2, out, set);
            expected.insert(expected.end(), out, e);
        }
        EXPECT_EQ(escaped, expected);
        EXPECT_EQ(last, l2);
        if (crc32) {
            // The block form leaves the running value uninverted, so that more can be added to it,
            // such as the frame end.
            EXPECT_EQ(~check, ReferenceCrc32(data));
        } else {
            EXPECT_EQ(check >> 16, 0u);
            uint16_t c = static_cast<uint16_t>(check);
            // The step form needs two zero bytes after the data to push the last sixteen bits
            // through the register. The reference puts each byte into the top of the register and
            // needs no such padding.
            c = ZmodemCrc16Step(0, ZmodemCrc16Step(0, c));
            EXPECT_EQ(c, ReferenceCrc16(data));
        }
    }
}

// ---- hex headers -------------------------------------------------------------------------

TEST_F(ZmodemFramesTest, HexZrinitGoesOutExactly) {
    std::memset(tx->txHeader, 0, 4);
    tx->txHeader[ZP3] = 0x27;
    tx->SendHexHeader(ZRINIT);
    const uint16_t crc = ReferenceCrc16({0x01, 0x00, 0x00, 0x00, 0x27});
    // The "B" is a separate literal because "\x18B" would be read as one longer hex escape. The
    // check covers the type and the four header bytes as values, not their digits, and its high
    // byte comes first. The line ends with CR, LF with its high bit set, and XON.
    std::string expected = std::string("**\x18") + "B" + "01" + "00" + "00" + "00" + "27" +
                           Hex2(static_cast<uint8_t>(crc >> 8)) + Hex2(static_cast<uint8_t>(crc)) +
                           "\r\x8a\x11";
    EXPECT_EQ(txPort.sent, ToBytes(expected));
    EXPECT_EQ(tx->lastHeaderType, ZRINIT);
    EXPECT_TRUE(tx->crc32Active) << "a hex header leaves the check kind as it was";
}

TEST_F(ZmodemFramesTest, HexZfinAndZackEndWithoutXon) {
    for (uint8_t type : {ZFIN, ZACK, ZRPOS}) {
        txPort.sent.clear();
        tx->SendHexHeader(type);
        ASSERT_GE(txPort.sent.size(), 3u);
        const bool xon = txPort.sent.back() == kXon;
        EXPECT_EQ(xon, type == ZRPOS) << "type " << int(type);
        // Counts back over the line end: three characters when an XON follows, otherwise two.
        const size_t crlf = txPort.sent.size() - (xon ? 3 : 2);
        EXPECT_EQ(txPort.sent[crlf], 0x0D);
        EXPECT_EQ(txPort.sent[crlf + 1], 0x8A);
    }
}

// ---- header round trips, with the reader resumed at every character ---------------------

struct HeaderCase {
    const char* name;
    bool hex;
    bool crc32;
    uint8_t type;
    // As a position this is stored lowest byte first: 0x10, 0x27, 0, 0 is 0x2710, or 10000.
    uint8_t header[4];
};

// The base fixture takes no parameter, so the parameter interface is added here. The tuple pairs
// each header with the number of characters that arrive between two calls of the reader.
class ZmodemHeaderRoundTrip : public ZmodemFramesTest,
                              public ::testing::WithParamInterface<std::tuple<HeaderCase, size_t>> {};

// The noise put before the header includes a false start, a pad and ZDLE followed by a letter that
// opens no header, and then two extra pads. The reader has to give up the false start and still
// find the real header right behind the pads.
TEST_P(ZmodemHeaderRoundTrip, ReadsBackWhatWasSent) {
    const auto& [k, chunk] = GetParam();
    tx->peerAcceptsCrc32 = k.crc32;
    std::memcpy(tx->txHeader, k.header, 4);
    // Noise before the header is dropped by the reader.
    txPort.sent = ToBytes("garbage*\x18z**");
    if (k.hex) {
        tx->SendHexHeader(k.type);
    } else {
        tx->SendBinaryHeader(k.type);
    }
    Carry();
    rx->lastHeaderType = ZRPOS;  // so that the position is taken over
    EXPECT_EQ(ReadHeaderInChunks(chunk), zrHeader);
    EXPECT_EQ(rx->reader.rxType, k.type);
    EXPECT_EQ(Bytes(rx->reader.rxHeader, rx->reader.rxHeader + 4), Bytes(k.header, k.header + 4));
    EXPECT_EQ(rx->reader.headerState, hsDone);
    // The kind of check follows from the header received: hex headers use the 16-bit check
    // whatever the peer accepts, and the data subpackets after a header are read with the kind it
    // set.
    EXPECT_EQ(rx->crc32Active, !k.hex && k.crc32);
    // The top byte is made unsigned before the shift because 0x80 moved up by 24 would reach the
    // sign bit of an int. The case FF 93 18 80 gives 0x801893FF, which is why the signed
    // remotePosition is compared as unsigned.
    const uint32_t pos = k.header[0] | k.header[1] << 8 | k.header[2] << 16 |
                         static_cast<uint32_t>(k.header[3]) << 24;
    EXPECT_EQ(static_cast<uint32_t>(rx->remotePosition), pos);
    EXPECT_EQ(rx->lastHeaderType, k.type);
}

// The values are chosen for the escapes: 0x18, 0x11, 0x13 and the high-bit forms go out as two
// characters in a binary header, and "bin32cr" has a CR after "@" in both forms. "bin16plain" has
// none, for contrast.
const HeaderCase kHeaderCases[] = {
    {"hex", true, false, ZRPOS, {0x10, 0x27, 0x00, 0x00}},
    {"hexHigh", true, false, ZDATA, {0xFF, 0x93, 0x18, 0x80}},
    {"bin16", false, false, ZDATA, {0x18, 0x11, 0x13, 0x0D}},
    {"bin16plain", false, false, ZEOF, {0x01, 0x02, 0x03, 0x04}},
    {"bin32", false, true, ZDATA, {0x18, 0x90, 0x91, 0x93}},
    {"bin32cr", false, true, ZFILE, {0x40, 0x0D, 0xC0, 0x8D}},
};

INSTANTIATE_TEST_SUITE_P(All, ZmodemHeaderRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kHeaderCases),
                                            ::testing::Values(size_t{1}, size_t{3}, size_t{1000})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_by" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The header carries 0x34 and 0x12 in its low bytes, but the header before it was a ZRINIT, so the
// old position 99 stays. The last header type is updated all the same.
TEST_F(ZmodemFramesTest, PositionTakenOnlyAfterAPositionHeader) {
    tx->txHeader[0] = 0x34;
    tx->txHeader[1] = 0x12;
    tx->SendHexHeader(ZDATA);
    Carry();
    rx->lastHeaderType = ZRINIT;
    rx->remotePosition = 99;
    EXPECT_EQ(ReadHeaderInChunks(1000), zrHeader);
    EXPECT_EQ(rx->remotePosition, 99);
    EXPECT_EQ(rx->lastHeaderType, ZDATA);
}

TEST_F(ZmodemFramesTest, CorruptHeadersFailTheirCheck) {
    struct Case {
        const char* name;
        bool hex, crc32;
        size_t flip;  // index into the sent bytes to damage
    } cases[] = {{"hexDigit", true, false, 6}, {"hexCrc", true, false, 13},
                 {"bin16", false, false, 5},   {"bin32", false, true, 6}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        txPort.sent.clear();
        rxPort.PurgeInput();
        // The cases share one receiver, so any input left over and the reader's place in a header
        // are reset before the next one.
        rx->reader.headerState = hsSeekPad;
        tx->peerAcceptsCrc32 = k.crc32;
        const uint8_t h[4] = {1, 2, 3, 4};
        std::memcpy(tx->txHeader, h, 4);
        k.hex ? tx->SendHexHeader(ZDATA) : tx->SendBinaryHeader(ZDATA);
        // The damaged digit stays a valid hex digit, so it is the check that has to catch it and
        // not the test for digits. At index 6, the first digit after the type, 01 becomes 11.
        txPort.sent[k.flip] = k.hex ? (txPort.sent[k.flip] == '0' ? '1' : '0')
                                    : static_cast<uint8_t>(txPort.sent[k.flip] ^ 0x01);
        Carry();
        const uint16_t errors = rx->totalErrors;
        EXPECT_EQ(ReadHeaderInChunks(1000), zrBadCheck);
        EXPECT_EQ(Program().status, scBadCheck);
        EXPECT_EQ(rx->totalErrors, errors + 1);
        // After a failed check the reader is looking for a pad again, ready for the next header
        // without any reset by the caller.
        EXPECT_EQ(rx->reader.headerState, hsSeekPad);
    }
}

TEST_F(ZmodemFramesTest, UppercaseHexDigitsCountAsZero) {
    // A ZRPOS of position 0xAB: correct in lowercase, refused in uppercase.
    tx->txHeader[0] = 0xAB;
    tx->SendHexHeader(ZRPOS);
    std::string s(txPort.sent.begin(), txPort.sent.end());
    txPort.sent.clear();
    // The check digits come after the position, so the first "ab" is the position byte itself.
    // Read as zeros, the uppercase digits turn AB into 00 and the check no longer agrees.
    const size_t at = s.find("ab");
    ASSERT_NE(at, std::string::npos);
    s[at] = 'A';
    s[at + 1] = 'B';
    rxPort.Arrive(ToBytes(s));
    EXPECT_EQ(rx->ReadHeader(), zrBadCheck);
    EXPECT_EQ(Program().status, scBadCheck);
}

TEST_F(ZmodemFramesTest, HexHeaderThatLostItsFirstDigitIsRefused) {
    // "**" ZDLE "B" "01..." without the "0": shifted by a digit, the CR read as a last 0,
    // it is a ZCAN whose check agrees. The CR is no hex digit, so the header fails.
    tx->txHeader[ZP3] = 0x27;
    tx->SendHexHeader(ZRINIT);
    std::string s(txPort.sent.begin(), txPort.sent.end());
    txPort.sent.clear();
    // Index 4 is the first digit, after two pads, ZDLE and "B". Without it 01 00 00 00 27 is
    // paired as 10 00 00 02 and so on, which turns type 1 into type 16.
    s.erase(4, 1);
    rxPort.Arrive(ToBytes(s));
    EXPECT_EQ(rx->ReadHeader(), zrBadCheck);
    EXPECT_EQ(Program().status, scBadCheck);
}

TEST_F(ZmodemFramesTest, FiveCanWhileWaitingForAHeaderCancels) {
    // The first CAN after the pad could also be the ZDLE that opens a header, yet it counts as one
    // of the five.
    rxPort.Arrive({'*', 0x18, 0x18, 0x18, 0x18, 0x18});
    EXPECT_EQ(rx->ReadHeader(), zrCancel);
    EXPECT_EQ(Program().status, scRemoteCancel);
}

TEST_F(ZmodemFramesTest, FourCanThenOtherCharacterDoesNotCancel) {
    rxPort.Arrive({0x18, 0x18, 0x18, 0x18, 'x', 0x18});
    EXPECT_EQ(rx->ReadHeader(), zrPending);
    // The "x" sets the count back, so the CAN after it is the first of a new run and not the
    // fifth.
    EXPECT_EQ(rx->reader.canCount, 1);
}

TEST_F(ZmodemFramesTest, CancelSequenceStopsAReaderInHexDigits) {
    tx->SendHexHeader(ZRPOS);
    Bytes s(txPort.sent.begin(), txPort.sent.begin() + 6);  // "**" ZDLE "B" and a byte
    txPort.sent.clear();
    tx->SendCancel();
    EXPECT_EQ(Program().status, scCancelRequested);
    Bytes cancel = txPort.sent;
    EXPECT_EQ(cancel, ToBytes("\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b"));
    s.insert(s.end(), cancel.begin(), cancel.end());
    // SendCancel has just put its own code into the shared status. Clearing it makes sure that the
    // code checked at the end comes from the reader.
    Program().status = 0;
    rxPort.Arrive(s);
    // Whichever digit the fifth CAN falls on, the reader ends with the cancel.
    ZmodemRead result = zrPending;
    // A call may return before all the input is used, so the reader is called again while it
    // reports pending, at most twenty times.
    for (int i = 0; i < 20 && (result = rx->ReadHeader()) == zrPending;) ++i;
    EXPECT_EQ(result, zrCancel);
    EXPECT_EQ(Program().status, scRemoteCancel);
}

// ---- data subpackets ---------------------------------------------------------------------

struct SubpacketCase {
    const char* name;
    bool crc32;
    uint8_t frameEnd;
    uint16_t status;
    size_t length;
};

class ZmodemSubpacketRoundTrip
    : public ZmodemFramesTest,
      public ::testing::WithParamInterface<std::tuple<SubpacketCase, size_t>> {};

TEST_P(ZmodemSubpacketRoundTrip, ReadsBackWhatWasSent) {
    const auto& [k, chunk] = GetParam();
    std::mt19937 rng(static_cast<unsigned>(k.length * 31 + chunk));
    Bytes data(k.length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < data.size(); i += 5) data[i] = static_cast<uint8_t>(i);  // every value
    tx->peerAcceptsCrc32 = k.crc32;
    tx->frameEnd = k.frameEnd;
    // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
    // even for a length of zero.
    if (!data.empty()) std::memcpy(tx->dataBuffer, data.data(), data.size());
    tx->dataCount = static_cast<uint16_t>(data.size());
    const int32_t offset = tx->fileOffset;
    // Escaping comes first: it prepares the data and the running check that SendDataSubpacket then
    // completes with the frame end. The file offset moves by the count of data bytes, not by the
    // longer escaped count.
    tx->EscapeBlock(tx->dataBuffer, tx->dataCount);
    tx->SendDataSubpacket();
    EXPECT_EQ(tx->fileOffset, offset + static_cast<int32_t>(data.size()));
    EXPECT_TRUE(tx->forceStatus);
    // Check bytes are escaped like data, so one equal to XON goes out as ZDLE 0x51. A plain XON at
    // the very end can therefore only be the one that follows ZCRCW.
    EXPECT_EQ(txPort.sent.back() == kXon, k.frameEnd == ZCRCW);
    Carry();
    // No header is read in this test, so the state that one would have prepared for the subpacket
    // is set by hand.
    rx->crc32Active = k.crc32;
    rx->dataCount = 0;
    rx->reader.frameEndSeen = false;
    std::vector<uint8_t> buffer(ZmodemProtocol::kBigBlockLength);
    ASSERT_TRUE(ReadSubpacketInChunks(chunk, buffer.data()));
    EXPECT_EQ(Program().status, k.status);
    ASSERT_EQ(rx->dataCount, data.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + rx->dataCount), data);
    EXPECT_EQ(rx->blockErrors, 0);
}

const SubpacketCase kSubpacketCases[] = {
    {"crcg32", true, ZCRCG, scGotCrcG, 1024}, {"crce32", true, ZCRCE, scGotCrcE, 100},
    {"crcw16", false, ZCRCW, scGotCrcW, 1024}, {"crcq16", false, ZCRCQ, scGotCrcQ, 300},
    {"empty32", true, ZCRCE, scGotCrcE, 0},    {"empty16", false, ZCRCE, scGotCrcE, 0},
};

INSTANTIATE_TEST_SUITE_P(All, ZmodemSubpacketRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kSubpacketCases),
                                            ::testing::Values(size_t{1}, size_t{2}, size_t{7},
                                                              size_t{100000})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_by" +
                                    std::to_string(std::get<1>(info.param));
                         });

// A cancel sequence after some data and escapes ends the subpacket reader with the cancel,
// however the characters arrive; four CANs and then more data do not cancel.
TEST_F(ZmodemFramesTest, CancelSequenceInsideASubpacketCancels) {
    const Bytes start = {'A', 'B', ZDLE, 'X', 'C', ZDLE, 'Q', 'D'};
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{100}}) {
        // Four CANs are one short of a cancel and decode as two escaped CANs. Eight are what
        // SendCancel puts out.
        for (int cans : {4, 8}) {
            SCOPED_TRACE(std::to_string(chunk) + " by " + std::to_string(cans));
            Bytes wire = start;
            wire.insert(wire.end(), static_cast<size_t>(cans), kCan);
            if (cans == 4) wire.insert(wire.end(), {'E', 'F'});
            // The receiver may still hold characters it took from the port in the round before, so
            // its own store is emptied as well as the port.
            rx->DropInput();
            rxPort.Queue(wire);
            rx->crc32Active = true;
            rx->dataCount = 0;
            rx->reader.frameEndSeen = false;
            rx->reader.escapePending = false;
            rx->reader.canCount = 0;
            // The loop below stops when the port is empty and InputHeld is false. InputHeld
            // depends on this state, and in one that does not read, the loop could stop with
            // characters still unread.
            rx->zState = rzCollectData;  // a state that reads what it holds
            uint8_t buffer[ZmodemProtocol::kBigBlockLength];
            bool cancelled = false;
            for (int guard = 0; guard < 1000 && !cancelled; ++guard) {
                rxPort.Release(chunk);
                const ZmodemRead got = rx->ReadDataSubpacket(buffer);
                EXPECT_FALSE(IsSubpacketEnd(got));
                cancelled = got == zrCancel;
                if (cancelled) {
                    EXPECT_EQ(Program().status, scRemoteCancel);
                }
                if (rxPort.incoming.empty() && !rx->InputHeld()) break;
            }
            EXPECT_EQ(cancelled, cans == 8);
            // The data before the CANs, ZDLE X and ZDLE Q decoded (18h, 11h).
            ASSERT_GE(rx->dataCount, 6);
            EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{'A', 'B', 0x18, 'C', 0x11, 'D'}));
            if (cans == 4) {
                // ZDLE CAN twice: two data CANs, and the data goes on.
                ASSERT_EQ(rx->dataCount, 10);
                EXPECT_EQ(Bytes(buffer + 6, buffer + 10), (Bytes{kCan, kCan, 'E', 'F'}));
            }
        }
    }
}

// Input taken from the port holds the step loop (no idle wait) only where the next step reads
// it: a receiver waiting out the delay before its invitation, or a sender waiting for its
// last data to leave, would otherwise keep the processor busy for the whole wait.
TEST_F(ZmodemFramesTest, HeldInputKeepsOnlyAReadingStepFromTheIdleWait) {
    // InputWaiting moves the characters from the port into the receiver. Nothing in the loop reads
    // them, so the same four are held for every state and only the state makes the difference.
    rxPort.Arrive({'*', '*', ZDLE, 'B'});
    ASSERT_TRUE(rx->InputWaiting());
    const struct {
        uint8_t state;
        bool held;
    } cases[] = {
        {rzSendInvite, false}, {rzDrain, false},     {tzDrainEof, false},
        {rzWaitHeader, true},  {rzCollectData, true}, {rzWaitOO, true},
        {tzWaitAck, true},     {tzSendBlock, true},   {tzWaitFin, true},
    };
    for (const auto& c : cases) {
        rx->zState = c.state;
        EXPECT_EQ(rx->InputHeld(), c.held) << ZmodemStateName(c.state);
    }
    rx->DropInput();
    rx->zState = rzWaitHeader;
    EXPECT_FALSE(rx->InputHeld());  // nothing held
}

// With no data the check still covers one byte, the frame end, so it is not zero by default. The
// 16-bit check goes out high byte first, and each of its bytes is escaped if the rule asks for it.
TEST_F(ZmodemFramesTest, EmptySubpacketCarriesACheckOverTheFrameEnd) {
    tx->peerAcceptsCrc32 = false;
    tx->frameEnd = ZCRCE;
    tx->dataCount = 0;
    tx->EscapeBlock(tx->dataBuffer, 0);
    EXPECT_EQ(tx->escapedLength, 0);
    tx->SendDataSubpacket();
    const uint16_t crc = ReferenceCrc16({ZCRCE});
    Bytes expected = {ZDLE, ZCRCE};
    for (uint8_t b : {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}) {
        uint8_t last = 0, out[2];
        uint8_t* e = ZdleEscapeByte(b, last, out);
        expected.insert(expected.end(), out, e);
    }
    EXPECT_EQ(txPort.sent, expected);
}

// The receiver takes subpackets of 8 KiB whatever its own block length (senders use them
// without asking); one byte more is too long.
TEST_F(ZmodemFramesTest, SubpacketOfEightKibIsTakenOneMoreIsTooLong) {
    // The lengths below mean something only if the receiver's own block length is smaller than all
    // of them.
    ASSERT_EQ(rx->blockLength, 1024);
    for (size_t length : {size_t{1025}, size_t{8192}, size_t{8193}}) {
        SCOPED_TRACE(length);
        Bytes data(length, 0x41);
        uint8_t last = 0;
        uint32_t check = 0xFFFFFFFFu;
        Bytes wire(2 * length + 16);
        wire.resize(ZdleEscapeBlock(data.data(), length, wire.data(), last, check, true));
        // The frame end goes into the check before the inversion, and the ZDLE in front of it does
        // not. The order matters: adding it after the inversion would give another value.
        check = UpdateCrc32(ZCRCG, check);
        wire.push_back(ZDLE);
        wire.push_back(ZCRCG);
        check = ~check;
        // The 32-bit check goes out lowest byte first, unlike the 16-bit one.
        for (int i = 0; i < 4; ++i) wire.push_back(static_cast<uint8_t>(check >> (8 * i)));
        rxPort.PurgeInput();
        rxPort.Arrive(wire);
        rx->crc32Active = true;
        rx->dataCount = 0;
        rx->reader.frameEndSeen = false;
        rx->blockErrors = 0;
        std::vector<uint8_t> buffer(ZmodemProtocol::kBigBlockLength);
        // A subpacket that is too long also counts as ended, so this alone does not mean success;
        // the status and the error count tell the two apart.
        ASSERT_TRUE(IsSubpacketEnd(rx->ReadDataSubpacket(buffer.data())));
        if (length <= 8192) {
            EXPECT_EQ(Program().status, scGotCrcG);
            EXPECT_EQ(rx->dataCount, length);
            EXPECT_EQ(rx->blockErrors, 0);
        } else {
            EXPECT_EQ(Program().status, scLongPacket);
            EXPECT_EQ(rx->blockErrors, 1);
        }
    }
}

TEST_F(ZmodemFramesTest, DamagedSubpacketFailsItsCheck) {
    std::mt19937 rng(3);
    for (bool crc32 : {false, true}) {
        for (int trial = 0; trial < 50; ++trial) {
            // Two hundred data bytes make at least as many on the wire, so a starting point below
            // 150 lies in the data, away from the frame end and the check.
            Bytes data(200);
            for (auto& b : data) b = static_cast<uint8_t>(rng());
            tx->peerAcceptsCrc32 = crc32;
            tx->frameEnd = ZCRCG;
            if (!data.empty()) std::memcpy(tx->dataBuffer, data.data(), data.size());
            tx->dataCount = 200;
            txPort.sent.clear();
            tx->EscapeBlock(tx->dataBuffer, 200);
            tx->SendDataSubpacket();
            // Flip one bit of a data byte that is not part of an escape.
            size_t at = rng() % 150;
            while (txPort.sent[at] == ZDLE || (at > 0 && txPort.sent[at - 1] == ZDLE)) ++at;
            uint8_t flipped = static_cast<uint8_t>(txPort.sent[at] ^ (1u << (rng() % 8)));
            if (flipped == ZDLE) flipped ^= 0x01;  // keep the framing intact
            txPort.sent[at] = flipped;
            rxPort.PurgeInput();
            Carry();
            rxPort.Release(100000);
            rx->crc32Active = crc32;
            rx->dataCount = 0;
            rx->reader.frameEndSeen = false;
            rx->blockErrors = 0;
            std::vector<uint8_t> buffer(ZmodemProtocol::kBigBlockLength);
            ASSERT_TRUE(IsSubpacketEnd(rx->ReadDataSubpacket(buffer.data())));
            EXPECT_EQ(Program().status, scBadCheck) << "trial " << trial;
            EXPECT_EQ(rx->blockErrors, 1);
        }
    }
}

TEST_F(ZmodemFramesTest, EscapeSplitBetweenStepsCompletes) {
    // Data 18h goes out as ZDLE 'X'; let the ZDLE arrive alone.
    tx->peerAcceptsCrc32 = true;
    tx->frameEnd = ZCRCE;
    tx->dataBuffer[0] = 0x18;
    tx->dataBuffer[1] = 0x7F;
    tx->dataCount = 2;
    tx->EscapeBlock(tx->dataBuffer, 2);
    tx->SendDataSubpacket();
    Carry();
    rx->crc32Active = true;
    rx->dataCount = 0;
    rx->reader.frameEndSeen = false;
    uint8_t buffer[ZmodemProtocol::kBigBlockLength];
    // The pending escape must survive the return from the reader. If it were lost, the "X" would
    // be stored as data and the check would fail.
    rxPort.Release(1);
    EXPECT_FALSE(IsSubpacketEnd(rx->ReadDataSubpacket(buffer)));
    EXPECT_TRUE(rx->reader.escapePending);
    rxPort.Release(100);
    EXPECT_TRUE(IsSubpacketEnd(rx->ReadDataSubpacket(buffer)));
    EXPECT_EQ(Program().status, scGotCrcE);
    ASSERT_EQ(rx->dataCount, 2);
    EXPECT_EQ(buffer[0], 0x18);
    EXPECT_EQ(buffer[1], 0x7F);
}

TEST_F(ZmodemFramesTest, EscapedRubouts) {
    // The two rubouts have codes of their own after ZDLE, giving 0x7F and 0xFF. The "Q" follows
    // the general rule: 0x51 with bit 0x40 turned over is 0x11.
    rxPort.Arrive({ZDLE, ZRUB0, ZDLE, ZRUB1, ZDLE, 'Q'});
    uint8_t c = 0;
    for (uint8_t expected : {0x7F, 0xFF, 0x11}) {
        ASSERT_TRUE(rx->InputWaiting());
        rx->reader.GetZdleChar(c);
        EXPECT_EQ(c, expected);
    }
}

// The first digit is the high half, so "a" and then "5" make 0xA5. The byte may be used only once
// hexPending is false.
TEST_F(ZmodemFramesTest, HexByteSplitBetweenDigitsCompletes) {
    rxPort.Arrive({'a'});
    uint8_t b = 0;
    ASSERT_TRUE(rx->InputWaiting());
    rx->reader.GetHexByte(b);
    EXPECT_TRUE(rx->reader.hexPending);
    rxPort.Arrive({'5'});
    ASSERT_TRUE(rx->InputWaiting());
    rx->reader.GetHexByte(b);
    EXPECT_FALSE(rx->reader.hexPending);
    EXPECT_EQ(b, 0xA5);
}

// Two calls use up all four characters: the first skips XON and XOFF and returns 0x91 cut to 0x11,
// the second returns 0xAA cut to "*".
TEST_F(ZmodemFramesTest, StrippedReaderSkipsFlowControl) {
    rxPort.Arrive({kXon, kXoff, 0x11 | 0x80, '*' | 0x80});
    uint8_t c = 0;
    rx->reader.GetStrippedChar(c);
    EXPECT_EQ(c, 0x11) << "only plain XON and XOFF are skipped; the high bit is cut after";
    rx->reader.GetStrippedChar(c);
    EXPECT_EQ(c, '*');
}

// ---- cancel and attention ----------------------------------------------------------------

TEST_F(ZmodemFramesTest, CancelDiscountsUnsentDataAndReports) {
    // Data still waiting in the port was counted as transferred when it was written. Of the 3000
    // pending, 40 are left counted, so 2960 are taken off and 7040 remain.
    tx->blockLength = 1024;
    tx->bytesTransferred = 10000;
    txPort.pendingOutput = 3000;
    tx->Cancel();
    EXPECT_EQ(Program().status, scCancelRequested);
    EXPECT_EQ(txPort.outputPurges, 1);
    EXPECT_EQ(tx->bytesTransferred, 10000 - (3000 - 2 * 20));
}

TEST_F(ZmodemFramesTest, AttentionPlaysBreaksPausesAndStopsAtZero) {
    // The byte 0xDD becomes a break and 0xDE a pause, and neither is sent as a character. The zero
    // ends the string, so the "d" does not go out. The pause can be seen only as ticks that have
    // passed, hence the reading taken before.
    const uint8_t attn[] = {'a', 0xDD, 'b', 0xDE, 'c', 0, 'd'};
    std::memcpy(tx->attention, attn, sizeof attn);
    const int32_t before = ReadTickCounter();
    tx->SendAttention();
    EXPECT_EQ(txPort.sent, ToBytes("abc"));
    EXPECT_EQ(txPort.breaks, 1);
    EXPECT_GE(ReadTickCounter() - before, 18);
}

}  // namespace
}  // namespace qmx
