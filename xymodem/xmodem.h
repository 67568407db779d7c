// XMODEM: one file sent or received in 128- or 1024-byte blocks, with the 8-bit checksum or
// CRC-16, in four variants (checksum, CRC-16, 1K with fall-back to 128-byte blocks, and G,
// which streams without acknowledgements). Relaxed operation is the same protocol with a
// longer block wait (SetBlockWait (182)).
//
// The transmitter and the receiver are state machines (xmodem_states.h: their states and
// tables) that the base's Transmit and Receive loops advance one non-blocking step at a time. Each step
// does what applies in every state first (the abort check; the transmitter's periodic status
// display, which the receiver shows at the end of a step) and then one switch on the state.
// The receivers read blocks through one reader (AwaitBlockStart, CollectBlock) and switch on
// the BlockEvent it returns. YmodemProtocol runs the same machines for the data of each file
// of a batch.
//
// Block on the wire: SOH (128) or STX (1024), block number (low 8 bits, first data block 1),
// its complement, the data (the last block padded with blockFillChar), then the checksum
// (one byte) or the CRC-16 (high byte, then low byte).
#pragma once

#include <cstdint>

#include "common/control_chars.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "protocol/state_trace.h"
#include "xymodem/xmodem_states.h"

namespace qmx {

constexpr uint8_t kCrcStart = 'C';
constexpr uint8_t kStreamStart = 'G';

constexpr uint8_t kDefaultMaxBlockErrors = 5;
// Receiver: damaged or repeated blocks in a row before it gives up; above what a sender's own
// limit (with its fall-back to short blocks) lets it send.
constexpr uint8_t kReceiveErrorLimit = 20;
constexpr uint16_t kDefaultEotWaitExtra = 182;     // 10 s, added to the first EOT wait with G
constexpr uint8_t kDefaultBlockWait = 91;          // 5 s
constexpr uint8_t kRelaxedBlockWait = 182;         // 10 s
constexpr uint16_t kXmodemBlockOverhead = 5;       // for the estimates
constexpr uint16_t kXmodemTurnaroundMs = 1000;     // for the estimates
constexpr uint16_t kTransmitBufferBytes = 1024;    // transmitter's blockBuffer
constexpr uint16_t kReceiveBufferBytes = 1029;     // number, complement, 1024 data, 2 check
constexpr uint16_t kBlockLeavingWait = 1092;       // 60 s for a block to leave the port
constexpr uint16_t kMaxBytesPerCollectStep = 9;    // characters a collecting step stores
constexpr uint16_t kStrayCharsPerStep = 4096;      // characters a block-start wait drops a step
// Transmitter: the longest wait, after a block was taken, for the answers to the other
// copies of it still on the line (a fifth of the block wait, 1 s).
constexpr uint8_t kBlockWaitsPerSettle = 5;
// Receiver: the silence (a fifth of the block wait, 1 s) after which a block that stopped
// coming is short, stray characters were all there was, and the rest of a damaged block has
// passed: the moment to ask again, once.
constexpr uint8_t kBlockWaitsPerQuiet = 5;
// Receiver: the silence that ends the rest of a damaged block (two ticks, 110 ms): its
// characters come back to back, and the sender waits for our answer.
constexpr uint8_t kPurgeQuietTicks = 2;

// What one step of a receiver's wait for a block found: the events both receivers (XMODEM's
// for the data, YMODEM's for its headers) switch on.
enum class BlockEvent : uint8_t {
    waiting,     // nothing that decides anything yet; the wait runs on
    stray,       // characters that fit no block, and the wait runs on
    blockStart,  // SOH or STX: the block's characters are to be collected
    block,       // every character of the block is stored
    falseStart,  // the number and its complement disagree: the start was a stray character
    gap,         // the block's characters stopped coming for the quiet time
    eot,         // an EOT (canCount cleared)
    cancel,      // a CAN (counted in canCount, eotCount cleared)
    timedOut,    // replyTimer ran out with nothing that starts a block in this step
};

struct BlockRead {
    BlockEvent event = BlockEvent::waiting;
    bool input = false;   // characters waited when the step began
    uint16_t stray = 0;   // characters passed over in this step
    uint16_t length = 0;  // blockStart: 128 after SOH, 1024 after STX
};

class XmodemProtocol : public ProtocolObject {
public:
    // The base with options 0, then the XMODEM defaults; UseG forces 1K blocks, no
    // turnaround in the estimates and an acknowledged first EOT.
    XmodemProtocol(PortObject& port, bool use1K, bool useG);
    ~XmodemProtocol() override;

