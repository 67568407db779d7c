// ZmodemProtocol: the ZMODEM protocol object. One object runs one batch in one direction:
// `Transmit` offers every file the next-file hook yields and streams it from the position
// the receiver asks for; `Receive` invites files, applies the file-management options to
// each and writes the data at the position it asked for.
//
// The frame operations (headers, subpackets, escaping, the readers' outcomes) are in
// zmodem_protocol_frames.cpp, the transmit machine in zmodem_protocol_transmit.cpp, the
// receive machine in zmodem_protocol_receive.cpp; the readers themselves are a ZmodemReader
// (zmodem_reader.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "platform/program_state.h"
#include "port/event_timer.h"
#include "protocol/protocol_object.h"
#include "protocol/state_trace.h"
#include "zmodem/file_prefix_check.h"
#include "zmodem/zmodem_frames.h"
#include "zmodem/zmodem_reader.h"
#include "zmodem/zmodem_states.h"

namespace qmx {

// The errors either side takes on one file before it gives the transfer up: the receiver
// counts bad data, the sender failed answers to its data and its end of file, and
// repositions in a row that do not pass the last one (the receiver's limit, met from the
// other end).
constexpr uint16_t kZmodemErrorLimit = 20;

// How often the sender shows its status while the end of a file drains from the line: once a
// second, whatever the status interval, since that wait is short.
constexpr int32_t kDrainStatusTicks = SecondsToTicks(1);

class ZmodemProtocol final : public ProtocolObject {
public:
    static constexpr uint16_t kBlockLength = 1024;
    static constexpr uint16_t kBigBlockLength = 8192;
    static constexpr uint16_t kSmallestBlockLength = 256;
    // What a subpacket costs beyond its data on the wire: ZDLE, the frame end, the CRC-32.
    static constexpr uint32_t kSubpacketTrailer = 6;
    // The clean run after which a block twice as long pays: doubling saves a trailer every
    // two blocks, kSubpacketTrailer / (2 * length) a byte, and an error then loses a block
    // twice as long, length more bytes each time; with errors once a run of that length
    // (the best guess from one run), the saving is the larger past 2 * length^2 / trailer.
    static constexpr uint32_t GrowthRun(uint16_t length) {
        return 2u * length * length / kSubpacketTrailer;
    }
    // Input taken from the port per block read.
    static constexpr uint16_t kInputBufferSize = ZmodemReader::kInputBufferSize;
    // Room behind an escaped block for ZDLE, the frame end, an escaped CRC-32 and XON.
    static constexpr uint16_t kTrailerRoom = 16;

    // `Init`: the protocols' default option word.
    static ZmodemProtocol* Init(PortObject& port);
    // `InitCustom`: gives null when the buffers cannot be had or the port's own buffer is too
    // small for an escaped block; the status word says why.
    static ZmodemProtocol* InitCustom(PortObject& port, uint16_t options);

    ~ZmodemProtocol() override;

    // The protocol operations.
    void PrepareTransmit() override;
    StepResult TransmitStep() override;
    void PrepareReceive() override;
    StepResult ReceiveStep() override;
    void UpdateBlockCheck(uint8_t b) override;
    void SendBlockCheck() override;
    bool ReceiveBlockCheck() override;
    void SendCancel() override;
    // The receive file operations and the cancel, done its own way.
    void PrepareWriting() override;
    void FinishWriting() override;
    void Cancel() override;

    // Options.
    void SetFileMgmtOptions(bool overrideRule, bool skipIfAbsent, uint8_t rule);
    void SetRecoverOption(bool on) { recoverFiles = on; }
    void SetBigSubpackets(bool on);

    // Frame operations.
    void SendHexHeader(uint8_t type);
    void SendBinaryHeader(uint8_t type);
    void PutZdleChar(uint8_t c);
    // The escaped form of `c` at `out` (one or two bytes); returns the end.
    uint8_t* EscapeChar(uint8_t c, uint8_t* out);
    void EscapeBlock(const uint8_t* data, uint16_t count);
    void SendDataSubpacket();
    void PutHexByte(uint8_t b);
    void SendAttention();

