// XMODEM time-outs and retry limits in virtual time: our transmitter or receiver against a
// peer the test plays byte by byte, one row of a table per case.
#include <gtest/gtest.h>

#include "common/block_checks.h"
#include "xy_sim.h"

namespace qmx {
namespace {

using namespace test;

constexpr int32_t kTick = 1;

// ---------------------------------------------------------------------------------------
// Our transmitter against a scripted receiver.

// What the scripted receiver sends back.
struct ReceiverScript {
    int startChar = 'C';      // 0: never starts
    int32_t startAfter = 18;  // ticks
    // Reply to the n-th block received (from 0), 0 for none.
    std::function<uint8_t(int)> blockReply = [](int) { return kAck; };
    // Reply to the n-th EOT (from 0), 0 for none.
    std::function<uint8_t(int)> eotReply = [](int n) { return n == 0 ? kNak : kAck; };
    // When set, the replies to the n-th block instead, several bytes at once.
    std::function<std::string(int)> blockReplies = nullptr;
};

struct TxRow {
    const char* id;
    bool use1K, useG;
    uint8_t blockWait;  // 0: default
    size_t fileBytes;
    ReceiverScript peer;
    uint16_t status;
    std::string events;  // S a 128-byte block, K a 1024-byte block, E an EOT, X a cancel
    int32_t minTicks, maxTicks;  // elapsed virtual time of the whole run
};

// Plays the receiver: reads what our side sends, recognises blocks, EOT and CAN, answers.
class ScriptedReceiver {
public:
    ScriptedReceiver(PortObject& port, ReceiverScript script) : port_(port), s_(std::move(script)) {
        StartTimer(start_, s_.startAfter);
    }
    int Step(bool otherDone) {
        if (!otherDone && !started_ && s_.startChar != 0 && TimerExpired(start_)) {
            port_.WriteChar(static_cast<uint8_t>(s_.startChar));
            crc_ = s_.startChar == 'C';
            started_ = true;
        }
        while (port_.HasInput()) {
            uint8_t c;
            port_.ReadChar(c);
            buf_.push_back(c);
        }
        while (!buf_.empty()) {
            const uint8_t c = buf_.front();
            if (c == kSoh || c == kStx) {
                const size_t need = 3 + (c == kSoh ? 128u : 1024u) + (crc_ ? 2u : 1u);
                if (buf_.size() < need) break;
                events += c == kSoh ? 'S' : 'K';
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(need));
                if (s_.blockReplies) {
                    for (char r : s_.blockReplies(blocks_++)) port_.WriteChar(static_cast<uint8_t>(r));
                } else if (const uint8_t r = s_.blockReply(blocks_++); r != 0) {
                    port_.WriteChar(r);
                }
            } else if (c == kEot) {
                events += 'E';
                buf_.erase(buf_.begin());
                const uint8_t r = s_.eotReply(eots_++);
                if (r != 0) port_.WriteChar(r);
            } else if (c == kCan) {
                if (events.empty() || events.back() != 'X') events += 'X';
                buf_.erase(buf_.begin());
            } else {
                buf_.erase(buf_.begin());  // the backspaces after a cancel
            }
        }
        if (!otherDone) return srIdle;
        // Our side is done: take what is still on the line before ending.
        if (!ending_) {
            ending_ = true;
            StartTimer(quiet_, 3);
        }
        return TimerExpired(quiet_) ? srDone : srIdle;
    }
    std::string events;

private:
    PortObject& port_;
    ReceiverScript s_;
    EventTimer start_;
    bool started_ = false, crc_ = false, ending_ = false;
    EventTimer quiet_;
    std::vector<uint8_t> buf_;
    int blocks_ = 0, eots_ = 0;
};

uint8_t Nak(int) { return kNak; }
uint8_t Silent(int) { return 0; }
std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

TEST(XmodemTiming, TransmitterTimeOutsAndRetryLimits) {
    const int32_t w = kDefaultBlockWait + kTick, relaxed = kRelaxedBlockWait + kTick;
    const TxRow rows[] = {
        {"no start character: 10 handshake waits", false, false, 0, 100, {0, 0}, scTimeout, "",
         10 * 182, 10 * 183 + 2},
        {"CAN during the handshake", false, false, 0, 100, {kCan, 18}, scInitCancelled, "", 18, 22},
        {"every block refused: 6 sends, then cancel", false, false, 0, 100,
         {'C', 18, Nak}, scTooManyErrors, "SSSSSSX", 18, 40},
        {"every 1K block refused: 6 long, 6 short, then cancel", true, false, 0, 2048,
         {'C', 18, Nak}, scTooManyErrors, "KKKKKKSSSSSSX", 18, 60},
        {"six refusals of a 1K block: the rest goes in 128-byte blocks", true, false, 0, 2048,
         {'C', 18, [](int n) { return n < 6 ? kNak : kAck; }}, scOk,
         "KKKKKK" + Repeat('S', 16) + "EE", 18, 60},
        {"no reply to a block: resent after each block wait", false, false, 0, 100,
         {'C', 18, Silent}, scTooManyErrors, "SSSSSSX", 18 + 6 * w, 18 + 6 * w + 12},
        // The first copy was cut on the line; the receiver's NAK for it crosses our resend
        // and comes with the resend's ACK. A third copy would be taken whole too, and its
        // ACK then read as the next block's.
        {"a NAK that crossed our resend gets no third copy", false, false, 0, 100,
         {'C', 18, Silent, [](int n) { return n == 0 ? kNak : kAck; },
          [](int n) { return n == 0 ? std::string() : n == 1 ? std::string("\x15\x06") : std::string("\x06"); }},
         scOk, "SSEE", 18 + w, 18 + w + 12},
        // A byte no receiver answers with (noise on the line) neither refuses the block nor
        // ends the wait: taken for a refusal, the block would go twice and the second ACK be
        // read as the EOT's.
        {"noise among the replies is no answer", false, false, 0, 100,
         {'C', 18, Silent, [](int n) { return n == 0 ? kNak : kAck; },
          [](int) { return std::string("\x42\x06"); }},
         scOk, "SEE", 18, 30},
        // Both copies answered (the first one's ACK late, after our resend): the second ACK
        // belongs to the block too, not to the EOT that follows.
        {"a block taken with another copy on the line: its answer is not the next one's", false,
         false, 0, 100,
         {'C', 18, Silent, [](int n) { return n == 0 ? kNak : kAck; },
          [](int n) { return n == 0 ? std::string() : std::string("\x06\x06"); }},
         scOk, "SSEE", 18 + w, 18 + w + 12 + kDefaultBlockWait / kBlockWaitsPerSettle},
        {"relaxed: the block wait is 10 s", false, false, kRelaxedBlockWait, 100,
         {'C', 18, Silent}, scTooManyErrors, "SSSSSSX", 18 + 6 * relaxed, 18 + 6 * relaxed + 12},
        {"one CAN is waited past", false, false, 0, 300,
         {'C', 18, [](int n) { return n == 0 ? kCan : kAck; }}, scOk, "SSSSEE", 18 + w, 18 + w + 12},
        {"NAK, then ACK, for EOT", false, false, 0, 100, {'C', 18}, scOk, "SEE", 18, 30},
        {"every EOT refused: 9 EOTs", false, false, 0, 100, {'C', 18, [](int) { return kAck; }, Nak},
         scTooManyErrors, "S" + Repeat('E', 9), 18, 30},
        {"no reply to EOT: 7 EOTs", false, false, 0, 100,
         {'C', 18, [](int) { return kAck; }, Silent}, scTooManyErrors, "S" + Repeat('E', 7),
         18 + 6 * w, 18 + 6 * w + 12},
        {"G: the first EOT waits 10 s more, and one miss ends it", false, true, 0, 100,
         {'G', 18, Silent, Silent}, scTooManyErrors, "KEE", 18 + w + 182, 18 + w + 182 + 12},
    };
    for (const TxRow& row : rows) {
        SCOPED_TRACE(row.id);
        TempDir dir;
        WriteFile(dir / "SRC.BIN", RandomBytes(row.fileBytes, 3));
        SimPair pair(SimLineConfig{});
        auto tx = pair.On(0, [&] { return std::make_unique<XmodemProtocol>(pair.port(0), row.use1K, row.useG); });
        auto list = pair.On(0, [&] {
            tx->SetLogHook(RecordLog);
            tx->SetStateTrace(RecordTrace);
            if (row.blockWait != 0) tx->SetBlockWait(row.blockWait);
            return std::make_unique<SendList>(*tx, std::vector<std::string>{(dir / "SRC.BIN").string()});
        });
        ScriptedReceiver peer(pair.port(1), row.peer);
        bool txDone = false;
        auto steps = TransmitSteps(*tx);
        const int32_t start = ReadTickCounter();
        int32_t end = start;
        auto result = pair.Run(
            [&] {
                const int r = steps();
                if (r == srDone && !txDone) {
                    txDone = true;
                    end = ReadTickCounter();
                }
                return r;
            },
            [&] { return peer.Step(txDone); }, Seconds(3600));
        ASSERT_TRUE(result.bothDone) << pair.Traces();
        EXPECT_EQ(ErrorBase(pair.side(0).state.status), row.status) << pair.Traces();
        EXPECT_EQ(peer.events, row.events) << pair.Traces();
        EXPECT_GE(end - start, row.minTicks);
        EXPECT_LE(end - start, row.maxTicks);
        ASSERT_EQ(pair.side(0).log.size(), 2u);
        EXPECT_EQ(pair.side(0).log[1].kind, row.status == scOk ? lkTransmitOk : lkTransmitFail);
    }
}

// ---------------------------------------------------------------------------------------
// Our receiver against a scripted sender.

struct RxRow {
    const char* id;
    bool useG;
    bool answerC;  // false: a sender that knows only checksums
    std::vector<SenderAction> actions;
    uint16_t status;
    LogKind log;
    std::string heard;  // what our receiver sent, in order
    // The file it must hold: the first `fileBytes` bytes of the data of each seed in turn.
    std::vector<uint8_t> dataSeeds;
    int32_t minTicks, maxTicks;
    uint16_t fileBytes = 128;
};

using A = SenderAction;

TEST(XmodemTiming, ReceiverTimeOutsAndRetryLimits) {
    const int32_t w = kDefaultBlockWait + kTick, h = 182 + kTick;
    // The silence after which a damaged or cut block is asked for again.
    const int32_t q = kDefaultBlockWait / kBlockWaitsPerQuiet + kTick;
    const A eot{A::kEot}, twoCans{A::kCan, 2, 1, false, true}, threeCans{A::kCan, 3};
    const RxRow rows[] = {
        {"silent sender: C four times, then NAK six times", false, true, {}, scTimeout, lkReceiveFail,
         "CCCCNNNNNN", {}, 10 * h - 2, 10 * h + 2},
        {"checksum-only sender: the fifth start character is NAK", false, false,
         {{A::kBlock, 1, 7}, eot, eot}, scOk, lkReceiveOk, "CCCCNANA", {7}, 4 * h - 2, 4 * h + 4},
        {"EOT answered NAK, the second ACK", false, true, {{A::kBlock, 1, 7}, eot, eot}, scOk,
         lkReceiveOk, "CANA", {7}, 0, 4},
        {"EOT not repeated: ACK after the block wait", false, true, {{A::kBlock, 1, 7}, eot}, scOk,
         lkReceiveOk, "CANA", {7}, w - 2, w + 4},
        {"a duplicate is acknowledged and not written", false, true,
         {{A::kBlock, 1, 7}, {A::kBlock, 1, 7}, {A::kBlock, 2, 8}, eot, eot}, scOk, lkReceiveOk,
         "CAAANA", {7, 8}, 0, 6},
        {"a bad check is refused and the block taken again", false, true,
         {{A::kBlock, 1, 7, true}, {A::kBlock, 1, 7}, eot, eot}, scOk, lkReceiveOk, "CNANA", {7},
         0, 8},
        {"three CANs cancel", false, true, {threeCans}, scRemoteCancel, lkReceiveFail, "CXXX",
         {}, 0, 30},
        {"two CANs do not", false, true, {twoCans, {A::kBlock, 1, 7}, eot, eot}, scOk, lkReceiveOk,
         "CANA", {7}, 0, 6},
        {"a block out of order cancels", false, true, {{A::kBlock, 1, 7}, {A::kBlock, 3, 9}},
         scWrongBlockNumber, lkReceiveFail, "CAXXX", {}, 0, 30},
        {"EOT after a refused block is refused", false, true,
         {{A::kBlock, 1, 7}, {A::kBlock, 2, 8, true}, eot, eot, eot, eot}, scTimeout, lkReceiveFail,
         "CA" + Repeat('N', 9), {}, 0, 20 * h},
        // A sender that had too many errors on a 1K block (its ACKs lost) sends it again as a
        // 128-byte block and counts only those bytes: the rest of the long block follows in
        // short ones, and must not come after the long block's rest already written.
        {"a 1K block again as a short one: its rest follows in short blocks", false, true,
         {{A::kBlock, 1, 7, false, false, 1024}, {A::kBlock, 1, 7}, {A::kBlock, 2, 7, false, false, 128, 128},
          {A::kBlock, 3, 7, false, false, 128, 256}, {A::kBlock, 4, 7, false, false, 128, 384},
          {A::kBlock, 5, 7, false, false, 128, 512}, {A::kBlock, 6, 7, false, false, 128, 640},
          {A::kBlock, 7, 7, false, false, 128, 768}, {A::kBlock, 8, 7, false, false, 128, 896}, eot, eot},
         scOk, lkReceiveOk, "C" + Repeat('A', 9) + "NA", {7}, 0, 8, 1024},
        // A block that stopped short is asked for again once the line is quiet, and awaited
        // like a refused one: EOTs after it (bytes of its rest, late after a stall) are not
        // the end, nor a reason to ask again; the block wait runs out first.
        {"a block that stopped short must come again before the end", false, true,
         {{A::kBlock, 1, 7, false, false, 128, 0, {}, false, 20}, {A::kEot, 1, 1, false, true}, eot,
          {A::kBlock, 1, 7}, eot, eot},
         scOk, lkReceiveOk, "CNCANA", {7}, q + w - 2, q + w + 12},
        // A damaged number or complement (a resent block 19h whose complement arrived as E4h)
        // starts no block: its characters are stray, and once they stop the block is asked
        // for again (here the first: with "C").
        {"a damaged complement is refused and the block taken again", false, true,
         {{A::kRaw, 0, 0, false, false, 128, 0, std::string("\x01\x01\xfc") + std::string(130, 'x')},
          {A::kBlock, 1, 7}, eot, eot},
         scOk, lkReceiveOk, "CCANA", {7}, q - 2, q + 6},
        // A block whose start was damaged arrives as bytes that fit no block; two EOT-like
        // bytes among them are not the sender's end, which comes alone after our reply. Once
        // they stop, the answer is NAK, not our last ACK again, which its sender would take
        // for this block's and go on to EOT without it.
        {"a block lost to stray characters is asked for again with NAK", false, true,
         {{A::kBlock, 1, 7}, {A::kRaw, 0, 0, false, false, 128, 0, "\x81\x19\xe6\x35\x04\x04\x52"},
          {A::kBlock, 2, 8}, eot, eot},
         scOk, lkReceiveOk, "CANANA", {7, 8}, q - 2, q + 12},
        // A start character in the rest of a block whose own start was lost: its number and
        // complement disagree, so it starts nothing, and the block right behind it is taken.
        {"a start character among stray ones starts no block", false, true,
         {{A::kBlock, 1, 7}, {A::kRaw, 0, 0, false, true, 128, 0, "\x35\x01\x77\x12\x99"},
          {A::kBlock, 2, 8}, eot, eot},
         scOk, lkReceiveOk, "CAANA", {7, 8}, 0, 8},
        // What follows a damaged block at once (here the start of a copy of it, cut short) is
        // its rest: dropped until the line is quiet, and the block gets one NAK.
        {"the rest of a damaged block gets no answer of its own", false, true,
         {{A::kBlock, 1, 7, true, true},
          {A::kRaw, 0, 0, false, false, 128, 0, std::string("\x01\x01\xfe") + std::string(20, 'x')},
          {A::kBlock, 1, 7}, eot, eot},
         scOk, lkReceiveOk, "CNANA", {7}, 0, 8},
        // One CAN and silence: a damaged character, the block is asked for again; two are a
        // sender that cancelled.
        {"one CAN and then silence is noise", false, true,
         {{A::kBlock, 1, 7}, {A::kCan, 1}, {A::kBlock, 2, 8}, eot, eot}, scOk, lkReceiveOk,
         "CANANA", {7, 8}, w - 2, w + 8},
        {"two CANs and then silence end the transfer", false, true, {{A::kBlock, 1, 7}, {A::kCan, 2}},
         scTimeout, lkReceiveFail, "CA", {}, w - 2, w + 8},
        // With G nothing comes again: a block cut short is lost, and the EOT after it would
        // end the file without it.
        {"G: a block that stops short cancels", true, true,
         {{A::kBlock, 1, 7, false, false, 128, 0, {}, false, 20}, eot}, scTimeout, lkReceiveFail,
         "GXXX", {}, w - 2, w + 30},
        // With G the fourth block's number is EOT's byte: its block start lost, the number
        // is not the end, and a real EOT there is taken after the block wait.
        {"G: EOT as the fourth block's number, its start lost, cancels", true, true,
         {{A::kBlock, 1, 7, false, true, 1024}, {A::kBlock, 2, 8, false, true, 1024},
          {A::kBlock, 3, 9, false, true, 1024}, {A::kRaw, 0, 0, false, false, 128, 0, "\x04\xfb\x52\x11"}},
         scUnexpectedChar, lkReceiveFail, "GXXX", {}, 0, 30, 1024},
        {"G: EOT after three blocks ends the file after the block wait", true, true,
         {{A::kBlock, 1, 7, false, true, 1024}, {A::kBlock, 2, 8, false, true, 1024},
          {A::kBlock, 3, 9, false, true, 1024}, eot},
         scOk, lkReceiveOk, "GA", {7, 8, 9}, w - 2, w + 40, 1024},
        // The NAK written for the block is purged by the cancel that follows.
        {"G: a bad block cancels at once", true, true, {{A::kBlock, 1, 7, true}}, scBadCheck,
         lkReceiveFail, "GXXX", {}, 0, 30},
    };
    for (const RxRow& row : rows) {
        SCOPED_TRACE(row.id);
        TempDir dir;
        SimPair pair(SimLineConfig{});
        auto rx = pair.On(1, [&] { return std::make_unique<XmodemProtocol>(pair.port(1), false, row.useG); });
        pair.On(1, [&] {
            rx->SetLogHook(RecordLog);
            rx->SetStateTrace(RecordTrace);
            rx->SetDestDirectory(dir.str());
            rx->SetReceiveName("DST.BIN");
            return 0;
        });
        ScriptedSender peer(pair.port(0), row.actions, row.answerC);
        bool rxDone = false;
        auto steps = ReceiveSteps(*rx);
        const int32_t start = ReadTickCounter();
        int32_t end = start;
        auto result = pair.Run([&] { return peer.Step(rxDone); },
                               [&] {
                                   const int r = steps();
                                   if (r == srDone && !rxDone) {
                                       rxDone = true;
                                       end = ReadTickCounter();
                                   }
                                   return r;
                               },
                               Seconds(3600));
        ASSERT_TRUE(result.bothDone) << pair.Traces();
        EXPECT_EQ(ErrorBase(pair.side(1).state.status), row.status) << pair.Traces();
        EXPECT_EQ(peer.heard, row.heard) << pair.Traces();
        ASSERT_EQ(pair.side(1).log.size(), 2u);
        EXPECT_EQ(pair.side(1).log[1].kind, row.log);
        EXPECT_GE(end - start, row.minTicks);
        EXPECT_LE(end - start, row.maxTicks);
        if (row.log == lkReceiveOk) {
            std::vector<uint8_t> expected;
            for (uint8_t seed : row.dataSeeds) {
                const auto d = ScriptedSender::Data(seed, 0, row.fileBytes);
                expected.insert(expected.end(), d.begin(), d.end());
            }
            EXPECT_EQ(ReadFile(dir / "DST.BIN"), expected);
        }
    }
}

}  // namespace
}  // namespace qmx
