// ZmodemReader: the incremental readers of ZMODEM input, headers and data subpackets, and the
// state they keep between two characters. A read never waits: it takes what has arrived and
// returns what it found, so that a machine switches on the outcome. The reader touches no
// port and no status word: input comes through a fill hook, and the cancels, bad checks and
// overlong subpackets it meets go out through a report hook at the moment it meets them.
#pragma once

#include <cstdint>

#include "zmodem/zmodem_frames.h"

namespace qmx {

// What a read found.
enum ZmodemRead : uint8_t {
    // More characters are needed (from the subpacket reader: no subpacket complete yet).
    zrPending = 0,
    // A whole header is in `rxType` and `rxHeader`.
    zrHeader = 1,
    // A subpacket is complete with a good check, ended by ZCRCE, ZCRCG, ZCRCQ or ZCRCW. From
    // the header reader: a frame end met inside a binary header, which goes on (its check
    // decides).
    zrCrcE = 2,
    zrCrcG = 3,
    zrCrcQ = 4,
    zrCrcW = 5,
    // A header or a subpacket failed its check; reported.
    zrBadCheck = 6,
    // A subpacket longer than the largest any sender uses; reported.
    zrLongPacket = 7,
    // The peer's cancel; reported.
    zrCancel = 8,
    // Never returned by the reader: the caller's wait for a header ran out.
    zrTimeout = 9,
};

constexpr bool IsFrameEnd(ZmodemRead r) { return r >= zrCrcE && r <= zrCrcW; }
// The subpacket reader is through with a subpacket, good or not.
constexpr bool IsSubpacketEnd(ZmodemRead r) {
    return IsFrameEnd(r) || r == zrBadCheck || r == zrLongPacket;
}

// What a character reader found: a byte, nothing yet (no input, or the escape or the second
// hex digit still to come), a frame end (its letter is the character), or the peer's cancel.
enum ZmodemChar : uint8_t { zcByte = 0, zcNone = 1, zcFrameEnd = 2, zcCancel = 3 };

class ZmodemReader {
public:
    // Fills up to `room` bytes at `buffer` with what has arrived; returns how many.
    using FillHook = uint16_t (*)(void* owner, uint8_t* buffer, uint16_t room);
    // Reports a cancel, a bad check or an overlong subpacket (a port's ReportError).
    using ReportHook = void (*)(void* owner, uint16_t code);

    // Input taken per fill, and the characters one ReadHeader looks at at most.
    static constexpr uint16_t kInputBufferSize = 4096;
    // The longest subpacket taken; the buffer given to ReadSubpacket holds this many.
    static constexpr uint16_t kLargestSubpacket = 8192;

    // The check register and its kind are the protocol's, shared with its sending side.
    ZmodemReader(uint32_t& check, bool& crc32) : check_(check), crc32_(crc32) {}
    ZmodemReader(const ZmodemReader&) = delete;
    ZmodemReader& operator=(const ZmodemReader&) = delete;

    // `input` holds kInputBufferSize bytes and stays the caller's.
    void Attach(void* owner, FillHook fill, ReportHook report, uint8_t* input) {
        owner_ = owner;
        fill_ = fill;
        report_ = report;
        input_ = input;
    }

    // Input is filled a block at a time and read a character at a time; "waiting" means a
    // character is there to take. TakeChar expects InputWaiting to have said yes.
    bool InputWaiting() {
        if (head_ < tail_) return true;
        tail_ = fill_(owner_, input_, kInputBufferSize);
        head_ = 0;
        filled_ += tail_;
        return tail_ > 0;
    }
    uint8_t TakeChar() { return input_[head_++]; }
    // Forgets what was filled and not read.
    void DropInput() { head_ = tail_ = 0; }
    bool InputHeld() const { return head_ < tail_; }
    // Characters filled and not yet taken, and the count taken (or dropped) since the reader
    // was made: a machine tells by these whether a header it reads was already waiting at
    // some earlier moment.
    uint16_t HeldCount() const { return static_cast<uint16_t>(tail_ - head_); }
    uint32_t TakenCount() const { return filled_ - HeldCount(); }

    // One step of the header reader: goes on from where the last one stopped.
    ZmodemRead ReadHeader();
    // One step of the subpacket reader into `buffer` (kLargestSubpacket bytes), whose count
    // so far is `count`; the caller sets `count` to 0 and `frameEndSeen` to false before each
    // subpacket. A subpacket that starts right after a hex header passes over its CR, LF and
    // XON.
    ZmodemRead ReadSubpacket(uint8_t* buffer, uint16_t& count);

    // The character readers the two above are built from. GetZdleChar and GetHexByte take a
    // character, so InputWaiting must have said yes.
    ZmodemChar GetStrippedChar(uint8_t& c);
    ZmodemChar GetZdleChar(uint8_t& c);
    ZmodemChar GetHexByte(uint8_t& b);

    // The header being read (complete after zrHeader).
    uint8_t rxType = 0;
    uint8_t rxHeader[4] = {};
    // Where the header reader stands; hsDone after a header until the caller starts again.
    uint8_t headerState = hsSeekPad;
    // The first digit of a hex byte was read, the second not yet; a ZDLE was read, the
    // character it escapes not yet; the frame end of the subpacket was read, its check not.
    bool hexPending = false;
    bool escapePending = false;
    bool frameEndSeen = false;
    // CAN characters in a row; any other character sets it back to 0.
    uint8_t canCount = 0;
    // After a subpacket read that stopped between characters: whether it took any, and the
    // frame-end letter the last one was (0 when it was data or a check byte).
    bool tookInput = false;
    uint8_t lastFrameEnd = 0;

private:
    ZmodemRead ReadHexHeaderByte();
    ZmodemRead ReadBinaryHeaderByte(bool use32);
    void SkipHexTrailer();
    void UpdateCheck(uint8_t b);
    bool CheckGood();
    void Report(uint16_t code) { report_(owner_, code); }

    uint32_t& check_;
    bool& crc32_;
    void* owner_ = nullptr;
    FillHook fill_ = nullptr;
    ReportHook report_ = nullptr;
    uint8_t* input_ = nullptr;
    uint16_t head_ = 0;
    uint16_t tail_ = 0;
    uint32_t filled_ = 0;

    uint8_t hexIndex_ = 0;
    uint8_t binIndex_ = 0;
    uint8_t hexHigh_ = 0;
    bool badHexDigit_ = false;
    uint8_t checkBytesRead_ = 0;
    uint8_t frameEndLetter_ = 0;
    // Where the reader stands in the end of the last hex header (CR, then LF or 8Ah, then
    // an XON or not), which a subpacket that follows it passes over: none, after the last
    // check digit, after the CR, after the LF.
    enum HexTrailer : uint8_t { htNone = 0, htAfterDigits = 1, htAfterCr = 2, htAfterLf = 3 };
    uint8_t hexTrailer_ = htNone;
};

}  // namespace qmx