    // Input is taken from the port in blocks and handed to the readers one character at a
    // time; every reader and both machines go through these, so the order of characters and
    // the meaning of "input waiting" are the port's. TakeChar expects InputWaiting to have
    // said yes.
    bool InputWaiting() { return reader.InputWaiting(); }
    uint8_t TakeChar();
    void DropInput();
    // Input taken from the port and not read yet holds the step loop only in a state whose
    // next step reads it; a step that waits out a timer or a drain (the delay before an
    // invitation, the end of the data) releases the processor as any idle step does.
    bool InputHeld() const override {
        return reader.InputHeld() && ZmodemRow(zState).readsInput;
    }

    // The readers as the machines take them: the outcome, with the status word set as the
    // system shows it (0 while nothing failed, the frame end of a subpacket, or what a
    // report set) and the error counts and the remote position kept.
    ZmodemRead ReadHeader();
    // `buffer` holds kBigBlockLength bytes: subpackets up to that length are taken.
    ZmodemRead ReadDataSubpacket(uint8_t* buffer);
    // A waiting state's look for its header: ReadHeader when input waits, else pending (the
    // status word 0); zrTimeout (the status word scTimeout) once `replyTimer` has run out
    // with no whole header.
    ZmodemRead AwaitHeader();

    // Receive helpers.
    void ExtractFileInfo();
    void WriteDataBlock();

    // Transmit helpers.
    void ApplyZrinit();
    void BuildFileInfo();

    // A trace of state changes by name, for a failing simulated run; off when null.
    void SetStateTrace(StateTraceHook hook) { stateTrace = hook; }

