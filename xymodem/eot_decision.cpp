#include "xymodem/eot_decision.h"

#include "common/control_chars.h"
#include "xymodem/xmodem.h"

namespace qmx {

EotVerdict DecideEot(const EotFacts& f) {
    if (f.betweenFiles) {
        // The last file's EOT again (its sender resent it before our reply came): not the
        // end of the batch, which only the empty header ends; ending here would report a
        // whole batch with the files still to come missing.
        return static_cast<uint8_t>(f.eotCount + 1) > kDefaultMaxBlockErrors
                   ? EotVerdict::tooManyRepeats
                   : EotVerdict::repeatedEnd;
    }
    if (f.strayChars) {
        // A sender ends with EOT after our reply to its last block, with nothing before it.
        // Here characters that fit no block came first since that reply: the data of a block
        // whose start was damaged, and two EOT-like bytes in it would end the file where it
        // stands. The sender of a real EOT hears nothing and sends it again.
        return EotVerdict::stray;
    }
    if (f.blockRefused) {
        // The block we refused must come again before the end. A sender that goes on to EOT
        // has taken an earlier reply for this one's (replies that crossed a resend), and
        // ending here would log a file without its last block as received.
        return EotVerdict::resendRefused;
    }
    if (f.expectedBytes > 0 && f.fileOffset < f.expectedBytes) {
        // Short of the size the header declared: a damaged block start, not the end. The
        // sender waiting for its block's reply takes the NAK and sends the block again; with
        // G nothing is sent again.
        const bool tooMany = static_cast<uint16_t>(f.blockErrors + 1) > f.maxBlockErrors;
        return f.useG || tooMany ? EotVerdict::cancelShort : EotVerdict::shortOfSize;
    }
    if (f.useG && f.eotNaks == 0 && f.eotCount == 0 && f.expectedBytes == 0 &&
        f.blockNumber == kEot) {
        // This block's number is EOT's byte: with its block start lost, the number reads as
        // the end. A sender's EOT comes alone and waits for our reply; the number is followed
        // at once by its complement, which cancels as a stream out of step. Quiet for the
        // block wait, it is the end.
        return EotVerdict::awaitQuiet;
    }
    // The count wraps as the receiver's byte does.
    return static_cast<uint8_t>(f.eotCount + 1) > f.eotNaks ? EotVerdict::end
                                                            : EotVerdict::askAgain;
}

}  // namespace qmx
