// What an XMODEM or YMODEM receiver makes of an EOT: the end of the file, or a byte that only
// looks like one. A pure function of what the receiver knows when it reads the EOT, so that
// every case it has met (most of them from seeded fault runs) is one row of a table.
#pragma once

#include <cstdint>

namespace qmx {

struct EotFacts {
    // The receiver waits for the next batch header, not for a block of a file.
    bool betweenFiles = false;
    // Characters that fit no block came since our last reply.
    bool strayChars = false;
    // The last block failed its check, or stopped short, and has not come again.
    bool blockRefused = false;
    // The size a batch header declared (0: unknown) and the bytes taken into the file.
    int64_t expectedBytes = 0;
    int64_t fileOffset = 0;
    bool useG = false;
    // EOTs the sender must send before one is acknowledged, and those counted so far.
    uint8_t eotNaks = 0;
    uint8_t eotCount = 0;
    // The low 8 bits of the number of the block due next.
    uint8_t blockNumber = 0;
    // Errors in a row before this EOT, and how many the receiver allows.
    uint16_t blockErrors = 0;
    uint8_t maxBlockErrors = 0;
};

enum class EotVerdict : uint8_t {
    stray,           // one of the characters that fit no block: passed over
    resendRefused,   // NAK: the refused block must come again before the end
    shortOfSize,     // NAK, and an error: a damaged block start before the declared size
    cancelShort,     // the same where nothing is sent again (G) or the errors are too many
    awaitQuiet,      // G: perhaps a block number; the end only after the block wait in quiet
    askAgain,        // NAK: the sender sends the end once more
    end,             // ACK: the file is complete
    repeatedEnd,     // ACK: the last file's EOT again, while the next header is due
    tooManyRepeats,  // the last file's EOT again too often: the batch fails
};

EotVerdict DecideEot(const EotFacts& facts);

}  // namespace qmx