    // Fields.
    bool crc32Active = true;
    bool peerAcceptsCrc32 = true;
    uint32_t remotePosition = 0;  // positions on the line are 32 bits unsigned
    uint8_t attention[32] = {};
    // Receiver: the offered file's date in seconds since 1970 (the time of reception when the
    // offer has none); fileDateTime holds it as DOS keeps it.
    int64_t offerTime = 0;
    uint8_t conversionOption = 0;
    uint8_t managementOption = ZMNEW;
    uint8_t transportOption = 0;
    bool overrideManagement = false;
    bool recoverFiles = false;
    // Asked for on the sz/rz command lines: every control character escaped (sending: done;
    // receiving: asked of the sender with ESCCTL), CRC-16 only when sending, and the
    // conversion a sent ZFILE asks for in ZF0 (ZCBIN, ZCNL; a resume's ZCRESUM wins).
    bool escapeAllControls = false;
    bool crc16Only = false;
    // Sending: the fewest escapes (zsFewest) unless the receiver asks for more (sz -T).
    bool fewestEscapes = false;
    // Sending: the longest subpacket the block length grows back to; 0: the longest the
    // buffers hold (sz -4: 4096).
    uint16_t blockCeiling = 0;
    uint8_t sendConversion = 0;
    // Sending: wait for the receiver's ZACK after at most this many data bytes (sz -l, -w),
    // as for a receiver whose ZRINIT gives a buffer that small; 0 for no limit of our own.
    uint16_t ackEveryBytes = 0;
    // Sending: a window of this many bytes (sz -w): a ZCRCQ every quarter of it, and no more
    // than that many bytes unacknowledged; 0 for none. The place the receiver has
    // acknowledged, and the data since the last ZCRCQ.
    uint32_t windowBytes = 0;
    uint32_t windowAcked = 0;
    uint32_t windowSinceQuery = 0;
    uint16_t finishWait = 364;
    uint8_t finishRetryLimit = 3;
    uint8_t lastHeaderType = 0;
    bool bigSubpackets = false;
    // The block length is below the largest and grows back after a clean run that pays for
    // it; the data sent since the last reposition (across files: the line is the same).
    bool growingBlocks = false;
    uint32_t cleanRunBytes = 0;
    uint8_t zState = tzStart;
    EventTimer replyTimer{};
    uint16_t escapedLength = 0;
    // The escaped subpacket's data check and its kind, apart from the check register: a
    // header read or sent while the subpacket waits for room uses that register.
    uint32_t escapedCheck = 0;
    bool escapedCrc32 = true;
    // The bytes the last SendDataSubpacket handed to the port.
    uint16_t subpacketBytes = 0;
    bool lastBlock = false;
    uint8_t frameEnd = ZCRCG;
    uint8_t inviteType = ZRINIT;
    bool anyFileSent = false;
    uint16_t savedStatus = 0;
    uint8_t* dataBuffer = nullptr;
    uint16_t dataCount = 0;
    uint8_t* escapeBuffer = nullptr;
    uint8_t txHeader[4] = {};
    uint16_t peerBufferSize = 0;
    uint8_t lastSent = 0;
    // The bytes the escaping layer escapes: the usual ones unless the receiver asked for more.
    ZdleEscapeSet escapeSet = zsUsual;
    // The header and subpacket readers and their state; they share the check register with
    // the sending side.
    ZmodemReader reader{blockCheck, crc32Active};

private:
    ZmodemProtocol(PortObject& port, uint16_t options);
    void ResetZmodemDefaults();
    void SetState(uint8_t state);
    // A file position into txHeader (its low 32 bits: no file the run moves is longer).
    void SetTxPosition(int64_t position);
    uint32_t RxPosition() const;
    void PutRaw(uint8_t c);
    bool PositionInFile();
    // False (the file failed, the cancel sent) for a receiver that makes no progress.
    bool Reposition();
    void GoToRequestedPosition();
    void DropUnsentStream();
    // The transmit machine's states that do more than a few lines, in the order of the
    // states (tzStart ... tzWaitFin).
    void RequestInit();
    void AwaitInit(ZmodemRead got);
    void OfferNextFile();
    void SendOffer();
    void TakeFileReply(ZmodemRead got);
    void StartFrame();
    void ReadNextBlock();
    void SendBlockOrAnswer(ZmodemRead got);
    void AwaitAck(ZmodemRead got);
    void DrainEof(ZmodemRead got);
    void AwaitEofReply(ZmodemRead got);
    void AwaitFinish(ZmodemRead got);
    void GrowBlocks();
    bool RepeatOfTheRequestServed();
    void DropUntrustedWrites();
    // Receiver: counts a frame that took the session no further; once they are too many it
    // gives up (cancel sent, 9920 reported, rzError) and answers true.
    bool CountFruitlessOrGiveUp();
    // Receiver: the states that read subpackets (rzCollectFileInfo and rzCollectAttention,
    // rzCollectData).
    void CollectFrameInfo();
    void CollectData();
    bool KeepFirstOfJoined();
    void TakeDataSubpacket(ZmodemRead packet);
    void AnswerFrameEnd(ZmodemRead frameEnd);
    void AskForTheDataAgain();
    // The data's header wait failed: ZRPOS again, or the end after the retries.
    void DataWaitFailed();
    void AskForPositionAgain(bool withAttention);
    // The receive machine's states that do more than a few lines (rzStart, rzSendInvite,
    // rzWaitHeader, rzAckAttention, rzSendPos, rzOpenFile, rzWaitData, rzWaitAfterFrame,
    // rzCheckEof, rzError).
    void StartInvitation();
    void SendInvitation();
    void AnswerSessionHeader(ZmodemRead got);
    void TakeAttention();
    void SendPosition();
    void TakeOffer();
    void AwaitData(ZmodemRead got);
    void AwaitEndOfFile(ZmodemRead got);
    void CheckEndOfFile();
    void EndOnError();
    // What a waiting state's look for a header found: that header, or a failure (a bad
    // check, or the wait ran out).
    bool IsHeader(ZmodemRead got, uint8_t type) const {
        return got == zrHeader && reader.rxType == type;
    }
    static bool ReadFailed(ZmodemRead got) { return got == zrBadCheck || got == zrTimeout; }
    // Receiver: the prompt second request. Data asked for that does not come (the ZRPOS or
    // the ZDATA header lost on the way, or damaged past recognition) is asked for again after
    // a few seconds, well before the wait that counts toward giving up runs out; each request
    // again without data waits twice as long, so a line slower to answer than the first wait
    // costs a few requests, not a stream of them.
    void StartReaskWait();
    bool ReaskDue();
    void Reask();
    void ReaskAnswered();
    // Receiver: the end of the batch.
    void SendFinish();
    void TakeFinishChar(uint8_t c);
    // Receiver: CountErrorOrGiveUp with the ZMODEM limit, then the error state. True when it
    // gave up.
    bool ErrorLimitReached();


