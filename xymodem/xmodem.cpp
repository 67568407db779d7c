#include "xymodem/xmodem.h"

#include <algorithm>
#include <cstring>

#include "common/block_checks.h"
#include "common/dates_paths.h"
#include "common/status_codes.h"
#include "platform/dos_files.h"
#include "platform/held_partial.h"
#include "platform/program_state.h"
#include "port/port_object.h"
#include "xymodem/eot_decision.h"

namespace qmx {

namespace {

// The module-level working values of the one transfer that runs.
uint16_t& ReadSize() { return Program().xmodemReadSize; }
uint8_t& ReplyChar() { return Program().xmodemReplyChar; }

bool IsXmodemKind(ProtocolKind kind) { return kind <= pkXmodem1KG; }

}  // namespace

const char* XmodemStateName(uint8_t state) {
    const char* name = state < xsReceiveStart ? NameIn(kXmodemTransmitRows, xsStart, state)
                                              : NameIn(kXmodemReceiveRows, xsReceiveStart, state);
    return name != nullptr ? name : "?";
}

XmodemProtocol::XmodemProtocol(PortObject& port, bool use1KArg, bool useGArg)
    : ProtocolObject(port, 0) {
    use1K = use1KArg;
    blockWait = kDefaultBlockWait;
    maxBlockErrors = kDefaultMaxBlockErrors;
    blockOverhead = kXmodemBlockOverhead;
    turnaroundDelay = kXmodemTurnaroundMs;
    eotWaitExtra = kDefaultEotWaitExtra;
    useG = useGArg;
    if (useG) {
        eotNaks = 0;
        use1K = true;
        turnaroundDelay = 0;
    }
    checkKind = ckCrc16;
    protocolKind = pkXmodemCrc;
    Set1K(use1K);
}

XmodemProtocol::~XmodemProtocol() {
    // The base closes a file still open; the exit path must not look for it by its number.
    if (fileOpen) ReleasePartial();
    ReleaseBlockBuffer();
}

void XmodemProtocol::Set1K(bool enable) {
    const bool x = IsXmodemKind(protocolKind);
    use1K = enable;
    if (enable) {
        blockLength = 1024;
        blockStartChar = kStx;
        if (useG)
            protocolKind = x ? pkXmodem1KG : pkYmodemG;
        else
            protocolKind = x ? pkXmodem1K : pkYmodem;
    } else {
        blockLength = 128;
        blockStartChar = kSoh;
        protocolKind = x ? pkXmodem : pkYmodem;
    }
}

void XmodemProtocol::SetXState(uint8_t state) {
    if (state != xState && stateTrace != nullptr) stateTrace(*this, "xmodem", xState, state);
    xState = state;
}

bool XmodemProtocol::ObtainBlockBuffer(uint16_t bytes) {
    ReleaseBlockBuffer();
    if (!GetMemChecked(blockBuffer, bytes)) return false;
    blockBufferBytes = bytes;
    return true;
}

void XmodemProtocol::ReleaseBlockBuffer() {
    FreeMemChecked(blockBuffer, blockBufferBytes);
    blockBufferBytes = 0;
}

bool XmodemProtocol::StartHandshakeWait() {
    StartTimer(replyTimer, handshakeWait);
    ++handshakeRetries;
    if (handshakeRetries > handshakeRetryLimit) {
        port.ReportError(scTimeout);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Block checks

void XmodemProtocol::UpdateBlockCheck(uint8_t b) {
    if (checkKind == ckCrc16)
        blockCheck = UpdateCrc16(b, static_cast<uint16_t>(blockCheck));
    else
        blockCheck = static_cast<uint8_t>((blockCheck & 0xFFu) + b);
}

void XmodemProtocol::SendBlockCheck() {
    if (checkKind == ckCrc16) {
        UpdateBlockCheck(0);
        UpdateBlockCheck(0);
        port.WriteChar(static_cast<uint8_t>(blockCheck >> 8));
        port.WriteChar(static_cast<uint8_t>(blockCheck));
    } else {
        port.WriteChar(static_cast<uint8_t>(blockCheck));
    }
}

bool XmodemProtocol::ReceiveBlockCheck() {
    uint8_t c = 0;
    if (checkKind == ckCrc16) {
        UpdateBlockCheck(0);
        UpdateBlockCheck(0);
        uint8_t high = 0;
        port.ReadChar(high);
        if (ErrorBase(Status()) == scUserAbort) {
            Cancel();
            return false;
        }
        port.ReadChar(c);
        if (ErrorBase(Status()) == scUserAbort) {
            Cancel();
            return false;
        }
        return high == static_cast<uint8_t>(blockCheck >> 8) &&
               c == static_cast<uint8_t>(blockCheck);
    }
    port.ReadChar(c);
    if (ErrorBase(Status()) == scUserAbort) {
        Cancel();
        return false;
    }
    return c == static_cast<uint8_t>(blockCheck);
}

uint16_t XmodemProtocol::ComputeCheck(const uint8_t* data, uint16_t count) {
    if (checkKind == ckCrc16) {
        uint16_t crc = UpdateCrc16(data, count, 0);
        crc = UpdateCrc16(0, crc);
        crc = UpdateCrc16(0, crc);
        blockCheck = crc;
    } else {
        blockCheck = static_cast<uint8_t>(UpdateChecksum(data, count, 0));
    }
    return static_cast<uint16_t>(blockCheck);
}

void XmodemProtocol::WriteCheck(uint16_t check) {
    if (checkKind == ckCrc16) {
        port.WriteChar(static_cast<uint8_t>(check >> 8));
        if (Status() != scOk) return;
        port.WriteChar(static_cast<uint8_t>(check));
    } else {
        port.WriteChar(static_cast<uint8_t>(check));
    }
}

// ---------------------------------------------------------------------------------------
// The block machinery

void XmodemProtocol::SendCancel() {
    const uint16_t remembered = Status();
    port.PurgeOutput();
    port.WriteString("\x18\x18\x18\x08\x08\x08");

    // Give the cancel a moment to leave, then swallow what the peer still sends so that
    // its tail is not taken for the start of anything.
    // The waits release the processor and then let a millisecond pass, so that they also
    // end when the clock only moves while somebody waits (the virtual clock under test).
    EventTimer timer;
    StartTimer(timer, 3);
    while (Status() == scOk && port.OutputCount() != 0 && !port.TimedOutOrAborted(timer)) {
        ReleaseProcessor();
        DelayMs(1);
    }
    int32_t drain = actualCps != 0 ? (blockLength / actualCps) * 18 : 0;
    if (drain == 0) drain = 9;
    StartTimer(timer, drain);
    while (!TimerExpired(timer)) {
        for (uint16_t budget = kStrayCharsPerStep; budget > 0 && port.HasInput(); --budget) {
            uint8_t c;
            port.ReadChar(c);
            if (Status() != scOk) break;
        }
        ReleaseProcessor();
        DelayMs(1);
    }
    Status() = remembered == scOk ? scCancelRequested : remembered;
}

void XmodemProtocol::AnswerRemoteCancel() {
    SendCancel();
    if (Status() == scCancelRequested) Status() = scRemoteCancel;
}

char XmodemProtocol::HandshakeChar() {
    if (useG) return static_cast<char>(kStreamStart);
    if (checkKind == ckCrc16) return static_cast<char>(kCrcStart);
    return static_cast<char>(kNak);
}

bool XmodemProtocol::ProcessHandshake() {
    uint8_t c = 0;
    port.ReadChar(c);
    if (Status() != scOk) {
        CountError();
        return false;
    }
    return TakeHandshakeChar(c);
}

bool XmodemProtocol::TakeHandshakeChar(uint8_t c) {
    switch (c) {
        case kCan:
            port.ReportError(scInitCancelled);
            return false;
        case kNak:
            checkKind = ckChecksum;
            LeaveStreaming();
            return true;
        case kCrcStart:
            checkKind = ckCrc16;
            if (protocolKind == pkXmodem) protocolKind = pkXmodemCrc;
            LeaveStreaming();
            return true;
        case kStreamStart:
            useG = true;
            checkKind = ckCrc16;
            return true;
        default:
            // Text before the receiver's request (a banner, an echoed command) is no answer:
            // it is passed over, and counts neither as a try nor as an error.
            Status() = scUnexpectedChar;
            return false;
    }
}

XmodemProtocol::HandshakeStep XmodemProtocol::StepHandshake() {
    // A bounded number a call: text without end must still let the wait's time-out be seen.
    for (uint16_t budget = kStrayCharsPerStep; budget > 0 && port.HasInput(); --budget) {
        if (ProcessHandshake()) {
            StartTimer(transferTimer, 1);
            if (useG) maxBlockErrors = 0;
            return HandshakeStep::answered;
        }
        if (ErrorBase(Status()) != scUnexpectedChar) {
            const bool over = ErrorBase(Status()) == scInitCancelled || !StartHandshakeWait();
            return over ? HandshakeStep::gaveUp : HandshakeStep::waiting;
        }
    }
    // Characters that were no answer do not make the wait any longer.
    if (TimerExpired(replyTimer) && !StartHandshakeWait()) return HandshakeStep::gaveUp;
    return HandshakeStep::waiting;
}

// A G sender whose receiver asked for acknowledged blocks ("C" or NAK) sends them: streamed,
// the blocks it never took would be logged sent. The log then names what was used.
void XmodemProtocol::LeaveStreaming() {
    if (!useG) return;
    useG = false;
    maxBlockErrors = kDefaultMaxBlockErrors;
    turnaroundDelay = kXmodemTurnaroundMs;
    Set1K(use1K);
}

void XmodemProtocol::CountAcknowledged() {
    bytesTransferred += blockLength;
    elapsedTicks = ElapsedTicks(transferTimer);
    ++blockNumber;
    fileOffset += blockLength;
}

bool XmodemProtocol::ProcessBlockReply() {
    if (useG) {
        Status() = scOk;
        CountAcknowledged();
        if (port.HasInput()) {
            uint8_t c = 0;
            port.ReadChar(c);
            if (Status() == scOk && c == kCan) port.ReportError(scRemoteCancel);
        }
        return Status() == scOk;
    }
    uint8_t c = 0;
    port.ReadChar(c);
    if (Status() != scOk) {
        canCount = 0;
        CountError();
        return false;
    }
    if (c != kCan) canCount = 0;
    replyWasNoise = false;
    switch (c) {
        case kAck:
            if (copiesUnanswered > 0) --copiesUnanswered;
            CountAcknowledged();
            return true;
        case kCan:
            if (copiesUnanswered > 0) --copiesUnanswered;
            ++canCount;
            if (canCount >= 2) port.ReportError(scRemoteCancel);
            return false;
        case kNak:
        case kCrcStart:
            if (copiesUnanswered > 0) --copiesUnanswered;
            CountError();
            port.ReportError(kReportedClass + scUnexpectedChar);
            return false;
        default:
            // No receiver answers so: noise on the line, not a refusal. Taken for one, it
            // would have the block sent again, and the receiver's answer to the first copy
            // then read as the answer to the second, and the second's as the next block's.
            replyWasNoise = true;
            port.ReportError(kReportedClass + scUnexpectedChar);
            return false;
    }
}

void XmodemProtocol::TransmitBlock(const uint8_t* block, uint16_t, char) {
    if (blockErrors > maxBlockErrors) {
        if (use1K && blockLength == 1024) {
            // Too many errors on a long block: the rest of the file goes in short ones, and
            // the next block read decides again where the file ends.
            blockLength = 128;
            blockStartChar = kSoh;
            blockErrors = 0;
            lastBlockRead = false;
        } else {
            GiveUpOnErrors();
            return;
        }
    }
    const uint8_t number = static_cast<uint8_t>(blockNumber);
    port.WriteChar(blockStartChar);
    if (Status() != scOk) return;
    port.WriteChar(number);
    if (Status() != scOk) return;
    port.WriteChar(static_cast<uint8_t>(255 - number));
    if (Status() != scOk) return;
    blockCheck = 0;
    uint16_t written = 0;
    port.WriteBytesUnbuffered(block, blockLength, written);
    if (Status() != scOk) return;
    WriteCheck(ComputeCheck(block, blockLength));
}

void XmodemProtocol::SendEot(bool first) {
    Status() = scOk;
    if (first) {
        blockErrors = 0;
        eotNakCount = 0;
    }
    port.WriteChar(kEot);
}

void XmodemProtocol::SendReply(char ch) {
    if (static_cast<uint8_t>(ch) == kAck && useG) return;
    port.WriteChar(static_cast<uint8_t>(ch));
}

void XmodemProtocol::CheckReceivedBlock(uint8_t* block, uint16_t& dataLength, char& reply) {
    Status() = scOk;
    reply = static_cast<char>(kNak);
    const uint8_t number = block[0];
    if (block[1] != static_cast<uint8_t>(255 - number)) {
        // A damaged number or complement is a damaged block: asked for again like one whose
        // check failed. Only a whole number out of sequence ends the transfer (below).
        CountError();
        port.PurgeInput();
        port.ReportError(kReportedClass + scBadCheck);
        return;
    }
    const uint8_t* data = block + 2;
    const uint16_t check = ComputeCheck(data, blockLength);
    bool good;
    if (checkKind == ckCrc16)
        good = data[blockLength] == static_cast<uint8_t>(check >> 8) &&
               data[blockLength + 1] == static_cast<uint8_t>(check);
    else
        good = data[blockLength] == static_cast<uint8_t>(check);
    if (!good) {
        CountError();
        port.PurgeInput();
        port.ReportError(kReportedClass + scBadCheck);
        return;
    }
    if (number == static_cast<uint8_t>(blockNumber - 1)) {
        reply = static_cast<char>(kAck);
        if (blockLength < lastBlockLength && std::memcmp(data, lastBlockHead, blockLength) == 0) {
            blockErrors = 0;
            // The last long block again as a short one: its sender had too many errors on it
            // (our replies lost or late), went over to short blocks and now counts only these
            // bytes as sent. The long block's rest comes again in the blocks that follow;
            // keeping it would put all of them late in the file.
            fileOffset -= lastBlockLength;
            bytesTransferred -= lastBlockLength - blockLength;
            lastBlockLength = blockLength;
            std::memmove(block, data, blockLength);
            dataLength = blockLength;
            return;
        }
        // A block again is no progress: it counts, so that a sender repeating one for ever
        // meets the error limit (a sender that missed one ACK goes on to the next block,
        // which clears the count; the total of errors is not touched).
        ++blockErrors;
        port.ReportError(kReportedClass + scDuplicateBlock);
        return;
    }
    if (number != static_cast<uint8_t>(blockNumber)) {
        SendCancel();
        port.ReportError(scWrongBlockNumber);
        return;
    }
    reply = static_cast<char>(kAck);
    Status() = scOk;
    std::memmove(block, data, blockLength);
    lastBlockLength = blockLength;
    std::memcpy(lastBlockHead, block, std::min<uint16_t>(blockLength, sizeof lastBlockHead));
    ++blockNumber;
    bytesTransferred += blockLength;
    elapsedTicks = ElapsedTicks(transferTimer);
    blockErrors = 0;
    dataLength = blockLength;
}

// ---------------------------------------------------------------------------------------
// The transmitter

void XmodemProtocol::PrepareTransmit() {
    BeginTransmitting();
    ResetStatus();
    checkKind = ckChecksum;
    BeginStatus();
    if (!NextFile(fileName)) {
        EndStatus();
        if (port.record != nullptr) port.record->protocolActive = false;
        SetXState(xsDone);
        return;
    }
    forceStatus = true;
    SetXState(xsStart);
    ReleaseBlockBuffer();
}

bool XmodemProtocol::ProcessEotReply() {
    uint8_t c = 0;
    port.ReadChar(c);
    if (Status() != scOk) {
        CountError();
        return false;
    }
    switch (c) {
        case kAck:
            Status() = scEndOfFile;
            return true;
        case kCan:
            Status() = scRemoteCancel;
            return true;
        case kNak:
            ++eotNakCount;
            if (eotNakCount >= 3) CountError();
            return false;
        default:
            CountError();
            return false;
    }
}

void XmodemProtocol::GoOnAfterAcknowledged() {
    copiesUnanswered = 0;
    if (!lastBlockRead) {
        SetXState(xsReadBlock);
        return;
    }
    int32_t ticks = 0;
    if (actualCps != 0 && port.record != nullptr)
        ticks = 2 * SecondsToTicks(port.record->txBufferSize / actualCps);
    StartTimer(replyTimer, ticks);
    SetXState(xsLastBlockLeaving);
}

void XmodemProtocol::StartSending() {
    ResetStatus();
    lastBlockRead = false;
    if (!ObtainBlockBuffer(kTransmitBufferBytes)) {
        port.ReportError(scInsufficientMemory);
        EndStatus();
        if (port.record != nullptr) port.record->protocolActive = false;
        SetXState(xsDone);
        return;
    }
    fileName = LocalName(fileName);
    logHook(*this, lkTransmitStart);
    PrepareReading();
    if (Status() != scOk) {
        SetXState(xsFinish);
        return;
    }
    blockNumber = FirstBlockNumber();
    uint8_t request = 0;
    if (port.InputCount() > 1) {
        // Stale characters go before the handshake, but a cancel among them does not
        // (a YMODEM-G receiver's, sent where its start character was due): dropped, it
        // would leave us waiting out every handshake try for a receiver that is gone.
        // Nor does the receiver's last request behind text it sent first (a banner):
        // the transfer starts on it, not on the next one, which may never come.
        // Only what waits now is stale: a peer writing without pause must not keep
        // us here.
        uint16_t cans = 0;
        for (auto stale = port.InputCount(); stale > 0 && port.HasInput(); --stale) {
            uint8_t c = 0;
            port.ReadChar(c);
            if (c == kCan) ++cans;
            if (c == kNak || c == kCrcStart || c == kStreamStart) request = c;
        }
        if (cans >= 2) {
            port.ReportError(scRemoteCancel);
            SetXState(xsFinish);
            return;
        }
    }
    handshakeRetries = 0;
    if (!StartHandshakeWait()) {
        SetXState(xsFinish);
    } else if (request != 0 && TakeHandshakeChar(request)) {
        StartTimer(transferTimer, 1);
        fileOffset = 0;
        if (useG) maxBlockErrors = 0;
        SetXState(xsReadBlock);
    } else {
        SetXState(xsHandshake);
    }
}

void XmodemProtocol::SendCurrentBlock() {
    // The status is looked at before the size: a failed read answers size 0, and
    // taking that for the end of the file would send EOT and report success.
    if (Status() != scOk) {
        SendCancel();
        SetXState(xsFinish);
        return;
    }
    if (ReadSize() == 0) {
        SetXState(xsSendEot);
        return;
    }
    TransmitBlock(blockBuffer, blockLength, static_cast<char>(Program().blockFillChar));
    if (Status() != scOk) {
        port.PurgeOutput();
        SetXState(xsFinish);
        return;
    }
    if (copiesUnanswered < 255) ++copiesUnanswered;
    if (useG) {
        SetXState(xsWaitForReply);
    } else {
        StartTimer(replyTimer, kBlockLeavingWait);
        SetXState(xsBlockLeaving);
    }
    forceStatus = true;
}

void XmodemProtocol::AwaitBlockReply() {
    if (port.HasInput() || useG) {
        if (ProcessBlockReply()) {
            if (copiesUnanswered > 0 && !useG) {
                // Another copy of this block is still on the line: its answer must
                // not be read as the next block's (or the EOT's).
                StartTimer(replyTimer, blockWait / kBlockWaitsPerSettle);
                SetXState(xsSettleReplies);
            } else {
                GoOnAfterAcknowledged();
            }
        } else if (IsCancel(Status())) {
            port.PurgeOutput();
            SetXState(xsFinish);
        } else if (replyWasNoise) {
            // Not an answer: the wait for one goes on, to its time-out.
            Status() = scOk;
        } else if (canCount == 0) {
            Status() = scOk;
            if (resentUnasked || copiesUnanswered > 0) {
                // The first refusal after a resend of our own may be the receiver's
                // answer to the copy that went before, crossed with the resend on the
                // line. Answered with the block a third time, two copies would arrive
                // whole and the second one's ACK would be taken for the next block's.
                // The resend's own answer comes next, or the wait runs out. So for any
                // refusal while a later copy is still unanswered.
                resentUnasked = false;
                StartTimer(replyTimer, blockWait);
            } else {
                SetXState(xsWaitForRoom);
            }
        }
    } else if (TimerExpired(replyTimer)) {
        CountError();
        resentUnasked = true;
        SetXState(xsSendBlock);
    }
}

void XmodemProtocol::SettleReplies() {
    // Answers to the other copies of the block just taken are dropped; a cancel is
    // still heard. The wait is short and ends with the last answer owed.
    if (port.HasInput()) {
        uint8_t c = 0;
        port.ReadChar(c);
        if (Status() != scOk) {
            Status() = scOk;
            GoOnAfterAcknowledged();
        } else if (c == kCan) {
            if (++canCount >= 2) {
                port.ReportError(scRemoteCancel);
                port.PurgeOutput();
                SetXState(xsFinish);
            }
        } else if (c == kAck || c == kNak || c == kCrcStart) {
            canCount = 0;
            if (--copiesUnanswered == 0) GoOnAfterAcknowledged();
        }
    } else if (TimerExpired(replyTimer)) {
        GoOnAfterAcknowledged();
    }
}

void XmodemProtocol::AwaitEotReply() {
    if (port.HasInput()) {
        if (ProcessEotReply()) {
            SetXState(xsFinish);
        } else if (resentUnasked) {
            // As with a block: the refusal may answer the EOT before our own resend.
            resentUnasked = false;
            StartTimer(replyTimer, blockWait);
        } else {
            SetXState(xsResendEot);
        }
    } else if (TimerExpired(replyTimer)) {
        CountError();
        resentUnasked = true;
        SetXState(xsResendEot);
    }
}

void XmodemProtocol::FinishSending() {
    if (IsCancel(Status())) port.PurgeInput();
    const uint16_t outcome = Status();
    FinishReading();
    if (Status() == scOk) Status() = outcome;
    const bool sent = ErrorBase(Status()) == scEndOfFile;
    if (sent) {
        Status() = scOk;
        logHook(*this, lkTransmitOk);
    } else {
        logHook(*this, lkTransmitFail);
    }
    if (sent) {
        EndStatusOfFinishedFile();
    } else {
        EndStatus();
    }
    ReleaseBlockBuffer();
    SetXState(xsDone);
}

StepResult XmodemProtocol::TransmitStep() {
    // Common part: the abort check, then the periodic status display. The finishing states
    // are left out of the abort check: an abort that stays requested (a lost carrier)
    // would otherwise send the machine back to its finish on every step and never end.
    if (xState < xsFinish && CheckUserAbort()) {
        SetXState(xsFinish);
        forceStatus = false;
    }
    CheckStatusTimer();
    const uint8_t state = xState;
    switch (state) {
        case xsStart: StartSending(); break;
        case xsHandshake:
            switch (StepHandshake()) {
                case HandshakeStep::answered:
                    fileOffset = 0;
                    SetXState(xsReadBlock);
                    break;
                case HandshakeStep::gaveUp: SetXState(xsFinish); break;
                case HandshakeStep::waiting: break;
            }
            break;
        case xsReadBlock:
            ReadSize() = blockLength;
            blockErrors = 0;
            resentUnasked = false;
            copiesUnanswered = 0;
            lastBlockRead = ReadFileBlock(blockBuffer, ReadSize());
            StartTimer(replyTimer, transferTimeout);
            SetXState(xsWaitForRoom);
            break;
        case xsWaitForRoom:
            if (port.OutputRoom() > blockLength + 5) {
                SetXState(xsSendBlock);
            } else if (TimerExpired(replyTimer)) {
                port.ReportError(scBufferFull);
                SetXState(xsFinish);
            }
            break;
        case xsSendBlock: SendCurrentBlock(); break;
        case xsBlockLeaving:
            if (port.OutputCount() <= 1 || TimerExpired(replyTimer)) {
                StartTimer(replyTimer, blockWait);
                SetXState(xsWaitForReply);
            }
            break;
        case xsWaitForReply: AwaitBlockReply(); break;
        case xsSettleReplies: SettleReplies(); break;
        case xsLastBlockLeaving:
            if (port.OutputCount() <= 1 || TimerExpired(replyTimer)) SetXState(xsSendEot);
            break;
        case xsSendEot:
            resentUnasked = false;
            SendEot(true);
            StartTimer(replyTimer, blockWait + (useG ? eotWaitExtra : 0));
            SetXState(xsWaitForEotReply);
            break;
        case xsResendEot:
            SendEot(false);
            StartTimer(replyTimer, blockWait);
            if (blockErrors <= maxBlockErrors) {
                SetXState(xsWaitForEotReply);
            } else {
                port.ReportError(scTooManyErrors);
                SetXState(xsFinish);
            }
            break;
        case xsWaitForEotReply: AwaitEotReply(); break;
        case xsFinish: FinishSending(); break;
        case xsDone:
        default:
            break;
    }
    return StepResultOf(RowOf(kXmodemTransmitRows, xsStart, xState), state != xState);
}

// ---------------------------------------------------------------------------------------
// The receiver

void XmodemProtocol::PrepareReceive() {
    BeginReceiving();
    SetXState(xsReceiveStart);
    ReleaseBlockBuffer();
}

uint8_t XmodemProtocol::ReadUntilBlockStart() {
    // A bounded number a call, so that a peer sending without end still lets the wait's
    // time-out be looked at.
    for (uint16_t budget = kStrayCharsPerStep; budget > 0 && port.HasInput(); --budget) {
        uint8_t c = 0;
        port.ReadChar(c);
        if (Status() != scOk) return 0;
        if (c == kSoh || c == kStx) return c;
        // An EOT or CAN in the rest of a block cut short is that block's data.
        if ((c == kEot || c == kCan) && tailOwed == 0) return c;
        port.ReportError(kReportedClass + scUnexpectedChar);
        eotCount = 0;
        canCount = 0;
        ++discardedChars;
        PassOver(1);
    }
    return 0;
}

void XmodemProtocol::PassOver(uint16_t count) {
    if (tailOwed >= count) {
        tailOwed = static_cast<uint16_t>(tailOwed - count);
    } else {
        tailOwed = 0;
        strayChars = true;
    }
}

BlockRead XmodemProtocol::AwaitBlockStart() {
    BlockRead read;
    if (port.HasInput()) {
        read.input = true;
        discardedChars = 0;
        const uint8_t c = ReadUntilBlockStart();
        read.stray = discardedChars;
        switch (c) {
            case kSoh:
            case kStx:
                read.event = BlockEvent::blockStart;
                read.length = c == kSoh ? 128 : 1024;
                return read;
            case kEot:
                canCount = 0;
                read.event = BlockEvent::eot;
                return read;
            case kCan:
                eotCount = 0;
                ++canCount;
                read.event = BlockEvent::cancel;
                return read;
            default:
                break;
        }
    }
    // The wait runs from our last reply, whatever arrives that starts no block: a peer
    // sending only such bytes meets the time-out and the error limit.
    if (TimerExpired(replyTimer))
        read.event = BlockEvent::timedOut;
    else if (read.stray > 0)
        read.event = BlockEvent::stray;
    return read;
}

void XmodemProtocol::TakeEot() {
    EotFacts facts;
    facts.strayChars = strayChars;
    facts.blockRefused = blockRefused;
    facts.expectedBytes = expectedBytes;
    facts.fileOffset = fileOffset;
    facts.useG = useG;
    facts.eotNaks = eotNaks;
    facts.eotCount = eotCount;
    facts.blockNumber = static_cast<uint8_t>(blockNumber);
    facts.blockErrors = blockErrors;
    facts.maxBlockErrors = maxBlockErrors;
    const EotVerdict verdict = DecideEot(facts);
    switch (verdict) {
        case EotVerdict::stray:
            port.ReportError(kReportedClass + scUnexpectedChar);
            eotCount = 0;
            return;
        case EotVerdict::shortOfSize:
        case EotVerdict::cancelShort:
            CountError();
            port.ReportError(kReportedClass + scUnexpectedChar);
            if (verdict == EotVerdict::cancelShort) {
                SendCancel();
                SetXState(xsReceiveFinish);
                return;
            }
            break;
        case EotVerdict::awaitQuiet:
            eotCount = 1;
            StartTimer(replyTimer, blockWait);
            return;
        case EotVerdict::end:
            ++eotCount;
            AcceptEot();
            return;
        case EotVerdict::askAgain:
            ++eotCount;
            break;
        case EotVerdict::resendRefused:
        case EotVerdict::repeatedEnd:
        case EotVerdict::tooManyRepeats:
            break;
    }
    // NAK: the block or the EOT is to come again, within the block wait.
    port.WriteChar(kNak);
    strayChars = false;
    StartTimer(replyTimer, blockWait);
}

// A refusal of this one file (its name, the hook, the existing-file rule, an entry of that
// name in the way, a kept path whose directory is not there) leaves the next file of a
// batch a chance; a destination that cannot be written, the batch's bound or a lack of
// memory would refuse it too.
bool XmodemProtocol::RefusedForItsName() {
    if (nameRefused) return true;
    switch (ErrorBase(Status())) {
        case scFileRejected:
        case scFileExists: return true;
        case kDosAccessDenied: return WhyRefused(fileName) != DosRefusal::None;
        case kDosPathNotFound: return (options & opKeepPathIn) != 0;
        default: return false;
    }
}

// The rest of the file is written before the sender hears that it arrived: a sender told
// ACK logs the file sent, so a write that fails here is answered with a cancel instead.
void XmodemProtocol::AcceptEot() {
    if (fileOpen) {
        const int64_t count = std::clamp<int64_t>(fileOffset - bufferStart, 0, kFileBufferBytes);
        const bool written = FlushFileBuffer(count, false);
        bufferStart = fileOffset;  // written, or lost with the file: nothing is left to write
        if (!written) {
            const KeepStatus keep;
            SendCancel();
            SetXState(xsReceiveFinish);
            return;
        }
    }
    port.WriteChar(kAck);
    Status() = scEndOfFile;
    SetXState(xsReceiveFinish);
}

void XmodemProtocol::BlockWaitTimedOut() {
    if (eotCount > 0) {
        // The EOT we answered with NAK was not repeated: take it as the end.
        AcceptEot();
        return;
    }
    CountError();
    // Two CANs and then silence are a sender that cancelled; one is a damaged character.
    if (blockErrors > maxBlockErrors || canCount >= 2) {
        if (Status() == scOk) Status() = scTimeout;
        SetXState(xsReceiveFinish);
        return;
    }
    // After a block we took, NAK and not our ACK again: a sender whose next block was lost
    // whole (its start damaged) takes an ACK for that block's, and the file ends without it.
    // A sender that missed our ACK sends its block again, which we acknowledge as a duplicate.
    if (ReplyChar() == kAck) ReplyChar() = kNak;
    SendReply(static_cast<char>(ReplyChar()));
    strayChars = false;
    StartTimer(replyTimer, blockWait);
    SetXState(xsReceiveHandshake);
}

void XmodemProtocol::StrayThenQuiet() {
    // A damaged block, as far as the error count goes: asked for again within the limit a
    // refused block has, not the limit of waits with nothing.
    CountError();
    if (canCount >= 2) {
        if (Status() == scOk) Status() = scTimeout;
        SetXState(xsReceiveFinish);
        return;
    }
    if (blockErrors > kReceiveErrorLimit) {
        GiveUpOnErrors();
        SetXState(xsReceiveFinish);
        return;
    }
    canCount = 0;
    if (ReplyChar() == kAck) ReplyChar() = kNak;
    SendReply(static_cast<char>(ReplyChar()));
    strayChars = false;
    StartTimer(replyTimer, blockWait);
    SetXState(xsReceiveHandshake);
}

bool XmodemProtocol::LineQuiet(int32_t ticks) {
    if (!quietArmed) {
        StartTimer(quietTimer, ticks >= 0 ? ticks : blockWait / kBlockWaitsPerQuiet);
        quietArmed = true;
        return false;
    }
    return TimerExpired(quietTimer);
}

bool XmodemProtocol::StartAgainAfterFalseStart(uint8_t* buffer) {
    const auto isStart = [](uint8_t c) { return c == kSoh || c == kStx; };
    port.ReportError(kReportedClass + scUnexpectedChar);
    eotCount = 0;
    canCount = 0;
    if (isStart(buffer[0])) {
        PassOver(1);
        blockLength = buffer[0] == kSoh ? 128 : 1024;
        buffer[0] = buffer[1];
        bytesCollected = 1;
        return true;
    }
    if (isStart(buffer[1])) {
        PassOver(2);
        blockLength = buffer[1] == kSoh ? 128 : 1024;
        bytesCollected = 0;
        return true;
    }
    PassOver(3);
    return false;
}

void XmodemProtocol::PurgeLineStep() {
    // Consecutive CANs are counted: a sender that cancels while the rest goes by is heard.
    uint8_t chunk[64];
    for (uint16_t budget = kStrayCharsPerStep / sizeof chunk; budget > 0; --budget) {
        const uint16_t took = port.TakeWaiting(chunk, sizeof chunk);
        if (took == 0) break;
        quietArmed = false;
        for (uint16_t i = 0; i < took; ++i)
            canCount = chunk[i] == kCan ? static_cast<uint8_t>(canCount + 1) : 0;
    }
    if (canCount >= 3) {
        // The sender cancelled: the damaged block is no longer what ends the transfer.
        Status() = scOk;
        AnswerRemoteCancel();
        SetXState(xsReceiveFinish);
        return;
    }
    // The wait for quiet is bounded by the block wait: a line that never falls silent gets
    // its NAK all the same.
    if (!TimerExpired(replyTimer) && (port.HasInput() || !LineQuiet(kPurgeQuietTicks))) return;
    if (canCount >= 2) {
        if (Status() == scOk) Status() = scTimeout;
        SetXState(xsReceiveFinish);
        return;
    }
    canCount = 0;
    tailOwed = 0;
    ReplyChar() = kNak;
    SendReply(static_cast<char>(kNak));
    strayChars = false;
    StartTimer(replyTimer, handshakeWait);
    SetXState(xsReceiveHandshake);
}

void XmodemProtocol::StartReceiving() {
    ResetStatus();
    Status() = scHandshakeInProgress;
    BeginStatus();
    if (!ObtainBlockBuffer(kReceiveBufferBytes)) {
        port.ReportError(scInsufficientMemory);
        EndStatus();
        SetXState(xsReceiveDone);
        return;
    }
    if (nameRefused) fileName = refusedName;
    if (fileName.empty()) {
        port.ReportError(scNoFilename);
        ReleaseBlockBuffer();
        EndStatus();
        SetXState(xsReceiveDone);
        return;
    }
    fileName = LocalName(fileName);
    logHook(*this, lkReceiveStart);
    discarding = false;
    if (nameRefused) {
        port.ReportError(kReportedClass + scNoFilename);
    } else if (!acceptFileHook(*this)) {
        if (!takeRefusedIntoNothing) {
            SendCancel();
            port.ReportError(kReportedClass + scFileRejected);
            SetXState(xsRejected);
            return;
        }
        port.ReportError(kReportedClass + scFileRejected);
    } else {
        PrepareWriting();
    }
    if (Status() != scOk) {
        if (!takeRefusedIntoNothing || !RefusedForItsName()) {
            SendCancel();
            SetXState(xsReceiveFinish);
            return;
        }
        // A batch cannot skip one file: its data is taken and dropped, and the batch
        // goes on with the next header.
        discarding = true;
        refusedStatus = Status();
        Status() = scOk;
    }
    // Should the program end in the middle of the file, the exit path deletes it.
    if (fileOpen) HoldPartial(workFile);
    fileOffset = 0;
    blockRefused = false;
    lastBlockLength = 0;
    strayChars = false;
    tailOwed = 0;
    ReplyChar() = static_cast<uint8_t>(HandshakeChar());
    SendReply(static_cast<char>(ReplyChar()));
    blockNumber = 1;
    eotCount = 0;
    canCount = 0;
    StartTimer(replyTimer, handshakeWait);
    firstBlockPending = true;
    trailerLength = checkKind == ckCrc16 ? 4 : 3;
    SetXState(xsReceiveHandshake);
}

void XmodemProtocol::AwaitFirstCharacter() {
    if (port.HasInput()) {
        SetXState(xsWaitForBlockStart);
    } else if (TimerExpired(replyTimer)) {
        CountError();
        if (blockErrors > maxBlockErrors) {
            if (Status() == scOk) Status() = scTimeout;
            SetXState(xsReceiveFinish);
            return;
        }
        if (ReplyChar() == kCrcStart && blockErrors > 3) {
            // No answer to "C": the sender may know only checksums.
            ReplyChar() = kNak;
            blockErrors = 0;
            --trailerLength;
            checkKind = ckChecksum;
        }
        port.WriteChar(ReplyChar());
        strayChars = false;
        StartTimer(replyTimer, handshakeWait);
    }
}

void XmodemProtocol::AwaitBlock() {
    const uint16_t owed = tailOwed;
    const BlockRead read = AwaitBlockStart();
    if (read.input) quietArmed = false;
    // The rest of a block we answered still coming: its sender is busy with it, and
    // the wait for the copy we asked for runs from its end.
    if (tailOwed < owed) StartTimer(replyTimer, blockWait);
    if (read.input && firstBlockPending) {
        StartTimer(transferTimer, 0);
        firstBlockPending = false;
        if (useG) maxBlockErrors = 0;
    }
    if (useG && read.stray > 0 && blockNumber > 1) {
        // A stream that is out of step cannot be repaired with G (nothing is sent
        // again), and a stray EOT in it would end the file short.
        CountError();
        if (blockErrors > maxBlockErrors) {
            SendCancel();
            SetXState(xsReceiveFinish);
            return;
        }
    }
    switch (read.event) {
        case BlockEvent::blockStart:
            blockLength = read.length;
            StartTimer(replyTimer, blockWait);
            bytesCollected = 0;
            // A block after an EOT or a CAN shows that those were noise.
            eotCount = 0;
            canCount = 0;
            SetXState(xsCollectBlock);
            break;
        case BlockEvent::waiting:
            // Characters that fit no block, then silence: a block whose start was
            // lost, or a damaged EOT. It is asked for again now, not at the end of
            // the block wait, which the sender's own resend would cross.
            if (strayChars && !useG && !read.input && LineQuiet()) StrayThenQuiet();
            break;
        case BlockEvent::cancel:
            if (canCount >= 3) {
                AnswerRemoteCancel();
                SetXState(xsReceiveFinish);
            }
            break;
        case BlockEvent::eot: TakeEot(); break;
        case BlockEvent::timedOut: BlockWaitTimedOut(); break;
        case BlockEvent::stray:
        case BlockEvent::block:
        case BlockEvent::falseStart:
        case BlockEvent::gap:
            break;
    }
}

void XmodemProtocol::CollectBlockStep() {
    switch (CollectBlock(blockBuffer, blockLength + trailerLength)) {
        case BlockEvent::block: SetXState(xsCheckBlock); break;
        case BlockEvent::falseStart:
            // A start character among stray ones (the rest of a block whose start was
            // lost): the scan for the real start goes on behind it.
            if (StartAgainAfterFalseStart(blockBuffer))
                StartTimer(replyTimer, blockWait);
            else
                SetXState(xsWaitForBlockStart);
            break;
        case BlockEvent::gap:
            if (tailOwed > 0 && bytesCollected < 2) {
                // A start character with nothing after it in the rest of a block cut
                // short (stalled again): part of that rest, already answered.
                PassOver(static_cast<uint16_t>(1 + bytesCollected));
                SetXState(xsWaitForBlockStart);
                break;
            }
            [[fallthrough]];
        case BlockEvent::timedOut:
            port.ReportError(kReportedClass + scTimeout);
            if (useG) {
                // The block came short and with G nothing is sent again: it is lost,
                // and the EOT after it would end the file without it.
                SendCancel();
                SetXState(xsReceiveFinish);
                break;
            }
            // The block must come again before the end, as a refused one: its rest
            // may still arrive, and an EOT-like byte in it is not the sender's end.
            blockRefused = true;
            tailOwed = static_cast<uint16_t>(blockLength + trailerLength - bytesCollected);
            port.WriteChar(kNak);
            strayChars = false;
            StartTimer(replyTimer, blockWait);
            SetXState(xsWaitForBlockStart);
            break;
        default: break;
    }
}

void XmodemProtocol::CheckBlockStep() {
    tailOwed = 0;
    uint16_t dataLength = 0;
    char reply = static_cast<char>(kNak);
    CheckReceivedBlock(blockBuffer, dataLength, reply);
    ReplyChar() = static_cast<uint8_t>(reply);
    const uint16_t remembered = Status();
    blockRefused = ErrorBase(remembered) == scBadCheck;
    // A damaged block is refused once the line is quiet (below): the rest of it, or of
    // a block it swallowed, must not start blocks of its own, each refused again.
    const bool purge = blockRefused && !useG && blockErrors <= kReceiveErrorLimit;
    if (!purge) SendReply(reply);
    strayChars = false;
    if (remembered == scOk) {
        if (discarding || WriteFileBlock(blockBuffer, dataLength)) {
            fileOffset += dataLength;
            StartTimer(replyTimer, blockWait);
            forceStatus = true;
            SetXState(xsWaitForBlockStart);
        } else {
            SendCancel();
            SetXState(xsReceiveFinish);
        }
        return;
    }
    Status() = remembered;
    if (ErrorBase(remembered) == scWrongBlockNumber || useG) {
        if (useG) SendCancel();
        port.PurgeOutput();
        SetXState(xsReceiveFinish);
    } else if (blockErrors > kReceiveErrorLimit) {
        // Damaged or repeated blocks in a row, more than any sender's own limit lets
        // it send: a peer that makes no progress.
        GiveUpOnErrors();
        SetXState(xsReceiveFinish);
    } else if (purge) {
        forceStatus = true;
        quietArmed = false;
        canCount = 0;
        StartTimer(replyTimer, blockWait);
        SetXState(xsPurgeLine);
    } else {
        forceStatus = true;
        StartTimer(replyTimer, handshakeWait);
        SetXState(xsReceiveHandshake);
    }
}

void XmodemProtocol::FinishReceiving() {
    ReleasePartial();
    if (discarding) {
        // A refused file is logged skipped, with the reason in the status word; when
        // its data came to its end the batch goes on.
        discarding = false;
        const uint16_t ended = Status();
        Status() = refusedStatus;
        logHook(*this, lkReceiveSkip);
        Status() = ErrorBase(ended) == scEndOfFile ? scOk : ended;
        ReleaseBlockBuffer();
        EndStatus();
        SetXState(xsReceiveDone);
        return;
    }
    // A file this receiver refused (its name, the existing-file rule, an entry in the
    // way) is logged as skipped, as ZMODEM logs it; one it could not make for any
    // other reason (a destination it cannot write, the batch's bound) has failed.
    // What a failed receive wrote is of no use and goes while it is still open
    // (ZMODEM alone resumes).
    const bool created = fileOpen;
    const uint16_t outcome = Status();
    if (created && ErrorBase(outcome) != scEndOfFile) DiscardReceivedFile();
    FinishWriting();
    if (Status() == scOk) Status() = outcome;
    const bool received = ErrorBase(Status()) == scEndOfFile;
    if (received) {
        Status() = scOk;
        // The log gives the size the file keeps, without the padding of its last
        // block (YMODEM has cut that off already, down to its declared size).
        if (expectedBytes > 0 && fileSize > expectedBytes && fileSize - expectedBytes < 1024)
            fileSize = expectedBytes;
        logHook(*this, lkReceiveOk);
    } else {
        logHook(*this, created || !RefusedForItsName() ? lkReceiveFail : lkReceiveSkip);
    }
    ReleaseBlockBuffer();
    if (received) {
        EndStatusOfFinishedFile();
    } else {
        EndStatus();
    }
    SetXState(xsReceiveDone);
}

StepResult XmodemProtocol::ReceiveStep() {
    // Common part: the abort check, not in the finishing states for the same reason as in
    // TransmitStep. The status display comes at the end of the step.
    if (xState < xsRejected && CheckUserAbort()) SetXState(xsReceiveFinish);
    const uint8_t state = xState;
    switch (state) {
        case xsReceiveStart: StartReceiving(); break;
        case xsReceiveHandshake: AwaitFirstCharacter(); break;
        case xsWaitForBlockStart: AwaitBlock(); break;
        case xsCollectBlock: CollectBlockStep(); break;
        case xsCheckBlock: CheckBlockStep(); break;
        case xsPurgeLine: PurgeLineStep(); break;
        case xsRejected:
            FinishWriting();
            logHook(*this, lkReceiveSkip);
            ReleaseBlockBuffer();
            EndStatus();
            SetXState(xsReceiveDone);
            break;
        case xsReceiveFinish: FinishReceiving(); break;
        case xsReceiveDone:
        default:
            break;
    }
    // The receiver shows its periodic status at the end of the step, and only after a wait,
    // a successful start or a good block.
    if (state == xsReceiveHandshake || state == xsWaitForBlockStart ||
        state == xsCollectBlock || (state == xsReceiveStart && xState == xsReceiveHandshake) ||
        (state == xsCheckBlock && xState == xsWaitForBlockStart))
        CheckStatusTimer();
    return StepResultOf(RowOf(kXmodemReceiveRows, xsReceiveStart, xState), state != xState);
}

}  // namespace qmx
