// Campaign seeds that once ended as a defect, kept as rows: each plan is drawn again from its
// seed exactly as the campaign drew it (files of up to 40000 bytes) and must land in the class
// it has now that the fault is mended.
#include <gtest/gtest.h>

#include <string>

#include "campaign.h"

namespace qmx::campaign {
namespace {

struct Row {
    const char* variant;
    uint64_t seed;
    RunClass expected;
    const char* found;  // what the run did before
};

const Row kRows[] = {
    // A CAN on the line where the sender waited for the start character of its next header:
    // the sender gave up, closed the batch with the empty header, and the receiver reported the
    // whole batch received without the files still to come.
    {"ymodem", 1145, RunClass::failed, "batch reported success, second file never sent"},
    {"ymodem_128", 143, RunClass::failed, "batch reported success, second file never sent"},
    {"ymodem_g", 115, RunClass::failed, "batch reported success, second file never sent"},
    // The receiver's replies to a 1K block lost (a stall of the line back, or garbage), the
    // sender went over to 128-byte blocks and sent that block again as a short one; taken for
    // a duplicate, the long block's rest came twice.
    {"xmodem_1k", 917, RunClass::success, "4608 bytes of 3659 logged received"},
    {"xmodem_1k_checksum", 1620, RunClass::success, "1920 bytes of 1024 logged received"},
    // (191 fails no more: the characters a stall left before the start character for the
    // second file are passed over now, not counted as handshake tries.)
    {"ymodem", 191, RunClass::success, "second file logged received with wrong data"},
    {"ymodem_128", 1450, RunClass::success, "second file logged received with wrong data"},
    // With G, a block that stopped short (bytes dropped, or stalls past the block wait) was
    // answered with a NAK no G sender heeds; the EOT after it ended the file without it.
    {"xmodem_1k_g", 1315, RunClass::failed, "empty file logged received for 1023 bytes"},
    {"xmodem_1k_g", 3321, RunClass::failed, "empty file logged received for 15280 bytes"},
    // A block cut short by a stall of the line was answered with NAK; when the stall ended,
    // two EOT-like bytes of its rest ended the file there.
    {"xmodem_crc", 930, RunClass::success, "5504 bytes of 12629 logged received"},
    // The receiver's user pressed Esc where a YMODEM-G sender took the next character for the
    // start of the data; its cancel was purged with the stale characters before the handshake,
    // and the sender waited out every try (100 s) for a receiver that was gone.
    {"ymodem_g", 219, RunClass::failed, "sender ran on 101 s after the receiver's abort"},
    {"ymodem_g", 3766, RunClass::failed, "sender ran on 101 s after the receiver's abort"},
    // A block whose start a bit error turned into another byte: its data went by as stray
    // characters, and two EOT-like bytes in a row among them ended the file short.
    {"xmodem_crc", 108607, RunClass::success, "3072 bytes of 3737 logged received"},
    // With G, the block start of the fourth block lost: its number, EOT's byte, was taken
    // for the end and acknowledged at once.
    {"xmodem_1k_g", 507768, RunClass::failed, "3072 bytes of 35686 logged received"},
    // The last block's start hit by a bit error, the whole block went by as stray characters;
    // the receiver's block wait ended in its ACK again, which the sender took for that block's
    // before it went on to EOT. The block wait now ends in NAK.
    {"xmodem_checksum", 510919, RunClass::success, "1024 bytes of 1025 logged received"},
    // A burst of CAN from the receiver's side made the ZMODEM sender give up right after its
    // ZFILE header; the receiver, waiting for the file's subpacket, ran out of tries with its
    // status word clear and reported the batch received with none of its files.
    {"zmodem_8k", 103576, RunClass::failed, "batch reported success, no file sent"},
    {"zmodem_crc16", 125008, RunClass::failed, "batch reported success, no file sent"},
    // A lost ZDLE before a ZCRCG put the frame end and its CRC into the data, and the next
    // subpacket's CRC-16 still matched; the receiver asked for the longer length at ZEOF and
    // the sender confirmed it. A ZEOF below what the receiver holds fails the file (the
    // scripted tests show it). Since the receiver invites once and the sender's blocks stay
    // short after errors, the wire of this seed no longer loses that ZDLE: both files arrive.
    {"zmodem_crc16", 128324, RunClass::success, "9953 bytes of 9950 logged received"},
    // The same lost ZDLE (or one a bit error turned into another byte), with a ZRPOS at the
    // receiver's count later in the file: the length came out right and the file was logged
    // received with the frame end and its CRC in it and three bytes missing further on. The
    // receiver now takes such a subpacket apart where the sender's first one ended.
    {"zmodem_crc16", 105304, RunClass::success, "21664 bytes logged received, 3 of a frame end"},
    {"zmodem_crc16", 108167, RunClass::success, "36905 bytes logged received, 3 of a frame end"},
    {"zmodem_crc16", 109289, RunClass::success, "34713 bytes logged received, 3 of a frame end"},
    // The receiver's user pressed Esc while the ZMODEM sender let its transmit ring empty
    // before ZEOF, a wait in which it reads no header: it read the cancel 10 to 11 s later,
    // past the harness's limit then, which now allows for the ring to empty on the line.
    {"zmodem_8k", 100923, RunClass::failed, "sender ran on 10 s after the receiver's abort"},
    {"zmodem_8k", 122747, RunClass::failed, "sender ran on 10 s after the receiver's abort"},
    {"zmodem_8k", 140099, RunClass::failed, "sender ran on 11 s after the receiver's abort"},
    // Requests queued behind a stall reached the sender together: it served the last one
    // just after the answer to the first had left, the cut frame made the receiver ask at
    // once, and each request cut the next answer until the receiver's errors ran out (the
    // sender then waited out its ZEOFs). Not defects, but the same seeds succeeded before the
    // receiver asked again during stalls; a repeat is now known by the first subpacket.
    {"zmodem_8k", 100242, RunClass::success, "failed after 480 s: requests and cut frames"},
    {"zmodem_crc32", 102787, RunClass::success, "failed after 436 s: requests and cut frames"},
    // The sending user's Esc cut the ZFILE subpacket after two of its four check bytes; the
    // first four CANs of the cancel made the last two, the bad check sent the receiver back to
    // its invitation, which forgot their count, and four CANs were too few: the receiver
    // waited out its nine handshake tries.
    {"zmodem_crc32", 512090, RunClass::failed, "ran on 545 s after the sender's abort"},
    // Bit errors the 8-bit sum cannot see (two in a block that cancel out), once in the fill
    // of the last block and once in two blocks of one file: undetectable damage, which the
    // classes took for defects.
    {"xmodem_1k_checksum", 1306, RunClass::undetected, "damage in the fill called a defect"},
    {"xmodem_1k_checksum", 2496, RunClass::undetected, "two blocks of damage called a defect"},
    // The same with the check byte hit on the wire along with a data bit of its block.
    {"xmodem_1k_checksum", 125176, RunClass::undetected, "two blocks of damage called a defect"},
};

TEST(CampaignRegression, SeedsThatFoundDefectsLandInTheirClass) {
    for (const Row& row : kRows) {
        const Variant* v = FindVariant(row.variant);
        ASSERT_NE(v, nullptr) << row.variant;
        const RunPlan plan = PlanRun(*v, row.seed);
        SCOPED_TRACE(plan.Describe() + " (found: " + row.found + ")");
        const RunOutcome o = RunPlanned(plan);
        std::string problems;
        for (const std::string& p : o.problems) problems += "\n  " + p;
        EXPECT_EQ(RunClassName(o.cls), std::string(RunClassName(row.expected))) << problems;
    }
}

}  // namespace
}  // namespace qmx::campaign