    static uint16_t FillInput(void* owner, uint8_t* buffer, uint16_t room);
    static void ReportRead(void* owner, uint16_t code);
    uint8_t* inBuffer = nullptr;
    // Sizes chosen at construction (the 8K option), for releasing the buffers.
    uint16_t dataBufferSize = 0;
    uint16_t escapeBufferSize = 0;
    StateTraceHook stateTrace = nullptr;
    // The cancel sequence went out in this transfer (the error state then keeps it).
    bool cancelSent = false;
    // The receiver sent ZRPOS and has not yet seen a ZDATA at its position.
    bool repositionPending = false;
    // Receiver: where this transfer began writing its file, whether the file was there
    // before, and whether what it wrote is known to hold bytes the sender never sent.
    int64_t writeStart = 0;
    bool fileWasThere = false;
    bool writtenUntrusted = false;
    // Receiver: the end of the input that was waiting when the last invitation went out (a
    // ZRQINIT within it was sent before that invitation, which answers it).
    uint32_t inviteInputEnd = 0;
    // Receiver: the prompt second request's wait, its current length, the longest a ZRPOS
    // took to be answered in this session, the wait from the last ZRPOS, whether one was sent
    // again since (its answer then tells nothing of the line's delay), and whether data came
    // in the current wait of a subpacket.
    EventTimer reaskTimer{};
    int32_t reaskTicks = 0;
    int32_t slowestAnswer = 0;
    EventTimer answerTimer{};
    bool reasked = false;
    bool dataSinceReask = false;
    // Receiver: how much of the start of a hex ZFIN the characters after ours have matched.
    uint8_t finishMatch = 0;
    // Receiver: frames in a row that took the session no further, and the last file offered.
    uint16_t fruitlessFrames = 0;
    std::string lastOffered;
    bool attentionTaken = false;
    // The user's Esc or a lost carrier met during a pause of the attention string, for the
    // next step to act on (the abort hook has taken the key).
    bool attentionAborted = false;
    bool AttentionAborted();
    // Sender: the furthest position a ZRPOS asked for in this file and the repositions in a
    // row that did not pass it.
    int64_t lastReposition = -1;
    uint16_t stuckRepositions = 0;
    uint8_t shrinksWithoutGain = 0;
    // Sender: the check of the offered file that its ZCRC answers come from, and the
    // requests of this offer; false (the file failed, the cancel sent) when the receiver has
    // asked too often or the file cannot be read.
    FilePrefixCheck offerCheck;
    uint16_t checkRequests = 0;
    bool AnswerCheckRequest();
    // Receiver: a ZFILE header that came while a file is open; its subpacket says whether it
    // repeats the offer of that file or offers another.
    bool offerInFile = false;
    void TakeOfferHeader();
    void OfferInFile();
    void OfferInFileFailed();
    // False when the offer in the subpacket repeats the open file's (answered here); true
    // when it is another file, for which the open one has been closed as failed.
    bool NewOfferInFile();
    // Receiver: the files this run created (or overwrote from their first byte); a sender's
    // resume into any other is taken only when the sender's check of the part held matches.
    std::vector<std::string> filesStarted;
    int64_t prefixLength = 0;
    uint32_t prefixCheck = 0;
    bool ResumeNeedsCheck();
    void AskForPrefixCheck();
    void AwaitPrefixCheck(ZmodemRead got);
    // PrepareWriting for the offer, and the answer its outcome calls for.
    void OpenOfferedFile();
    // Sender: where the frame being sent began, the bytes handed to the port behind its
    // ZDATA header (while the port holds more than these, the header has not left), and
    // those of its first subpacket.
    int64_t frameStart = 0;
    uint32_t sentSinceZdata = 0;
    uint32_t firstSubpacketBytes = 0;
    EventTimer frameTimer{};
};

// The readers as the machines take them, here so that the step of every state that reads
// pays no call for them.

// The code the status word shows for a frame end: how the subpacket ended.
constexpr uint16_t FrameEndCode(ZmodemRead r) {
    switch (r) {
        case zrCrcE: return scGotCrcE;
        case zrCrcG: return scGotCrcG;
        case zrCrcQ: return scGotCrcQ;
        default: return scGotCrcW;
    }
}

// The same for a frame-end letter; 0 for anything else.
constexpr uint16_t FrameEndLetterCode(uint8_t letter) {
    switch (letter) {
        case ZCRCE: return scGotCrcE;
        case ZCRCG: return scGotCrcG;
        case ZCRCQ: return scGotCrcQ;
        case ZCRCW: return scGotCrcW;
        default: return scOk;
    }
}

inline ZmodemRead ZmodemProtocol::ReadHeader() {
    const ZmodemRead got = reader.ReadHeader();
    switch (got) {
        case zrPending:
            Status() = 0;
            break;
        case zrHeader:
            Status() = 0;
            if (lastHeaderType == ZACK || lastHeaderType == ZRPOS || lastHeaderType == ZDATA ||
                lastHeaderType == ZEOF) {
                remotePosition = RxPosition();
            }
            lastHeaderType = reader.rxType;
            break;
        case zrBadCheck:
            ++totalErrors;  // the report set the status word
            break;
        case zrCancel:
            break;
        default:
            // A frame end inside a binary header: the status word shows it as a character
            // read shows one, and the step carries it on.
            Status() = FrameEndCode(got);
            break;
    }
    return got;
}

inline ZmodemRead ZmodemProtocol::AwaitHeader() {
    ZmodemRead got = zrPending;
    if (InputWaiting()) {
        got = ReadHeader();
    } else {
        Status() = 0;
    }
    // The wait runs from the last header taken, whatever else arrives: a peer sending bytes
    // that never make a header must not hold either side for ever.
    if (got == zrPending && TimerExpired(replyTimer)) {
        Status() = scTimeout;
        got = zrTimeout;
    }
    return got;
}

inline ZmodemRead ZmodemProtocol::ReadDataSubpacket(uint8_t* buffer) {
    const ZmodemRead got = reader.ReadSubpacket(buffer, dataCount);
    switch (got) {
        case zrPending:
            // Stopped between characters: the status word is as the last character read
            // leaves it, 0 or the frame end just met; the step carries it on.
            if (reader.tookInput) Status() = FrameEndLetterCode(reader.lastFrameEnd);
            break;
        case zrBadCheck:
        case zrLongPacket:
            ++blockErrors;  // the report set the status word
            ++totalErrors;
            break;
        case zrCancel:
            break;
        default:
            // Complete: the status word tells how the subpacket ended.
            Status() = FrameEndCode(got);
            break;
    }
    return got;
}

}  // namespace qmx