    // 1024-byte (STX) or 128-byte (SOH) blocks; also picks the protocol kind to match.
    void Set1K(bool enable);
    // Ticks to wait for a reply to a block and for the characters of a block (relaxed: 182).
    void SetBlockWait(uint8_t ticks) { blockWait = ticks; }
    void SetStateTrace(StateTraceHook hook) { stateTrace = hook; }

    // ---- the virtual operations ----
    void PrepareTransmit() override;
    StepResult TransmitStep() override;
    void PrepareReceive() override;
    StepResult ReceiveStep() override;
    void UpdateBlockCheck(uint8_t b) override;
    void SendBlockCheck() override;
    bool ReceiveBlockCheck() override;
    void SendCancel() override;
    uint8_t FirstBlockNumber() override { return 1; }
    char HandshakeChar() override;
    bool ProcessHandshake() override;
    bool ProcessBlockReply() override;
    // Only `block` is used: blockLength bytes go out with the header and check in force.
    void TransmitBlock(const uint8_t* block, uint16_t length, char fill) override;
    void SendEot(bool first) override;
    void SendReply(char ch) override;
    void CheckReceivedBlock(uint8_t* block, uint16_t& dataLength, char& reply) override;

    // ---- fields XMODEM adds ----
    uint8_t blockStartChar = kSoh;
    bool use1K = false;
    uint8_t blockWait = kDefaultBlockWait;
    uint8_t maxBlockErrors = kDefaultMaxBlockErrors;
    bool useG = false;
    bool firstBlockPending = false;   // receiver: no data character seen yet
    uint16_t eotWaitExtra = kDefaultEotWaitExtra;
    uint8_t eotNakCount = 0;          // transmitter: NAKs received for EOT
    uint8_t eotCount = 0;             // receiver: EOTs received
    uint8_t canCount = 0;             // consecutive CANs received
    EventTimer replyTimer{};
    bool lastBlockRead = false;       // transmitter: blockBuffer holds the end of the file
    uint8_t* blockBuffer = nullptr;   // transmitter 1024 bytes, receiver 1029
    uint16_t bytesCollected = 0;      // receiver: characters stored after the start character
    uint8_t trailerLength = 3;        // receiver: 3 with a checksum, 4 with CRC-16
    uint8_t xState = xsDone;

