// The receivers' answer to an EOT, one row per case they have met. Rows with a seed are the
// fault-campaign runs that found the case (their runs are rows of the campaign regression
// table as well); the others are the plain ends and the limits around them.
#include <gtest/gtest.h>

#include "xymodem/eot_decision.h"

namespace qmx {
namespace {

// Checks DecideEot as a function of its facts alone, with no line, port or clock. Each row starts
// from the same base facts, changes the few that matter to it and names the verdict due. One test
// walks the table, so a new case needs only a new row. The text of a row is what identifies it
// when its check fails.
struct Row {
    const char* shows;
    EotFacts facts;
    EotVerdict expected;
};

// The facts of a plain XMODEM receiver (one EOT ends, 5 errors allowed), changed as a row says.
EotFacts With(void (*change)(EotFacts&)) {
    // Facts that a row leaves alone keep the values EotFacts starts with, so the first row tests
    // exactly those plus the limit below.
    EotFacts f;
    // The rows on either side of the limit depend on this 5: with 4 errors the EOT is still asked
    // for again, with 5 the transfer is cancelled.
    f.maxBlockErrors = 5;
    change(f);
    return f;
}

// Rows that set two facts at once fix the order of the tests: between files comes before stray
// bytes, stray bytes before a refused block, a refused block before the declared size. eotCount
// holds the EOTs met before the one being judged, so 0 is the first and 5 the sixth. Sizes follow
// 1024-byte blocks: for 3000 declared bytes, two blocks give 2048, which is short, and three give
// 3072, which is enough.
const Row kRows[] = {
    {"an EOT alone after our last reply ends the file",
     With([](EotFacts&) {}), EotVerdict::end},
    {"with two EOTs due the first is asked for again",
     With([](EotFacts& f) { f.eotNaks = 1; }), EotVerdict::askAgain},
    {"with two EOTs due the second ends the file",
     With([](EotFacts& f) { f.eotNaks = 1; f.eotCount = 1; }), EotVerdict::end},
    {"an EOT after bytes that fit no block is one of them (xmodem_crc 108607)",
     With([](EotFacts& f) { f.strayChars = true; f.eotNaks = 1; f.eotCount = 1; }),
     EotVerdict::stray},
    {"stray bytes decide before a refused block",
     With([](EotFacts& f) { f.strayChars = true; f.blockRefused = true; }),
     EotVerdict::stray},
    {"an EOT before a block cut short came again asks for it (xmodem_crc 930)",
     With([](EotFacts& f) { f.blockRefused = true; }), EotVerdict::resendRefused},
    {"a refused block decides before the declared size",
     With([](EotFacts& f) { f.blockRefused = true; f.expectedBytes = 3000; f.fileOffset = 1024; }),
     EotVerdict::resendRefused},
    {"an EOT short of the declared size is a damaged block start",
     With([](EotFacts& f) { f.expectedBytes = 3000; f.fileOffset = 2048; }),
     EotVerdict::shortOfSize},
    {"short of the size one error below the limit is still asked for again",
     With([](EotFacts& f) { f.expectedBytes = 3000; f.fileOffset = 2048; f.blockErrors = 4; }),
     EotVerdict::shortOfSize},
    {"short of the size at the error limit cancels",
     With([](EotFacts& f) { f.expectedBytes = 3000; f.fileOffset = 2048; f.blockErrors = 5; }),
     EotVerdict::cancelShort},
    {"short of the size with G cancels, nothing is sent again",
     With([](EotFacts& f) { f.useG = true; f.expectedBytes = 3000; f.fileOffset = 2048; }),
     EotVerdict::cancelShort},
    {"the declared size reached (with the padding of the last block) ends the file",
     With([](EotFacts& f) { f.expectedBytes = 3000; f.fileOffset = 3072; }), EotVerdict::end},
    {"with G an EOT where block 4 is due waits for quiet (xmodem_1k_g 507768)",
     With([](EotFacts& f) { f.useG = true; f.blockNumber = 4; }), EotVerdict::awaitQuiet},
    {"with G the second EOT where block 4 is due ends the file",
     With([](EotFacts& f) { f.useG = true; f.blockNumber = 4; f.eotCount = 1; }),
     EotVerdict::end},
    {"with G an EOT where block 5 is due ends the file at once",
     With([](EotFacts& f) { f.useG = true; f.blockNumber = 5; }), EotVerdict::end},
    {"with G and a declared size reached, block 4 due needs no quiet",
     With([](EotFacts& f) {
         // Without the last two facts this is the row that waits for quiet; 3072 being at least
         // 3000 is what turns the verdict into an end.
         f.useG = true; f.blockNumber = 4; f.expectedBytes = 3000; f.fileOffset = 3072;
     }),
     EotVerdict::end},
    {"without G block 4 due is no reason to wait",
     With([](EotFacts& f) { f.blockNumber = 4; }), EotVerdict::end},
    {"between files the last file's EOT again is acknowledged",
     With([](EotFacts& f) { f.betweenFiles = true; f.eotCount = 4; }), EotVerdict::repeatedEnd},
    {"between files a sixth repeat of it ends the batch failed",
     With([](EotFacts& f) { f.betweenFiles = true; f.eotCount = 5; }),
     EotVerdict::tooManyRepeats},
    {"between files even bytes that fit no block before it do not make it data",
     With([](EotFacts& f) { f.betweenFiles = true; f.strayChars = true; }),
     EotVerdict::repeatedEnd},
};

// A mismatch does not stop the loop, so one run reports every failing row. The verdicts are
// compared as integers, so a failure prints their numeric values.
TEST(EotDecision, EachCaseGetsItsAnswer) {
    for (const Row& row : kRows) {
        EXPECT_EQ(static_cast<int>(DecideEot(row.facts)), static_cast<int>(row.expected))
            << row.shows;
    }
}

}  // namespace
}  // namespace qmx