    StateTraceHook stateTrace = nullptr;
    // Receiver: characters thrown away by the last wait for a block start.
    uint16_t discardedChars = 0;
    // Receiver: characters that fit no block came since our last reply to the sender.
    bool strayChars = false;
    // Receiver: the last block failed its check and has not come again yet.
    bool blockRefused = false;
    // Transmitter: the block or EOT in flight went again because no reply came in time, not
    // because the receiver asked; the first refusal after it may be a reply that crossed it.
    bool resentUnasked = false;
    // Transmitter: copies of the current block sent and not answered yet (ACK, NAK or a
    // request): after the ACK, the answers still owed are not the next block's.
    uint8_t copiesUnanswered = 0;
    // Transmitter: the last character read as a reply answers nothing (no ACK, NAK, "C" or
    // CAN): noise, which neither refuses the block nor ends the wait.
    bool replyWasNoise = false;
    // Receiver: the length of the last block taken into the file (0 before the first) and
    // the start of its data, to know a sender's short resend of it (CheckReceivedBlock).
    uint16_t lastBlockLength = 0;
    uint8_t lastBlockHead[128] = {};
    // Receiver: the size the file is known to have (YMODEM's header), 0 when unknown. An
    // EOT before that many bytes arrived is not the end of the file.
    int64_t expectedBytes = 0;
    // Receiver in a batch (YMODEM): a file it refuses for its name (the name, the hook, the
    // existing-file rule, an entry in the way, a kept path not there) is taken into nothing and the batch goes on;
    // XMODEM alone cancels, and so does any other refusal.
    bool takeRefusedIntoNothing = false;
    // Receiver: the header of the file to come gave a name that names no file; refusedName
    // is that name as sent, which the log and the screen show for it (never opened).
    bool nameRefused = false;
    std::string refusedName;
    // Receiver: the file was refused and its blocks are dropped; refusedStatus says why.
    bool discarding = false;
    uint16_t refusedStatus = 0;
    // Receiver: runs from the first step that found no input after some came (quietArmed);
    // see kBlockWaitsPerQuiet.
    EventTimer quietTimer{};
    bool quietArmed = false;
    // Receiver: characters of a block cut short (and refused) that may still come, late
    // after a stall: they are that block's rest, already answered, and no reason to ask
    // again. Cleared by the next block taken in whole.
    uint16_t tailOwed = 0;

protected:
    // Moves the machine, tracing the change.
    void SetXState(uint8_t state);
    // Starts replyTimer with handshakeWait and counts an attempt; false (status 2923) once
    // the attempts exceed handshakeRetryLimit.
    bool StartHandshakeWait();
    // The receivers' answer to the sender's cancel: the cancel sequence back, and the status
    // word says the other side cancelled (an error met before stays).
    void AnswerRemoteCancel();
    // The receiver's start character `c` taken as the answer to the handshake (the body of
    // ProcessHandshake): true when it starts the transfer; a character that is no start
    // character leaves status 9914 and is no try.
    bool TakeHandshakeChar(uint8_t c);
    // One step of the transmitter's handshake wait, shared by XMODEM and YMODEM. It reads the
    // waiting characters until one starts the transfer or ends it; the others are passed
    // over, so only a wait that runs out, or a refusing answer, counts as a try.
    enum class HandshakeStep : uint8_t { waiting, answered, gaveUp };
    HandshakeStep StepHandshake();
    // The transmitter's reading of the reply to EOT (xsWaitForEotReply): true when it ends
    // the file.
    bool ProcessEotReply();
    // Transmitter: acknowledged blocks from here on, for a receiver that did not ask for G.
    void LeaveStreaming();
    // Counts a block as acknowledged on the transmitter.
    void CountAcknowledged();
    // Transmitter, a block taken: the next block, or the end of the file.
    void GoOnAfterAcknowledged();
    // The receivers' wait for a block start, one step: reads the waiting characters up to a
    // block start, EOT or CAN, passing over (and counting in discardedChars) the others; a
    // step with none of the three looks at replyTimer.
    BlockRead AwaitBlockStart();
    // One step of collecting a block's `wanted` characters after its start character into
    // `buffer` (bytesCollected so far): block when all are stored, timedOut when replyTimer
    // ran out first. The number and its complement come in alone first: falseStart when they
    // disagree (or, in the rest of a block cut short, the number is not one due). Without G,
    // gap when the characters stopped for the quiet time.
    BlockEvent CollectBlock(uint8_t* buffer, uint16_t wanted);
    // After falseStart: true when the number or the complement is itself a block start, which
    // is then collected (blockLength set, bytesCollected 0 or 1); false when all three
    // characters were stray (counted as such).
    bool StartAgainAfterFalseStart(uint8_t* buffer);
    // True once the line has been quiet for `ticks` (the quiet time by default) since the
    // last step that found input (the caller clears quietArmed on input).
    bool LineQuiet(int32_t ticks = -1);
    // Among the rest of a block cut short, a start whose number is neither the block due nor
    // the last one is part of that rest (its complement matched by chance).
    bool NumberDue(uint8_t number) const {
        return number == static_cast<uint8_t>(blockNumber) ||
               number == static_cast<uint8_t>(blockNumber - 1);
    }
    // `count` characters that fit no block: the rest of a block cut short first, then stray.
    void PassOver(uint16_t count);
    // blockBuffer of `bytes` through the checked allocation; false when there is no memory.
    bool ObtainBlockBuffer(uint16_t bytes);
    void ReleaseBlockBuffer();
    // The running check over `count` bytes from the start value 0, finished for CRC-16.
    uint16_t ComputeCheck(const uint8_t* data, uint16_t count);
    void WriteCheck(uint16_t check);

private:
    uint16_t blockBufferBytes = 0;  // what blockBuffer was obtained with
    // Reads waiting characters until a block start, EOT or CAN; 0 when none of them came.
    uint8_t ReadUntilBlockStart();
    // The receiver's answer to an EOT in the wait for a block (DecideEot).
    void TakeEot();
    // True when the refusal in the status word is of this file alone (see the .cpp).
    bool RefusedForItsName();
    // The receiver takes the EOT as the end: the file's rest written, then ACK (a cancel
    // when that write fails).
    void AcceptEot();
    // The receiver's wait for a block start ran out (xsWaitForBlockStart).
    void BlockWaitTimedOut();
    // Stray characters since our last reply, then the quiet time (xsWaitForBlockStart): the
    // block or EOT they were is asked for again.
    void StrayThenQuiet();
    // The transmitter's states with more to do than a few lines (TransmitStep).
    void StartSending();        // xsStart: the file opened, stale input read, the handshake
    void SendCurrentBlock();    // xsSendBlock: the block, or EOT at the end of the file
    void AwaitBlockReply();     // xsWaitForReply
    void SettleReplies();       // xsSettleReplies
    void AwaitEotReply();       // xsWaitForEotReply
    void FinishSending();       // xsFinish: the file closed and logged
    // The receiver's (ReceiveStep).
    void StartReceiving();      // xsReceiveStart: the file made, the first start character
    void AwaitFirstCharacter(); // xsReceiveHandshake
    void AwaitBlock();          // xsWaitForBlockStart
    void CollectBlockStep();    // xsCollectBlock
    void CheckBlockStep();      // xsCheckBlock: the block written, or refused
    void PurgeLineStep();       // xsPurgeLine
    void FinishReceiving();     // xsReceiveFinish: the file closed and logged
};

// In the header, so that a collecting step (nine characters at most) costs no call.
inline BlockEvent XmodemProtocol::CollectBlock(uint8_t* buffer, uint16_t wanted) {
    uint16_t took = 0;
    if (bytesCollected < wanted) {
        const uint16_t left = static_cast<uint16_t>(wanted - bytesCollected);
        // The number and its complement alone: a start character found in the rest of a block
        // whose own start was lost must not swallow the characters behind it.
        const uint16_t most = bytesCollected < 2 ? static_cast<uint16_t>(2 - bytesCollected)
                              : left < kMaxBytesPerCollectStep ? left
                                                               : kMaxBytesPerCollectStep;
        took = port.TakeWaiting(buffer + bytesCollected, most);
        bytesCollected = static_cast<uint16_t>(bytesCollected + took);
        if (took > 0) {
            quietArmed = false;
            if (bytesCollected == 2 && (buffer[1] != static_cast<uint8_t>(255 - buffer[0]) ||
                                        (tailOwed > 0 && !NumberDue(buffer[0]))))
                return BlockEvent::falseStart;
        }
    }
    if (bytesCollected >= wanted) return BlockEvent::block;
    if (TimerExpired(replyTimer)) return BlockEvent::timedOut;
    return took == 0 && !useG && LineQuiet() ? BlockEvent::gap : BlockEvent::waiting;
}

}  // namespace qmx
